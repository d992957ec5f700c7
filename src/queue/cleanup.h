// The jobs of the queue "cleanup" and their dispatcher.
//
// Deletion runs in stages, each queueing the next: an alias job checks the delete token and
// removes the alias together with its hash once no alias is left (unless an upload names it
// again meanwhile: the hash job would remove that upload's alias too); a hash job with aliases queues
// an alias job for each, without aliases it removes the hash's records and queues an
// identifier job per file they named; an identifier job removes one file and its details.
// An alias or hash job that cannot reach the repository is queued again as itself. The variant
// jobs remove variant records and queue their files; the retention jobs list what is older
// than the configured retention and queue its removal.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "core/error.h"
#include "queue/payload.h"
#include "queue/push.h"
#include "queue/retry.h"
#include "queue/worker.h"
#include "repo/repo.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::queue {

inline constexpr const char* kCleanupTarget = "vexilo::queue::cleanup";

namespace cleanup {
JobFuture hash(repo::ArcRepo repo, Hash hash);
JobFuture alias(repo::ArcRepo repo, Alias alias, DeleteToken token);
// The alias job run in place by a request: true when it is done, false when the token matched
// but a step failed (a lock held past the repository's bound, a time-out) and the job was
// queued again to finish the removal.
boost::asio::awaitable<Result<bool, Error>> alias_in_request(repo::ArcRepo repo, Alias alias, DeleteToken token);
// Removes `alias` when given, then the hash's records while no alias names the hash and its
// record names `identifier` (the repository decides both in one step), and queues the
// removal of every file the removed records named. A hash an alias names is kept with its
// files, and so is a record made again under the hash by another upload. When the repository
// gives no answer, the removal of `identifier` is queued all the same (the identifier job
// keeps a file that a record names).
boost::asio::awaitable<Result<repo::UnnamedHashCleanup, Error>> unnamed_hash(repo::ArcRepo repo,
                                                                             std::optional<Alias> alias,
                                                                             Hash hash,
                                                                             repo::Identifier identifier);

// How often a clean-up step that cannot run now is tried, and the pauses between the tries:
// from the first, doubled up to the longest (about half a minute in all by default).
struct Retries {
  int attempts = 11;
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds longest{5000};
};

// Runs `attempt` until it succeeds or the tries are used up, logging each failure at WARN
// with `what`; the last failure is the result.
template <class T, class F>
boost::asio::awaitable<Result<T, Error>> retried(const char* what, F attempt, Retries retries = {}) {
  std::chrono::milliseconds pause = retries.first;
  for (int tried = 1;; ++tried) {
    Result<T, Error> r = co_await attempt();
    if (r || tried >= retries.attempts) co_return r;
    VEX_EVENT(trace::Level::Warn, kCleanupTarget, "{} failed, trying again: {}", what, r.error().log_form());
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    pause = std::min(pause * 2, retries.longest);
  }
}

// Queues the removal of each file, each push retried; a file whose removal cannot be queued
// is logged at ERROR and left behind.
boost::asio::awaitable<void> queue_files(repo::ArcRepo repo, std::vector<repo::Identifier> files);
}  // namespace cleanup

JobFuture hash_variant(repo::ArcRepo repo, Hash hash, std::optional<std::string> variant);
JobFuture all_variants(repo::ArcRepo repo);
JobFuture outdated_variants(repo::ArcRepo repo, const config::ConfigFile& config);
JobFuture outdated_proxies(repo::ArcRepo repo, const config::ConfigFile& config);

