#include "support/xml_parser_pages.h"

#include <cstddef>
#include <cstdlib>
#include <pugixml.hpp>
#include <utility>

namespace quillon {
namespace {

// Each block carries its size in front, keeping the alignment malloc gives.
constexpr std::size_t kHeader = alignof(std::max_align_t);
// Only blocks of at least a page's size are kept; smaller ones are what malloc serves fast.
constexpr std::size_t kSmallestKept = 16 * 1024;

// Set once the thread's kept block is gone: a document freed after that (one with static storage,
// at exit) has its blocks freed at once.
thread_local bool kept_block_gone = false;

struct KeptBlock {
  void* block = nullptr;
  std::size_t size = 0;
  ~KeptBlock() {
    std::free(std::exchange(block, nullptr));
    kept_block_gone = true;
  }
};

thread_local KeptBlock kept;

void* Allocate(std::size_t size) {
  if (!kept_block_gone && kept.block != nullptr && kept.size == size) {
    return static_cast<std::byte*>(std::exchange(kept.block, nullptr)) + kHeader;
  }
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  return static_cast<std::byte*>(block) + kHeader;
}

void Deallocate(void* memory) {
  if (memory == nullptr) return;
  void* block = static_cast<std::byte*>(memory) - kHeader;
  const std::size_t size = *static_cast<std::size_t*>(block);
  if (size >= kSmallestKept && !kept_block_gone) {
    // The latest page stays: a thread parses documents one after another.
    std::free(std::exchange(kept.block, block));
    kept.size = size;
    return;
  }
  std::free(block);
}

}  // namespace

void KeepXmlParserPages() {
  pugi::set_memory_management_functions(Allocate, Deallocate);
}

}  // namespace quillon
