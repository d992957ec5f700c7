// The details endpoints: GET /image/details/original/{filename}, and /image/details/original
// with an alias or a proxied URL in the query, answer the original's ApiDetails with the keys
// in their declared order. They only read: details missing for a stored file are generated
// and recorded through ensure_details, a proxied URL is never fetched.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "handlers/serve_original.h"

namespace vex::handlers {

// 404 {"msg":"Provided proxy URL has not been cached"}.
http::Response proxy_not_cached();

// 200 with the details of the alias's stored original.
template <store::StoreBackend S>
boost::asio::awaitable<HandlerResult> original_details_response(Alias alias, State<S> st) {
  Result<Details, Error> details = co_await ingest::ensure_details(st.tmp_dir, st.repo, st.store, st.config, alias);
  if (!details.has_value()) co_return Err(co_await unless_deleted(st.repo, std::move(alias), std::move(details).error()));
  co_return http::api_details_response(http::Response(http::Status::ok),
                                       std::move(details).value().into_api_details());
}

template <store::StoreBackend S>
boost::asio::awaitable<HandlerResult> original_details_query_response(http::AliasQuery query, State<S> st) {
  if (auto* a = std::get_if<http::AliasQuery::Alias>(&query.value))
    co_return co_await original_details_response(std::move(a->alias), std::move(st));
  repo::RepoResult<std::optional<Alias>> related =
      co_await related_proxy(st.repo, std::get<http::AliasQuery::Proxy>(query.value).proxy);
  if (!related.has_value()) co_return Err(Error(std::move(related).error()));
  if (!related.value()) co_return proxy_not_cached();
  co_return co_await original_details_response(std::move(*related.value()), std::move(st));
}

// GET /image/details/original/{filename}
template <store::StoreBackend S>
boost::asio::awaitable<http::Response> original_details(http::Request& req) {
  Alias alias = Alias::from_existing(req.param("filename").value_or(""));
  auto st = request_state<S>(req);
  if (!st.has_value()) co_return http::error_response(st.error());
  auto span = VEX_SPAN(trace::Level::Info, kServeTarget, "Fetching details", {"alias", alias.log_form()},
                       {"tmp_dir", st.value().tmp_dir->log_form()});
  auto op = original_details_response(std::move(alias), std::move(st).value());
  co_return into_response(co_await trace::instrument(std::move(span), std::move(op)));
}

// GET /image/details/original?alias=... or ?proxy=...
template <store::StoreBackend S>
boost::asio::awaitable<http::Response> original_details_query(http::Request& req) {
  auto query = http::read_query<http::AliasQuery>(req);
  if (!query.has_value()) co_return std::move(query).error();
  auto st = request_state<S>(req);
  if (!st.has_value()) co_return http::error_response(st.error());
  auto span = VEX_SPAN(trace::Level::Info, kServeTarget, "Fetching query details",
                       {"alias_query", debug(query.value())}, {"tmp_dir", st.value().tmp_dir->log_form()});
  auto op = original_details_query_response(std::move(query).value(), std::move(st).value());
  co_return into_response(co_await trace::instrument(std::move(span), std::move(op)));
}

}  // namespace vex::handlers
