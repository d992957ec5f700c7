/*
 * Answers requests that remove or look up stored media, working through the repository and the
 * clean-up queue. A handler takes what it needs from the request, opens a trace span and awaits a
 * body coroutine inside that span; the operations that change something are refused in read-only
 * mode. Bodies return a Result that answer turns into the HTTP response, so repository failures
 * travel up as errors while an absent alias or hash becomes an ordinary 404 or 400. Four internal
 * endpoints share alias_query_handler and differ only in their span, their body and whether
 * read-only mode refuses them.
 */
#include "handlers/manage.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "handlers/proxy_key.h"
#include "core/errors/dyn_error.h"
#include "http/json_body.h"
#include "http/json_response.h"
#include "http/query.h"
#include "http_client/client.h"
#include "queue/cleanup.h"
#include "queue/push.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::handlers {
namespace {

namespace asio = boost::asio;
using http::Response;
using http::Status;

constexpr const char* kTarget = "vexilo";

template <class T>
using Answer = asio::awaitable<Result<T, Error>>;

// Compact output (indent -1). The replace handler matters: by default nlohmann::json throws on a
// string that is not valid UTF-8, whereas here the bad bytes come out as U+FFFD and the answer is
// still sent.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Response msg_response(Status status, const char* msg) { return http::json_response(status, dump({{"msg", msg}})); }

// Where both outcomes of a body meet: an error goes through http::error_response, a finished
// response passes unchanged. Bodies can therefore return early with Err and leave the status to
// the error's kind.
Response answer(Result<Response, Error> r) {
  if (!r.has_value()) return http::error_response(r.error());
  return std::move(r).value();
}

// The handle is looked up by type among the request's data. When none was registered the handler
// gets an error to answer with, not a null pointer; otherwise it gets its own copy of the handle,
// which the body coroutine can then own.
Result<repo::ArcRepo, Error> request_repo(const http::Request& req) {
  const auto* repo = req.data<repo::ArcRepo>();
  if (repo == nullptr) return Err(Error::from_foreign(DynError::msg("No repo in request")));
  return *repo;
}

// True only when a configuration is attached, is not null and has the flag set. A request without
// one counts as writable.
bool read_only(const http::Request& req) {
  const auto* config = req.data<std::shared_ptr<const config::ConfigFile>>();
  return config && *config && (*config)->server.read_only;
}

// Text for the span field only. The {:?} format quotes and escapes the proxy string, so control
// characters in it cannot break up the log line.
std::string alias_query_debug(const http::AliasQuery& q) {
  if (const auto* p = std::get_if<http::AliasQuery::Proxy>(&q.value))
    return fmt::format("Proxy {{ proxy: {:?} }}", p->proxy);
  return "Alias { alias: " + std::get<http::AliasQuery::Alias>(q.value).alias.log_form() + " }";
}

// The alias the query names: itself, or the one related to the proxied URL (none when the
// URL was never fetched).
Answer<std::optional<Alias>> resolve(const repo::ArcRepo& repo, http::AliasQuery query) {
  // An alias named directly is returned without asking the repository whether it exists. The empty
  // result, which the callers answer with 404, therefore arises only for proxy queries; an unknown
  // alias is noticed later, by the look-ups each body makes.
  if (auto* a = std::get_if<http::AliasQuery::Alias>(&query.value)) co_return std::optional<Alias>(std::move(a->alias));
  auto related = co_await related_proxy(repo, std::get<http::AliasQuery::Proxy>(query.value).proxy);
  if (!related.has_value()) co_return Err(Error(std::move(related).error()));
  co_return std::move(related).value();
}

// One file's aliases a.png and b.png give {"aliases":["a.png","b.png"],"msg":"ok"}. An empty list
// still gives an array, never null, because names starts out as one.
Response aliases_response(const std::vector<Alias>& list, bool with_msg_ok = true) {
  nlohmann::json names = nlohmann::json::array();
  for (const Alias& a : list) names.push_back(a.to_string());
  nlohmann::json body = {{"aliases", std::move(names)}};
  if (with_msg_ok) body["msg"] = "ok";
  return http::json_response(Status::ok, dump(body));
}

Answer<Response> delete_body(repo::ArcRepo repo, DeleteToken token, Alias alias) {
  // The queue's alias clean-up, run in place: the token check, the alias's records, and the
  // hash's clean-up queued once its last alias is gone. Each repository step is bounded; one
  // that fails once the token matched leaves the job queued to finish, and the deletion is
  // answered as done.
  auto cleaned = co_await queue::cleanup::alias_in_request(std::move(repo), std::move(alias), std::move(token));
  // A failed clean-up is answered as its error; success has nothing to report, hence 204 without a
  // body.
  if (!cleaned.has_value()) co_return Err(std::move(cleaned).error());
  co_return Response(Status::no_content);
}

// Unlike delete_body, this only queues the work: the 200 means the job was accepted, not that the
// alias is already gone.
Answer<Response> delete_alias_body(repo::ArcRepo repo, http::AliasQuery query) {
  auto alias = co_await resolve(repo, std::move(query));
  if (!alias.has_value()) co_return Err(std::move(alias).error());
  if (!alias.value()) co_return Response(Status::not_found);
  // The caller supplies no token, so the stored one is fetched and handed to the job along with
  // the alias. An alias without a stored token is answered 404 and nothing is queued.
  auto token = co_await repo->delete_token(*alias.value());
  if (!token.has_value()) co_return Err(Error(std::move(token).error()));
  if (!token.value()) co_return Response(Status::not_found);
  // The alias and token are moved out here, so neither may be read after this call.
  auto queued = co_await queue::queue_cleanup_alias(repo, std::move(*alias.value()), std::move(*token.value()));
  if (!queued.has_value()) co_return Err(std::move(queued).error());
  co_return msg_response(Status::ok, "ok");
}

// Removes the whole upload, not one name: the alias leads to its hash, and the clean-up is queued
// for that hash. The aliases in the answer are those found when the request came in.
Answer<Response> purge_body(repo::ArcRepo repo, http::AliasQuery query) {
  auto alias = co_await resolve(repo, std::move(query));
  if (!alias.has_value()) co_return Err(std::move(alias).error());
  if (!alias.value()) co_return Response(Status::not_found);
  // The list is read before the clean-up is queued. Read afterwards, it could miss names that the
  // job had already removed.
  auto list = co_await repo->aliases_from_alias(*alias.value());
  if (!list.has_value()) co_return Err(Error(std::move(list).error()));
  auto hash = co_await repo->hash(*alias.value());
  if (!hash.has_value()) co_return Err(Error(std::move(hash).error()));
  // Reached when the alias has no hash, for example a mistyped alias given directly. A proxy URL
  // that was never fetched has already been answered 404 above, so the two cases differ in status.
  if (!hash.value()) co_return msg_response(Status::bad_request, "No images associated with provided alias");
  auto queued = co_await queue::queue_cleanup_hash(repo, std::move(*hash.value()));
  if (!queued.has_value()) co_return Err(std::move(queued).error());
  co_return aliases_response(list.value());
}

Answer<Response> aliases_body(repo::ArcRepo repo, http::AliasQuery query) {
  auto alias = co_await resolve(repo, std::move(query));
  if (!alias.has_value()) co_return Err(std::move(alias).error());
  if (!alias.value()) co_return Response(Status::not_found);
  auto list = co_await repo->aliases_from_alias(std::move(*alias.value()));
  if (!list.has_value()) co_return Err(Error(std::move(list).error()));
  co_return aliases_response(list.value());
}

Answer<Response> identifier_body(repo::ArcRepo repo, http::AliasQuery query) {
  auto alias = co_await resolve(repo, std::move(query));
  if (!alias.has_value()) co_return Err(std::move(alias).error());
  if (!alias.value()) co_return Response(Status::not_found);
  auto identifier = co_await repo->identifier_from_alias(std::move(*alias.value()));
  if (!identifier.has_value()) co_return Err(Error(std::move(identifier).error()));
  // The alias was resolved but no stored identifier belongs to it; the message sets this 404 apart
  // from the bare one above, which means the proxy URL is unknown.
  if (!identifier.value())
    co_return msg_response(Status::not_found, "No identifiers associated with provided alias");
  co_return http::json_response(Status::ok, dump({{"identifier", *identifier.value()}, {"msg", "ok"}}));
}

// The read_only flag is passed in because the body never sees the request. It is tested first, so
// a read-only server refuses before any repository call.
Answer<Response> set_not_found_body(repo::ArcRepo repo, http::AliasQuery query, bool read_only) {
  if (read_only) co_return Err(Error(kind::ReadOnly{}));
  auto* named = std::get_if<http::AliasQuery::Alias>(&query.value);
  if (named == nullptr) co_return msg_response(Status::bad_request, "Cannot use proxied media as Not Found image");
  // The hash itself is not used; asking for it proves that the alias belongs to a stored upload,
  // so the setting is not pointed at an unknown name.
  auto hash = co_await repo->hash(named->alias);
  if (!hash.has_value()) co_return Err(Error(std::move(hash).error()));
  if (!hash.value()) co_return msg_response(Status::bad_request, "No hash associated with provided alias");
  // The setting holds the alias in its byte form, not the hash. Another call overwrites the same
  // key, so at most one not-found image is recorded.
  std::vector<std::uint8_t> bytes = named->alias.to_bytes();
  auto set = co_await repo->set("404-alias", Bytes::from_vector(std::move(bytes)));
  if (!set.has_value()) co_return Err(Error(std::move(set).error()));
  co_return msg_response(Status::created, "ok");
}

// The 204 says that the job was queued; the variants themselves are removed later.
Answer<Response> clean_variants_body(repo::ArcRepo repo) {
  auto queued = co_await queue::queue_cleanup_all_variants(std::move(repo));
  if (!queued.has_value()) co_return Err(std::move(queued).error());
  co_return Response(Status::no_content);
}

// Gathers one page of hashes, then fills in each entry with its aliases and details. The look-ups
// run one after another, up to three per hash, so a page of 20 can take 60 repository calls after
// the first; a larger limit costs time in proportion.
Answer<Response> hash_page_body(repo::ArcRepo repo, http::PageQuery query) {
  const std::size_t limit = query.limit ? static_cast<std::size_t>(*query.limit) : 20;
  // Held in an optional so that either branch can build it in place and the error check below is
  // written once.
  std::optional<repo::RepoResult<HashPage>> page;
  // A timestamp takes precedence: when both are given, the slug is ignored.
  if (query.timestamp) {
    page.emplace(co_await repo->hash_page_by_date(*query.timestamp, limit));
  } else {
    page.emplace(co_await repo->hash_page(query.slug, limit));
  }
  if (!page->has_value()) co_return Err(Error(std::move(*page).error()));
  HashPage found = std::move(*page).value();
  http::PageJson json;
  json.limit = found.limit;
  json.current = found.current_slug();
  json.prev = found.prev_slug();
  json.next = found.next_slug();
  for (const Hash& hash : found.hashes) {
    http::HashJson entry;
    entry.hex = hash.to_hex();
    auto list = co_await repo->aliases_for_hash(hash);
    // One failed look-up fails the whole page; a partly filled page is never sent.
    if (!list.has_value()) co_return Err(Error(std::move(list).error()));
    for (const Alias& a : list.value()) entry.aliases.push_back(a.to_string());
    auto identifier = co_await repo->identifier(hash);
    if (!identifier.has_value()) co_return Err(Error(std::move(identifier).error()));
    // A hash without an identifier, or whose identifier has no details yet, stays on the page with
    // its details left unset.
    if (identifier.value()) {
      auto details = co_await repo->details(*identifier.value());
      if (!details.has_value()) co_return Err(Error(std::move(details).error()));
      if (details.value()) entry.details = std::move(*details.value()).into_api_details();
    }
    json.hashes.push_back(std::move(entry));
  }
  co_return http::hash_page_response(json);
}

// The internal look-ups share their shape: the query, the repository, the body.
using AliasQueryBody = Answer<Response> (*)(repo::ArcRepo, http::AliasQuery);

}  // namespace

