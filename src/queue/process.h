// The jobs of the queue "process" and their dispatcher: the ingest of a backgrounded upload,
// whose outcome is recorded for the client that claims it, and the background generation of
// a variant through the same process map as the processed-image requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "concurrent_processor/process_map.h"
#include "config/config_file.h"
#include "core/error.h"
#include "core/utf8.h"
#include "generate/generate.h"
#include "http_client/client.h"
#include "ingest/ensure_details.h"
#include "ingest/ingest.h"
#include "queue/payload.h"
#include "queue/push.h"
#include "queue/retry.h"
#include "queue/worker.h"
#include "repo/repo.h"
#include "stream/stream.h"
#include "sync/sync.h"
#include "tmp_file/tmp_file.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::queue {

inline constexpr const char* kProcessTarget = "vexilo::queue::process";

// Counts and times one ingest job; warns when dropped before its outcome was recorded.
class IngestCompletionGuard {
 public:
  static IngestCompletionGuard guard(UploadId upload_id);
  IngestCompletionGuard(IngestCompletionGuard&& o) noexcept;
  IngestCompletionGuard(const IngestCompletionGuard&) = delete;
  IngestCompletionGuard& operator=(const IngestCompletionGuard&) = delete;
  IngestCompletionGuard& operator=(IngestCompletionGuard&&) = delete;
  ~IngestCompletionGuard();
  static void disarm(IngestCompletionGuard guard);

 private:
  explicit IngestCompletionGuard(UploadId upload_id);
  std::chrono::steady_clock::time_point start_;
  UploadId upload_id_;
  bool armed_ = true;
  bool moved_ = false;
};

// The recorded form of a failed ingest: the root cause's text and the error's code; logs it.
UploadResult failed_upload(const Error& error);

template <class S>
JobFuture process_ingest(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
                         http_client::Client client, std::shared_ptr<const std::string> unprocessed_identifier,
                         UploadId upload_id, std::optional<Alias> declared_alias,
                         std::shared_ptr<const config::ConfigFile> config) {
  IngestCompletionGuard guard = IngestCompletionGuard::guard(upload_id);
  auto task = [](std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store, http_client::Client client,
                 std::shared_ptr<const std::string> identifier, std::optional<Alias> declared_alias,
                 std::shared_ptr<const config::ConfigFile> config)
      -> boost::asio::awaitable<Result<ingest::Session, Error>> {
    auto opened = co_await store.to_stream(*identifier, std::nullopt, std::nullopt);
    if (!opened) co_return Err(Error(std::move(opened).error()));
    ingest::UploadStream stream =
        stream::map_err(std::move(opened).value(), [](IoError e) { return Error(std::move(e)); });
    co_return co_await ingest::ingest(std::move(tmp_dir), std::move(repo), std::move(store),
                                      std::move(client), std::move(stream), std::move(declared_alias),
                                      std::move(config));
  };
  auto handle = sync::spawn("ingest-media", task(tmp_dir, repo, store, client, unprocessed_identifier,
                                                 std::move(declared_alias), config));
  auto joined = co_await handle.join();
  auto removed = co_await store.remove(*unprocessed_identifier);
  // A removal queued again is as good as done: the ingest's own outcome stands.
  bool requeued = false;
  if (!removed && !removed.error().is_not_found()) {
    // Nothing names the raw file: its removal is queued again, and waits for the database
    // when that is out of reach too.
    auto queue_again = [&repo, &unprocessed_identifier] {
      return queue_cleanup_identifier(repo, *unprocessed_identifier);
    };
    auto queued = co_await until_reachable(
        std::move(queue_again),
        fmt::format("Failed to queue the removal of {:?}", *unprocessed_identifier), kProcessTarget);
    if (!queued) VEX_EVENT(trace::Level::Error, kProcessTarget, "{}", queued.error().log_form());
    requeued = queued.has_value();
  }

  std::optional<UploadResult> result;
  if (!removed && !requeued) {
    // A session dropped undisarmed queues the clean-up of what the ingest created.
    result = failed_upload(Error(std::move(removed).error()));
  } else if (!joined) {
    result = failed_upload(Error(kind::Canceled{}));
  } else if (!joined.value()) {
    result = failed_upload(joined.value().error());
  } else {
    ingest::Session session = std::move(joined.value()).value();
    if (!session.alias()) throw std::logic_error("Alias should exist");
    Alias alias = *session.alias();
    DeleteToken token = std::move(session).disarm();
    result = UploadResult(UploadResult::Success{std::move(alias), std::move(token)});
  }
  // The outcome is known now and the raw file is gone: while the database is out of reach it
  // is recorded again after a pause, for a re-run of the job would only find the file missing.
  auto record = [&repo, upload_id, &result] { return repo_step(repo->complete_upload(upload_id, *result)); };
  auto recorded = co_await until_reachable(
      std::move(record), fmt::format("Failed to record the outcome of upload {}", upload_id.id.to_string()),
      kProcessTarget);
  if (!recorded) co_return Err(std::move(recorded).error());
  IngestCompletionGuard::disarm(std::move(guard));
  co_return JobOutcome();
}

