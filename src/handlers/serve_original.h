// Serving originals: GET and HEAD of /image/original/{filename}, and of /image/original with
// an alias or a proxied URL in the query.
//
// GET resolves the alias to its hash and the hash to its stored file, makes sure the file's
// details are recorded, then redirects to the store's public URL or streams the file. An
// unknown alias gets the not-found image with status 404 (a bare 404 without one); a hash
// whose file identifier is gone gets a bare 404, and its alias a clean-up job. HEAD answers the same
// headers without bytes and only reads: no not-found image, no job, no download. GET by a
// proxied URL fetches and ingests the URL once, relates it to the new alias, and from then on
// serves the stored copy, recording the alias's access time on each request.
//
// Every handler is a template over the store type; it takes its inputs from the request
// before its first suspension and runs inside its INFO span of target "vexilo".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "config/config_file.h"
#include "config/url.h"
#include "core/alias.h"
#include "core/error.h"
#include "core/result.h"
#include "generate/not_found.h"
#include "handlers/download.h"
#include "handlers/proxy_key.h"
#include "handlers/range.h"
#include "handlers/ranged.h"
#include "handlers/state.h"
#include "http/json_response.h"
#include "http/query.h"
#include "http/request.h"
#include "http/response.h"
#include "ingest/ensure_details.h"
#include "queue/push.h"
#include "repo/repo.h"
#include "store/store.h"
#include "tmp_file/tmp_file.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::handlers {

inline constexpr const char* kServeTarget = "vexilo";

using HandlerResult = Result<http::Response, Error>;

// The answer to send: the response, or the error's JSON response.
http::Response into_response(HandlerResult result);
// The bare 404: no body, no header of its own.
http::Response bare_not_found();
// 303 See Other to the URL, nothing else.
http::Response redirect_to(const config::Url& url);
// The span-field text of an alias query: "Alias { alias: ... }" or "Proxy { proxy: ... }".
std::string debug(const http::AliasQuery& query);

// A server-side failure met while serving `alias` or a variant of it (its file or a record
// gone under the request): when the alias itself is gone by now, the media was deleted while
// asked for, and the answer is its not-found; any other error stays as it is.
boost::asio::awaitable<Error> unless_deleted(repo::ArcRepo repo, Alias alias, Error error);

// The answer to GET for an alias whose hash had no record when looked up: a bare 404. Most
// often a deletion landed between the two reads, and then nothing is queued (the hash job
// would remove the aliases of uploads of the same content made since); only an alias that
// still names the hash without a record gets its own clean-up queued.
boost::asio::awaitable<HandlerResult> unrecorded_hash(repo::ArcRepo repo, Alias alias, Hash hash);

// The answer to GET for the alias, once the alias is known.
template <store::StoreBackend S>
boost::asio::awaitable<HandlerResult> original_response(std::optional<range::HttpRange> range, Alias alias,
                                                        State<S> st) {
  repo::RepoResult<std::optional<Hash>> found = co_await st.repo->hash(alias);
  if (!found.has_value()) co_return Err(Error(std::move(found).error()));
  bool not_found = false;
  std::optional<Hash> hash = std::move(found).value();
  if (!hash) {
    auto image = co_await generate::not_found_hash(st.repo);
    if (!image.has_value()) co_return Err(Error(std::move(image).error()));
    if (!image.value()) co_return bare_not_found();
    alias = std::move(image.value()->first);
    hash = std::move(image.value()->second);
    not_found = true;
  }
  repo::RepoResult<std::optional<repo::Identifier>> identifier = co_await st.repo->identifier(*hash);
  if (!identifier.has_value())
    co_return Err(co_await unless_deleted(st.repo, alias, Error(std::move(identifier).error())));
  if (!identifier.value()) co_return co_await unrecorded_hash(st.repo, std::move(alias), std::move(*hash));
  Result<Details, Error> details = co_await ingest::ensure_details(st.tmp_dir, st.repo, st.store, st.config, alias);
  if (!details.has_value()) co_return Err(co_await unless_deleted(st.repo, alias, std::move(details).error()));
  if (std::optional<config::Url> url = st.store.public_url(*identifier.value())) co_return redirect_to(*url);
  repo::ArcRepo repo = st.repo;
  HandlerResult served = co_await ranged_file_response(std::move(st.store), std::move(*identifier.value()),
                                                       std::move(range), std::move(details).value(), not_found);
  if (!served.has_value()) co_return Err(co_await unless_deleted(std::move(repo), alias, std::move(served).error()));
  co_return served;
}

