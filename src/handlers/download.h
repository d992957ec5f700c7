// GET /image/download?url=...[&backgrounded=true]: media fetched from a URL and taken in as if
// it had been uploaded.
//
// download_stream fetches the URL (http and https only; public addresses only unless the
// client allows private ones; the whole transfer within the client's timeout) and hands back
// the body as a stream cut off at the media size limit; ingest_inline runs such a stream through the ingest under a new alias. Inline, the
// request answers 201 with the new file; backgrounded, the raw bytes are stored, an ingest
// job is queued and the request answers 202 with the upload id to claim. The proxied
// originals fetch through the same two operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backgrounded/backgrounded.h"
#include "config/config_file.h"
#include "core/error.h"
#include "core/result.h"
#include "handlers/backgrounded.h"
#include "handlers/state.h"
#include "handlers/upload.h"
#include "http/query.h"
#include "http/request.h"
#include "http/response.h"
#include "http_client/client.h"
#include "ingest/ensure_details.h"
#include "ingest/ingest.h"
#include "metrics/metrics.h"
#include "queue/push.h"
#include "store/store.h"
#include "stream/stream.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::handlers {

// The media size limit in bytes: `media.max_file_size` MiB (held at the largest count).
std::uint64_t download_budget(const config::ConfigFile& config);

// Fetches the URL: ReadOnly before any request in read-only mode; NonPublicAddress when a
// connection would go to a refused address; RequestMiddleware when no response came;
// Download with the status for a final status outside 200 to 299 (the body is not read).
// The stream's items fail with Request when the body cannot be read and with Limit past the
// size limit.
boost::asio::awaitable<Result<ingest::UploadStream, Error>> download_stream(const http_client::Client& client,
                                                                            std::string url,
                                                                            const config::ConfigFile& config);

// The client's handle of the request, as the route table registers it.
Result<http_client::Client, Error> request_client(const http::Request& req);

// The request's watch of its client: a fetch for a client that has gone is wasted, so the
// fetch (its request and every read of its body) ends when the client resets its connection.
// The ingest it feeds is not watched: it ends, having read a broken body, as any failed
// upload does.
using ClientWatch = http::Request::ClientWatch;

// download_stream under the watch: the stream's reads are watched too, and fail with Request
// once the client has gone.
boost::asio::awaitable<Result<ingest::UploadStream, Error>> watched_download(const http_client::Client& client,
                                                                             std::string url,
                                                                             const config::ConfigFile& config,
                                                                             ClientWatch watch);

// Ingests the fetched stream under a new alias and makes sure its details are stored; the
// upload is kept only when both succeed.
template <store::StoreBackend S>
boost::asio::awaitable<Result<UploadedFile, Error>> ingest_inline(ingest::UploadStream stream, State<S> st,
                                                                  http_client::Client client) {
  Result<ingest::Session, Error> session = co_await ingest::ingest(st.tmp_dir, st.repo, st.store, std::move(client),
                                                                   std::move(stream), std::nullopt, st.config);
  if (!session.has_value()) co_return Err(std::move(session).error());
  if (!session.value().alias())
    co_return Err(Error::from_foreign(DynError::msg("alias should exist")));
  Alias alias = *session.value().alias();
  Result<Details, Error> details = co_await ingest::ensure_details(st.tmp_dir, st.repo, st.store, st.config, alias);
  if (!details.has_value()) co_return Err(std::move(details).error());  // the armed session cleans up
  DeleteToken token = std::move(session).value().disarm();
  co_return UploadedFile{std::move(alias), std::move(token), std::move(details).value()};
}

template <store::StoreBackend S>
boost::asio::awaitable<Result<http::Response, Error>> download_inline(ingest::UploadStream stream, State<S> st,
                                                                      http_client::Client client) {
  metrics::increment_counter("vexilo.files", 1, metrics::make_labels({{"download", "inline"}}));
  Result<UploadedFile, Error> file = co_await ingest_inline(std::move(stream), std::move(st), std::move(client));
  if (!file.has_value()) co_return Err(std::move(file).error());
  std::vector<UploadedFile> files;
  files.push_back(std::move(file).value());
  co_return uploaded_files_response(http::Status::created, std::move(files));
}

template <store::StoreBackend S>
boost::asio::awaitable<Result<http::Response, Error>> download_backgrounded(ingest::UploadStream stream,
                                                                            repo::ArcRepo repo, S store) {
  metrics::increment_counter("vexilo.files", 1, metrics::make_labels({{"download", "background"}}));
  // The store sees a failed fetch (the size limit, a broken body) only as its own I/O error;
  // the fetch's error is kept here so that the answer is the one the inline download gives.
  auto fetch_error = std::make_shared<std::optional<Error>>();
  auto watched = stream::map_err(std::move(stream), [fetch_error](Error e) {
    if (!fetch_error->has_value()) *fetch_error = e;
    return e;
  });
  Result<backgrounded::Backgrounded, Error> held =
      co_await backgrounded::Backgrounded::proxy(repo, std::move(store), std::move(watched));
  if (!held.has_value()) co_return Err(fetch_error->has_value() ? std::move(**fetch_error) : std::move(held).error());
  std::vector<backgrounded::Backgrounded> holders;
  holders.push_back(std::move(held).value());
  co_return co_await queue_backgrounded(std::move(repo), std::move(holders));
}