namespace process {

// Generates the variant unless the alias is gone or the variant is recorded already.
template <class S>
JobFuture generate(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
                   concurrent_processor::ProcessMap process_map, TargetFormat target_format,
                   Alias source, std::string process_path, std::vector<std::string> process_args,
                   std::shared_ptr<const config::ConfigFile> config) {
  auto hash = co_await repo->hash(source);
  if (!hash) co_return Err(Error(std::move(hash).error()));
  if (!*hash) co_return JobOutcome();
  std::string key = utf8::decode_lossy(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(process_path.data()), process_path.size()));
  auto existing = co_await repo->variant_identifier(**hash, key);
  if (!existing) co_return Err(Error(std::move(existing).error()));
  if (*existing) co_return JobOutcome();
  auto details = co_await ingest::ensure_details(tmp_dir, repo, store, config, source);
  if (!details) co_return Err(std::move(details).error());
  auto made = co_await generate::generate(std::move(tmp_dir), std::move(repo), std::move(store),
                                          std::move(process_map), target_format, std::move(process_path),
                                          std::move(process_args), std::move(details).value(),
                                          std::move(config), std::move(**hash));
  if (!made) co_return Err(std::move(made).error());
  co_return JobOutcome();
}

}  // namespace process

// What the process worker lends to each job.
template <class S>
struct ProcessContext {
  std::shared_ptr<TmpDir> tmp_dir;
  repo::ArcRepo repo;
  S store;
  http_client::Client client;
  concurrent_processor::ProcessMap process_map;
  std::shared_ptr<const config::ConfigFile> config;
};

template <class S>
JobFuture process_job(const ProcessContext<S>& ctx, nlohmann::json job) {
  auto decoded = Process::deserialize(std::move(job));
  if (!decoded) {
    VEX_EVENT(trace::Level::Warn, kProcessTarget, "Invalid job: {}", decoded.error().message());
    co_return JobOutcome();
  }
  Process payload = std::move(decoded).value();
  if (auto* in = std::get_if<Process::Ingest>(&payload.value)) {
    auto identifier = std::make_shared<const std::string>(std::move(in->identifier));
    auto span = VEX_SPAN(trace::Level::Info, kProcessTarget, "process_ingest",
                         {"unprocessed_identifier", fmt::format("{:?}", *identifier)},
                         {"upload_id", in->upload_id.log_form()},
                         {"declared_alias", in->declared_alias ? "Some(" + in->declared_alias->log_form() + ")"
                                                               : std::string("None")});
    co_return co_await trace::instrument(
        std::move(span), process_ingest(ctx.tmp_dir, ctx.repo, ctx.store, ctx.client, std::move(identifier),
                                        in->upload_id, std::move(in->declared_alias), ctx.config));
  }
  auto& g = std::get<Process::Generate>(payload.value);
  std::optional<TargetFormat> format = TargetFormat::from_name(g.target_format);
  if (!format) co_return JobOutcome();  // the reader accepts only the names
  auto span = VEX_SPAN(trace::Level::Info, kProcessTarget, "generate", {"tmp_dir", ctx.tmp_dir->log_form()},
                       {"target_format", std::string(format->name())}, {"source", g.source.log_form()});
  co_return co_await trace::instrument(
      std::move(span),
      process::generate(ctx.tmp_dir, ctx.repo, ctx.store, ctx.process_map, *format, std::move(g.source),
                        std::move(g.process_path), std::move(g.process_args), ctx.config));
}

// The body of the task "process-worker".
template <class S>
boost::asio::awaitable<void> run_process_worker(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store,
                                                http_client::Client client,
                                                concurrent_processor::ProcessMap process_map,
                                                config::ConfigFile config,
                                                WorkerTimings timings = process_timings()) {
  ProcessContext<S> ctx{std::move(tmp_dir), repo, std::move(store), std::move(client), std::move(process_map),
                        std::make_shared<const config::ConfigFile>(std::move(config))};
  JobFn fn = [&ctx](nlohmann::json job) { return process_job(ctx, std::move(job)); };
  co_await run_worker(std::move(repo), repo::kProcessQueue, std::move(fn), timings);
}

}  // namespace vex::queue