asio::awaitable<Response> delete_(http::Request& req) {
  auto repo = request_repo(req);
  if (!repo.has_value()) co_return http::error_response(repo.error());
  // A missing path parameter becomes an empty string instead of an early error, so the mismatch is
  // left to the token check in the clean-up.
  std::string token(req.param("delete_token").value_or(""));
  std::string filename(req.param("filename").value_or(""));
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Deleting file", {"path_entries", fmt::format("{:?}", filename)});
  if (read_only(req)) co_return http::error_response(Error(kind::ReadOnly{}));
  auto done = co_await trace::instrument(
      std::move(span), delete_body(std::move(repo).value(), DeleteToken::from_existing(token), Alias::from_existing(filename)));
  co_return answer(std::move(done));
}

namespace {

// Runs one alias query from request to response. The caller opens the span because its name
// differs per endpoint, and says through refuse_read_only whether the body changes anything.
asio::awaitable<Response> alias_query_handler(http::Request& req, trace::Span span, AliasQueryBody body,
                                              bool refuse_read_only) {
  auto query = http::read_query<http::AliasQuery>(req);
  if (!query.has_value()) co_return std::move(query).error();
  auto repo = request_repo(req);
  if (!repo.has_value()) co_return http::error_response(repo.error());
  // The span was opened with an empty alias_query, since the query had not been parsed then. The
  // field must be filled before the next steps, which move both the span and the query away.
  span.record("alias_query", alias_query_debug(query.value()));
  if (refuse_read_only && read_only(req)) co_return http::error_response(Error(kind::ReadOnly{}));
  auto done = co_await trace::instrument(std::move(span), body(std::move(repo).value(), std::move(query).value()));
  co_return answer(std::move(done));
}

}  // namespace

