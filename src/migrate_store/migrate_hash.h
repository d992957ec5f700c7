// Moving every stored file of one hash (motion file, variant files, then the original) into
// the new store and pointing the repository at the copies.
//
// Resumption rests on the store-migration records: a file is skipped when the identifier
// its record holds now is the new identifier of a recorded pair. Each copied file is marked
// before its record is rewritten, so a crash between the two leaves the record naming the
// old file, which the next pass copies again (one orphan copy in the new store at worst);
// the other order would leave a record naming a new-store file that no mark covers, and
// every later pass would look for it in the old store. The original goes last, so a marked
// original means the whole hash is done.
//
// Each file's mark and record are made durable (the repository's flush) before the task goes
// on: a repository that writes out in the background would otherwise lose, at a kill, the
// marks of every copy made in its last interval, and the resumed run would copy all of those
// files again, leaving the first copies in the new store with no record naming them. So a
// kill leaves at most the copies in flight at that moment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/hash.h"
#include "core/progress.h"
#include "core/result.h"
#include "migrate_store/migrate_file.h"
#include "queue/push.h"
#include "repo/repo.h"
#include "tmp_file/tmp_file.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::migrate_store {

using MigrateResult = Result<void, Error>;
using MigrateFuture = boost::asio::awaitable<MigrateResult>;

// What one pass shares with its per-hash tasks. All of them run on one thread, so the
// counters need no synchronisation.
template <class From, class To>
struct MigrationContext {
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  std::shared_ptr<TmpDir> tmp_dir;
  repo::ArcRepo repo;
  From from;
  To to;
  std::uint64_t total_at_start = 0;
  // What the progress lines count against: every hash of the pass, or, on a resumed pass from
  // its catch-up on, the hashes not finished by then.
  std::uint64_t expected_total = 0;
  // Hashes finished since the count began, and the last percentage written.
  std::uint64_t finished = 0;
  std::uint32_t reported = 0;
  std::uint64_t timeout = 0;
  bool resuming = false;
  // A resumed pass counts from its catch-up on; a new one from its start.
  bool counting = false;
  bool skip_missing_files = false;
  Pauses pauses;

  MigrationContext(std::shared_ptr<TmpDir> tmp, repo::ArcRepo r, From f, To t, std::uint64_t total,
                   std::uint64_t timeout_secs, bool resume, bool skip, Pauses p)
      : tmp_dir(std::move(tmp)),
        repo(std::move(r)),
        from(std::move(f)),
        to(std::move(t)),
        total_at_start(total),
        expected_total(total),
        timeout(timeout_secs),
        resuming(resume),
        counting(!resume),
        skip_missing_files(skip),
        pauses(p) {}

  // A resumed pass meets its first hash that still needs work: from here on the count covers
  // only the hashes not finished yet, and the time left is measured from now. Once per pass.
  void catch_up() {
    if (counting) return;
    counting = true;
    expected_total = finished < expected_total ? expected_total - finished : 0;
    finished = 0;
    start_time = std::chrono::steady_clock::now();
    VEX_EVENT(trace::Level::Warn, kTarget, "Caught up to previous migration's end. {} hashes will be migrated",
              expected_total);
  }

  // One more hash is done; a progress line when its percentage moved.
  void finished_hash() {
    ++finished;
    if (!counting) return;
    auto line = progress_at(finished, expected_total, reported, std::chrono::steady_clock::now() - start_time);
    if (!line) return;
    reported = line->percent;
    VEX_EVENT(trace::Level::Info, kTarget, "Migrated {}% of hashes ({}/{} total hashes)", line->percent, finished,
              expected_total);
    VEX_EVENT(trace::Level::Info, kTarget, "ETA: {} from now", duration_text(line->eta));
  }
};

