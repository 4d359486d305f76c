/*
 * Checks how a configuration tree fills typed fields, which kinds of value each field type takes,
 * and the exact error texts, which end with the path of the bad key. Sample offers fields of
 * several types to the unpacker in a fixed order. Unpacked and UnpackError run a tree against a
 * fresh Sample, so the defaults are known beforehand, and return the filled record or the error
 * text. The later tests cover validation of a whole record, the order of keys, and trees built
 * from a map or from JSON.
 */
#include "eventlog/config_tree.h"

#include <gtest/gtest.h>

namespace quillon::eventlog {
namespace {

using namespace std::chrono_literals;

// The text and the number have defaults other than empty and zero, so a field left alone can be
// told from one that was set to nothing.
struct Sample {
  std::string text = "default";
  bool flag = false;
  std::optional<bool> maybe;
  std::int8_t small = 0;
  int number = 7;
  std::uint16_t port = 0;
  std::uint64_t big = 0;
  std::chrono::nanoseconds wait{0};
  std::vector<std::string> names;

  // Fields are unpacked in this order, which decides what is already set when one of them fails.
  void Fields(ConfigUnpacker& unpacker) {
    unpacker.Field("text", text);
    unpacker.Field("flag", flag);
    unpacker.Field("maybe", maybe);
    unpacker.Field("small", small);
    unpacker.Field("number", number);
    unpacker.Field("port", port);
    unpacker.Field("big", big);
    unpacker.Field("wait", wait);
    unpacker.Field("names", names);
  }
};

Sample Unpacked(const ConfigTree& tree) {
  Sample sample;
  auto status = tree.Unpack(sample);
  // The message behind the expectation is evaluated only when it fails, so error() is not called
  // on a status that holds a value.
  EXPECT_TRUE(status.has_value()) << status.error().Text();
  return sample;
}

std::string UnpackError(const ConfigTree& tree) {
  Sample sample;
  auto status = tree.Unpack(sample);
  EXPECT_FALSE(status.has_value());
  // A tree that unpacks by mistake yields an empty text, which then also fails the caller's
  // comparison.
  return status ? "" : status.error().Text();
}

TEST(ConfigTreeTest, MissingAndNullKeysKeepDefaults) {
  // A key that no field asks for, such as "other", is ignored and is not an error.
  Sample sample = Unpacked(ConfigTree{{"text", nullptr}, {"other", 5}});
  EXPECT_EQ(sample.text, "default");
  EXPECT_EQ(sample.number, 7);
  EXPECT_FALSE(sample.maybe.has_value());
}

TEST(ConfigTreeTest, ValuesOfEachKind) {
  // Integers may come as text and are read at full width: 18446744073709551615 is 2^64 - 1 and
  // would not fit a signed 64-bit number. A bare number for a duration counts seconds, so 1.5 is
  // 1500 ms. The values -128 and 65535 are the last that fit their fields.
  Sample sample = Unpacked(ConfigTree{{"text", "hello"},
                                      {"flag", true},
                                      {"maybe", false},
                                      {"small", -128},
                                      {"number", "-42"},
                                      {"port", 65535u},
                                      {"big", "18446744073709551615"},
                                      {"wait", 1.5},
                                      {"names", ConfigValue::List{"a", "b"}}});
  EXPECT_EQ(sample.text, "hello");
  EXPECT_TRUE(sample.flag);
  EXPECT_EQ(sample.maybe, false);
  EXPECT_EQ(sample.small, -128);
  EXPECT_EQ(sample.number, -42);
  EXPECT_EQ(sample.port, 65535);
  EXPECT_EQ(sample.big, 18446744073709551615u);
  EXPECT_EQ(sample.wait, 1500ms);
  EXPECT_EQ(sample.names, (std::vector<std::string>{"a", "b"}));
}

TEST(ConfigTreeTest, TextTakesScalarsInTextForm) {
  EXPECT_EQ(Unpacked(ConfigTree{{"text", 4624}}).text, "4624");
  EXPECT_EQ(Unpacked(ConfigTree{{"text", false}}).text, "false");
  EXPECT_EQ(Unpacked(ConfigTree{{"text", 0.25}}).text, "0.25");
  EXPECT_EQ(UnpackError(ConfigTree{{"text", ConfigValue::List{"a"}}}),
            "type mismatch (expected text, found list) accessing 'text'");
}

TEST(ConfigTreeTest, Booleans) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(Unpacked(ConfigTree{{"flag", yes}}).flag) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The key is given twice and the later value wins; if the first were kept, the flag would be
    // true.
    EXPECT_FALSE(Unpacked(ConfigTree{{"flag", true}, {"flag", no}}).flag) << no;
  }
  EXPECT_EQ(UnpackError(ConfigTree{{"flag", "yes"}}), "invalid boolean 'yes' accessing 'flag'");
  EXPECT_EQ(UnpackError(ConfigTree{{"flag", "tRUE"}}), "invalid boolean 'tRUE' accessing 'flag'");
  // Only the text "1" counts as true. The integer 1 is refused, so a number is not silently taken
  // as a switch.
  EXPECT_EQ(UnpackError(ConfigTree{{"maybe", 1}}),
            "type mismatch (expected boolean, found integer) accessing 'maybe'");
}

