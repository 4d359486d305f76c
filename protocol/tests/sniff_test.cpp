/*
 * Checks DetectContentType from the outside: a table pairs input bytes with the exact type string
 * expected, and a second test pins how far into the data detection looks. Inputs that match no
 * signature still get a type, plain text or octet-stream depending on the bytes they hold.
 */
#include <gtest/gtest.h>

#include "protocol/http.h"

namespace quillon::protocol {
namespace {

TEST(SniffTest, SignatureTable) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    std::string type;
  };
  // The s suffix keeps bytes after an embedded zero, where a plain literal would end the string.
  // Splitting a literal stops a hex escape from swallowing the next letter: \x01 followed directly
  // by b would read as \x01b.
  for (const Case& c : std::vector<Case>{
           {"", "text/plain; charset=utf-8"},
           {"RELOADED", "text/plain; charset=utf-8"},
           {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
           {"<HtMl>", "text/html; charset=utf-8"},
           {"<htmlx>", "text/plain; charset=utf-8"},
           {"<!-- c -->", "text/html; charset=utf-8"},
           {"<p>", "text/html; charset=utf-8"},
           {"<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
           {"%PDF-1.7", "application/pdf"},
           {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
           {"\xFF\xFEt\x00", "text/plain; charset=utf-16le"},
           {"\x89PNG\r\n\x1a\n....", "image/png"},
           {"GIF89a", "image/gif"},
           {"\xFF\xD8\xFF\xE0", "image/jpeg"},
           {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
           {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
           {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
           {"PK\x03\x04", "application/zip"},
           {"\x00\x00\x00\x18"
            "ftypmp42\x00\x00\x00\x00mp42isom"s,
            "video/mp4"},
           {"wOF2", "font/woff2"},
           {"\x00\x61\x73\x6D\x01\x00"s, "application/wasm"},
           {"plain\x01"
            "binary",
            "application/octet-stream"},
           {"tabs\tand\nnewlines\r\x0c\x1b", "text/plain; charset=utf-8"},
       }) {
    EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
  }
}

TEST(SniffTest, OnlyTheFirst512BytesCount) {
  std::string data(512, 'a');
  data += '\x01';
  EXPECT_EQ(DetectContentType(data), "text/plain; charset=utf-8");
  // Index 511 is the last byte that counts; the same control byte at index 512 was ignored above.
  data[511] = '\x01';
  EXPECT_EQ(DetectContentType(data), "application/octet-stream");
}

}  // namespace
}  // namespace quillon::protocol