namespace detail {

inline Error store_error(StoreError e) { return Error(std::move(e)); }

// The error a failed copy ends its task with, after its WARN; a missing old file under
// skip_missing_files is not one of them (the caller checks that first).
inline Error copy_failure(FileCopyError e, const char* old_store_text, const char* new_store_text,
                          const std::string& details_text) {
  if (auto* old = std::get_if<FileCopyError::OldStore>(&e.step)) {
    VEX_EVENT(trace::Level::Warn, kTarget, "{}", old_store_text);
    return store_error(std::move(old->error));
  }
  if (auto* fresh = std::get_if<FileCopyError::NewStore>(&e.step)) {
    VEX_EVENT(trace::Level::Warn, kTarget, "{}", new_store_text);
    return store_error(std::move(fresh->error));
  }
  VEX_EVENT(trace::Level::Warn, kTarget, "{}", details_text);
  return std::move(std::get<FileCopyError::Details>(e.step).error);
}

#define VEX_MIGRATE_TRY(expr)                                                   \
  do {                                                                          \
    auto&& vex_migrate_r_ = (expr);                                             \
    if (!vex_migrate_r_.has_value()) co_return Err(Error(std::move(vex_migrate_r_).error())); \
  } while (0)

#define VEX_MIGRATE_TRY_ASSIGN(decl, expr)                                      \
  auto VEX_CONCAT(vex_migrate_t_, __LINE__) = (expr);                           \
  if (!VEX_CONCAT(vex_migrate_t_, __LINE__).has_value())                        \
    co_return Err(Error(std::move(VEX_CONCAT(vex_migrate_t_, __LINE__)).error())); \
  decl = std::move(VEX_CONCAT(vex_migrate_t_, __LINE__)).value()

template <class From, class To>
MigrateFuture migrate_hash_files(const std::shared_ptr<MigrationContext<From, To>>& ctx, const Hash& hash) {
  const repo::ArcRepo& repo = ctx->repo;
  const std::string shown = hash.log_form();

  VEX_MIGRATE_TRY_ASSIGN(std::optional<repo::Identifier> original, co_await repo->identifier(hash));
  if (!original) {
    VEX_EVENT(trace::Level::Warn, kTarget, "Original File identifier for hash {} is missing, queue cleanup task",
              shown);
    co_return co_await queue::queue_cleanup_hash(repo, hash);
  }
  VEX_MIGRATE_TRY_ASSIGN(bool done, co_await repo->is_migrated(*original));
  if (done) co_return MigrateResult{};

  ctx->catch_up();

  auto copy = [&](repo::Identifier id) {
    return migrate_file(ctx->tmp_dir, repo, ctx->from, ctx->to, std::move(id), ctx->skip_missing_files,
                        ctx->timeout, ctx->pauses);
  };

  // The motion file.
  VEX_MIGRATE_TRY_ASSIGN(std::optional<repo::Identifier> motion, co_await repo->motion_identifier(hash));
  if (motion) {
    VEX_MIGRATE_TRY_ASSIGN(bool moved, co_await repo->is_migrated(*motion));
    if (!moved) {
      auto copied = co_await copy(*motion);
      if (!copied && ctx->skip_missing_files && copied.error().is_missing_old_file()) {
        VEX_EVENT(trace::Level::Warn, kTarget, "Skipping motion file for hash {}", shown);
      } else if (!copied) {
        co_return Err(copy_failure(std::move(copied).error(), "Error migrating motion file from old store",
                                   "Error migrating motion file to new store",
                                   fmt::format("Error generating details for motion file for hash {}", shown)));
      } else {
        const repo::Identifier& fresh = *copied;
        VEX_CO_TRY(co_await move_details(repo, *motion, fresh));
        VEX_MIGRATE_TRY(co_await repo->mark_migrated(*motion, fresh));
        VEX_MIGRATE_TRY(co_await repo->relate_motion_identifier(hash, fresh));
        VEX_MIGRATE_TRY(co_await repo->flush());
      }
    }
  }

  // The variant files.
  VEX_MIGRATE_TRY_ASSIGN(auto variants, co_await repo->variants(hash));
  for (auto& entry : variants) {
    const repo::VariantPath& variant = entry.first;
    const repo::Identifier& id = entry.second;
    VEX_MIGRATE_TRY_ASSIGN(bool moved, co_await repo->is_migrated(id));
    if (moved) continue;
    auto copied = co_await copy(id);
    if (!copied && ctx->skip_missing_files && copied.error().is_missing_old_file()) {
      VEX_EVENT(trace::Level::Warn, kTarget, "Skipping variant {} for hash {}", variant, shown);
      continue;
    }
    if (!copied) {
      co_return Err(copy_failure(std::move(copied).error(), "Error migrating variant file from old store",
                                 "Error migrating variant file to new store",
                                 fmt::format("Error generating details for variant {} of hash {}", variant, shown)));
    }
    const repo::Identifier& fresh = *copied;
    VEX_CO_TRY(co_await move_details(repo, id, fresh));
    VEX_MIGRATE_TRY(co_await repo->mark_migrated(id, fresh));
    VEX_MIGRATE_TRY(co_await repo->remove_variant(hash, variant));
    VEX_MIGRATE_TRY(co_await repo->relate_variant_identifier(hash, variant, fresh));
    VEX_MIGRATE_TRY(co_await repo->flush());
  }

  // The original file, last.
  auto copied = co_await copy(*original);
  if (!copied && ctx->skip_missing_files && copied.error().is_missing_old_file()) {
    VEX_EVENT(trace::Level::Warn, kTarget, "Skipping original file for hash {}", shown);
  } else if (!copied) {
    co_return Err(copy_failure(std::move(copied).error(), "Error migrating original file from old store",
                               "Error migrating original file to new store",
                               fmt::format("Error generating details for original file for hash {}", shown)));
  } else {
    const repo::Identifier& fresh = *copied;
    VEX_CO_TRY(co_await move_details(repo, *original, fresh));
    VEX_MIGRATE_TRY(co_await repo->mark_migrated(*original, fresh));
    VEX_MIGRATE_TRY(co_await repo->update_identifier(hash, fresh));
    VEX_MIGRATE_TRY(co_await repo->flush());
  }

  co_return MigrateResult{};
}

template <class From, class To>
MigrateFuture migrate_hash_body(std::shared_ptr<MigrationContext<From, To>> ctx, Hash hash) {
  MigrateResult done = co_await migrate_hash_files(ctx, hash);
  if (done) ctx->finished_hash();
  co_return done;
}

#undef VEX_MIGRATE_TRY
#undef VEX_MIGRATE_TRY_ASSIGN

}  // namespace detail

// Moves the files of one hash, inside the span "migrate_hash".
template <class From, class To>
MigrateFuture migrate_hash(std::shared_ptr<MigrationContext<From, To>> ctx, Hash hash) {
  trace::Span span = VEX_SPAN(trace::Level::Info, kTarget, "migrate_hash", {"hash", hash.log_form()});
  co_return co_await trace::instrument(std::move(span), detail::migrate_hash_body(std::move(ctx), std::move(hash)));
}

}  // namespace vex::migrate_store
