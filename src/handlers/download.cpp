/*
 * Fetches a URL for a client as a size-limited byte stream, and lets concurrent callers naming the
 * same URL share one outcome. The fetch is watched first while the response is awaited and then at
 * each read of the body, so a client that leaves ends it at either stage. For the sharing, a
 * process-wide map holds one state per URL: the first to join leads and publishes the result, and
 * the rest park on that state until it ends.
 */
#include "handlers/download.h"

#include <limits>
#include <mutex>
#include <unordered_map>

#include "config/url.h"
#include "stream/stream.h"
#include "sync/detail/wait_queue.h"

namespace vex::handlers {

std::uint64_t download_budget(const config::ConfigFile& config) {
  const std::uint64_t mib = config.media.max_file_size;
  // Shifting left by 20 turns MiB into bytes, so 40 gives 41943040. From 2^44 MiB on the product
  // no longer fits in 64 bits (2^44 itself would wrap to 0), so the budget stays at the maximum.
  if (mib > (std::numeric_limits<std::uint64_t>::max() >> 20)) return std::numeric_limits<std::uint64_t>::max();
  return mib << 20;
}

boost::asio::awaitable<Result<ingest::UploadStream, Error>> download_stream(const http_client::Client& client,
                                                                            std::string url,
                                                                            const config::ConfigFile& config) {
  if (config.server.read_only) co_return Err(Error(kind::ReadOnly{}));
  Result<http_client::Response, http_client::ClientError> sent =
      co_await client.get(std::move(url)).public_addresses_only().timeout(client.options().transfer_timeout).send();
  if (!sent.has_value()) {
    http_client::ClientError e = std::move(sent).error();
    if (e.kind() == http_client::ClientError::Kind::NonPublicAddress)
      co_return Err(Error(kind::NonPublicAddress{DynError(std::move(e))}));
    co_return Err(Error(kind::RequestMiddleware{DynError(std::move(e))}));
  }
  http_client::Response response = std::move(sent).value();
  // A response outside 200 to 299, such as a 404, fails here with its status, before any of its
  // body is read.
  if (response.status() < 200 || response.status() > 299) co_return Err(Error(kind::Download{response.status()}));
  // Errors met while the body is read become kind::Request; those from sending were mapped above
  // to their own kinds.
  auto body = stream::map_err(response.body(), [](http_client::ClientError e) {
    return Error(kind::Request{DynError(std::move(e))});
  });
  co_return stream::limit(download_budget(config), std::move(body));
}

namespace {

Error client_gone() { return Error(kind::Request{DynError::msg("The client went away")}); }

// A fetched body whose every read ends when the client goes.
class WatchedBody final : public rivlet::Stream<Result<Bytes, Error>> {
 public:
  WatchedBody(ingest::UploadStream inner, ClientWatch watch) : inner_(std::move(inner)), watch_(std::move(watch)) {}

  boost::asio::awaitable<std::optional<Result<Bytes, Error>>> next() override {
    if (!inner_) co_return std::nullopt;
    // Two optionals are nested: the outer is empty when the client went, the inner when the body
    // has ended.
    std::optional<std::optional<Result<Bytes, Error>>> item = co_await watch_.watched(inner_->next());
    if (item) co_return std::move(*item);
    // The reader gets one error for the lost client; a further read finds inner_ empty and reports
    // the end of the stream.
    inner_.reset();  // the client has gone: the fetch ends here
    co_return Result<Bytes, Error>(Err(client_gone()));
  }