asio::awaitable<Response> delete_alias(http::Request& req) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Deleting alias", {"alias_query", std::string()});
  co_return co_await alias_query_handler(req, std::move(span), delete_alias_body, true);
}

asio::awaitable<Response> purge(http::Request& req) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Purging file", {"alias_query", std::string()});
  co_return co_await alias_query_handler(req, std::move(span), purge_body, true);
}

// Only reads, so it stays available in read-only mode, as does fetch_identifier.
asio::awaitable<Response> aliases(http::Request& req) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Fetching aliases", {"alias_query", std::string()});
  co_return co_await alias_query_handler(req, std::move(span), aliases_body, false);
}

asio::awaitable<Response> fetch_identifier(http::Request& req) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Fetching identifier", {"alias_query", std::string()});
  co_return co_await alias_query_handler(req, std::move(span), identifier_body, false);
}

asio::awaitable<Response> set_not_found(http::Request& req) {
  auto body = co_await http::read_json_body(req);
  if (!body.has_value()) co_return std::move(body).error();
  auto query = http::alias_query_from_json(body.value());
  // Valid JSON that does not describe an alias query is answered here as plain text with status
  // 400, before the repository is looked up.
  if (!query.has_value()) co_return http::text_response(Status::bad_request, "Json deserialize error: " + query.error().message);
  auto repo = request_repo(req);
  if (!repo.has_value()) co_return http::error_response(repo.error());
  // Used only to note in the span whether the request carries a client; a null pointer is expected
  // and changes nothing else.
  const auto* client = req.data<http_client::Client>();
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Setting 404 Image", {"json", alias_query_debug(query.value())},
                       {"client", client ? std::string("Client") : std::string("None")});
  auto done = co_await trace::instrument(std::move(span),
                                         set_not_found_body(std::move(repo).value(), std::move(query).value(), read_only(req)));
  co_return answer(std::move(done));
}

