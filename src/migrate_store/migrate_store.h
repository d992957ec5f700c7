// The store migration: every stored file the repository knows, moved from the old store
// into the new one, resumable through the repository's store-migration records.
//
// migrate_store checks both stores, then runs passes until one succeeds, at most kPasses in
// all with a pause between two. A pass walks every hash and runs migrate_hash for each in a
// task of its own, at most `concurrency` at a time (0 counts as 1); the first failed task
// fails the pass and cancels the others. A pass that finishes clears the records, so the
// next run starts a new migration; a failed pass or a killed process leaves them, and the
// next pass skips what they mark as moved.
//
// Written once over the two store types; store_pairs.h has the four pairs the executable uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/result.h"
#include "migrate_store/migrate_file.h"
#include "migrate_store/migrate_hash.h"
#include "sync/task_set.h"
#include "repo/repo.h"
#include "tmp_file/tmp_file.h"
#include "trace/trace.h"

namespace vex::migrate_store {

// The inputs of one run besides the stores and the repository.
struct MigrateOptions {
  std::uint64_t timeout = 30;  // seconds, for the media inspection of a file without details
  std::size_t concurrency = 32;
  bool skip_missing_files = false;
  Pauses pauses;
};

namespace detail {

// A collected task outcome as the pass's result: a task that threw or was dropped is
// Canceled.
inline MigrateResult collected(sync::JoinResult<MigrateResult> outcome) {
  if (!outcome) return Err(Error(kind::Canceled{}));
  return std::move(outcome).value();
}

}  // namespace detail

// One pass over every hash.
template <class From, class To>
MigrateFuture migrate_hashes(From from, To to, repo::ArcRepo repo, std::shared_ptr<TmpDir> tmp_dir,
                             MigrateOptions options) {
  auto resuming = co_await repo->is_continuing_migration();
  if (!resuming) co_return Err(Error(std::move(resuming).error()));
  auto total = co_await repo->size();
  if (!total) co_return Err(Error(std::move(total).error()));
  if (*resuming) {
    VEX_EVENT(trace::Level::Warn, kTarget, "Continuing previous migration of {} total hashes", *total);
  } else {
    VEX_EVENT(trace::Level::Warn, kTarget, "{} hashes will be migrated", *total);
  }
  if (*total == 0) co_return MigrateResult{};

  repo::RepoStream<Hash> hashes = repo::hashes(repo);
  auto ctx = std::make_shared<MigrationContext<From, To>>(std::move(tmp_dir), repo, std::move(from), std::move(to),
                                                          *total, options.timeout, *resuming,
                                                          options.skip_missing_files, options.pauses);
  const std::size_t limit = options.concurrency == 0 ? 1 : options.concurrency;
  sync::TaskSet<MigrateResult> tasks;
  std::size_t in_flight = 0;
  for (;;) {
    std::optional<Result<Hash, RepoError>> item = co_await hashes->next();
    if (!item) break;
    if (!item->has_value()) co_return Err(Error(std::move(*item).error()));
    if (in_flight >= limit) {
      MigrateResult done = detail::collected(co_await tasks.next());
      --in_flight;
      if (!done) co_return done;
    }
    tasks.spawn(migrate_hash(ctx, std::move(*item).value()));
    ++in_flight;
  }
  hashes.reset();
  for (; in_flight > 0; --in_flight) {
    MigrateResult done = detail::collected(co_await tasks.next());
    if (!done) co_return done;
  }

  auto cleared = co_await repo->clear();
  if (!cleared) co_return Err(Error(std::move(cleared).error()));
  VEX_EVENT(trace::Level::Warn, kTarget, "Migration completed successfully");
  co_return MigrateResult{};
}

// The whole run: the checks, then passes until one succeeds or kPasses have failed.
template <class From, class To>
MigrateFuture migrate_store(From from, To to, repo::ArcRepo repo, std::shared_ptr<TmpDir> tmp_dir,
                            MigrateOptions options) {
  VEX_EVENT(trace::Level::Warn, kTarget, "Running checks");
  if (auto checked = co_await from.health_check(); !checked) {
    VEX_EVENT(trace::Level::Warn, kTarget, "Old store is not configured correctly");
    co_return Err(Error(std::move(checked).error()));
  }
  if (auto checked = co_await to.health_check(); !checked) {
    VEX_EVENT(trace::Level::Warn, kTarget, "New store is not configured correctly");
    co_return Err(Error(std::move(checked).error()));
  }
  VEX_EVENT(trace::Level::Warn, kTarget, "Checks complete, migrating store");

  std::int32_t failures = 0;
  for (;;) {
    MigrateResult pass = co_await migrate_hashes(From(from), To(to), repo, tmp_dir, options);
    if (pass) co_return pass;
    VEX_EVENT(trace::Level::Error, kTarget, "Migration failed with {}", pass.error().debug_text());
    ++failures;
    if (failures >= kPasses) {
      VEX_EVENT(trace::Level::Error, kTarget, "Exceeded 50 errors");
      co_return pass;
    }
    VEX_EVENT(trace::Level::Warn, kTarget, "Retrying migration +{}", failures);
    co_await pause_for(options.pauses.between_passes);
  }
}

}  // namespace vex::migrate_store
