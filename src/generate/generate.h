// The generation entry: how the processed-image handler and the generate job obtain a
// variant the repository does not hold yet. It hands variant processing to the process map,
// so that one generation runs per hash and variant path, and returns the variant's details
// and bytes. In dummy mode no tool runs and nothing is stored: the original's bytes and
// details stand in for every variant.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "concurrent_processor/process_map.h"
#include "generate/process.h"

namespace vex::generate {

template <store::StoreBackend S>
ProcessFuture generate_inner(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
                             concurrent_processor::ProcessMap process_map, TargetFormat format,
                             std::string thumbnail_path, std::vector<std::string> thumbnail_args,
                             Details original_details, ConfigPtr config, Hash hash) {
  if (config->server.danger_dummy_mode) {
    auto identifier = co_await repo->identifier(std::move(hash));
    if (!identifier) co_return Err(Error(std::move(identifier).error()));
    if (!*identifier) co_return Err(Error(kind::MissingIdentifier{}));
    auto bytes = co_await store.to_bytes(std::move(**identifier), std::nullopt, std::nullopt);
    if (!bytes) co_return Err(Error(std::move(bytes).error()));
    co_return ProcessResult{std::move(original_details), std::move(*bytes).into_bytes()};
  }
  ProcessFuture run = process(std::move(tmp_dir), std::move(repo), std::move(store), format,
                              thumbnail_path, std::move(thumbnail_args),
                              std::move(original_details), std::move(config), hash);
  co_return co_await process_map.process(std::move(hash), std::move(thumbnail_path), std::move(run));
}

// The variant of `hash` named by `thumbnail_path`, made from the chain's `thumbnail_args`
// in `format`: generated once however many callers ask at the same time.
template <store::StoreBackend S>
ProcessFuture generate(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
                       concurrent_processor::ProcessMap process_map, TargetFormat format,
                       std::string thumbnail_path, std::vector<std::string> thumbnail_args,
                       Details original_details, ConfigPtr config, Hash hash) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "generate", {"tmp_dir", tmp_dir->log_form()},
                       {"format", format.log_form()},
                       {"thumbnail_path", fmt::format("{:?}", thumbnail_path)},
                       {"thumbnail_args", fmt::format("{}", thumbnail_args)},
                       {"original_details", original_details.log_form()});
  co_return co_await trace::instrument(
      std::move(span),
      generate_inner(std::move(tmp_dir), std::move(repo), std::move(store), std::move(process_map),
                     format, std::move(thumbnail_path), std::move(thumbnail_args),
                     std::move(original_details), std::move(config), std::move(hash)));
}

}  // namespace vex::generate