// The answer to HEAD for the alias: a bare 404 when it has no stored original.
template <store::StoreBackend S>
boost::asio::awaitable<HandlerResult> original_head_response(std::optional<range::HttpRange> range, Alias alias,
                                                             State<S> st) {
  repo::RepoResult<std::optional<repo::Identifier>> identifier = co_await st.repo->identifier_from_alias(alias);
  if (!identifier.has_value()) co_return Err(Error(std::move(identifier).error()));
  if (!identifier.value()) co_return bare_not_found();
  Result<Details, Error> details = co_await ingest::ensure_details(st.tmp_dir, st.repo, st.store, st.config, alias);
  if (!details.has_value()) co_return Err(co_await unless_deleted(st.repo, alias, std::move(details).error()));
  if (std::optional<config::Url> url = st.store.public_url(*identifier.value())) co_return redirect_to(*url);
  repo::ArcRepo repo = st.repo;
  HandlerResult served = co_await ranged_file_head_response(std::move(st.store), std::move(*identifier.value()),
                                                            std::move(range), std::move(details).value());
  if (!served.has_value()) co_return Err(co_await unless_deleted(std::move(repo), alias, std::move(served).error()));
  co_return served;
}

// GET by query: the alias, or the alias of a proxied URL, which is downloaded and ingested
// when the URL is not yet related to one. Outside read-only mode the access to proxied media
// is recorded before it is served.
template <store::StoreBackend S>
boost::asio::awaitable<HandlerResult> query_response(std::optional<range::HttpRange> range, http::AliasQuery query,
                                                     State<S> st, http_client::Client client,
                                                     ClientWatch watch) {
  if (auto* a = std::get_if<http::AliasQuery::Alias>(&query.value))
    co_return co_await original_response(std::move(range), std::move(a->alias), std::move(st));
  const std::string& proxy = std::get<http::AliasQuery::Proxy>(query.value).proxy;
  repo::RepoResult<std::optional<Alias>> related = co_await related_proxy(st.repo, proxy);
  if (!related.has_value()) co_return Err(Error(std::move(related).error()));
  std::optional<Alias> alias = std::move(related).value();
  if (!alias) {
    if (st.config->server.read_only) co_return Err(Error(kind::ReadOnly{}));
    if (auto refused = refused_url(proxy_key(proxy))) co_return std::move(*refused);
    Result<Alias, Error> fetched = co_await fetch_proxied(proxy_key(proxy), st, std::move(client), std::move(watch));
    if (!fetched.has_value()) co_return Err(std::move(fetched).error());
    alias = std::move(fetched).value();
  }
  if (!st.config->server.read_only) {
    repo::RepoResult<void> accessed = co_await st.repo->accessed_alias(*alias);
    if (!accessed.has_value()) co_return Err(Error(std::move(accessed).error()));
  }
  co_return co_await original_response(std::move(range), std::move(*alias), std::move(st));
}

