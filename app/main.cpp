// The quillon executable.
#include <cstdio>
#include <iostream>

// After a C library header, which defines __GLIBC__ with glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/process.h"
#include "support/system.h"
#include "support/xml_parser_pages.h"

int main(int argc, char** argv) {
  quillon::KeepXmlParserPages();
#if defined(__GLIBC__)
  // Blocks of 128 KiB and more (a flush batch, its request body) are mapped for themselves and
  // handed back to the system when freed. By default glibc raises this threshold to the largest
  // block freed so far, after which such blocks come from the heaps and their pages stay resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  quillon::app::ProcessIO io;
  io.args.assign(argv, argv + argc);
  io.out = &std::cout;
  io.err = &std::cerr;
  io.exit = [](int status) {
    std::cout.flush();
    std::fflush(nullptr);
    // Other threads may still run; end at once, as the status says.
    quillon::ExitProcessNow(status);
  };
  return quillon::app::RunProcess(io);
}
