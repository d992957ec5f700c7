// POST /image/backgrounded and GET /image/backgrounded/claim: raw bytes stored at once with
// one ingest job queued per file, and the job's outcome handed over once.
//
// The claim waits at most 10 seconds for the outcome (204 when none came). It makes sure
// the new file has details before it hands the outcome over: a transient failure there
// answers the error and leaves the outcome claimable, since the record holds the only copy
// of the alias and its delete token. Only when the alias itself is gone (MissingAlias,
// nothing of value left) is the outcome handed over with the error answered. A claim marks
// the hand-over as soon as it holds the outcome, before its answer is written: another claim
// waits for the verdict, and then finds the record gone (400 already-claimed) or, when the
// answer was not delivered, the outcome. The upload record goes once the answer has been
// taken by the client, so that a client that leaves while it waits leaves the outcome to the
// next claim.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backgrounded/backgrounded.h"
#include "future/future.h"
#include "handlers/upload.h"
#include "http/query.h"
#include "queue/push.h"
#include "sync/sync.h"

namespace vex::handlers {

inline constexpr std::chrono::seconds kClaimWait{10};

// {"msg":"ok","uploads":[{"upload_id":...}]} with 202.
http::Response uploads_response(const std::vector<UploadId>& ids);
// The stored failure of a claimed upload: 422 {"code":...,"msg":...}.
http::Response failure_response(const UploadResult::Failure& failure);

template <class S>
boost::asio::awaitable<Result<backgrounded::Backgrounded, Error>> proxy_file(http::BackgroundedFormHandles<S> h,
                                                                            multipart::FileStream stream) {
  if (h.read_only) co_return Err(Error(kind::ReadOnly{}));
  co_return co_await backgrounded::Backgrounded::proxy(h.repo, h.store, upload_stream(std::move(stream)));
}

// The backgrounded form's file callback: counts the file, then runs proxy_file inside the
// span "file-proxy".
template <class S>
multipart::FileCallback<backgrounded::Backgrounded> proxy_file_field(http::BackgroundedFormHandles<S> h) {
  return [h = std::move(h)](std::string filename, std::optional<MediaType>, multipart::FileStream stream) {
    metrics::increment_counter("vexilo.files", 1, metrics::make_labels({{"upload", "background"}}));
    auto span = VEX_SPAN(trace::Level::Info, kTarget, "file-proxy", {"filename", fmt::format("{:?}", filename)});
    return trace::instrument(std::move(span), proxy_file<S>(h, std::move(stream)));
  };
}

// Queues the ingest of every held file, then disarms the holders; a failed push drops them
// all armed.
inline boost::asio::awaitable<Result<http::Response, Error>> queue_backgrounded(
    repo::ArcRepo repo, std::vector<backgrounded::Backgrounded> held) {
  std::vector<UploadId> ids;
  for (auto& holder : held) {
    UploadId id = *holder.upload_id();
    auto queued = co_await queue::queue_ingest(repo, *holder.identifier(), id, std::nullopt);
    if (!queued.has_value()) co_return Err(std::move(queued).error());
    ids.push_back(id);
  }
  for (auto& holder : held) std::move(holder).disarm();
  co_return uploads_response(ids);
}

template <class S>
boost::asio::awaitable<Result<http::Response, Error>> receive_backgrounded(http::Request& req, trace::Span span) {
  auto state = request_state<S>(req);
  if (!state.has_value()) co_return Err(std::move(state).error());
  http::FileRoutine<backgrounded::Backgrounded, http::BackgroundedFormHandles<S>> routine = proxy_file_field<S>;
  auto form = http::build_backgrounded_form<backgrounded::Backgrounded, S>(req, routine);
  if (!form.has_value()) co_return Err(std::move(form).error());
  auto value = co_await http::extract_multipart<backgrounded::Backgrounded>(req, std::move(form).value());
  if (!value.has_value()) co_return Err(std::move(value).error());
  auto images = value.value().take("images");
  if (!images || !images->as_array()) co_return Err(Error(kind::NoFiles{}));
  std::vector<backgrounded::Backgrounded> held;
  for (auto& entry : *images->as_array())
    if (auto* file = entry.as_file()) held.push_back(std::move(file->result));
  co_return co_await trace::instrument(std::move(span), queue_backgrounded(state.value().repo, std::move(held)));
}

// POST /image/backgrounded
template <class S>
boost::asio::awaitable<http::Response> upload_backgrounded(http::Request& req) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Uploaded files");
  co_return answer(co_await receive_backgrounded<S>(req, std::move(span)));
}

