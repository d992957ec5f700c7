/*
 * Copies the hashes of the old repository, with their aliases, delete tokens, variants, motion
 * identifiers and details, into the new one. migrate_04() starts run_04(), which checks both
 * repositories and the store, then feeds the old hash keys to a bounded set of tasks and finally
 * copies two settings. Each task repeats copy_hash_04() until it succeeds or its attempts run out.
 * A hash that cannot be copied is logged and skipped, whereas a failed check or setting ends the
 * run with its error. The files themselves stay in the store and are only read.
 */
#include "repo/migrate/migrate_04.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "discover/details.h"
#include "repo/migrate/migrate_repo.h"
#include "store/file_store/file_store.h"
#include "store/object_store/object_store.h"
#include "sync/sync.h"
#include "sync/task_set.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo::migrate {
namespace {

using trace::Level;
template <class T>
using Future = boost::asio::awaitable<Result<T, Error>>;

// Tries the cheap source first: details the old repository holds are returned as they are, and
// only without them is the file read from the store and examined.
template <class S>
Future<Details> fetch_or_generate_details(const repo_04::GliskRepo& old_repo, const S& store,
                                          std::shared_ptr<TmpDir> tmp_dir, const config::ConfigFile& config,
                                          Identifier identifier) {
  auto old_details = co_await old_repo.details(identifier);
  if (!old_details) co_return Err(std::move(old_details).error());
  if (*old_details) co_return std::move(**old_details);
  auto bytes = co_await store.to_bytes(std::move(identifier), std::nullopt, std::nullopt);
  if (!bytes) co_return Err(std::move(bytes).error());
  Bytes whole = std::move(*bytes).into_bytes();
  // Taken after the bytes are loaded, so the semaphore limits how many files are examined at once,
  // not how many are held in memory; the latter is bounded by the number of hashes in flight. The
  // permit lives until the coroutine ends, hence through the whole examination.
  auto permit = co_await migration_semaphore().acquire();
  if (!permit) co_return Err(Error(kind::Semaphore{}));
  co_return co_await discover::details_from_bytes(std::move(tmp_dir), config.media.process_timeout, std::move(whole));
}

// What one attempt came to: done (copied or skipped), or a hash key of the wrong size.
enum class Attempt { Done, InvalidHashSize };

// One attempt at one hash. It gathers the old records first and then writes the new ones, with no
// transaction around them, so an error midway leaves the earlier writes in place and the next
// attempt runs through all steps again. Only the error side of each write's result is examined;
// what a successful call reports does not stop the copy.
template <class S>
Future<Attempt> copy_hash_04(const config::ConfigFile& config, const std::shared_ptr<TmpDir>& tmp_dir,
                             const repo_04::GliskRepo& old_repo, const FullRepo& repo, const S& store,
                             repo_04::HashKey old_hash) {
  auto identifier = co_await old_repo.identifier(old_hash);
  if (!identifier) co_return Err(std::move(identifier).error());
  // Without an identifier there is no file to describe. This counts as done, since another attempt
  // would find the same.
  if (!*identifier) {
    VEX_EVENT(Level::Warn, kTarget, "Skipping hash {}, no identifier", repo_04::hash_text(old_hash));
    co_return Attempt::Done;
  }
  const Identifier id = **identifier;
  auto size = co_await store.len(id);
  if (!size) co_return Err(std::move(size).error());
  // Needed before the new hash can be formed: its key holds the digest together with the file's
  // size and format, while the old key is the digest alone.
  auto details = co_await migrate_details(tmp_dir, old_repo, repo, store, config, id);
  if (!details) co_return Err(std::move(details).error());
  auto aliases = co_await old_repo.aliases_for_hash(old_hash);
  if (!aliases) co_return Err(std::move(aliases).error());
  auto variants = co_await old_repo.variants(old_hash);
  if (!variants) co_return Err(std::move(variants).error());
  auto motion = co_await old_repo.motion_identifier(old_hash);
  if (!motion) co_return Err(std::move(motion).error());

  Hash::Digest digest{};
  // Must precede the memcpy, which would read past the end of a shorter key. No hash, alias or
  // variant has been written by then, though the details of the main file may already be stored.
  if (old_hash.size() != digest.size()) co_return Attempt::InvalidHashSize;
  std::memcpy(digest.data(), old_hash.data(), digest.size());
  const Hash hash(digest, *size, details->internal_format());

  // Uses the creation time from the details, so the hash keeps its place in time order instead of
  // moving to the moment of the migration.
  auto created = co_await repo.create_hash_with_timestamp(hash, id, details->created_at());
  if (!created) co_return Err(std::move(created).error());
  for (const Alias& alias : *aliases) {
    auto token = co_await old_repo.delete_token(alias);
    if (!token) co_return Err(std::move(token).error());
    // An alias the old repository has no token for gets a generated one, a new one at each
    // attempt.
    DeleteToken delete_token = *token ? std::move(**token) : DeleteToken::generate();
    auto made = co_await repo.create_alias(alias, std::move(delete_token), hash);
    if (!made) co_return Err(std::move(made).error());
  }
  // The motion file is a file of its own, so its details are migrated under its own identifier.
  if (*motion) {
    auto related = co_await repo.relate_motion_identifier(hash, **motion);
    if (!related) co_return Err(std::move(related).error());
    auto motion_details = co_await migrate_details(tmp_dir, old_repo, repo, store, config, **motion);
    if (!motion_details) co_return Err(std::move(motion_details).error());
  }
  for (const auto& [variant, variant_id] : *variants) {
    auto related = co_await repo.relate_variant_identifier(hash, variant, variant_id);
    if (!related) co_return Err(std::move(related).error());
    auto variant_details = co_await migrate_details(tmp_dir, old_repo, repo, store, config, variant_id);
    if (!variant_details) co_return Err(std::move(variant_details).error());
    // Comes after the relation, so the access is recorded for a variant the new repository already
    // knows.
    auto accessed = co_await repo.accessed_variant(hash, variant);
    if (!accessed) co_return Err(std::move(accessed).error());
  }
  co_return Attempt::Done;
}

template <class S>
Future<Attempt> do_migrate_hash_04(const config::ConfigFile& config, const std::shared_ptr<TmpDir>& tmp_dir,
                                   const repo_04::GliskRepo& old_repo, const FullRepo& repo, const S& store,
                                   repo_04::HashKey old_hash) {
  // copy_hash_04 keeps references to these arguments in its frame, so the caller must hold them
  // until the returned awaitable has finished; the retry loop does so by awaiting it at once.
  return trace::instrument(VEX_SPAN(Level::Info, kTarget, "do_migrate_hash_04"),
                           copy_hash_04(config, tmp_dir, old_repo, repo, store, std::move(old_hash)));
}

template <class S>
Future<void> run_04(config::ConfigFile config, std::shared_ptr<TmpDir> tmp_dir, repo_04::GliskRepo old_repo,
                    ArcRepo repo, S store) {
  VEX_EVENT(Level::Info, kTarget, "Running checks");
  // The three checks run before any hash is read, and the first that fails ends the run with a
  // warning that names the side at fault.
  if (auto ok = co_await old_repo.health_check(); !ok) {
    VEX_EVENT(Level::Warn, kTarget, "Old repo is not configured correctly");
    co_return Err(std::move(ok).error());
  }
  if (auto ok = co_await repo->health_check(); !ok) {
    VEX_EVENT(Level::Warn, kTarget, "New repo is not configured correctly");
    co_return Err(std::move(ok).error());
  }
  if (auto ok = co_await store.health_check(); !ok) {
    VEX_EVENT(Level::Warn, kTarget, "Store is not configured correctly");
    co_return Err(std::move(ok).error());
  }
  auto total = co_await old_repo.size();
  if (!total) co_return Err(std::move(total).error());
  MigrationProgress progress(*total);
  VEX_EVENT(Level::Info, kTarget, "Checks complete, migrating repo");
  VEX_EVENT(Level::Info, kTarget, "{} hashes will be migrated", *total);

  // 0 would never let the loop below read a hash.
  const std::size_t limit = static_cast<std::size_t>(std::max<std::uint64_t>(config.upgrade.concurrency, 1));
  // At most `limit` hashes are in flight. The tasks belong to this run: when the run is
  // dropped, the set cancels the ones still running; when it is cancelled, or stops with an
  // exception, it cancels them and ends only after they have, so that nothing they hold (the
  // temporary directory, a running tool) outlives the run.
  sync::TaskSet<TaskEnd> tasks;
  // Tasks spawned and not yet collected. With a limit of 2, the second spawn brings it to 2, so
  // one task must end before the third key is read.
  std::size_t in_flight = 0;
  // The captured references stay valid because the lambda object lives in this coroutine's frame
  // for the whole run.
  auto collect = [&]() -> boost::asio::awaitable<void> {
    auto ended = co_await tasks.next();
    (void)ended;  // an unexpected end counts like any other
    --in_flight;
    // Each ended task advances the progress, whether its hash was copied, skipped or given up.
    // Keys that could not be read have no task, so the count may end below the total.
    if (auto line = progress.step()) VEX_EVENT(Level::Info, kTarget, "{}", *line);
  };

  // The exception is carried out of the handler because co_await is not allowed inside a catch
  // block, and the cleanup below has to wait.
  std::exception_ptr stopped;
  try {
    auto stream = old_repo.hashes();
    for (;;) {
      auto item = co_await stream->next();
      if (!item) break;
      // An error item is not the end: the loop goes on until the stream itself ends, so a single
      // unreadable step does not cost the keys after it.
      if (!*item) {
        VEX_EVENT(Level::Warn, kTarget, "Failed to read hash, skipping");
      } else {
        tasks.spawn(migrate_hash_04_with_retries(config, tmp_dir, old_repo, repo, store, std::move(**item)));
        ++in_flight;
      }
      while (in_flight >= limit) co_await collect();
    }
    // No more keys are needed, so the stream is released before the wait for the last tasks.
    stream.reset();
    while (in_flight > 0) co_await collect();
  } catch (...) {
    stopped = std::current_exception();
  }
  if (stopped) {
    tasks.cancel();
    // A cancelled coroutine refuses every later wait; this one waits for its tasks to end.
    co_await boost::asio::this_coro::reset_cancellation_state();
    while (!tasks.empty()) (void)co_await tasks.next();
    std::rethrow_exception(stopped);
  }

  // Settings go last, once no task is left. A key the old repository lacks is passed over; an
  // error here ends the run as failed although the hashes are already copied.
  for (const char* key : {kLastPathKey, kNotFoundAliasKey}) {
    auto value = co_await old_repo.get(key);
    if (!value) co_return Err(std::move(value).error());
    if (!*value) continue;
    auto set = co_await repo->set(key, std::move(**value));
    if (!set) co_return Err(std::move(set).error());
  }
  VEX_EVENT(Level::Info, kTarget, "Migration complete");
  co_return Result<void, Error>{};
}

}  // namespace

