/*
 * Exercises reading and writing JSON files through a reader and a writer that report failures as
 * coded errors. A sample record and its exact text serve both directions: the writer must produce
 * the text and the reader must turn it back into the record. The outcome tests compare a status
 * reduced to its code, and others look down the error chain for the decoder's or the system's own
 * error. The remaining tests cover permissions, links, failing streams, ordered and sorted key
 * types, and use through the base interfaces.
 */
#include "support/json_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "support/tests/test_folder.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

struct Sample {
  std::string name;
  int count = 0;
  std::vector<std::string> tags;
  // Compares all the members, so a whole record can be checked after a round trip.
  bool operator==(const Sample&) const = default;
};
// Conversions for any json type, so the ordered one keeps the fields in this order.
template <typename Json>
void to_json(Json& j, const Sample& sample) {
  j = Json{{"name", sample.name}, {"count", sample.count}, {"tags", sample.tags}};
}
template <typename Json>
void from_json(const Json& j, Sample& sample) {
  // at() throws for a missing key and get_to for a wrong type; the reader has to turn both into an
  // error status.
  j.at("name").get_to(sample.name);
  j.at("count").get_to(sample.count);
  j.at("tags").get_to(sample.tags);
}

// A record whose conversions exist only for the sorted json type (as the library's macros make them):
// its keys come out sorted.
struct Legacy {
  int value = 0;
  std::string label;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Legacy, value, label)

class JsonFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Made());
    dir_ = folder_.Path();
  }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  void Put(const std::string& name, const std::string& content) const {
    // Binary mode keeps line feeds as they are on Windows, where text mode would write two
    // characters for each.
    std::ofstream(PathOf(name), std::ios::binary) << content;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TestFolder folder_{"json_file_test_"};
  fs::path dir_;
  // The reader and writer take no settings here, so the indentation and escapes in the expected
  // texts are their defaults.
  DeserializerJSON reader_;
  SerializerJSON writer_;
};

const std::string kSampleText =
    "{\n"
    "   \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
    "   \"count\": 2,\n"
    "   \"tags\": [\n"
    "      \"x\",\n"
    "      \"y\"\n"
    "   ]\n"
    "}\n";
// The name contains all three characters that the writer escapes.
const Sample kSample{"a<b>&c", 2, {"x", "y"}};

// The text of a coded error is its code, so one string comparison covers success and each kind of
// failure.
std::string CodeOf(const Status& status) {
  return status ? "ok" : status.error().Text();
}