// The outcomes being handed over, across the workers: from the moment a claim holds one until
// its answer is known delivered and the record removed, or known not delivered. A claim that
// comes meanwhile waits for that verdict.
bool begin_hand_over(const UploadId& id);  // false: another claim hands it over
void end_hand_over(const UploadId& id);
bool in_hand_over(const UploadId& id);

// One claim's mark on an outcome it hands over; gone with the last holder of it.
class HandOver {
 public:
  explicit HandOver(UploadId id) : id_(std::move(id)) {}
  ~HandOver() { end_hand_over(id_); }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

 private:
  UploadId id_;
};

// Removes the upload record of a claimed outcome once its answer has been taken by the client,
// and ends the hand-over after that. An answer not delivered drops the callback uncalled, and
// with it the mark: the outcome stays for the next claim.
inline void claim_when_delivered(http::Response& res, repo::ArcRepo repo, UploadId id,
                                 std::shared_ptr<HandOver> mark) {
  res.on_delivered = [repo = std::move(repo), id, mark = std::move(mark)] {
    auto claim = [](repo::ArcRepo repo, UploadId id, std::shared_ptr<HandOver>) -> boost::asio::awaitable<void> {
      auto claimed = co_await repo->claim(id);
      if (!claimed.has_value()) {
        VEX_EVENT(trace::Level::Warn, kTarget, "Failed to remove the claimed upload {}: {}", id.log_form(),
                  claimed.error().message());
        co_return;
      }
      metrics::increment_counter("vexilo.background.upload.claim", 1);
    };
    sync::spawn("backgrounded-claim-upload", claim(repo, id, mark)).detach();
  };
}

// The answer to a claim, and the mark of the hand-over when it hands the outcome over (its
// record then goes once the answer is out).
struct ClaimAnswer {
  Result<http::Response, Error> answer;
  std::shared_ptr<HandOver> hand_over;
};

template <class S>
boost::asio::awaitable<ClaimAnswer> claim_body(State<S> state, UploadId id) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + kClaimWait;
  std::shared_ptr<HandOver> mark;
  std::optional<UploadResult> outcome;
  while (!mark) {
    // Another claim hands the outcome over: its verdict comes first.
    while (in_hand_over(id)) {
      if (std::chrono::steady_clock::now() >= end) co_return ClaimAnswer{http::Response(http::Status::no_content)};
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto waited = co_await with_timeout(state.repo->wait(id), std::max(left, std::chrono::milliseconds(1)));
    if (!waited.has_value()) co_return ClaimAnswer{http::Response(http::Status::no_content)};
    if (!waited.value().has_value()) co_return ClaimAnswer{Err(Error(std::move(waited.value()).error()))};
    if (!begin_hand_over(id)) continue;
    mark = std::make_shared<HandOver>(id);
    // The outcome was read before the mark: another claim may have handed it over since. Read
    // under the mark, it is there at once, or the record is gone.
    auto held = co_await state.repo->wait(id);
    if (!held.has_value()) co_return ClaimAnswer{Err(Error(std::move(held).error()))};
    outcome.emplace(std::move(held).value());
  }

  if (auto* failure = std::get_if<UploadResult::Failure>(&outcome->value))
    co_return ClaimAnswer{failure_response(*failure), mark};
  auto& success = std::get<UploadResult::Success>(outcome->value);
  Result<Details, Error> details =
      co_await ingest::ensure_details(state.tmp_dir, state.repo, state.store, state.config, success.alias);
  if (!details.has_value()) {
    const ErrorKind* k = details.error().kind();
    const bool gone = k != nullptr && k->is<kind::MissingAlias>();
    co_return ClaimAnswer{Err(std::move(details).error()), gone ? mark : nullptr};
  }
  std::vector<UploadedFile> files;
  files.push_back(UploadedFile{success.alias, success.token, std::move(details).value()});
  co_return ClaimAnswer{uploaded_files_response(http::Status::ok, std::move(files)), mark};
}

// GET /image/backgrounded/claim?upload_id=
template <class S>
boost::asio::awaitable<http::Response> claim_upload(http::Request& req) {
  auto query = http::read_query<http::ClaimQuery>(req);
  if (!query.has_value()) co_return std::move(query).error();
  auto state = request_state<S>(req);
  if (!state.has_value()) co_return http::error_response(state.error());
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Waiting on upload");
  repo::ArcRepo repo = state.value().repo;
  const UploadId id = query.value().upload_id;
  ClaimAnswer claimed = co_await trace::instrument(std::move(span), claim_body<S>(std::move(state).value(), id));
  http::Response res = answer(std::move(claimed.answer));
  if (claimed.hand_over) claim_when_delivered(res, std::move(repo), id, std::move(claimed.hand_over));
  co_return res;
}

}  // namespace vex::handlers
