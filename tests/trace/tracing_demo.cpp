// A process that installs tracing from its arguments and logs a little, for the tests of
// process-wide installation (which can happen once per process only).
//   tracing_demo [--format F] [--targets T] [--console ADDR] [--otel URL] [--twice]
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "trace/init_tracing.h"

// Builds a tracing configuration from defaults and command-line flags, installs it for the
// process, then emits one span holding three events at different levels. Exit status 3 means the
// first installation failed; otherwise it is 0.
int main(int argc, char** argv) {
  using namespace vex;
  config::Tracing tracing;
  tracing.logging.targets = *config::Targets::from_str("info");
  tracing.opentelemetry.service_name = "vexilo";
  // Stays at info whatever the flags say: --targets replaces the logging targets only.
  tracing.opentelemetry.targets = *config::Targets::from_str("info");
  bool twice = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Empty when the flag is the last argument, so a trailing --format falls through to Normal.
    std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--format") {
      tracing.logging.format = v == "json"      ? config::LogFormat::Json
                               : v == "compact" ? config::LogFormat::Compact
                               : v == "pretty"  ? config::LogFormat::Pretty
                                                : config::LogFormat::Normal;
      // Steps over the value so the loop does not read it as a flag.
      ++i;
    } else if (a == "--targets") {
      tracing.logging.targets = *config::Targets::from_str(v);
      ++i;
    } else if (a == "--console") {
      tracing.console.address = config::SocketAddress::parse(v);
      ++i;
    } else if (a == "--otel") {
      tracing.opentelemetry.url = *config::Url::parse(v);
      ++i;
    } else if (a == "--twice") {
      twice = true;
    }
  }
  auto r = trace::init_tracing(tracing);
  if (!r.has_value()) {
    std::fprintf(stderr, "init failed: %s\n", r.error().message().c_str());
    return 3;
  }
  // The outcome is only printed to stderr; the exit status stays 0 either way.
  if (twice) {
    auto again = trace::init_tracing(tracing);
    std::fprintf(stderr, "second call: %s\n", again.has_value() ? "succeeded" : "failed");
  }
  {
    auto span = VEX_SPAN(trace::Level::Info, "vexilo::demo", "demo request", {"n", 1});
    // Declared after the span, so it is destroyed first when the block ends, before main returns.
    auto e = span.enter();
    VEX_EVENT(trace::Level::Info, "vexilo::demo", "working on {}", "it");
    VEX_EVENT(trace::Level::Warn, "vexilo::demo", "a \"quoted\" warning");
    VEX_EVENT(trace::Level::Debug, "vexilo::demo", "hidden debug");
  }
  return 0;
}