// HEAD by query: the alias, or the alias a proxied URL was cached under (never fetched).
template <store::StoreBackend S>
boost::asio::awaitable<HandlerResult> query_head_response(std::optional<range::HttpRange> range,
                                                          http::AliasQuery query, State<S> st) {
  if (auto* a = std::get_if<http::AliasQuery::Alias>(&query.value))
    co_return co_await original_head_response(std::move(range), std::move(a->alias), std::move(st));
  repo::RepoResult<std::optional<Alias>> related =
      co_await related_proxy(st.repo, std::get<http::AliasQuery::Proxy>(query.value).proxy);
  if (!related.has_value()) co_return Err(Error(std::move(related).error()));
  if (!related.value()) co_return bare_not_found();
  co_return co_await original_head_response(std::move(range), std::move(*related.value()), std::move(st));
}

// GET /image/original/{filename}
template <store::StoreBackend S>
boost::asio::awaitable<http::Response> serve_original(http::Request& req) {
  std::optional<range::HttpRange> range = range::range_header(req);
  Alias alias = Alias::from_existing(req.param("filename").value_or(""));
  auto st = request_state<S>(req);
  if (!st.has_value()) co_return http::error_response(st.error());
  auto span = VEX_SPAN(trace::Level::Info, kServeTarget, "Serving file", {"range", range::debug(range)},
                       {"alias", alias.log_form()}, {"tmp_dir", st.value().tmp_dir->log_form()});
  auto op = original_response(std::move(range), std::move(alias), std::move(st).value());
  co_return into_response(co_await trace::instrument(std::move(span), std::move(op)));
}

// HEAD /image/original/{filename}
template <store::StoreBackend S>
boost::asio::awaitable<http::Response> serve_original_head(http::Request& req) {
  std::optional<range::HttpRange> range = range::range_header(req);
  Alias alias = Alias::from_existing(req.param("filename").value_or(""));
  auto st = request_state<S>(req);
  if (!st.has_value()) co_return http::error_response(st.error());
  auto span = VEX_SPAN(trace::Level::Info, kServeTarget, "Serving file headers", {"range", range::debug(range)},
                       {"alias", alias.log_form()}, {"tmp_dir", st.value().tmp_dir->log_form()});
  auto op = original_head_response(std::move(range), std::move(alias), std::move(st).value());
  co_return into_response(co_await trace::instrument(std::move(span), std::move(op)));
}

// GET /image/original?alias=... or ?proxy=...
template <store::StoreBackend S>
boost::asio::awaitable<http::Response> serve_original_query(http::Request& req) {
  std::optional<range::HttpRange> range = range::range_header(req);
  auto query = http::read_query<http::AliasQuery>(req);
  if (!query.has_value()) co_return std::move(query).error();
  auto st = request_state<S>(req);
  if (!st.has_value()) co_return http::error_response(st.error());
  auto client = request_client(req);
  if (!client.has_value()) co_return http::error_response(client.error());
  auto span = VEX_SPAN(trace::Level::Info, kServeTarget, "Serving file query", {"range", range::debug(range)},
                       {"alias_query", debug(query.value())}, {"tmp_dir", st.value().tmp_dir->log_form()});
  auto op = query_response(std::move(range), std::move(query).value(), std::move(st).value(), std::move(client).value(),
                           req.client_watch());
  co_return into_response(co_await trace::instrument(std::move(span), std::move(op)));
}

// HEAD /image/original?alias=... or ?proxy=...
template <store::StoreBackend S>
boost::asio::awaitable<http::Response> serve_original_query_head(http::Request& req) {
  std::optional<range::HttpRange> range = range::range_header(req);
  auto query = http::read_query<http::AliasQuery>(req);
  if (!query.has_value()) co_return std::move(query).error();
  auto st = request_state<S>(req);
  if (!st.has_value()) co_return http::error_response(st.error());
  auto span = VEX_SPAN(trace::Level::Info, kServeTarget, "Serving query file headers", {"range", range::debug(range)},
                       {"alias_query", debug(query.value())}, {"tmp_dir", st.value().tmp_dir->log_form()});
  auto op = query_head_response(std::move(range), std::move(query).value(), std::move(st).value());
  co_return into_response(co_await trace::instrument(std::move(span), std::move(op)));
}

}  // namespace vex::handlers
