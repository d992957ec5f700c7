#include "http/json_body.h"

#include <boost/beast/core/string.hpp>

#include "trace/trace.h"

namespace vex::http {
namespace {

bool is_json_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string_view mime = content_type.substr(0, semi);
  while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
  if (boost::beast::iequals(mime, "application/json")) return true;
  return mime.size() > 5 && boost::beast::iequals(mime.substr(mime.size() - 5), "+json");
}

Response deserialize_error(const Request& req, std::string_view message) {
  VEX_EVENT(trace::Level::Debug, "vexilo::http::json",
            "Failed to deserialize Json from payload. Request path: {}",
            redacted_target(req.path()));
  return text_response(Status::bad_request, "Json deserialize error: " + std::string(message));
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json, Response>> read_json_body(Request& req,
                                                                         std::size_t limit) {
  auto type = req.header("content-type");
  if (!type || !is_json_type(*type))
    co_return Err(text_response(Status::unsupported_media_type, "Content type error"));
  std::string text;
  if (BodyPtr body = req.take_body()) {
    auto all = co_await read_to_end(*body, limit);
    if (!all) {
      if (all.error().message() == "payload too large")
        co_return Err(text_response(Status::payload_too_large,
                                    "JSON payload is larger than allowed (limit: " +
                                        std::to_string(limit) + " bytes)."));
      co_return Err(text_response(Status::bad_request,
                                  "Error that occur during reading payload: " +
                                      all.error().message()));
    }
    text = std::move(all).value();
  }
  std::string parse_failure;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    parse_failure = e.what();
  }
  if (!parse_failure.empty()) co_return Err(deserialize_error(req, parse_failure));
  co_return parsed;
}

Result<AliasQuery, QueryError> alias_query_from_json(const nlohmann::json& v) {
  if (v.is_object()) {
    auto p = v.find("proxy");
    if (p != v.end() && p->is_string() && is_absolute_url(p->get<std::string>()))
      return AliasQuery{AliasQuery::Proxy{p->get<std::string>()}};
    auto a = v.find("alias");
    if (a != v.end() && a->is_string())
      return AliasQuery{AliasQuery::Alias{vex::Alias::from_existing(a->get<std::string>())}};
  }
  return Err(QueryError{"data did not match any variant of untagged enum AliasQuery"});
}

boost::asio::awaitable<Result<AliasQuery, Response>> read_json_alias_query(Request& req) {
  auto value = co_await read_json_body(req);
  if (!value) co_return Err(std::move(value).error());
  auto q = alias_query_from_json(*value);
  if (!q) co_return Err(deserialize_error(req, q.error().message));
  co_return std::move(q).value();
}

}  // namespace vex::http