TEST_F(JsonFileTest, ReadStringOutcomes) {
  struct Case {
    std::string text;
    std::string code;
    Sample want;
  };
  // Which code results depends on how far the reader gets. No text at all is blank; only white
  // space, or a closing bracket first, is an invalid stream; once a value has begun, broken
  // syntax, a wrong type or a missing member is a decoding failure. Text after the first complete
  // value is ignored.
  const Case cases[] = {
      {"", "JSONBlankString", {}},
      {"   \n\t\r ", "JSONInvalidStream", {}},
      {"]", "JSONInvalidStream", {}},
      {"  }", "JSONInvalidStream", {}},
      {"{\"name\":", "JSONFailedToDeserialize", {}},
      {"{bad}", "JSONFailedToDeserialize", {}},
      {"{\"name\": 5, \"count\": 1, \"tags\": []}", "JSONFailedToDeserialize", {}},
      {"{\"name\": \"n\"}", "JSONFailedToDeserialize", {}},  // missing members are an error for this type
      {"{\"name\":\"first\",\"count\":1,\"tags\":[]} {\"name\":\"second\",\"count\":2,\"tags\":[]}",
       "ok",
       {"first", 1, {}}},
      {"{\"name\":\"n\",\"count\":3,\"tags\":[\"t\"]} trailing garbage ]", "ok", {"n", 3, {"t"}}},
      {kSampleText, "ok", kSample},
  };
  for (const auto& c : cases) {
    Sample got;
    const Status status = reader_.ReadString(&got, c.text);
    EXPECT_EQ(CodeOf(status), c.code) << c.text;
    // The record is compared only on success. The failing rows make no statement about what the
    // target holds afterwards.
    if (status) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST_F(JsonFileTest, DecodeFailureWrapsTheDecodersError) {
  Sample got;
  const Status status = reader_.ReadString(&got, "{\"name\": 5, \"count\": 1, \"tags\": []}");
  ASSERT_FALSE(status);
  // The code sits in the exception while the cause is the decoder's own error, so the test has to
  // find the exception first.
  const Exception* coded = FindException(status.error());
  ASSERT_NE(coded, nullptr);
  ASSERT_NE(coded->GetInnerError(), nullptr);
  // Only a fragment of the message is compared, since the rest is worded by the JSON library.
  EXPECT_NE(coded->GetInnerError()->Text().find("type must be string"), std::string::npos)
      << coded->GetInnerError()->Text();
}

TEST_F(JsonFileTest, NullTargetIsRefusedAfterTheFileWasRead) {
  Sample* nowhere = nullptr;
  // Decoding "{}" into a Sample would fail for its missing members, so this code shows that the
  // pointer is checked before decoding. The bare nullptr on the next line has no target type at
  // all and must compile too.
  EXPECT_EQ(CodeOf(reader_.ReadString(nowhere, "{}")), "JSONNotAPointerOrNil");
  EXPECT_EQ(CodeOf(reader_.ReadString(nullptr, "{}")), "JSONNotAPointerOrNil");
  // The file is looked at first: a missing one says so even with a null target.
  EXPECT_EQ(CodeOf(reader_.ReadFile(nowhere, PathOf("missing.json"))), "JSONFileNotFound");
  // With the file present, the same null target is what gets reported.
  Put("present.json", "{}");
  EXPECT_EQ(CodeOf(reader_.ReadFile(nowhere, PathOf("present.json"))), "JSONNotAPointerOrNil");
}

TEST_F(JsonFileTest, ReadFileFailuresCarryTheSystemError) {
  Sample got;
  const Status missing = reader_.ReadFile(&got, PathOf("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "JSONFileNotFound");
  const Exception* coded = FindException(missing.error());
  ASSERT_NE(coded, nullptr);
  ASSERT_NE(coded->GetInnerError(), nullptr);
  EXPECT_EQ(coded->GetInnerError()->Text(),
            "open " + PathOf("missing.json") + ": " + testing::SystemFailureTexts().missing_file);
  // The path detail lies below the coded error and is reached through the chain.
  const auto* detail = missing.error().Find<PathErrorDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->NotFound());
  // The number differs between systems, so it is compared with the one in the detail and not with
  // a constant.
  EXPECT_EQ(missing.error().FindSystemCode(), static_cast<std::uint32_t>(detail->error_number));
  // The recorded stack starts in the operation that failed (on Windows frames carry no names).
  ASSERT_FALSE(coded->Callers().empty());
#ifndef _WIN32
  EXPECT_NE(ResolveFrame(coded->Callers()[0]).function.find("DeserializerJSON::ReadFile"), std::string::npos)
      << ResolveFrame(coded->Callers()[0]).function;
#endif

  // An empty path has its own code and is not reported as a missing file.
  EXPECT_EQ(CodeOf(reader_.ReadFile(&got, "")), "JSONEmptyFilePath");
  EXPECT_EQ(CodeOf(reader_.ReadFile(&got, dir_.string())),
            "JSONInvalidFilePathOrUnableToRead");  // a directory
  // System calls end a path at a zero byte and would look for missing.json. The expected code is
  // not the one for a missing file, so such a path must be refused as a whole.
  EXPECT_EQ(CodeOf(reader_.ReadFile(&got, PathOf("missing.json") + std::string(1, '\0') + "x")),
            "JSONInvalidFilePathOrUnableToRead");
  // An empty file counts as an invalid stream, while an empty string given to ReadString counts as
  // blank.
  Put("empty.json", "");
  EXPECT_EQ(CodeOf(reader_.ReadFile(&got, PathOf("empty.json"))), "JSONInvalidStream");
}

TEST_F(JsonFileTest, ReadFileOfAnUnreadableFileIsPermissionDenied) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no permission bits to take reading away";
#else
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Put("secret.json", "{}");
  // Mode 0 takes reading away from the owner too; the file still exists, so the failure cannot be
  // mistaken for a missing one.
  ASSERT_EQ(chmod(PathOf("secret.json").c_str(), 0), 0);
  Sample got;
  EXPECT_EQ(CodeOf(reader_.ReadFile(&got, PathOf("secret.json"))), "JSONFilePermissionDenied");
#endif
}

TEST_F(JsonFileTest, FileHoldingTwoObjectsReadsTheFirst) {
  // Reading stops after the first complete object, so the second one neither fails the read nor
  // overwrites the result.
  Put("two.json", kSampleText + "{\"name\":\"second\",\"count\":9,\"tags\":[]}\n");
  Sample got;
  ASSERT_EQ(CodeOf(reader_.ReadFile(&got, PathOf("two.json"))), "ok");
  EXPECT_EQ(got, kSample);
}

// Builds a path error in the Windows numbering by hand, so that mapping can be tested on any
// platform.
Error WindowsPathError(int code) {
  return Error("open /x", static_cast<std::uint32_t>(code))
      .WithDetail(std::make_shared<const PathErrorDetail>("open", "/x", code, CodeSpace::kWindows));
}

TEST_F(JsonFileTest, GetOsErrorMessageMapsFileSystemErrors) {
  struct Case {
    Error error;
    std::optional<std::string> code;
  };
  // Both the path detail and its number are needed. ENOENT without a path detail gives no code,
  // EISDIR has the detail but no code of its own, and a wrapped path error is still found.
  const Case cases[] = {
      {PathError("open", "/x", ENOENT), "JSONFileNotFound"},
      {PathError("open", "/x", EACCES), "JSONFilePermissionDenied"},
      {PathError("open", "/x", EPERM), "JSONFilePermissionDenied"},
      {Error::Wrap("load", PathError("stat", "/x", ENOENT)), "JSONFileNotFound"},
      {PathError("read", "/x", EISDIR), std::nullopt},
      {Error("not a path error", ENOENT), std::nullopt},
      // Windows numbers: file and path not found, access denied; 13 is EACCES but Windows's
      // "the data is invalid", so the code space decides.
      {WindowsPathError(2), "JSONFileNotFound"},
      {WindowsPathError(3), "JSONFileNotFound"},
      {WindowsPathError(5), "JSONFilePermissionDenied"},
      {WindowsPathError(13), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GetOsErrorMessage(c.error), c.code) << c.error.Text();
}

TEST_F(JsonFileTest, WriteFileIndentsEscapesAndEndsWithLineFeed) {
#ifdef _WIN32
  const Status status = writer_.WriteFile(PathOf("out.json"), kSample);
  ASSERT_EQ(CodeOf(status), "ok");
  EXPECT_EQ(Get("out.json"), kSampleText);
#else
  // A fixed umask makes the mode independent of the environment. It is put back before the first
  // ASSERT, which could end the test early.
  const mode_t saved = umask(022);
  const Status status = writer_.WriteFile(PathOf("out.json"), kSample);
  umask(saved);
  ASSERT_EQ(CodeOf(status), "ok");
  EXPECT_EQ(Get("out.json"), kSampleText);
  struct stat info {};
  ASSERT_EQ(stat(PathOf("out.json").c_str(), &info), 0);
  // The mask leaves just the nine permission bits, without the file type that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
#endif
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Reading the file back shows that the escapes decode to the original characters.
  Sample back;
  ASSERT_EQ(CodeOf(reader_.ReadFile(&back, PathOf("out.json"))), "ok");
  EXPECT_EQ(back, kSample);
}

TEST_F(JsonFileTest, WriteFileReplacesContentAndKeepsPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits";
#else
  // The old content is far longer than the new, so a write that did not shorten or replace the
  // file would leave a visible tail.
  Put("out.json", std::string(5000, ' ') + "{\"old\": true}");
  ASSERT_EQ(chmod(PathOf("out.json").c_str(), 0600), 0);
  ASSERT_EQ(CodeOf(writer_.WriteFile(PathOf("out.json"), kSample)), "ok");
  EXPECT_EQ(Get("out.json"), kSampleText);
  struct stat info {};
  ASSERT_EQ(stat(PathOf("out.json").c_str(), &info), 0);
  // The stricter mode 0600 has to survive, although a new file would get 0644.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

TEST_F(JsonFileTest, WriteFileWritesThroughASymbolicLink) {
#ifdef _WIN32
  GTEST_SKIP() << "links are not kept on Windows";
#else
  Put("real.json", "old");
  fs::create_symlink(PathOf("real.json"), PathOf("link.json"));
  ASSERT_EQ(CodeOf(writer_.WriteFile(PathOf("link.json"), kSample)), "ok");
  // The link itself must remain, and the new text must be in the file it points to.
  EXPECT_TRUE(fs::is_symlink(PathOf("link.json")));
  EXPECT_EQ(Get("real.json"), kSampleText);
#endif
}

TEST_F(JsonFileTest, WriteFileFailures) {
  const Status no_dir = writer_.WriteFile(PathOf("missing/out.json"), kSample);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Text(), "ErrJSONFileCreateError");
  // The code says only that creating the file failed; the reason, a missing folder, is in the path
  // detail below it.
  const auto* detail = no_dir.error().Find<PathErrorDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->NotFound());

  EXPECT_EQ(CodeOf(writer_.WriteFile("", kSample)), "JSONEmptyFilePath");
  EXPECT_EQ(CodeOf(writer_.WriteFile(dir_.string(), kSample)), "ErrJSONFileCreateError");  // a directory

  // A value that cannot be encoded (invalid UTF-8) leaves the previous content in place.
  Put("out.json", "previous");
  // The bytes ff and fe cannot occur in UTF-8, so the encoder rejects the name.
  const Sample broken{"\xff\xfe", 1, {}};
  const Status encode = writer_.WriteFile(PathOf("out.json"), broken);
  ASSERT_FALSE(encode);
  EXPECT_EQ(encode.error().Text(), "ErrJSONFailedToSerialize");
  EXPECT_NE(encode.error().Cause(), nullptr);
  // The old text is still there, so a failed encoding must be noticed before the file is replaced.
  EXPECT_EQ(Get("out.json"), "previous");
}

TEST_F(JsonFileTest, WriteByteStreamAndWriteProduceTheSameText) {
  auto bytes = writer_.WriteByteStream(kSample);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, kSampleText);

  std::ostringstream out;
  // The stream must receive the same bytes as the string, closing line feed included.
  ASSERT_EQ(CodeOf(writer_.Write(out, kSample)), "ok");
  EXPECT_EQ(out.str(), kSampleText);

  // c3 opens a two-byte sequence whose second byte is missing, so a cut-off character is an error
  // too.
  auto broken = writer_.WriteByteStream(Sample{"\xc3", 0, {}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Text(), "ErrJSONFailedToSerialize");
}

TEST_F(JsonFileTest, WriteToAFailingStreamIsASerializeError) {
  // A stream buffer without storage passes each character to overflow, and returning eof there
  // makes the first write fail.
  struct Refusing : std::streambuf {
    int overflow(int) override { return traits_type::eof(); }
  } refusing;
  std::ostream out(&refusing);
  // The record itself can be encoded, so this code comes from the stream refusing the output.
  EXPECT_EQ(CodeOf(writer_.Write(out, kSample)), "ErrJSONFailedToSerialize");
}

TEST_F(JsonFileTest, JsonValuesAndSortedJsonTypesWork) {
  // Plain json values, both ways, with nested indentation and an empty object.
  const nlohmann::json value = {{"b", {{"inner", nullptr}}}, {"a", nlohmann::json::object()}};
  auto bytes = writer_.WriteByteStream(value);
  ASSERT_TRUE(bytes.has_value());
  // The sorted type puts "a" first although "b" was given first. An empty object stays on one
  // line, while a nested one is indented by three more spaces.
  EXPECT_EQ(*bytes, "{\n   \"a\": {},\n   \"b\": {\n      \"inner\": null\n   }\n}\n");
  nlohmann::json back;
  ASSERT_EQ(CodeOf(reader_.ReadString(&back, *bytes)), "ok");
  EXPECT_EQ(back, value);

  // An ordered value keeps the document's key order.
  nlohmann::ordered_json ordered;
  ASSERT_EQ(CodeOf(reader_.ReadString(&ordered, "{\"z\": 1, \"a\": 2}")), "ok");
  // Sorting would have put "a" first; here "z" stays in front, as it was read.
  EXPECT_EQ(writer_.WriteByteStream(ordered).value(), "{\n   \"z\": 1,\n   \"a\": 2\n}\n");

  // A type with conversions only for the sorted json type.
  Legacy legacy;
  ASSERT_EQ(CodeOf(reader_.ReadString(&legacy, "{\"value\": 7, \"label\": \"l\"}")), "ok");
  EXPECT_EQ(legacy.value, 7);
  EXPECT_EQ(legacy.label, "l");
  // The label comes before the value, against the order of the struct's members, because this type
  // passes through the sorted json type.
  EXPECT_EQ(writer_.WriteByteStream(legacy).value(), "{\n   \"label\": \"l\",\n   \"value\": 7\n}\n");
}

// Calls go through references to the base types, so writing and reading a record must work without
// knowing the concrete classes.
TEST_F(JsonFileTest, WorksThroughTheInterfaces) {
  const Serializer& serializer = writer_;
  const Deserializer& deserializer = reader_;
  ASSERT_EQ(CodeOf(serializer.WriteFile(PathOf("a.json"), kSample)), "ok");
  Sample back;
  ASSERT_EQ(CodeOf(deserializer.ReadFile(&back, PathOf("a.json"))), "ok");
  EXPECT_EQ(back, kSample);
}

}  // namespace
}  // namespace quillon
