// Decodes the shared sample of real Windows events and checks the decoder against an independent read
// of the same XML (pugixml's XPath engine, which resolves names and namespaces on its own).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "eventlog/event_xml.h"
#include "support/time_format.h"

namespace quillon::eventlog {
namespace {

// QUILLON_SHARED_FIXTURES has to be defined by the build as the fixture directory.
const std::filesystem::path kSample =
    std::filesystem::path(QUILLON_SHARED_FIXTURES) / "windows-events-sample.jsonl";

// Reads one JSON object per line and keeps its "xml" string, in file order, because
// HandCheckedEvents picks events by index. A file that cannot be opened gives an empty vector.
std::vector<std::string> LoadSample() {
  std::vector<std::string> events;
  std::ifstream in(kSample);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped since parse would throw on them. A malformed line or a missing "xml"
    // key throws too, so a damaged sample is not quietly shortened.
    if (!line.empty()) events.push_back(nlohmann::json::parse(line).at("xml").get<std::string>());
  }
  return events;
}

// Loads the sample anew for each test, so no test can affect the events another one sees.
class FixtureDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a checkout without the fixture
    // reports skipped tests instead of failures.
    if (!std::filesystem::exists(kSample)) GTEST_SKIP() << "shared fixture not found: " << kSample;
    events_ = LoadSample();
    // The exact count protects the fixed indices used below, the highest being 25. A fatal failure
    // here stops the test body before it indexes anything.
    ASSERT_EQ(events_.size(), 40u);
  }
  std::vector<std::string> events_;
};

// Gives the string value of the first match, or an empty string when nothing matches, so a missing
// attribute and an empty one look the same to the caller.
std::string XPathText(const pugi::xml_document& document, const char* path) {
  return pugi::xpath_query(path).evaluate_string(document);
}

