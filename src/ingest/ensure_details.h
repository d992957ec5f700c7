// ensure_details: the media details of a stored file, read from the repository when they
// are recorded and otherwise discovered from the stored bytes and recorded, so that each
// file is inspected once and every later use costs one repository read.
//
// Both operations are templates over the store type and open no span of their own: their
// DEBUG events (target "vexilo") attach to the caller's span. Nothing is written before
// the new details are recorded, so a failed generation needs no clean-up and the next call
// simply generates again. Concurrent first calls for one file each generate; the repository
// keeps the first record (PostgreSQL refuses the others on the unique key), and a call whose
// record was refused serves the recorded details instead of failing.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "config/config_file.h"
#include "core/alias.h"
#include "core/details.h"
#include "core/error.h"
#include "core/formats.h"
#include "core/result.h"
#include "discover/details.h"
#include "repo/repo.h"
#include "store/store.h"
#include "tmp_file/tmp_file.h"
#include "trace/trace.h"

namespace vex::ingest {

inline constexpr const char* kDetailsTarget = "vexilo";

namespace detail {
// The DEBUG event `prefix` followed by the identifier in its quoted debug form.
void details_event(std::string_view prefix, const repo::Identifier& identifier);
// Dummy details of a still PNG, made now.
Details dummy_png_details();
}  // namespace detail

// The details of the file `identifier`. Recorded details are returned as stored, without
// looking at the store or the configuration. Missing ones: ReadOnly in read-only mode
// (checked before dummy mode); fresh PNG dummy details, not recorded, in dummy mode;
// otherwise the whole file is read, discovered (each tool bounded by
// media.process_timeout) and the result recorded before it is returned. Details the caller
// read already are given as `known`; without them they are read here.
template <store::StoreBackend S>
boost::asio::awaitable<Result<Details, Error>> ensure_details_identifier(
    std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
    std::shared_ptr<const config::ConfigFile> config, repo::Identifier identifier,
    std::optional<Details> known = std::nullopt) {
  repo::RepoResult<std::optional<Details>> recorded(std::move(known));
  if (!recorded.value()) recorded = co_await repo->details(identifier);
  if (!recorded.has_value()) co_return Err(Error(std::move(recorded).error()));
  if (recorded.value().has_value()) {
    VEX_EVENT(trace::Level::Debug, kDetailsTarget, "details exist");
    co_return std::move(*recorded.value());
  }
  if (config->server.read_only) co_return Err(Error(kind::ReadOnly{}));
  if (config->server.danger_dummy_mode) {
    co_return detail::dummy_png_details();
  }
  detail::details_event("generating new details from ", identifier);
  store::StoreResult<stream::ChunkedBytes> read = co_await store.to_bytes(identifier, std::nullopt,
                                                                         std::nullopt);
  if (!read.has_value()) co_return Err(Error(std::move(read).error()));
  Bytes bytes = std::move(read).value().into_bytes();
  Result<Details, Error> found =
      co_await discover::details_from_bytes(std::move(tmp_dir), config->media.process_timeout,
                                            std::move(bytes));
  if (!found.has_value()) co_return Err(std::move(found).error());
  detail::details_event("storing details for ", identifier);
  repo::RepoResult<void> stored = co_await repo->relate_details(identifier, found.value());
  if (!stored.has_value()) {
    // Refused most likely because a concurrent call recorded them first: those are the
    // details every later call reads, so they are the answer.
    repo::RepoResult<std::optional<Details>> raced = co_await repo->details(identifier);
    if (raced.has_value() && raced.value().has_value()) {
      VEX_EVENT(trace::Level::Debug, kDetailsTarget, "details recorded concurrently");
      co_return std::move(*raced.value());
    }
    co_return Err(Error(std::move(stored).error()));
  }
  VEX_EVENT(trace::Level::Debug, kDetailsTarget, "stored");
  co_return std::move(found).value();
}

// The details of the stored original of the alias's hash; MissingAlias when the alias is
// unknown or its hash has no file.
template <store::StoreBackend S>
boost::asio::awaitable<Result<Details, Error>> ensure_details(
    std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
    std::shared_ptr<const config::ConfigFile> config, Alias alias) {
  repo::RepoResult<std::optional<repo::Identifier>> identifier =
      co_await repo->identifier_from_alias(std::move(alias));
  if (!identifier.has_value()) co_return Err(Error(std::move(identifier).error()));
  if (!identifier.value().has_value()) co_return Err(Error(kind::MissingAlias{}));
  co_return co_await ensure_details_identifier(std::move(tmp_dir), std::move(repo), std::move(store),
                                               std::move(config),
                                               std::move(*identifier.value()));
}

}  // namespace vex::ingest
