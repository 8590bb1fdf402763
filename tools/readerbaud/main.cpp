#include <cstring>

#include "tools/readerbaud/readerbaud.h"

int main(int argc, char **argv)
{
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    readerbaud::print_help(stdout, argv[0]);
    return readerbaud::kExitSuccess;
  }
  readerbaud::ReaderBaud tool;
  return tool.run(argc, argv);
}