template <store::StoreBackend S>
boost::asio::awaitable<Result<http::Response, Error>> download_body(http_client::Client client, State<S> st,
                                                                    http::UrlQuery query, ClientWatch watch) {
  Result<ingest::UploadStream, Error> stream =
      co_await watched_download(client, std::move(query.url), *st.config, std::move(watch));
  if (!stream.has_value()) co_return Err(std::move(stream).error());
  if (query.backgrounded) {
    auto span = VEX_SPAN(trace::Level::Info, kTarget, "Downloading file in background");
    auto op = download_backgrounded<S>(std::move(stream).value(), st.repo, st.store);
    co_return co_await trace::instrument(std::move(span), std::move(op));
  }
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Downloading file inline", {"tmp_dir", st.tmp_dir->log_form()});
  auto op = download_inline<S>(std::move(stream).value(), std::move(st), std::move(client));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

// Fetches the URL under the client's watch, ingests it and relates it to the new alias.
template <store::StoreBackend S>
boost::asio::awaitable<Result<Alias, Error>> fetch_and_relate(const std::string& url, const State<S>& st,
                                                            const http_client::Client& client,
                                                            const ClientWatch& watch) {
  Result<ingest::UploadStream, Error> stream = co_await watched_download(client, url, *st.config, watch);
  if (!stream.has_value()) co_return Err(std::move(stream).error());
  Result<UploadedFile, Error> file = co_await ingest_inline(std::move(stream).value(), st, client);
  if (!file.has_value()) co_return Err(std::move(file).error());
  repo::RepoResult<void> related = co_await st.repo->relate_url(url, file.value().alias);
  if (!related.has_value()) co_return Err(Error(std::move(related).error()));
  co_return std::move(file.value().alias);
}

// A URL the service fetches from: an http or https URL with a host. Any other (another
// scheme, a local file, bytes that are no URL) is the client's mistake, answered 400
// "invalid-url" before anything is fetched; none when the URL may be fetched.
std::optional<http::Response> refused_url(std::string_view url);

// One fetch at a time per proxied URL, across the workers: the first request for the URL leads
// the fetch, the others wait for its outcome and share it. A leader that ends without an
// outcome for them (its client went, its request was cancelled) lets one of them lead anew.
class ProxyFlight {
 public:
  struct State;
  // Joins the URL's flight, leading a new one when none is in the air.
  static ProxyFlight join(const std::string& url);
  ProxyFlight(ProxyFlight&&) noexcept = default;
  ProxyFlight& operator=(ProxyFlight&&) = delete;
  ~ProxyFlight();

  bool leads() const { return leads_; }
  // The leader's outcome, handed to every waiter; the flight ends with it.
  void finish(const Result<Alias, Error>& outcome);
  // A waiter's wait: the leader's outcome, or none when it gave up.
  boost::asio::awaitable<std::optional<Result<Alias, Error>>> outcome();

 private:
  ProxyFlight(std::string url, std::shared_ptr<State> state, bool leads)
      : url_(std::move(url)), state_(std::move(state)), leads_(leads) {}
  std::string url_;
  std::shared_ptr<State> state_;
  bool leads_;
};

// The alias of a URL not fetched before: fetched (under the client's watch), ingested and
// related to the URL, by one request at a time per URL. The new upload's delete token and
// details stay with the service.
template <store::StoreBackend S>
boost::asio::awaitable<Result<Alias, Error>> fetch_proxied(std::string url, State<S> st, http_client::Client client,
                                                         ClientWatch watch) {
  while (true) {
    ProxyFlight flight = ProxyFlight::join(url);
    if (!flight.leads()) {
      std::optional<Result<Alias, Error>> shared = co_await flight.outcome();
      if (shared) co_return std::move(*shared);
      continue;
    }
    // A flight that ended just before this one began may have related the URL already.
    repo::RepoResult<std::optional<Alias>> related = co_await st.repo->related(url);
    if (related.has_value() && related.value()) {
      Result<Alias, Error> known(std::move(*related.value()));
      flight.finish(known);
      co_return known;
    }
    Result<Alias, Error> fetched = co_await fetch_and_relate(url, st, client, watch);
    // A fetch its own client ended is no answer for the others: one of them fetches anew.
    if (!watch.left()) flight.finish(fetched);
    co_return fetched;
  }
}

// The span-field text of the query, with any password of the URL left out.
std::string debug(const http::UrlQuery& query);

// GET /image/download
template <store::StoreBackend S>
boost::asio::awaitable<http::Response> download(http::Request& req) {
  auto query = http::read_query<http::UrlQuery>(req);
  if (!query.has_value()) co_return std::move(query).error();
  if (auto refused = refused_url(query.value().url)) co_return std::move(*refused);
  auto st = request_state<S>(req);
  if (!st.has_value()) co_return http::error_response(st.error());
  auto client = request_client(req);
  if (!client.has_value()) co_return http::error_response(client.error());
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Downloading file", {"tmp_dir", st.value().tmp_dir->log_form()},
                       {"query", debug(query.value())});
  auto op = download_body<S>(std::move(client).value(), std::move(st).value(), std::move(query).value(),
                             req.client_watch());
  co_return answer(co_await trace::instrument(std::move(span), std::move(op)));
}

}  // namespace vex::handlers
