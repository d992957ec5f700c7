// Process entry: parse the command line, build the configuration, dispatch the subcommand.
#include <cstdio>

#include <string>
#include <utility>

#include "config/cli/args.h"
#include "config/cli/overrides.h"
#include "config/load.h"

int main(int argc, char** argv) {
  vex::cli::Overrides overrides = vex::cli::Args::parse(argc, argv).into_overrides();
  vex::config::ConfigSources sources;
  sources.overrides = std::move(overrides.config);
  sources.config_file = std::move(overrides.config_file);
  sources.save_to = std::move(overrides.save_to);
  auto config = vex::config::build_configuration(sources);
  if (!config) {
    std::fprintf(stderr, "Error: %s\n", config.error().message().c_str());
    return 1;
  }
  // Until the run sequence lands, report what would be done and with which settings.
  std::printf("Operation: %s\n", vex::cli::debug_text(overrides.operation).c_str());
  std::printf("Configuration: %s\n", vex::config::debug_text(*config).c_str());
  return 0;
}

