/*
 * Checks a growing byte buffer, an error that carries a required size, and the conversions between
 * UTF-16 bytes and UTF-8. Most conversion tests are tables: Units lays code units out as
 * little-endian bytes, the conversion runs on them, and the text it wrote is compared with the
 * expected UTF-8 bytes. Some inputs go both into a StringWriter and into ByteBuffers of chosen
 * capacity, which pins the growth of the storage as well as the text. The tests share no state, so
 * they can run in any order.
 */
#include "eventlog/bytes.h"

#include <gtest/gtest.h>

#include "platform/win_errors.h"

namespace quillon::eventlog {
namespace {

// Writes the low byte of a unit first, so 0x4E2D becomes 2D 4E. Inputs with an odd length cannot
// be built this way and are spelled out as raw bytes.
std::vector<std::uint8_t> Units(std::initializer_list<std::uint16_t> units) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

TEST(ByteBufferTest, GrowsByTheFixedRule) {
  ByteBuffer buffer(16);
  EXPECT_EQ(buffer.Write(std::string(10, 'a')), 10u);
  EXPECT_EQ(buffer.Cap(), 16u);  // fits: no growth

  EXPECT_EQ(buffer.Write(std::string(20, 'b')), 20u);
  // Only 6 of the 16 bytes were free. The new capacity is three times the old one, less the bytes
  // held, plus the bytes written: 48 - 10 + 20 = 58.
  EXPECT_EQ(buffer.Cap(), 3u * 16 - 10 + 20);
  EXPECT_EQ(buffer.Len(), 30u);
  EXPECT_EQ(buffer.View(), std::string(10, 'a') + std::string(20, 'b'));

  // Exactly filling the storage does not grow it.
  buffer.Write(std::string(28, 'c'));
  EXPECT_EQ(buffer.Cap(), 58u);
  EXPECT_EQ(buffer.Len(), 58u);
}

TEST(ByteBufferTest, ResetKeepsStorageAndEmptyBufferGrows) {
  ByteBuffer buffer;
  buffer.Write("hello");
  // The same growth rule applied to a capacity of 0 gives 0 - 0 + 5 = 5.
  EXPECT_EQ(buffer.Cap(), 5u);
  buffer.Reset();
  EXPECT_EQ(buffer.Len(), 0u);
  EXPECT_TRUE(buffer.View().empty());
  EXPECT_EQ(buffer.Cap(), 5u);
  // Reset set only the length back, so three bytes fit into the five kept and the capacity stays
  // the same.
  buffer.Write("abc");
  EXPECT_EQ(buffer.View(), "abc");
  EXPECT_EQ(buffer.Cap(), 5u);
  ASSERT_EQ(buffer.Bytes().size(), 3u);
  EXPECT_EQ(buffer.Bytes()[0], 'a');
}

TEST(InsufficientBufferErrorTest, CarriesSizeAndReadsAsItsCause) {
  Error error = InsufficientBufferError::Make(platform::WinError(platform::kErrorInsufficientBuffer), 4096);
  EXPECT_EQ(error.Text(), platform::WinErrorText(platform::kErrorInsufficientBuffer));
  EXPECT_EQ(error.SystemCode(), platform::kErrorInsufficientBuffer);
  // The detail has to be found through a wrapping error too, since callers may add context before
  // anyone asks for the required size.
  Error wrapped = Error::Wrap("render", error);
  const auto* detail = wrapped.Find<InsufficientBufferError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->RequiredSize, 4096u);
  EXPECT_EQ(detail->Cause.SystemCode(), platform::kErrorInsufficientBuffer);
  EXPECT_FALSE(Error("other").Is<InsufficientBufferError>());
}

TEST(UTF16Test, ToUTF8Bytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    // A literal is split where a hex escape is followed by a letter that is also a hex digit:
    // written in one piece, \xAD and A would be read as a single escape.
    std::string output;
  };
  // A high surrogate takes the next unit with it. D83D DE00 gives U+1F600, but D83D 0041 0042
  // writes only B, as the pair is broken and both its units are dropped. For the same reason the
  // zero unit in D83D 0000 0043 does not end the text. A high surrogate with nothing behind it
  // becomes U+FFFD.
  const Case cases[] = {
      {"zero unit ends", {0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, "A"},
      {"empty", {}, ""},
      {"two and three byte forms", Units({0x00E9, 0x4E2D, 0x0041}),
       "\xC3\xA9\xE4\xB8\xAD"
       "A"},
      {"surrogate pair", Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {"broken pair writes nothing", Units({0xD83D, 0x0041, 0x0042}), "B"},
      {"lone low surrogate", Units({0xDE00}), "\xEF\xBF\xBD"},
      {"high surrogate as last unit", Units({0x0041, 0xD83D}), "A\xEF\xBF\xBD"},
      {"high surrogate swallows a zero unit", Units({0xD83D, 0x0000, 0x0043}), "C"},
      {"U+FFFF stays", Units({0xFFFF}), "\xEF\xBF\xBF"},
      // Runs of plain ASCII take a faster path; what stops or interrupts a run must still be seen.
      {"zero unit inside a long run",
       Units({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0, 'k', 'l', 'm', 'n', 'o', 'p'}),
       "abcdefghij"},
      {"non-ASCII inside a long run",
       Units({'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x00E9, 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 0xD83D,
              0xDE00}),
       "abcdefg\xC3\xA9hijklmno\xF0\x9F\x98\x80"},
      {"unit above 0xFF inside a long run", Units({'a', 'b', 'c', 0x0100, 'd', 'e', 'f', 'g', 'h'}),
       "abc\xC4\x80"
       "defgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out;
    ASSERT_TRUE(UTF16ToUTF8Bytes(c.input, out).has_value());
    EXPECT_EQ(out.text, c.output);
  }
}

TEST(UTF16Test, ToUTF8BytesRefusesOddLengthAndWritesNothing) {
  StringWriter out;
  // The first two bytes form a whole unit, yet nothing may be written: the length is checked
  // before any output.
  const std::uint8_t odd[] = {0x41, 0x00, 0x42};
  auto status = UTF16ToUTF8Bytes(odd, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "input buffer must have an even length (length=3)");
  EXPECT_TRUE(out.text.empty());
}

TEST(UTF16Test, ToUTF8BytesHandlesTextLongerThanItsStagingBlock) {
  std::string expected;
  std::vector<std::uint16_t> units;
  for (int i = 0; i < 5000; ++i) {
    units.push_back(0x20AC);  // three bytes each in UTF-8
    expected += "\xE2\x82\xAC";
  }
  std::vector<std::uint8_t> bytes;
  for (auto unit : units) {
    bytes.push_back(unit & 0xFF);
    bytes.push_back(unit >> 8);
  }
  // The text takes 5000 * 3 = 15000 bytes, so the buffer must grow from 16 while no character is
  // lost or cut at a block boundary.
  ByteBuffer out(16);
  ASSERT_TRUE(UTF16ToUTF8Bytes(bytes, out).has_value());
  EXPECT_EQ(out.View(), expected);
}

// Long runs of ASCII are converted many units at a time, straight into a ByteBuffer's storage when it
// has room. Whatever interrupts a run, wherever it sits, must come out the same through every writer.
TEST(UTF16Test, ToUTF8BytesAroundEveryPositionOfALongRun) {
  struct Special {
    const char* name;
    std::vector<std::uint16_t> units;
    std::string utf8;
    bool ends;  // the conversion stops here
  };
  const Special specials[] = {
      {"zero unit", {0x0000}, "", true},
      {"two-byte form", {0x00E9}, "\xC3\xA9", false},
      {"unit above 0xFF", {0x0100}, "\xC4\x80", false},
      {"three-byte form", {0x4E2D}, "\xE4\xB8\xAD", false},
      {"surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", false},
      {"broken pair", {0xD83D, 0x0041}, "", false},
      {"lone low surrogate", {0xDE00}, "\xEF\xBF\xBD", false},
  };
  constexpr std::size_t kRun = 100;
  auto ascii = [](std::size_t i) { return static_cast<char>('a' + i % 26); };
  for (const Special& special : specials) {
    // The bound is inclusive, so the special units stand at 101 places, from before the first
    // letter to behind the last.
    for (std::size_t at = 0; at <= kRun; ++at) {
      SCOPED_TRACE(std::string(special.name) + " at " + std::to_string(at));
      std::vector<std::uint16_t> units;
      std::string expected;
      for (std::size_t i = 0; i < at; ++i) units.push_back(ascii(i)), expected += ascii(i);
      units.insert(units.end(), special.units.begin(), special.units.end());
      expected += special.utf8;
      for (std::size_t i = at; i < kRun; ++i) {
        units.push_back(ascii(i));
        // Behind a zero unit the letters are still part of the input but must not appear in the
        // output.
        if (!special.ends) expected += ascii(i);
      }
      std::vector<std::uint8_t> bytes;
      for (std::uint16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
      }

      StringWriter staged;
      ASSERT_TRUE(UTF16ToUTF8Bytes(bytes, staged).has_value());
      EXPECT_EQ(staged.text, expected);

      ByteBuffer roomy(4096);  // converted in place
      // The byte already held shows that the conversion appends. At most 102 units follow, which
      // need no more than 306 bytes, so 4096 is enough without growth.
      roomy.Write("<");
      ASSERT_TRUE(UTF16ToUTF8Bytes(bytes, roomy).has_value());
      EXPECT_EQ(roomy.View(), "<" + expected);
      EXPECT_EQ(roomy.Cap(), 4096u);

      ByteBuffer tight(8);  // too small: grows as Write would
      ASSERT_TRUE(UTF16ToUTF8Bytes(bytes, tight).has_value());
      EXPECT_EQ(tight.View(), expected);
      // Growth counts the real text size, not the worst case of three bytes per unit. A broken
      // pair among 100 letters gives 100 bytes and a capacity of 24 + 100 = 124, while a zero unit
      // at position 5 leaves 5 bytes, which fit.
      EXPECT_EQ(tight.Cap(), expected.size() <= 8 ? 8u : 3u * 8 + expected.size());
    }
  }
}

TEST(UTF16Test, ToUTF8BytesFillsAByteBufferExactly) {
  // Three bytes per unit is the most the text can take; storage of exactly that size is filled to the
  // last byte without growing.
  std::vector<std::uint8_t> bytes;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    bytes.insert(bytes.end(), {0x2D, 0x4E});
    expected += "\xE4\xB8\xAD";
  }
  ByteBuffer out(300);
  ASSERT_TRUE(UTF16ToUTF8Bytes(bytes, out).has_value());
  EXPECT_EQ(out.View(), expected);
  EXPECT_EQ(out.Cap(), 300u);

  // With one byte less it grows by the rule, once.
  ByteBuffer short_by_one(299);
  ASSERT_TRUE(UTF16ToUTF8Bytes(bytes, short_by_one).has_value());
  EXPECT_EQ(short_by_one.View(), expected);
  // The 300 bytes are added to an empty buffer of 299, which gives 897 + 300 = 1197.
  EXPECT_EQ(short_by_one.Cap(), 3u * 299 + 300);
}

TEST(UTF16Test, BytesToString) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::string text;
    // Byte offset just behind the terminator, or -1 when no bytes follow or there is no
    // terminator. In the first row the terminator fills bytes 2 and 3, so the next text starts at
    // 4.
    std::int64_t next;
  };
  // Unlike UTF16ToUTF8Bytes, this conversion turns an unpaired high surrogate into U+FFFD and
  // keeps the unit behind it: D83D 0041 gives U+FFFD and A.
  const Case cases[] = {
      {"text then more", Units({0x41, 0x00, 0x42}), "A", 4},
      {"terminator at the end", Units({0x41, 0x00}), "A", -1},
      {"no terminator", Units({0x41, 0x42}), "AB", -1},
      {"empty", {}, "", -1},
      {"leading terminator", Units({0x00, 0x41}), "", 2},
      {"pair", Units({0xD83D, 0xDE00, 0x00, 0x43}), "\xF0\x9F\x98\x80", 6},
      {"unpaired high keeps the next unit", Units({0xD83D, 0x41}),
       "\xEF\xBF\xBD"
       "A",
       -1},
      {"lone low", Units({0xDE00}), "\xEF\xBF\xBD", -1},
      // A zero byte at an odd offset is not a terminator: 0x4100 is one unit.
      {"zero byte inside a unit", {0x00, 0x41, 0x00, 0x00}, "\xE4\x84\x80", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = UTF16BytesToString(c.input);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(result->next_offset, c.next);
  }
  auto odd = UTF16BytesToString(std::vector<std::uint8_t>{0x41});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text(), "Slice must have an even length (length=1)");
}

TEST(UTF16Test, UTF8RoundTripsThroughUTF16) {
  const std::string text = "Ab\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 end";
  auto bytes = UTF8ToUTF16Bytes(text);
  // Nine characters at two bytes each plus the emoji's extra unit make 20 bytes, so no terminator
  // is appended.
  EXPECT_EQ(bytes.size(), 2u * 9 + 2u);  // the emoji takes two units
  StringWriter out;
  ASSERT_TRUE(UTF16ToUTF8Bytes(bytes, out).has_value());
  EXPECT_EQ(out.text, text);
  // Broken input becomes U+FFFD per bad byte.
  EXPECT_EQ(UTF8ToUTF16Bytes("\xFF"
                             "A"),
            Units({0xFFFD, 0x41}));
  // A three-byte form cut after its second byte gives one U+FFFD for each of the two bytes, not
  // one for the whole sequence.
  EXPECT_EQ(UTF8ToUTF16Bytes("\xE4\xB8"), Units({0xFFFD, 0xFFFD}));
}

}  // namespace
}  // namespace quillon::eventlog
