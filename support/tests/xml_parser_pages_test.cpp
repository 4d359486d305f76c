// The parser's pages kept per thread: documents of every size parse the same, on several threads at
// once, with blocks handed from one document to the next (run under the sanitizers by the tests).
#include "support/xml_parser_pages.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

namespace quillon {
namespace {

// `items` elements, each with a text of `text_size` bytes that names its index.
std::string Document(int items, std::size_t text_size) {
  std::string xml = "<List>";
  for (int i = 0; i < items; ++i) {
    std::string text = std::to_string(i);
    text.resize(text_size, 'x');
    xml += "<Item Index='" + std::to_string(i) + "'>" + text + "</Item>";
  }
  return xml + "</List>";
}

// Whether the parsed document holds exactly what Document wrote.
bool HoldsWhatWasWritten(const std::string& xml, int items, std::size_t text_size) {
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size())) return false;
  int seen = 0;
  for (pugi::xml_node item : document.child("List").children("Item")) {
    std::string text = std::to_string(seen);
    text.resize(text_size, 'x');
    if (item.attribute("Index").as_int(-1) != seen || item.child_value() != text) return false;
    ++seen;
  }
  return seen == items;
}

TEST(XmlParserPagesTest, DocumentsOfEverySizeParseAlikeOnSeveralThreads) {
  KeepXmlParserPages();
  struct Shape {
    int items;
    std::size_t text_size;
  };
  // One node, a page's worth of nodes, many pages, and texts larger than a page.
  const std::vector<Shape> shapes = {{1, 4}, {200, 16}, {3000, 8}, {3, 100'000}, {1, 1}, {50, 40'000}};
  std::vector<std::string> documents;
  for (const Shape& shape : shapes) documents.push_back(Document(shape.items, shape.text_size));

  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < shapes.size(); ++i) {
          const std::size_t pick = (i + t + static_cast<std::size_t>(round)) % shapes.size();
          if (!HoldsWhatWasWritten(documents[pick], shapes[pick].items, shapes[pick].text_size))
            ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(XmlParserPagesTest, ADocumentFreedAfterItsThreadsKeptPageIsFreedOnce) {
#if defined(_WIN32)
  // Known Windows fault: under the MinGW runtime this thread's end crashes inside the document's
  // destructor (its thread-local storage appears to be released before its destructor runs).
  GTEST_SKIP() << "a thread-local document crashes at thread exit under the MinGW runtime (open fault)";
#endif
  KeepXmlParserPages();
  const std::string xml = Document(200, 16);
  bool parsed = false;
  std::thread([&] {
    // Made before the thread first keeps a page, so it is destroyed after that page is gone.
    thread_local pugi::xml_document outliving;
    parsed = static_cast<bool>(outliving.load_buffer(xml.data(), xml.size()));
    pugi::xml_document dropped;  // its page is the one kept when it goes
    parsed = parsed && dropped.load_buffer(xml.data(), xml.size());
  }).join();
  EXPECT_TRUE(parsed);
  EXPECT_TRUE(HoldsWhatWasWritten(xml, 200, 16));
}

}  // namespace
}  // namespace quillon
