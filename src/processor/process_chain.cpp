#include "processor/process_chain.h"

#include <span>

#include "core/utf8.h"

namespace vex::processor {

namespace {

// Operation names are ASCII, so lowering ASCII letters finds every name that lowering the
// whole of Unicode would (none of the names holds the "k" that KELVIN SIGN lowers to).
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<ProcessChain, Error> build_process_chain(
    const config::ConfigFile& config, std::vector<std::pair<std::string, std::string>> operations,
    std::string_view ext) {
  std::vector<std::pair<std::string, std::string>> kept;
  kept.reserve(operations.size());
  for (auto& op : operations)
    if (config.media.filters.contains(lowered(op.first))) kept.push_back(std::move(op));

  auto format = TargetFormat::from_str(ext);
  if (!format) return Err(Error(kind::UnsupportedProcessExtension{}));

  VEX_TRY_ASSIGN(Chain chain, build_chain(kept, format->name()));
  return ProcessChain{*format, std::move(chain.path), std::move(chain.args)};
}

std::string variant_key(std::string_view thumbnail_path) {
  return utf8::decode_lossy(std::span(reinterpret_cast<const std::uint8_t*>(thumbnail_path.data()),
                                      thumbnail_path.size()));
}

}  // namespace vex::processor
