#include "handlers/serve_original.h"

#include "handlers/details.h"

namespace vex::handlers {
namespace {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

http::Response into_response(HandlerResult result) {
  if (!result.has_value()) return http::error_response(result.error());
  return std::move(result).value();
}

boost::asio::awaitable<Error> unless_deleted(repo::ArcRepo repo, Alias alias, Error error) {
  if (error.status_code() < 500) co_return error;
  repo::RepoResult<std::optional<Hash>> still = co_await repo->hash(alias);
  if (still.has_value() && !still.value()) co_return Error(kind::MissingAlias{});
  co_return error;
}

boost::asio::awaitable<HandlerResult> unrecorded_hash(repo::ArcRepo repo, Alias alias, Hash hash) {
  // The token first: a job queued with it removes nothing of an alias made again since.
  repo::RepoResult<std::optional<DeleteToken>> token = co_await repo->delete_token(alias);
  if (!token.has_value()) co_return Err(Error(std::move(token).error()));
  repo::RepoResult<std::optional<Hash>> still = co_await repo->hash(alias);
  if (!still.has_value()) co_return Err(Error(std::move(still).error()));
  if (!still.value() || *still.value() != hash || !token.value()) co_return bare_not_found();
  repo::RepoResult<std::optional<repo::Identifier>> identifier = co_await repo->identifier(hash);
  if (!identifier.has_value()) co_return Err(Error(std::move(identifier).error()));
  if (identifier.value()) co_return bare_not_found();
  VEX_EVENT(trace::Level::Warn, kServeTarget, "Original File identifier for hash {} is missing, queue cleanup task",
            hash.log_form());
  Result<void, Error> queued = co_await queue::queue_cleanup_alias(repo, std::move(alias), std::move(*token.value()));
  if (!queued.has_value()) co_return Err(std::move(queued).error());
  co_return bare_not_found();
}

http::Response bare_not_found() { return http::Response(http::Status::not_found); }

http::Response redirect_to(const config::Url& url) {
  http::Response r(http::Status::see_other);
  r.head.set(http::beast_http::field::location, url.str());
  return r;
}

std::string debug(const http::AliasQuery& query) {
  if (const auto* a = std::get_if<http::AliasQuery::Alias>(&query.value))
    return "Alias { alias: " + a->alias.log_form() + " }";
  const std::string& proxy = std::get<http::AliasQuery::Proxy>(query.value).proxy;
  auto parsed = config::Url::parse(proxy);
  return "Proxy { proxy: " + quote_text(parsed.has_value() ? parsed.value().without_password() : proxy) + " }";
}

http::Response proxy_not_cached() {
  return http::json_response(http::Status::not_found, R"({"msg":"Provided proxy URL has not been cached"})");
}

}  // namespace vex::handlers
