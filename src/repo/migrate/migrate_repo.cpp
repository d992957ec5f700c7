/*
 * Walks the source's hashes one at a time and rebuilds each in the destination through the
 * repository interface. Control goes from migrate_repo to run, then for each hash through
 * migrate_hash_with_retries and do_migrate_hash to copy_hash, which creates the hash before the
 * motion identifier, aliases and variants that refer to it. Failures travel back as Result values,
 * and the retry loop decides whether one is waited out, tried again or given up. run keeps the
 * number of hashes left behind and copies the closing setting only when that number is zero.
 */
#include "repo/migrate/migrate_repo.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/errors/dyn_error.h"
#include "core/progress.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo::migrate {
namespace {

using trace::Level;
template <class T>
using Future = boost::asio::awaitable<Result<T, Error>>;

// With kMaxAttempts at 11 a hash meets at most ten of these pauses: 100, 200, 400 and 800 ms, then
// six of 1000 ms, 7.5 seconds in all.
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{1000};
// Neither doubled nor limited in number: the run stays at the current hash for as long as the
// error reports a repository out of reach.
constexpr std::chrono::milliseconds kUnreachablePause{500};

// Suspends the coroutine on a timer instead of blocking the thread, so other work on the executor
// goes on. A cancelled wait leaves as an exception, because use_awaitable throws on an error code.
boost::asio::awaitable<void> wait_for(std::chrono::milliseconds pause) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Writes `details` for `identifier` unless the destination holds a record already.
Future<void> relate_details_once(const FullRepo& new_repo, Identifier identifier, Details details) {
  // The answer has two layers: the outer one says whether the read worked, the inner one whether a
  // record exists. A failed read is returned and never taken for a missing record.
  auto existing = co_await new_repo.details(identifier);
  if (!existing) co_return Err(std::move(existing).error());
  if (*existing) co_return Result<void, Error>{};
  auto related = co_await new_repo.relate_details(std::move(identifier), std::move(details));
  if (!related) co_return Err(std::move(related).error());
  co_return Result<void, Error>{};
}

// Copies the source's details of `identifier`, when it has any.
Future<void> copy_details(const FullRepo& old_repo, const FullRepo& new_repo, Identifier identifier) {
  auto details = co_await old_repo.details(identifier);
  if (!details) co_return Err(std::move(details).error());
  if (!*details) co_return Result<void, Error>{};
  co_return co_await relate_details_once(new_repo, std::move(identifier), std::move(**details));
}

// The first failure ends the attempt and leaves in place what was already written. The next
// attempt starts from the top, so the writes here can meet records of an earlier one.
Future<void> copy_hash(const FullRepo& old_repo, const FullRepo& new_repo, Hash hash) {
  auto identifier = co_await old_repo.identifier(hash);
  if (!identifier) co_return Err(std::move(identifier).error());
  // With no identifier there is nothing to attach records to, so aliases and variants are passed
  // over as well. The task still ends as a success: no retry, and not counted as left behind.
  if (!*identifier) {
    VEX_EVENT(Level::Warn, kTarget, "Skipping hash {}, no identifier", hash.log_form());
    co_return Result<void, Error>{};
  }
  const Identifier id = **identifier;

  auto details = co_await old_repo.details(id);
  if (!details) co_return Err(std::move(details).error());
  if (*details) {
    // Carries the creation time of the details over to the hash. It is read here, before the
    // details are moved away below.
    auto created = co_await new_repo.create_hash_with_timestamp(hash, id, (*details)->created_at());
    if (!created) co_return Err(std::move(created).error());
    auto related = co_await relate_details_once(new_repo, id, std::move(**details));
    if (!related) co_return related;
  } else {
    auto created = co_await new_repo.create_hash(hash, id);
    if (!created) co_return Err(std::move(created).error());
  }

  auto motion = co_await old_repo.motion_identifier(hash);
  if (!motion) co_return Err(std::move(motion).error());
  if (*motion) {
    auto related = co_await new_repo.relate_motion_identifier(hash, **motion);
    if (!related) co_return Err(std::move(related).error());
    auto copied = co_await copy_details(old_repo, new_repo, **motion);
    if (!copied) co_return copied;
  }

  auto aliases = co_await old_repo.aliases_for_hash(hash);
  if (!aliases) co_return Err(std::move(aliases).error());
  for (const Alias& alias : *aliases) {
    auto token = co_await old_repo.delete_token(alias);
    if (!token) co_return Err(std::move(token).error());
    // create_alias takes a token in any case, so an alias without one in the source gets a
    // generated one, a new one on each attempt that comes this far.
    DeleteToken delete_token = *token ? std::move(**token) : DeleteToken::generate();
    auto created = co_await new_repo.create_alias(alias, std::move(delete_token), hash);
    if (!created) co_return Err(std::move(created).error());
    auto accessed = co_await old_repo.alias_accessed_at(alias);
    if (!accessed) co_return Err(std::move(accessed).error());
    if (*accessed) {
      auto set = co_await new_repo.set_accessed_alias(alias, **accessed);
      if (!set) co_return Err(std::move(set).error());
    }
  }

  auto variants = co_await old_repo.variants(hash);
  if (!variants) co_return Err(std::move(variants).error());
  for (const auto& [variant, variant_id] : *variants) {
    auto related = co_await new_repo.relate_variant_identifier(hash, variant, variant_id);
    if (!related) co_return Err(std::move(related).error());
    auto accessed = co_await old_repo.variant_accessed_at(hash, variant);
    if (!accessed) co_return Err(std::move(accessed).error());
    RepoResult<void> set;
    if (*accessed) {
      set = co_await new_repo.set_accessed_variant(hash, variant, **accessed);
    } else {
      // No time is known in the source, so the destination is told of an access without one. An
      // alias in the same position is left as create_alias made it.
      set = co_await new_repo.accessed_variant(hash, variant);
    }
    if (!set) co_return Err(std::move(set).error());
    auto copied = co_await copy_details(old_repo, new_repo, variant_id);
    if (!copied) co_return copied;
  }
  co_return Result<void, Error>{};
}

// Copies the hash, trying again after a pause: a repository out of reach (a restart, a
// paused server) is waited out without using up the attempts, any other failure after a
// pause that doubles up to a second. False when the hash was given up.
boost::asio::awaitable<bool> migrate_hash_with_retries(const FullRepo& old_repo, const FullRepo& new_repo,
                                                       const Hash& hash) {
  std::chrono::milliseconds pause = kFirstPause;
  for (int failures = 0;;) {
    auto attempt = co_await do_migrate_hash(old_repo, new_repo, hash);
    if (attempt) co_return true;
    // Tested before the counter is touched, so an outage changes neither the number of failures
    // nor the length of the next pause.
    if (attempt.error().is_db_unreachable()) {
      VEX_EVENT(Level::Warn, kTarget, "Failed to migrate hash {}, the repository is out of reach, waiting: {}",
                hash.log_form(), attempt.error().display_text());
      co_await wait_for(kUnreachablePause);
      continue;
    }
    // Failures 1 to 10 pause and go round again; the eleventh makes 11 < 11 false and falls
    // through to giving up.
    if (++failures < kMaxAttempts) {
      VEX_EVENT(Level::Warn, kTarget, "Failed to migrate hash {}, retrying +{}", hash.log_form(), failures);
      co_await wait_for(pause);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    VEX_EVENT(Level::Error, kTarget, "Failed to migrate hash {}, skipping\n{}", hash.log_form(),
              attempt.error().log_form());
    co_return false;
  }
}

// Holds both shared pointers in its own frame, which keeps the repositories alive while the
// functions below use them by reference.
Future<void> run(ArcRepo old_repo, ArcRepo new_repo) {
  VEX_EVENT(Level::Info, kTarget, "Running checks");
  if (auto ok = co_await old_repo->health_check(); !ok) {
    VEX_EVENT(Level::Warn, kTarget, "Old repo is not configured correctly");
    co_return Err(std::move(ok).error());
  }
  if (auto ok = co_await new_repo->health_check(); !ok) {
    VEX_EVENT(Level::Warn, kTarget, "New repo is not configured correctly");
    co_return Err(std::move(ok).error());
  }
  // Read once, before the stream opens. It feeds the progress lines and the closing message; the
  // loop ends with the stream, not at this count.
  auto total = co_await old_repo->size();
  if (!total) co_return Err(std::move(total).error());
  MigrationProgress progress(*total);
  VEX_EVENT(Level::Info, kTarget, "Checks complete, migrating repo");
  VEX_EVENT(Level::Info, kTarget, "{} hashes will be migrated", *total);

  RepoStream<Hash> stream = hashes(old_repo);
  std::uint64_t left = 0;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (*item) {
      if (!co_await migrate_hash_with_retries(*old_repo, *new_repo, **item)) ++left;
    } else {
      VEX_EVENT(Level::Warn, kTarget, "Failed to read hash, skipping");
      ++left;
    }
    // Runs for failed and skipped hashes too, so the line counts hashes handled, not hashes
    // copied.
    if (auto line = progress.step()) VEX_EVENT(Level::Info, kTarget, "{}", *line);
  }
  stream.reset();
  // A hash left behind is media the destination lacks: the run fails, and says how many.
  if (left > 0)
    co_return Err(Error::from_foreign(DynError::msg(fmt::format("{} of {} hashes were not migrated", left, *total))));

  auto last_path = co_await old_repo->get(kLastPathKey);
  if (!last_path) co_return Err(std::move(last_path).error());
  // A setting absent from the source leaves the destination's own value as it is.
  if (*last_path) {
    auto set = co_await new_repo->set(kLastPathKey, std::move(**last_path));
    if (!set) co_return Err(std::move(set).error());
  }
  VEX_EVENT(Level::Info, kTarget, "Migration complete");
  co_return Result<void, Error>{};
}

}  // namespace

