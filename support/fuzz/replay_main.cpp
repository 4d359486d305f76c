// Runs a fuzz target without libFuzzer: replays the corpus files and directories given as arguments,
// and with "--mutate N" also runs N random mutations of them (byte flips, inserts, deletions, splices
// and, with "--dict FILE", tokens of a dictionary in libFuzzer's format). A target that finds a fault
// aborts, which fails the run.
#include <algorithm>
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
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The quoted values of a dictionary: one `name="value"` or `"value"` a line, with \\, \" and \xNN
// escapes; lines starting with '#' are comments.
std::vector<std::string> ReadDictionary(const std::filesystem::path& file) {
  std::vector<std::string> tokens;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t open = line.find('"');
    std::size_t close = line.rfind('"');
    if (open == std::string::npos || close <= open) continue;
    std::string token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        token += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        token += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        token += line[++i];
      }
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::string Mutate(std::string input, const std::vector<std::string>& corpus,
                   const std::vector<std::string>& tokens, std::mt19937_64& random) {
  int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    std::size_t at = input.empty() ? 0 : random() % input.size();
    switch (random() % 5) {
      case 0:
        if (!input.empty()) input[at] = static_cast<char>(input[at] ^ (1u << (random() % 8)));
        break;
      case 1:
        input.insert(at, 1, static_cast<char>(random() % 256));
        break;
      case 2:
        if (!input.empty()) input.erase(at, 1 + random() % std::min<std::size_t>(input.size() - at, 16));
        break;
      case 3: {
        const std::string& other = corpus[random() % corpus.size()];
        if (!other.empty()) {
          std::size_t from = random() % other.size();
          input.insert(at, other.substr(from, 1 + random() % 64));
        }
        break;
      }
      default:
        if (!tokens.empty()) input.insert(at, tokens[random() % tokens.size()]);
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  std::vector<std::string> tokens;
  long mutations = 0;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--mutate" && i + 1 < argc) {
      mutations = std::stol(argv[++i]);
      continue;
    }
    if (argument == "--dict" && i + 1 < argc) {
      tokens = ReadDictionary(argv[++i]);
      continue;
    }
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(argument)) {
      for (const auto& entry : std::filesystem::directory_iterator(argument)) files.push_back(entry.path());
    } else {
      files.emplace_back(argument);
    }
    std::sort(files.begin(), files.end());  // the same mutations on every machine
    for (const auto& file : files) corpus.push_back(ReadFile(file));
  }
  if (corpus.empty()) corpus.emplace_back();
  for (const std::string& input : corpus) Run(input);
  std::mt19937_64 random(0x5eed);
  for (long i = 0; i < mutations; ++i) Run(Mutate(corpus[random() % corpus.size()], corpus, tokens, random));
  std::cout << "ran " << corpus.size() << " corpus inputs and " << mutations << " mutations\n";
  return 0;
}
