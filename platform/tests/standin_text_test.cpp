/*
 * Holds three UTF-16 conversions to one table: the string, the length on its own and the
 * little-endian bytes have to agree for the same UTF-8 input. Each byte of a malformed sequence is
 * expected to become one U+FFFD, so a cut two-byte start before an "a" gives two of them and keeps
 * the "a".
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/standin/text.h"

namespace quillon::platform::standin {
namespace {

TEST(StandinTextTest, ToUtf16ConvertsEverySequenceAndReplacesMalformedBytes) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"short", u"short"},
      {"an ASCII run longer than eight bytes", u"an ASCII run longer than eight bytes"},
      // A sequence inside the first block of eight, and across the end of a block.
      {"abc\xC3\xA9"
       "defghijk",
       u"abc\u00E9defghijk"},
      {"abcdefg\xE2\x82\xAC"
       "hijklmnop",
       u"abcdefg\u20AChijklmnop"},
      {"\xF0\x9D\x84\x9E clef", u"\U0001D11E clef"},
      {"ends in a lead \xC3", u"ends in a lead \uFFFD"},
      {"0123456789abcdef\x80", u"0123456789abcdef\uFFFD"},
      {"\xC0\x80 overlong", u"\uFFFD\uFFFD overlong"},
      {"\xED\xA0\x80 surrogate", u"\uFFFD\uFFFD\uFFFD surrogate"},
      {"\xF4\x90\x80\x80 too large", u"\uFFFD\uFFFD\uFFFD\uFFFD too large"},
      {"\xE2\x82"
       "a cut short",
       u"\uFFFD\uFFFDa cut short"},
      {std::string("nul\0inside", 10), std::u16string(u"nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16Length(c.utf8), c.utf16.size()) << c.utf8;
    // The same units as little-endian bytes, and nothing written past them.
    std::vector<std::byte> bytes(2 * c.utf8.size() + 2, std::byte{0x5A});
    // UTF-16 has at most as many units as UTF-8 has bytes, so the buffer suffices, with at least
    // two bytes left over to check.
    ASSERT_EQ(ToUtf16Le(c.utf8, bytes.data()), c.utf16.size()) << c.utf8;
    std::u16string read_back;
    for (std::size_t i = 0; i < c.utf16.size(); ++i) {
      // The low byte comes first: AC 20 gives 0x20AC.
      read_back.push_back(static_cast<char16_t>(std::to_integer<unsigned>(bytes[2 * i]) |
                                                (std::to_integer<unsigned>(bytes[2 * i + 1]) << 8)));
    }
    EXPECT_EQ(read_back, c.utf16) << c.utf8;
    for (std::size_t i = 2 * c.utf16.size(); i < bytes.size(); ++i) EXPECT_EQ(bytes[i], std::byte{0x5A});
  }
}

}  // namespace
}  // namespace quillon::platform::standin