std::optional<std::string> MigrationProgress::step() {
  ++done_;
  std::optional<ProgressLine> line = progress_at(done_, total_, reported_, std::chrono::nanoseconds(0));
  if (!line) return std::nullopt;
  // Remembering the percentage keeps the following calls silent until it moves: of 400 hashes, the
  // 4th gives 1%, the 5th to 7th are still at 1%, and the 8th gives 2%.
  reported_ = line->percent;
  return fmt::format("Migration {}% complete - {}/{}", line->percent, done_, total_);
}

// Not a coroutine itself: it hands on the awaitable of copy_hash, which keeps references to both
// repositories. They must outlive the await, while the hash moves into the frame.
boost::asio::awaitable<Result<void, Error>> do_migrate_hash(const FullRepo& old_repo, const FullRepo& new_repo,
                                                            Hash hash) {
  return trace::instrument(VEX_SPAN(Level::Info, kTarget, "do_migrate_hash"),
                           copy_hash(old_repo, new_repo, std::move(hash)));
}

boost::asio::awaitable<Result<void, Error>> migrate_repo(ArcRepo old_repo, ArcRepo new_repo) {
  return trace::instrument(VEX_SPAN(Level::Info, kTarget, "migrate_repo"),
                           run(std::move(old_repo), std::move(new_repo)));
}

}  // namespace vex::repo::migrate
