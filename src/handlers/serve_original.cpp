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
