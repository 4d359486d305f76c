// Runs a fuzz target without libFuzzer: replays corpus files and directories given as arguments, and
// with "--mutate N" also runs N random mutations of them (byte flips, inserts, deletions, splices).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void Run(const std::string& input) {
  // The target's return value is ignored; a failure shows as a crash or abort of this process.
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string Mutate(std::string input, const std::vector<std::string>& corpus, std::mt19937_64& random) {
  int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    // The index of an existing byte, or 0 for an empty input, so inserts go before a byte and
    // never after the last one.
    std::size_t at = input.empty() ? 0 : random() % input.size();
    switch (random() % 5) {
      case 0:
        if (!input.empty()) input[at] = static_cast<char>(input[at] ^ (1u << (random() % 8)));
        break;
      case 1:
        input.insert(at, 1, static_cast<char>(random() % 256));
        break;
      case 2:
        // Removes 1 to 16 bytes without passing the end: with size 10 and at 7, min(3, 16) is 3,
        // so 1 to 3 bytes go.
        if (!input.empty()) input.erase(at, 1 + random() % std::min<std::size_t>(input.size() - at, 16));
        break;
      case 3: {
        const std::string& other = corpus[random() % corpus.size()];
        if (!other.empty()) {
          std::size_t from = random() % other.size();
          // Asks for 1 to 64 bytes; substr cuts that short at the end of the other input.
          input.insert(at, other.substr(from, 1 + random() % 64));
        }
        break;
      }
      default: {
        static const char* kTokens[] = {
            "\r\n",      "\r\n\r\n",     ": ", "Content-Length: ", "Transfer-Encoding: chunked",
            "0\r\n\r\n", "ffffffff\r\n", "%",  "HTTP/1.1 ",        "POST / HTTP/1.1\r\n"};
        input.insert(at, kTokens[random() % (sizeof kTokens / sizeof kTokens[0])]);
      }
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  long mutations = 0;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // A final "--mutate" with no count after it fails this test and is taken as a path.
    if (argument == "--mutate" && i + 1 < argc) {
      mutations = std::stol(argv[++i]);
      continue;
    }
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(argument)) {
      for (const auto& entry : std::filesystem::directory_iterator(argument)) files.push_back(entry.path());
    } else {
      files.emplace_back(argument);
    }
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      corpus.push_back(content.str());
    }
  }
  // With no inputs, one empty string keeps random() % corpus.size(), below and in Mutate, from
  // dividing by zero.
  if (corpus.empty()) corpus.emplace_back();
  for (const std::string& input : corpus) Run(input);
  // The fixed seed repeats the same mutations as long as the corpus holds the same inputs in the
  // same order. Each mutation starts from a corpus entry, and its result is not added back.
  std::mt19937_64 random(0x5eed);
  for (long i = 0; i < mutations; ++i) Run(Mutate(corpus[random() % corpus.size()], corpus, random));
  std::cout << "ran " << corpus.size() << " corpus inputs and " << mutations << " mutations\n";
  return 0;
}
