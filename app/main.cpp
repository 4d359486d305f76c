// The quillon executable.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/process.h"
#include "support/xml_parser_pages.h"

int main(int argc, char** argv) {
  quillon::KeepXmlParserPages();
  quillon::app::ProcessIO io;
  io.args.assign(argv, argv + argc);
  io.out = &std::cout;
  io.err = &std::cerr;
  io.exit = [](int status) {
    std::cout.flush();
    std::fflush(nullptr);
    // Other threads may still run; end at once, as the status says.
    ::_exit(status);
  };
  return quillon::app::RunProcess(io);
}
