/*
 * Turns requests for background work into JSON payloads on the cleanup and process queues. The
 * queue_ functions wrap their arguments in a payload variant and hand it to push_cleanup or
 * push_process, which encode it and share push_encoded for the repository call. Payloads put on
 * the process queue are read back by Process::deserialize, so the encoded form has to stay
 * readable there.
 */
#include "queue/push.h"

#include <utility>

namespace vex::queue {

namespace {

// Takes the encoding result unopened, so that both queues turn a failed encoding into PushJob in
// one place, before the repository is touched.
boost::asio::awaitable<Result<void, Error>> push_encoded(repo::ArcRepo repo, const char* queue_name,
                                                         Result<nlohmann::json, DynError> encoded) {
  if (!encoded.has_value()) co_return Err(Error(kind::PushJob{std::move(encoded).error()}));
  repo::RepoResult<JobId> pushed = co_await repo->push(queue_name, std::move(encoded).value());
  if (!pushed.has_value()) co_return Err(Error(std::move(pushed).error()));
  co_return Result<void, Error>();
}

}  // namespace

// A Boost.Asio awaitable starts only when awaited, so calling this or a queue_ function without
// co_await queues nothing. Arguments are taken by value because the coroutine may run after the
// caller's own objects are gone.
PushFuture push_cleanup(repo::ArcRepo repo, Cleanup job) {
  auto encoded = job.serialize();
  co_return co_await push_encoded(std::move(repo), repo::kCleanupQueue, std::move(encoded));
}

PushFuture push_process(repo::ArcRepo repo, Process job) {
  auto encoded = job.serialize();
  co_return co_await push_encoded(std::move(repo), repo::kProcessQueue, std::move(encoded));
}

PushFuture queue_cleanup_alias(repo::ArcRepo repo, Alias alias, DeleteToken token) {
  return push_cleanup(std::move(repo), Cleanup{Cleanup::Alias{std::move(alias), std::move(token)}});
}
PushFuture queue_cleanup_hash(repo::ArcRepo repo, Hash hash) {
  return push_cleanup(std::move(repo), Cleanup{Cleanup::Hash{std::move(hash)}});
}
PushFuture queue_cleanup_identifier(repo::ArcRepo repo, repo::Identifier identifier) {
  return push_cleanup(std::move(repo), Cleanup{Cleanup::Identifier{std::move(identifier)}});
}
// An empty variant is still pushed as a Variant job, not as Hash; read_cleanup hands it back as an
// empty optional.
PushFuture queue_cleanup_variants(repo::ArcRepo repo, Hash hash, std::optional<std::string> variant) {
  return push_cleanup(std::move(repo), Cleanup{Cleanup::Variant{std::move(hash), std::move(variant)}});
}
PushFuture queue_cleanup_all_variants(repo::ArcRepo repo) {
  return push_cleanup(std::move(repo), Cleanup{Cleanup::AllVariants{}});
}
PushFuture queue_cleanup_outdated_variants(repo::ArcRepo repo) {
  return push_cleanup(std::move(repo), Cleanup{Cleanup::OutdatedVariants{}});
}
PushFuture queue_cleanup_outdated_proxies(repo::ArcRepo repo) {
  return push_cleanup(std::move(repo), Cleanup{Cleanup::OutdatedProxies{}});
}
PushFuture queue_ingest(repo::ArcRepo repo, repo::Identifier identifier, UploadId upload_id,
                        std::optional<Alias> declared_alias) {
  return push_process(std::move(repo), Process{Process::Ingest{std::move(identifier), upload_id,
                                                                std::move(declared_alias)}});
}

// The format travels as text, and read_process refuses the job unless that text is one of its
// kTargetFormats.
PushFuture queue_generate(repo::ArcRepo repo, TargetFormat target_format, Alias source,
                          std::string process_path, std::vector<std::string> process_args) {
  return push_process(std::move(repo),
                      Process{Process::Generate{target_format.to_string(), std::move(source),
                                                std::move(process_path), std::move(process_args)}});
}

}  // namespace vex::queue
