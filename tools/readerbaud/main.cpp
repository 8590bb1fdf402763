/*
 * Answers --help and --version through the platform helper, and -h anywhere among the arguments,
 * before anything else; otherwise ReaderBaud::run's status becomes the exit status.
 */
#include <cstring>

#include "platform/program.h"
#include "tools/readerbaud/readerbaud.h"

namespace {

void print_help(const char *argv0) { readerbaud::print_help(stdout, argv0); }

}  // namespace

int main(int argc, char **argv)
{
  if (platform::answered_help_or_version(argc, argv, "readerbaud", VELMORA_VERSION, print_help))
    return readerbaud::kExitSuccess;
  // The short form installers' notes use.
  for (int i = 1; i < argc; ++i) {
    // Checked here because ReaderBaud::take_arguments rejects any argument starting with '-' as an
    // unknown option.
    if (std::strcmp(argv[i], "-h") == 0) {
      print_help(argv[0]);
      return readerbaud::kExitSuccess;
    }
  }
  readerbaud::ReaderBaud tool;
  return tool.run(argc, argv);
}
