// The jobs of the queue "cleanup" and their dispatcher.
//
// Deletion runs in stages, each queueing the next: an alias job checks the delete token and
// removes the alias, then removes its hash once no alias is left (unless an upload names it
// again meanwhile: the hash job would remove that upload's alias too); a hash job with aliases queues
// an alias job for each, without aliases it queues an identifier job per stored file and
// removes the hash's records; an identifier job removes one file and its details. The variant
// jobs remove variant records and queue their files; the retention jobs list what is older
// than the configured retention and queue its removal.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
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
// Removes the records of a hash that no alias names and queues its files' removal; a hash an
// alias names by then is kept.
JobFuture unnamed_hash(repo::ArcRepo repo, Hash hash);
}  // namespace cleanup

JobFuture hash_variant(repo::ArcRepo repo, Hash hash, std::optional<std::string> variant);
JobFuture all_variants(repo::ArcRepo repo);
JobFuture outdated_variants(repo::ArcRepo repo, const config::ConfigFile& config);
JobFuture outdated_proxies(repo::ArcRepo repo, const config::ConfigFile& config);

namespace cleanup {

// Removes the stored file once the removal of the records that named it is durable (a crash
// could otherwise bring a record back whose file is gone), then its details. A file already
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