namespace cleanup {

// Removes the stored file once the removal of the records that named it is durable (a crash
// could otherwise bring a record back whose file is gone), then its details. A file a record
// names still (a write whose outcome was unknown that landed after all) is kept with its
// details. A file already
// gone counts as removed. A step that meets the database out of reach is tried again once it
// answers; one that fails for another reason (the store unreachable, a refusal) fails the job
// after queueing it again, the details kept while the file is there, so that the file and
// then its details go once the store or the database takes them.
template <class S>
JobFuture identifier(repo::ArcRepo repo, S store, repo::Identifier identifier) {
  auto run = [](repo::ArcRepo repo, S store, repo::Identifier identifier) -> JobFuture {
    auto again = [&repo, &identifier] { return queue_cleanup_identifier(repo, identifier); };
    auto fail_queued = [&](Error error) -> JobFuture {
      auto queued = co_await until_reachable(again, "Failed to queue the clean-up again", kCleanupTarget);
      if (!queued) VEX_EVENT(trace::Level::Error, kCleanupTarget, "{}", queued.error().log_form());
      co_return Err(std::move(error));
    };
    auto flush = [&repo] { return repo_step(repo->flush()); };
    auto durable = co_await until_reachable(flush, "Failed to flush the repository", kCleanupTarget);
    if (!durable) co_return co_await fail_queued(std::move(durable).error());
    auto look = [&repo, &identifier]() -> boost::asio::awaitable<Result<bool, Error>> {
      auto r = co_await repo->identifier_named(identifier);
      if (!r) co_return Err(Error(std::move(r).error()));
      co_return *r;
    };
    auto named = co_await until_reachable(look, "Failed to look for a record of the file", kCleanupTarget);
    if (!named) co_return co_await fail_queued(std::move(named).error());
    if (*named) {
      VEX_EVENT(trace::Level::Info, kCleanupTarget, "File {:?} kept: a record names it", identifier);
      co_return JobOutcome();
    }
    auto removed = co_await store.remove(identifier);
    if (!removed && !removed.error().is_not_found()) co_return co_await fail_queued(Error(std::move(removed).error()));
    if (!removed) VEX_EVENT(trace::Level::Error, kCleanupTarget, "{}", ErrorKind(std::move(removed).error()).log_form());
    auto forget = [&repo, &identifier] { return repo_step(repo->cleanup_details(identifier)); };
    auto details = co_await until_reachable(forget, "Failed to remove the details", kCleanupTarget);
    if (!details) co_return co_await fail_queued(std::move(details).error());
    co_return JobOutcome();
  };
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "identifier");
  return trace::instrument(std::move(span), run(std::move(repo), std::move(store), std::move(identifier)));
}

}  // namespace cleanup

// Runs the job a cleanup payload names; a payload that does not read is logged and dropped.
template <class S>
JobFuture cleanup_job(const repo::ArcRepo& repo, const S& store, const config::ConfigFile& config,
                      nlohmann::json job) {
  auto decoded = Cleanup::deserialize(std::move(job));
  if (!decoded) {
    VEX_EVENT(trace::Level::Warn, kCleanupTarget, "Invalid job: {}", decoded.error().message());
    co_return JobOutcome();
  }
  Cleanup payload = std::move(decoded).value();
  if (auto* h = std::get_if<Cleanup::Hash>(&payload.value))
    co_return co_await cleanup::hash(repo, std::move(h->hash));
  if (auto* i = std::get_if<Cleanup::Identifier>(&payload.value))
    co_return co_await cleanup::identifier(repo, store, std::move(i->identifier));
  if (auto* a = std::get_if<Cleanup::Alias>(&payload.value))
    co_return co_await cleanup::alias(repo, std::move(a->alias), std::move(a->token));
  if (auto* v = std::get_if<Cleanup::Variant>(&payload.value))
    co_return co_await hash_variant(repo, std::move(v->hash), std::move(v->variant));
  if (std::holds_alternative<Cleanup::AllVariants>(payload.value)) co_return co_await all_variants(repo);
  if (std::holds_alternative<Cleanup::OutdatedVariants>(payload.value))
    co_return co_await outdated_variants(repo, config);
  co_return co_await outdated_proxies(repo, config);
}

// The body of the task "cleanup-worker".
template <class S>
boost::asio::awaitable<void> run_cleanup_worker(repo::ArcRepo repo, S store, config::ConfigFile config,
                                                WorkerTimings timings = cleanup_timings()) {
  JobFn fn = [&repo, &store, &config](nlohmann::json job) {
    return cleanup_job(repo, store, config, std::move(job));
  };
  co_await run_worker(repo, repo::kCleanupQueue, std::move(fn), timings);
}

}  // namespace vex::queue
