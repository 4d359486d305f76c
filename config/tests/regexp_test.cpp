#include "config/regexp.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillon::config {
namespace {

struct DecodeCase {
  std::string raw;
  std::string pattern;
};

TEST(RegexpTest, DecodesRawJSONTextAsWritten) {
  const DecodeCase cases[] = {
      {R"("\\d+")", R"(\d+)"},                    // doubled backslash: one backslash
      {R"("\b")", R"(\b)"},                       // a word boundary, not a backspace
      {R"("a\"b")", R"(a\"b)"},                   // escaped quote kept as a pattern escape
      {R"("\n\t")", R"(\n\t)"},                   // pattern escapes of newline and tab
      {R"("\\\\")", R"(\\)"},                     // two doubled backslashes
      {R"("\\u0041")", R"(\u0041)"},              // a doubled backslash before "u" is no escape
      {R"("\u003c\u003E\u0026")", "<>&"},         // unicode escapes stand for their characters
      {R"("\u0022\u0001")", "\"\x01"},            // quote and control character
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // surrogate pair
      {R"("")", ""},                              // the empty pattern
      {R"(12)", "12"},                            // a number reads as its text
      {R"(true)", "true"},
      {R"("a\\\"")", R"(a\\)"},  // every trailing quote is removed, as always
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeRawPattern(c.raw), c.pattern) << c.raw;
  }
}

TEST(RegexpTest, EveryPatternSurvivesWritingAndReading) {
  const std::string patterns[] = {
      R"(\d+)",
      "a<b>&c",
      "",
      R"(say "hi")",
      R"(\"quoted\")",
      R"(\\)",
      "tab\there",
      "line\nbreak",
      std::string("nul\0byte", 8),
      "\x01\x1f",
      R"(\bword\b)",
      "\xE2\x80\xA8",
      "caf\xC3\xA9",
      R"(end\)",
      "\"",
      "\"\"lead and trail\"\"",
      R"(\u0041)",
      "/slash/",
  };
  for (const auto& pattern : patterns) {
    const std::string written = EncodePattern(pattern);
    EXPECT_EQ(DecodeRawPattern(written), pattern) << written;
    // What is written is always a valid JSON string.
    EXPECT_TRUE(nlohmann::json::accept(written)) << written;
  }
}

TEST(RegexpTest, WritesTheUsualFormsOfCommonPatterns) {
  EXPECT_EQ(EncodePattern(R"(\d+)"), R"("\\d+")");
  EXPECT_EQ(EncodePattern("a<b>&c"), R"("a\u003cb\u003e\u0026c")");
  EXPECT_EQ(EncodePattern(""), R"("")");
}

TEST(RegexpTest, KeepsTheMeaningOfPatternsAsWrittenToday) {
  auto digits = Regexp::FromRawJSON(R"("\\d+")");
  ASSERT_TRUE(digits.has_value()) << digits.error().Text();
  EXPECT_TRUE(digits->Matches("id 123"));
  EXPECT_FALSE(digits->Matches("no digits"));

  auto boundary = Regexp::FromRawJSON(R"("\bcat\b")");
  ASSERT_TRUE(boundary.has_value()) << boundary.error().Text();
  EXPECT_TRUE(boundary->Matches("a cat here"));
  EXPECT_FALSE(boundary->Matches("concatenate"));

  auto quote = Regexp::FromRawJSON(R"("say \"hi\" now")");
  ASSERT_TRUE(quote.has_value()) << quote.error().Text();
  EXPECT_TRUE(quote->Matches(R"(they say "hi" now)"));

  auto empty = Regexp::FromRawJSON(R"("")");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Matches("anything"));
}

TEST(RegexpTest, RejectsPatternsThatDoNotCompile) {
  for (const char* raw : {R"("(unclosed")", R"("a\\")", R"("(?<=x)y")", R"("\1")"}) {
    auto compiled = Regexp::FromRawJSON(raw);
    ASSERT_FALSE(compiled.has_value()) << raw;
    EXPECT_NE(compiled.error().Text().find("error parsing regexp: "), std::string::npos)
        << compiled.error().Text();
  }
}

TEST(RegexpTest, ComparesByPatternText) {
  auto a = Regexp::Compile("a+");
  auto b = Regexp::Compile("a+");
  auto c = Regexp::Compile("a{1,}");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

}  // namespace
}  // namespace quillon::config