asio::awaitable<Response> clean_variants(http::Request& req) {
  auto repo = request_repo(req);
  if (!repo.has_value()) co_return http::error_response(repo.error());
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Spawning variant cleanup");
  if (read_only(req)) co_return http::error_response(Error(kind::ReadOnly{}));
  auto done = co_await trace::instrument(std::move(span), clean_variants_body(std::move(repo).value()));
  co_return answer(std::move(done));
}

asio::awaitable<Response> hash_page(http::Request& req) {
  auto repo = request_repo(req);
  if (!repo.has_value()) co_return http::error_response(repo.error());
  auto query = http::read_query<http::PageQuery>(req);
  if (!query.has_value()) co_return std::move(query).error();
  // The fields show what the request asked for, not the values applied: without a limit the span
  // says None while the body uses 20.
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Hash Page",
                       {"slug", query.value().slug ? fmt::format("Some({:?})", *query.value().slug) : std::string("None")},
                       {"timestamp", query.value().timestamp ? "Some(" + query.value().timestamp->log_form() + ")" : std::string("None")},
                       {"limit", query.value().limit ? fmt::format("Some({})", *query.value().limit) : std::string("None")});
  auto done = co_await trace::instrument(std::move(span), hash_page_body(std::move(repo).value(), std::move(query).value()));
  co_return answer(std::move(done));
}

}  // namespace vex::handlers