sync::Semaphore& migration_semaphore() {
  // Built at the first call and shared by all migrations of the process. With a parallelism of 8
  // it has 16 permits; when the parallelism is unknown it has 2, as for one thread.
  static sync::Semaphore semaphore = [] {
    const std::optional<std::size_t> n = rt::available_parallelism();
    return sync::semaphore(n ? *n * 2 : 2);
  }();
  return semaphore;
}

// Returns the details of one file and leaves them stored in the new repository. The lookup there
// comes first, which makes a repeated attempt cheap: a file described before the failure is
// neither read nor examined again.
template <class S>
boost::asio::awaitable<Result<Details, Error>> migrate_details(const std::shared_ptr<TmpDir>& tmp_dir,
                                                               const repo_04::GliskRepo& old_repo,
                                                               const FullRepo& repo, const S& store,
                                                               const config::ConfigFile& config,
                                                               Identifier identifier) {
  auto existing = co_await repo.details(identifier);
  if (!existing) co_return Err(std::move(existing).error());
  if (*existing) co_return std::move(**existing);
  auto span = VEX_SPAN(Level::Info, kTarget, "fetch_or_generate_details");
  // Takes a copy of the identifier, as relate_details still needs it afterwards.
  auto fetch = fetch_or_generate_details(old_repo, store, tmp_dir, config, identifier);
  auto fetched = co_await trace::instrument(std::move(span), std::move(fetch));
  if (!fetched) co_return Err(std::move(fetched).error());
  auto related = co_await repo.relate_details(std::move(identifier), *fetched);
  if (!related) co_return Err(std::move(related).error());
  co_return std::move(*fetched);
}

