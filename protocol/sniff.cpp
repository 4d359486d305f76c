// Content-type detection by the WHATWG MIME Sniffing Standard's signature tables (the subset a
// server uses when a body comes without a type).
#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/http.h"

namespace quillon::protocol {
namespace {

// Only this many leading bytes decide the type, so a binary byte further on does not turn
// text/plain into application/octet-stream.
constexpr std::size_t kSniffLength = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagTerminator(unsigned char c) {
  return c == ' ' || c == '>';
}

bool StartsWith(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix;
}

// `pattern` against `data` where `mask` bytes 0xFF must match exactly and other mask bytes are
// applied to the data first.
bool MaskedMatch(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A mask byte of 0x00 turns the data byte into zero, so the pattern must hold zero there and
    // the data may hold anything.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML opening `tag` (upper case), case-insensitive, followed by a space or ">".
bool HtmlTag(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read at the end; a body that stops right after "<B" is not
  // taken for HTML.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 maps "b" (0x62) to "B" (0x42). It is done only for letters, because "<"
    // (0x3C) would become 0x1C and never match.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  // The terminator keeps a short tag from matching a longer one: "<body>" fails for "<B" because
  // "o" follows, and matches "<BODY".
  return IsTagTerminator(static_cast<unsigned char>(data[tag.size()]));
}

// Looks for an "mp4" brand in a leading "ftyp" box. The box size is big-endian, so bytes 00 00 00
// 18 mean 24, and the whole box must lie within the data given.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = (static_cast<unsigned char>(data[0]) << 24) |
                           (static_cast<unsigned char>(data[1]) << 16) |
                           (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
  if (box_size % 4 != 0 || box_size > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has brands at offsets 8, 16 and 20. Three characters are compared, so "mp41"
  // and "mp42" both count. A size below 11 leaves nothing to check and gives false.
  for (std::size_t offset = 8; offset + 3 <= box_size && offset + 3 <= data.size(); offset += 4) {
    if (offset == 12) continue;  // the minor version
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do all bytes
// from 0x20 up, which lets UTF-8 through.
bool HasBinaryByte(std::string_view data) {
  return std::any_of(data.begin(), data.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
}

}  // namespace

// The first match wins: HTML, XML, exact signatures, masked signatures, then the two structural
// checks. Empty data matches none of them and has no binary byte, so it yields text/plain.
std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  data = data.substr(0, std::min(data.size(), kSniffLength));

  // Only the HTML and XML checks skip leading whitespace. The later ones use `data`, so " %PDF-"
  // is not recognised as a PDF.
  std::string_view text = data;
  while (!text.empty() && IsWhitespace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  for (std::string_view tag :
       {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv,
        "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv}) {
    if (HtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (StartsWith(text, "<?xml")) return "text/xml; charset=utf-8";

  struct Exact {
    std::string_view prefix;
    const char* type;
  };
  // The sv suffix keeps embedded zero bytes. Without it a prefix starting with \x00 would have
  // length zero and match every body.
  static constexpr Exact kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"ID3"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& signature : kExact) {
    if (StartsWith(data, signature.prefix)) return signature.type;
  }

  struct Masked {
    std::string_view pattern;
    std::string_view mask;
    const char* type;
  };
  // Each mask must be as long as its pattern, since both are indexed together. The "A" after \x00
  // is written \x41 because a hex escape would otherwise take it in as another digit.
  static constexpr Masked kMasked[] = {
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "image/webp"},
      {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
      {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
  };
  for (const Masked& signature : kMasked) {
    if (MaskedMatch(data, signature.pattern, signature.mask)) return signature.type;
  }
  // Embedded OpenType: the magic "LP" at offset 34 after 34 bytes of header.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (IsMp4(data)) return "video/mp4";

  if (!HasBinaryByte(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace quillon::protocol