// "2019-07-18T21:50:20.049401700Z" as the canonical text: trailing fraction zeros dropped.
std::string CanonicalTime(std::string text) {
  // For ".049401700Z" the fraction "049401700" shrinks to "0494017". A fraction of zeros alone
  // loses its point as well, and text without a point passes through unchanged.
  if (auto point = text.find('.'); point != std::string::npos) {
    // The search starts at the point so that the hyphens in the date are not taken for a zone
    // offset. A fraction must be followed by a zone, otherwise substr(zone) throws.
    auto zone = text.find_first_of("Z+-", point);
    std::string fraction = text.substr(point + 1, zone - point - 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    text = text.substr(0, point) + (fraction.empty() ? "" : "." + fraction) + text.substr(zone);
  }
  return text;
}

TEST_F(FixtureDecodeTest, EveryEventMatchesAnIndependentRead) {
  int with_user_data = 0, with_event_data = 0;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    auto decoded = UnmarshalEventXML(events_[i]);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    const Event& event = *decoded;

    pugi::xml_document document;
    // parse_ws_pcdata keeps text made up of whitespace alone, which pugixml drops by default;
    // without it such values would read as empty here.
    ASSERT_TRUE(document.load_string(events_[i].c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
    // Matching on local-name() makes the path work whatever namespace or prefix the elements
    // carry.
    const char* system = "/*[local-name()='Event']/*[local-name()='System']";
    auto at = [&](const std::string& tail) {
      return XPathText(document, (std::string(system) + tail).c_str());
    };

    EXPECT_EQ(event.Provider.Name, at("/*[local-name()='Provider']/@Name"));
    EXPECT_EQ(event.Provider.GUID, at("/*[local-name()='Provider']/@Guid"));
    EXPECT_EQ(event.Provider.EventSourceName, at("/*[local-name()='Provider']/@EventSourceName"));
    EXPECT_EQ(std::to_string(event.EventIdentifier.ID), at("/*[local-name()='EventID']"));
    // A missing attribute is an empty string in XPath but 0 in the decoded number, so the empty
    // case is mapped to "0" before comparing. Level below needs the same treatment.
    std::string qualifiers = at("/*[local-name()='EventID']/@Qualifiers");
    EXPECT_EQ(std::to_string(event.EventIdentifier.Qualifiers), qualifiers.empty() ? "0" : qualifiers);
    std::string level = at("/*[local-name()='Level']");
    EXPECT_EQ(std::to_string(event.LevelRaw), level.empty() ? "0" : level);
    EXPECT_EQ(std::to_string(event.RecordID), at("/*[local-name()='EventRecordID']"));
    EXPECT_EQ(event.Channel, at("/*[local-name()='Channel']"));
    EXPECT_EQ(event.Computer, at("/*[local-name()='Computer']"));
    EXPECT_EQ(event.User.Identifier, at("/*[local-name()='Security']/@UserID"));
    // The formatter omits trailing zeros in the fraction, so the raw attribute is brought to the
    // same form before the texts are compared.
    EXPECT_EQ(FormatRFC3339Nano(event.TimeCreated.SystemTime),
              CanonicalTime(at("/*[local-name()='TimeCreated']/@SystemTime")));

    pugi::xpath_node_set data =
        document.select_nodes("/*[local-name()='Event']/*[local-name()='EventData']/*");
    // Fatal on mismatch, because the loop indexes Pairs by the positions in data.
    ASSERT_EQ(event.EventData.Pairs.size(), data.size());
    for (std::size_t k = 0; k < data.size(); ++k) {
      pugi::xml_node node = data[k].node();
      std::string name = node.attribute("Name").value();
      // A pair's key is the Name attribute, or the element's own name when that is absent or
      // empty, so an unnamed Data element gets the key "Data".
      EXPECT_EQ(event.EventData.Pairs[k].Key,
                name.empty() ? pugi::xpath_query("local-name()").evaluate_string(node) : name);
      EXPECT_EQ(event.EventData.Pairs[k].Value, pugi::xpath_query("string(.)").evaluate_string(node));
    }
    with_event_data += data.empty() ? 0 : 1;

    // Takes the first element inside UserData: its name and namespace become UserData.Name, and
    // each of its child elements becomes one pair.
    pugi::xpath_node first = document.select_node("/*[local-name()='Event']/*[local-name()='UserData']/*[1]");
    if (first) {
      ++with_user_data;
      EXPECT_EQ(event.UserData.Name.Local, pugi::xpath_query("local-name()").evaluate_string(first));
      EXPECT_EQ(event.UserData.Name.Space, pugi::xpath_query("namespace-uri()").evaluate_string(first));
      EXPECT_EQ(event.UserData.Pairs.size(), first.node().select_nodes("*").size());
    } else {
      // Without such an element the decoded UserData must equal a default-constructed one.
      EXPECT_EQ(event.UserData, UserData{});
    }
    // The sample carries no rendering: those texts stay empty.
    EXPECT_TRUE(event.Message.empty() && event.Level.empty() && event.Keywords.empty());
  }
  // Guards against an empty pass: if the sample lost its UserData or EventData events, the
  // comparisons above would have nothing to check and still succeed.
  EXPECT_GT(with_user_data, 5);
  EXPECT_GT(with_event_data, 20);
}

// Compares against literal values written in the test, so an error shared by the decoder and the
// pugixml read would still be noticed.
TEST_F(FixtureDecodeTest, HandCheckedEvents) {
  using namespace std::chrono;
  auto first = UnmarshalEventXML(events_[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Provider.Name, "Windows Error Reporting");
  EXPECT_EQ(first->EventIdentifier, (EventIdentifier{0, 1001}));
  EXPECT_EQ(first->LevelRaw, 4);
  EXPECT_EQ(first->RecordID, 1160u);
  EXPECT_EQ(first->Channel, "Application");
  EXPECT_EQ(first->Computer, "IE10Win7");
  EXPECT_EQ(first->TimeCreated.SystemTime, SystemTime(sys_days(2014y / November / 26) + 23h + 22min + 28s));
  ASSERT_EQ(first->EventData.Pairs.size(), 21u);
  // An empty Data element still produces a pair, which keeps the later positions, such as 6 and
  // 15, in step with the XML.
  EXPECT_EQ(first->EventData.Pairs[0], (KeyValue{"Data", ""}));
  // Ampersands cannot stand bare in XML text, so this value also shows that they arrive unescaped.
  EXPECT_EQ(first->EventData.Pairs[6].Value, "PCI\\VEN_15AD&DEV_0740&SUBSYS_074015AD&REV_10");
  // The line break inside the value is kept (as a line feed, the XML end-of-line form).
  EXPECT_EQ(first->EventData.Pairs[15].Value,
            "\nC:\\Users\\IEUser\\AppData\\Local\\Temp\\DMI622B.tmp.log.xml");

  auto dns = UnmarshalEventXML(events_[1]);
  ASSERT_TRUE(dns.has_value());
  EXPECT_EQ(dns->Provider.GUID, "{71A551F5-C893-4849-886B-B5EC8502641E}");
  EXPECT_EQ(dns->Execution.ProcessID, 1764u);
  EXPECT_EQ(dns->Execution.ThreadID, 2284u);
  EXPECT_EQ(dns->User.Identifier, "S-1-5-18");
  // The fraction .2425774 s has seven digits, so SystemTime must be finer than a microsecond to
  // hold it.
  EXPECT_EQ(dns->TimeCreated.SystemTime,
            SystemTime(sys_days(2020y / July / 11) + 12h + 58min + 32s + 242577400ns));
  // Pairs keep document order, and the empty Binary element is kept as the last one.
  const std::vector<KeyValue> dns_pairs = {
      {"param1", "10.23.23.9"}, {"param2", "non-existing.lan."}, {"Binary", ""}};
  EXPECT_EQ(dns->EventData.Pairs, dns_pairs);

  auto pca = UnmarshalEventXML(events_[4]);
  ASSERT_TRUE(pca.has_value());
  // The name pairs the namespace URI with the local name.
  EXPECT_EQ(pca->UserData.Name,
            (QualifiedName{"http://www.microsoft.com/Windows/Diagnosis/PCA/events", "ResolverFiredEvent"}));
  const std::vector<KeyValue> pca_pairs = {{"ExePath", "C:\\Users\\IEUser\\Desktop\\procexp64.exe"},
                                           {"ResolverName", "WrpKeyMitigation"}};
  EXPECT_EQ(pca->UserData.Pairs, pca_pairs);
  EXPECT_TRUE(pca->EventData.Pairs.empty());

  auto netlogon = UnmarshalEventXML(events_[25]);
  ASSERT_TRUE(netlogon.has_value());
  EXPECT_EQ(netlogon->EventIdentifier, (EventIdentifier{0, 5805}));
  EXPECT_EQ(netlogon->LevelRaw, 2);
  // Two pairs share the key "Data", so pairs must stay a list; a map would lose one. "%%5" is kept
  // as written and not expanded into a message.
  const std::vector<KeyValue> netlogon_pairs = {
      {"Data", "01566S-WIN16-IR"}, {"Data", "%%5"}, {"Binary", "220000C0"}};
  EXPECT_EQ(netlogon->EventData.Pairs, netlogon_pairs);
}

}  // namespace
}  // namespace quillon::eventlog
