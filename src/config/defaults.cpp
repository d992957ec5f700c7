/*
 * Builds the lowest configuration source in two steps: a whole record is filled with built-in
 * values, then written out as a key tree into which two extra store keys are merged. The values
 * read from text come from helpers that end the process when parsing fails, so callers get plain
 * values and need no error path.
 */
#include "config/defaults.h"

#include <cstdio>
#include <cstdlib>

#include "config/source_writer.h"

namespace vex::config {

namespace {

// The built-in texts always parse; failing here is a broken build, not a configuration.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace

Targets info_targets() {
  auto t = Targets::from_str("info");
  if (!t) fatal("Valid targets string");
  return *t;
}

SocketAddress default_address() {
  auto address = SocketAddress::parse("0.0.0.0:8080");
  if (!address) fatal("Valid address string");
  return *address;
}

ConfigFile built_in_defaults() {
  ConfigFile c;
  c.server.address = default_address();
  c.tracing.logging.targets = info_targets();
  c.tracing.opentelemetry.service_name = "vexilo";
  c.tracing.opentelemetry.targets = info_targets();
  for (std::string_view name : kOperationNames) c.media.filters.emplace(name);
  c.media.retention.variants = c.media.retention.proxy = RetentionValue{7, RetentionUnits::Day};
  c.repo = Glisk{.path = "/mnt/glisk-repo", .export_path = "/mnt/exports"};
  c.store = Filesystem{"/mnt/files"};
  return c;
}

Result<Value, ConfigError> write_defaults() {
  VEX_TRY_ASSIGN(Value tree, write_config_file(built_in_defaults()));
  // Default-constructed, so the durations written below are the record's own initial values.
  const ObjectStorage durations;
  SourceWriter w;
  VEX_TRY(w.section("store", [&]() -> SourceWriter::Status {
    VEX_TRY(w.field("signature_duration", durations.signature_duration));
    return w.field("client_timeout", durations.client_timeout);
  }));
  // The merge adds both durations beside the file-system store's keys, which stay as they were.
  tree.merge(std::move(w).take());
  return tree;
}

}  // namespace vex::config