// The body of one spawned task. It takes its arguments by value because it runs alongside the loop
// that spawned it; the attempts below borrow from these copies.
template <class S>
boost::asio::awaitable<TaskEnd> migrate_hash_04_with_retries(config::ConfigFile config,
                                                             std::shared_ptr<TmpDir> tmp_dir,
                                                             repo_04::GliskRepo old_repo, ArcRepo repo, S store,
                                                             repo_04::HashKey old_hash) {
  for (int failures = 0;;) {
    auto attempt = co_await do_migrate_hash_04(config, tmp_dir, old_repo, *repo, store, old_hash);
    if (attempt) {
      // Both outcomes end the task at once. A key of the wrong size stays wrong however often it
      // is tried, so only errors lead to a retry.
      if (*attempt == Attempt::Done) co_return TaskEnd::Normal;
      VEX_EVENT(Level::Error, kTarget, "Invalid hash size for hash {}", repo_04::hash_text(old_hash));
      co_return TaskEnd::InvalidHashSize;
    }
    // A cancelled run is no failure of the hash: its task ends here, without further attempts.
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return TaskEnd::Normal;
    // Counts the failure before comparing, so kMaxAttempts is the total number of tries: were it
    // 3, the log would show +1 and +2, and the third failure would give the hash up.
    if (++failures < kMaxAttempts) {
      VEX_EVENT(Level::Warn, kTarget, "Failed to migrate hash {}, retrying +{}", repo_04::hash_text(old_hash),
                failures);
      continue;
    }
    VEX_EVENT(Level::Error, kTarget, "Failed to migrate hash {}, skipping\n{}", repo_04::hash_text(old_hash),
              attempt.error().log_form());
    // Giving up is a normal end too: the error has been logged, and the run goes on with the other
    // hashes.
    co_return TaskEnd::Normal;
  }
}

