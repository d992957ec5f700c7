#include "http/json_response.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "file/file.h"

namespace vex::http {
namespace {

namespace asio = boost::asio;

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Forwards the file of a file-backed source: a body sent from the file in the kernel has no
// chunks to time (the server's stall limit still holds for each write).
class TimedBody final : public ResponseStream, public file::FileSpanSource {
 public:
  TimedBody(ResponseBodyPtr source, std::chrono::milliseconds limit)
      : source_(std::move(source)), limit_(limit) {}

  std::optional<file::FileSpan> take_file_span() override {
    return source_ ? file::take_file_span(source_.get()) : std::nullopt;
  }

  asio::awaitable<ResponseItem> next() override {
    using namespace asio::experimental::awaitable_operators;
    if (!source_) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit_);
    auto first = co_await (source_->next() ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    source_.reset();
    co_return ResponseItem(Err(Error(TimeoutError())));
  }

 private:
  ResponseBodyPtr source_;
  std::chrono::milliseconds limit_;
};

}  // namespace

nlohmann::json HashJson::to_json() const {
  nlohmann::json j;
  j["hex"] = hex;
  j["aliases"] = aliases;
  j["details"] = nullptr;
  if (details) {
    auto d = details->to_json();
    if (d) j["details"] = nlohmann::json::parse(d->dump());
  }
  return j;
}

nlohmann::json PageJson::to_json() const {
  nlohmann::json j;
  j["limit"] = limit;
  if (current) j["current"] = *current;
  if (prev) j["prev"] = *prev;
  if (next) j["next"] = *next;
  j["hashes"] = nlohmann::json::array();
  for (const auto& h : hashes) j["hashes"].push_back(h.to_json());
  return j;
}

Response hash_page_response(const PageJson& page) {
  nlohmann::json body = {{"msg", "ok"}, {"page", page.to_json()}};
  return json_response(Status::ok, dump(body));
}

Response api_details_response(Response builder, const ApiDetails& details) {
  auto text = details.to_json_text();
  if (!text) return text_response(Status::internal_server_error, "JSON serialization error");
  if (builder.head.find(beast_http::field::content_type) == builder.head.end())
    builder.head.set(beast_http::field::content_type, "application/json");
  builder.body = std::move(text).value();
  return builder;
}

Response to_response(const ErrorResponse& e) {
  Response r(beast_http::int_to_status(e.status));
  r.head.result(e.status);
  r.head.set(beast_http::field::content_type, e.content_type);
  r.body = e.body;
  r.error_detail = e.detail;
  return r;
}

Response error_response(const Error& e) { return to_response(e.error_response()); }

ResponseBodyPtr streaming_body(ResponseBodyPtr source, std::chrono::milliseconds chunk_timeout) {
  return std::make_unique<TimedBody>(std::move(source), chunk_timeout);
}

Response streaming_response(Response builder, ResponseBodyPtr source) {
  builder.body = streaming_body(std::move(source));
  return builder;
}

}  // namespace vex::http
