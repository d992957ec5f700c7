// Process entry: parse the command line, build the configuration, dispatch the subcommand.
#include <cstdio>
#include <cstring>

#include "core/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("%s %s\n", vex::kName, vex::kVersion);
    return 0;
  }
  std::printf("%s %s\n", vex::kName, vex::kVersion);
  return 0;
}
