// The XML parser takes a memory page from the heap for every document and hands it back when the
// document goes. Parsing event after event on one thread, each of those large blocks went through
// the allocator's slow path, which also merges all small free chunks first. KeepXmlParserPages
// routes the parser's allocations through a one-block cache per thread instead.
#pragma once

namespace quillon {

// Must run before any XML document exists in the process (first thing in main): a block the parser
// took before is handed back through the new functions, which would misread it.
void KeepXmlParserPages();

}  // namespace quillon