 private:
  ingest::UploadStream inner_;
  ClientWatch watch_;
};

}  // namespace

boost::asio::awaitable<Result<ingest::UploadStream, Error>> watched_download(const http_client::Client& client,
                                                                             std::string url,
                                                                             const config::ConfigFile& config,
                                                                             ClientWatch watch) {
  std::optional<Result<ingest::UploadStream, Error>> stream =
      co_await watch.watched(download_stream(client, std::move(url), config));
  if (!stream) co_return Err(client_gone());
  if (!stream->has_value()) co_return std::move(*stream);
  // The watch moves into the body, since the reads happen after this coroutine has returned.
  co_return ingest::UploadStream(std::make_unique<WatchedBody>(std::move(*stream).value(), std::move(watch)));
}

std::optional<http::Response> refused_url(std::string_view url) {
  auto parsed = config::Url::parse(url);
  // nullopt means the URL is accepted; one that does not parse, has another scheme such as ftp, or
  // has an empty host gets the 400.
  if (parsed.has_value() && (parsed.value().scheme() == "http" || parsed.value().scheme() == "https") &&
      !parsed.value().host().empty())
    return std::nullopt;
  return http::error_body_response(http::Status::bad_request, "invalid-url",
                                   "Provided URL is not an http or https URL");
}

// The flights in the air, by URL; shared by every worker.
struct ProxyFlight::State {
  std::mutex mu;
  // Stays empty when the leader ends the flight without a result.
  std::optional<Result<Alias, Error>> outcome;
  bool ended = false;
  sync::detail::WaitQueue waiters;
};

namespace {

struct Flights {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<ProxyFlight::State>> in_air;
};

Flights& flights() {
  static Flights* all = new Flights();  // never destroyed: waiters of any thread may outlive main
  return *all;
}

// Ends the flight: it leaves the map (when it is still the URL's) and wakes its waiters.
void end_flight(const std::string& url, const std::shared_ptr<ProxyFlight::State>& state,
                const Result<Alias, Error>* outcome) {
  {
    Flights& f = flights();
    std::lock_guard lock(f.mu);
    // A leader that called finish() comes here again from its destructor. By then a new flight may
    // hold the same URL, and the comparison keeps that one in the map.
    if (auto it = f.in_air.find(url); it != f.in_air.end() && it->second == state) f.in_air.erase(it);
  }
  std::unique_lock lock(state->mu);
  // The first end counts: the destructor's later call cannot wake or change anything after
  // finish().
  if (state->ended) return;
  state->ended = true;
  if (outcome != nullptr) state->outcome.emplace(*outcome);
  auto woken = state->waiters.take_all();
  // Unlocked before waking, so that a woken waiter does not run into the mutex still held here.
  lock.unlock();
  sync::detail::wake_all(std::move(woken));
}

}  // namespace

ProxyFlight ProxyFlight::join(const std::string& url) {
  Flights& f = flights();
  std::lock_guard lock(f.mu);
  // Lookup and insertion are one step under the map's lock, so exactly one caller per flight sees
  // inserted and leads.
  auto [it, inserted] = f.in_air.try_emplace(url);
  if (inserted) it->second = std::make_shared<State>();
  return ProxyFlight(url, it->second, inserted);
}

ProxyFlight::~ProxyFlight() {
  // A leader that goes without finish() still ends the flight, or its waiters would stay parked.
  if (leads_ && state_) end_flight(url_, state_, nullptr);
}

void ProxyFlight::finish(const Result<Alias, Error>& outcome) {
  if (leads_) end_flight(url_, state_, &outcome);
}

boost::asio::awaitable<std::optional<Result<Alias, Error>>> ProxyFlight::outcome() {
  // A copy of its own keeps the state alive while this coroutine is suspended, even if the
  // ProxyFlight goes.
  std::shared_ptr<State> state = state_;
  co_await sync::detail::park(state, state->mu, state->waiters, [&] { return state->ended; });
  std::lock_guard lock(state->mu);
  // Copied out, as several waiters may read the same outcome.
  co_return state->outcome;
}

Result<http_client::Client, Error> request_client(const http::Request& req) {
  const auto* client = req.data<http_client::Client>();
  if (client == nullptr) return Err(Error::from_foreign(DynError::msg("No client in request")));
  return *client;
}

std::string debug(const http::UrlQuery& query) {
  // The password is cut from a copy, so the query keeps the URL as it was given.
  http::UrlQuery shown = query;
  if (auto parsed = config::Url::parse(query.url); parsed.has_value()) shown.url = parsed.value().without_password();
  return shown.debug();
}

}  // namespace vex::handlers
