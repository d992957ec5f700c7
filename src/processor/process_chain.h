// The chain of a processed-image request: the query's operations, filtered by the
// configured media filters, and the requested extension become the output format, the
// variant path and the magick arguments. Every processed-image endpoint and the generate job
// derive the chain this way, so one query names one variant everywhere.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_file.h"
#include "core/error.h"
#include "core/formats.h"
#include "core/result.h"
#include "processor/processor.h"

namespace vex::processor {

struct ProcessChain {
  TargetFormat format;
  std::string thumbnail_path;
  std::vector<std::string> thumbnail_args;
};

// Keeps the pairs whose key, lower-cased, is one of `media.filters` (in order, the others
// are dropped silently), reads the extension as the output format (UnsupportedProcessExtension
// when it names none, before the chain is built), then builds the chain with the format's
// canonical name as the last component.
Result<ProcessChain, Error> build_process_chain(
    const config::ConfigFile& config, std::vector<std::pair<std::string, std::string>> operations,
    std::string_view ext);

// The variant's name in the repository: the variant path as text, invalid UTF-8 replaced
// by U+FFFD (the chain writes only ASCII).
std::string variant_key(std::string_view thumbnail_path);

}  // namespace vex::processor
