/*
 * Checks EncodeBase64 and DecodeBase64 with tables of known pairs, round trips of binary data,
 * line breaks inside the text and malformed input with its exact error message.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace {

struct Base64Case {
  std::string bytes;
  std::string text;
};

TEST(Base64Test, EncodesAndDecodesRfc4648Vectors) {
  // The last case states its length of 5 because its bytes start with a zero, where a plain
  // literal would end.
  const Base64Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},  // bytes that map to '+' and '/'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text) << c.text;
    auto decoded = DecodeBase64(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves 1 when divided by 3, so the lengths 0, 37, 74 and so on pass in turn through no
  // padding, two signs and one.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    const std::string bytes = all.substr(0, length);
    auto decoded = DecodeBase64(EncodeBase64(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64Test, SkipsCarriageReturnsAndLineFeeds) {
  // The breaks fall between groups, at both ends, inside a group and even between the two padding
  // signs.
  const char* texts[] = {"Zm9v\r\nYmFy", "\nZm9vYmFy\n", "Zm\r9v\nYm\r\nFy", "Zm9vYg=\r\n="};
  const char* wanted[] = {"foobar", "foobar", "foobar", "foob"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto decoded = DecodeBase64(texts[i]);
    ASSERT_TRUE(decoded.has_value()) << texts[i];
    EXPECT_EQ(*decoded, wanted[i]);
  }
}

TEST(Base64Test, RejectsMalformedTextNamingTheOffset) {
  struct BadCase {
    std::string text;
    std::string error;
  };
  // Offsets count from 0. An incomplete group of four is reported at its first symbol, so "Zm9vY"
  // gives 4, while a character out of place is reported where it stands, so the blank in "Zm 9v"
  // gives 2.
  const BadCase cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},         // padding missing
      {"Zg", "illegal base64 data at input byte 0"},          // padding missing
      {"Zm9vY", "illegal base64 data at input byte 4"},       // dangling symbol
      {"Zm 9v", "illegal base64 data at input byte 2"},       // blanks are not skipped
      {"Zm9v\tYmFy", "illegal base64 data at input byte 4"},  // neither are tabs
      {"Zm-v", "illegal base64 data at input byte 2"},        // URL alphabet
      {"Zm_v", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},  // padding too early
      {"====", "illegal base64 data at input byte 0"},
      {"Zg=a", "illegal base64 data at input byte 3"},      // data after padding in a quantum
      {"Zg==Zm9v", "illegal base64 data at input byte 4"},  // data after the padded end
      {"Zg===", "illegal base64 data at input byte 4"},
      {"Zm9v\xc3\xa9", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBase64(c.text);
    // This must stop the test, since a result that holds a value has no error to read below.
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().Text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quillon