template <class S>
boost::asio::awaitable<Result<void, Error>> migrate_04(config::ConfigFile config, std::shared_ptr<TmpDir> tmp_dir,
                                                       repo_04::GliskRepo old_repo, ArcRepo repo, S store) {
  // This function is no coroutine and returns before the run starts, so everything is moved into
  // run_04's own parameters; references to the arguments here would dangle.
  return trace::instrument(VEX_SPAN(Level::Info, kTarget, "migrate_04"),
                           run_04<S>(std::move(config), std::move(tmp_dir), std::move(old_repo), std::move(repo),
                                     std::move(store)));
}

// The templates are defined in this source file only, so each store type needs its instantiation
// here; another type would compile at its caller and fail to link.
#define VEX_MIGRATE_04_FOR(S)                                                                                   \
  template boost::asio::awaitable<Result<void, Error>> migrate_04<S>(config::ConfigFile, std::shared_ptr<TmpDir>, \
                                                                     repo_04::GliskRepo, ArcRepo, S);           \
  template boost::asio::awaitable<TaskEnd> migrate_hash_04_with_retries<S>(                                    \
      config::ConfigFile, std::shared_ptr<TmpDir>, repo_04::GliskRepo, ArcRepo, S, repo_04::HashKey);          \
  template boost::asio::awaitable<Result<Details, Error>> migrate_details<S>(                                  \
      const std::shared_ptr<TmpDir>&, const repo_04::GliskRepo&, const FullRepo&, const S&,                   \
      const config::ConfigFile&, Identifier);
VEX_MIGRATE_04_FOR(store::FileStore)
VEX_MIGRATE_04_FOR(store::ObjectStore)
#undef VEX_MIGRATE_04_FOR

}  // namespace vex::repo::migrate