TEST(ConfigTreeTest, Durations) {
  struct Case {
    ConfigValue value;
    std::chrono::nanoseconds expected;
  };
  // Numbers without a unit are seconds, whole or fractional and also negative, while text carries
  // its own units. The same hour may be written as 3600 or "1h".
  const Case cases[] = {
      {3600, 1h}, {"1h", 1h},       {"1h30m", 90min}, {0.5, 500ms},
      {-2, -2s},  {"300ms", 300ms}, {2min, 2min},     {std::uint64_t{60}, 1min},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Unpacked(ConfigTree{{"wait", c.value}}).wait, c.expected);
  }
  EXPECT_EQ(UnpackError(ConfigTree{{"wait", "soon"}}), "time: invalid duration \"soon\" accessing 'wait'");
  EXPECT_EQ(UnpackError(ConfigTree{{"wait", 1e300}}),
            "duration of 1e+300 seconds out of range accessing 'wait'");
  // 10^10 seconds are 10^19 nanoseconds, above the signed 64-bit limit of about 9.22 * 10^18, so
  // the value is refused and does not wrap.
  EXPECT_EQ(UnpackError(ConfigTree{{"wait", std::int64_t{10'000'000'000}}}),
            "duration of 10000000000 seconds out of range accessing 'wait'");
  EXPECT_EQ(UnpackError(ConfigTree{{"wait", true}}),
            "type mismatch (expected duration, found boolean) accessing 'wait'");
}

TEST(ConfigTreeTest, IntegerRangesAndSigns) {
  struct Case {
    ConfigTree tree;
    std::string error;
  };
  // The limits are tested one step outside: 128 and -129 for eight signed bits, 65536 for sixteen
  // unsigned ones, 2^64 for sixty-four. A negative value for an unsigned field has its own
  // message, whether given as a number or as text. Text must be an integer to its last character,
  // and 1.5 is refused, not cut to 1.
  const Case cases[] = {
      {{{"small", 128}}, "value 128 out of range accessing 'small'"},
      {{{"small", -129}}, "value -129 out of range accessing 'small'"},
      {{{"port", -1}}, "negative value -1 for an unsigned field accessing 'port'"},
      {{{"port", "-1"}}, "negative value -1 for an unsigned field accessing 'port'"},
      {{{"port", 65536}}, "value 65536 out of range accessing 'port'"},
      {{{"big", "18446744073709551616"}}, "value 18446744073709551616 out of range accessing 'big'"},
      {{{"number", std::uint64_t{1} << 40}}, "value 1099511627776 out of range accessing 'number'"},
      {{{"number", "12abc"}}, "invalid integer '12abc' accessing 'number'"},
      {{{"number", 1.5}}, "type mismatch (expected integer, found number) accessing 'number'"},
      {{{"big", ConfigTree{{"x", 1}}}},
       "type mismatch (expected unsigned integer, found object) accessing 'big'"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnpackError(c.tree), c.error);
}

TEST(ConfigTreeTest, ListsFromListsOrSingleValues) {
  EXPECT_EQ(Unpacked(ConfigTree{{"names", "one"}}).names, std::vector<std::string>{"one"});
  // An empty text is still one value, so it makes a list with one empty entry. Only an empty list
  // gives no entries.
  EXPECT_EQ(Unpacked(ConfigTree{{"names", ""}}).names, std::vector<std::string>{""});
  EXPECT_EQ(Unpacked(ConfigTree{{"names", ConfigValue::List{}}}).names, std::vector<std::string>{});
  EXPECT_EQ(Unpacked(ConfigTree{{"names", ConfigValue::List{1, "x", true}}}).names,
            (std::vector<std::string>{"1", "x", "true"}));
  // The path goes on with the index of the bad element, counted from 0, so 'names.1' is the second
  // one.
  EXPECT_EQ(UnpackError(ConfigTree{{"names", ConfigValue::List{"a", ConfigValue::List{}}}}),
            "type mismatch (expected text, found list) accessing 'names.1'");
  ConfigValue::List huge(200000, ConfigValue("p"));
  EXPECT_EQ(Unpacked(ConfigTree{{"names", huge}}).names.size(), 200000u);
}

TEST(ConfigTreeTest, FirstFailureStopsUnpacking) {
  Sample sample;
  // Unpacking goes through text, flag and number. The text stays set, since nothing is rolled
  // back, and the bad number behind the flag is not reached.
  auto status = ConfigTree{{"text", "set"}, {"flag", "bad"}, {"number", "bad"}}.Unpack(sample);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "invalid boolean 'bad' accessing 'flag'");
  EXPECT_EQ(sample.text, "set");
  EXPECT_EQ(sample.number, 7);
}

struct Validated {
  std::string name;
  void Fields(ConfigUnpacker& unpacker) { unpacker.Field("name", name); }
  // Runs after the fields are filled, as the second half of the test shows: with a name in the
  // tree the same record passes.
  Status Validate() const {
    if (name.empty()) return Fail("name missing");
    return Ok();
  }
};

TEST(ConfigTreeTest, ValidationFailureConcernsTheWholeRecord) {
  Validated record;
  auto status = ConfigTree{}.Unpack(record);
  ASSERT_FALSE(status.has_value());
  // The failure belongs to no single key, so the text names the config where a path would stand.
  EXPECT_EQ(status.error().Text(), "name missing accessing config");
  EXPECT_TRUE((ConfigTree{{"name", "x"}}.Unpack(record)).has_value());
}

TEST(ConfigTreeTest, SetKeepsOrderAndReplacesInPlace) {
  ConfigTree tree{{"b", 1}, {"a", 2}};
  tree.Set("b", 3);
  tree.Set("c", 4);
  ASSERT_EQ(tree.Entries().size(), 3u);
  EXPECT_EQ(tree.Entries()[0].first, "b");
  // Setting "b" again changes its value but not its place in front of "a"; a new key goes to the
  // end.
  EXPECT_EQ(*tree.Entries()[0].second.AsInteger(), 3);
  EXPECT_EQ(tree.Entries()[2].first, "c");
  EXPECT_EQ(tree.Find("zz"), nullptr);
}

TEST(ConfigTreeTest, FromMapRefusesEmptyAndRepeatedKeys) {
  auto tree = ConfigTree::FromMap({{"name", "Application"}, {"record_id", 0}});
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->Entries().size(), 2u);
  // A repeated key is an error here, while a tree built from a plain list of entries lets the
  // later one win.
  EXPECT_EQ(ConfigTree::FromMap({{"a", 1}, {"a", 2}}).error().Text(), "duplicate configuration key 'a'");
  EXPECT_EQ(ConfigTree::FromMap({{"", 1}}).error().Text(), "empty configuration key");
}

TEST(ConfigTreeTest, FromJSON) {
  // The large number is 2^64 - 1 and must come through without loss, the null leaves "maybe"
  // unset, and 2.5 counts seconds.
  auto tree = ConfigTree::FromJSON(
      R"({"text":"t","number":-3,"big":18446744073709551615,"wait":2.5,"names":["x","y"],"maybe":null,
          "nested":{"inner":[1,{"k":"v"}]}})");
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  Sample sample = Unpacked(*tree);
  EXPECT_EQ(sample.text, "t");
  EXPECT_EQ(sample.number, -3);
  EXPECT_EQ(sample.big, 18446744073709551615u);
  EXPECT_EQ(sample.wait, 2500ms);
  EXPECT_EQ(sample.names, (std::vector<std::string>{"x", "y"}));
  const ConfigTree* nested = tree->Find("nested")->AsTree();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->Find("inner")->AsList()->size(), 2u);

  struct Bad {
    std::string json;
    std::string error_start;
  };
  // Nesting is limited to 64 levels, so input 100000 levels deep ends in an error. In the third
  // row the outermost value is a list, yet the depth is reported and not the missing object.
  const Bad bad[] = {
      {"[1,2]", "configuration JSON is not an object"},
      {"{\"a\":", "invalid configuration JSON: "},
      {std::string(100000, '[') + std::string(100000, ']'), "configuration nested deeper than 64"},
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "configuration nested deeper than 64"},
  };
  for (const Bad& b : bad) {
    auto parsed = ConfigTree::FromJSON(b.json);
    ASSERT_FALSE(parsed.has_value()) << b.json.substr(0, 20);
    // Only the start is compared, because the text of the JSON parser's own error may follow it.
    EXPECT_TRUE(parsed.error().Text().starts_with(b.error_start)) << parsed.error().Text();
  }
}

}  // namespace
}  // namespace quillon::eventlog
