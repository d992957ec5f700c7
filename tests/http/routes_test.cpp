// The route table over a live server: path first, method second; guards hide resources;
// HEAD only where listed; /internal behind the token.
#include <boost/asio/this_coro.hpp>

#include "http/routes.h"
#include "http_fixture.h"

namespace vex::http {
namespace {

using namespace vex::http::testing;
using bhttp::verb;

// A handler that names itself and its path parameters.
Handler named(std::string name) {
  // The coroutine reads name through the closure and not from a copy in its own frame, so the
  // stored handler must outlive the coroutines it starts.
  return [name](Request& req) -> boost::asio::awaitable<Response> {
    std::string body = name;
    // Parameters are appended in the order params() yields them, so an expected body such as
    // "delete delete_token=tok filename=a.png" fixes that order as well as the values.
    for (const auto& [k, v] : req.params()) body += " " + k + "=" + v;
    co_return text_response(Status::ok, body);
  };
}

// Gives each handler set here a stub that answers with its own name, so a reply body shows which
// route was reached. The trailing underscore of delete_ and import_ is left out of the answer.
RouteHandlers all_handlers() {
  RouteHandlers h;
  h.healthz = named("healthz");
  h.upload = named("upload");
  h.upload_backgrounded = named("upload_backgrounded");
  h.claim_upload = named("claim_upload");
  h.download = named("download");
  h.delete_ = named("delete");
  h.serve_original_by_query = named("serve_original_by_query");
  h.head_original_by_query = named("head_original_by_query");
  h.serve_original = named("serve_original");
  h.head_original = named("head_original");
  h.serve_processed_image = named("serve_processed_image");
  h.head_processed_image = named("head_processed_image");
  h.queue_processed_image = named("queue_processed_image");
  h.original_details_by_query = named("original_details_by_query");
  h.original_details = named("original_details");
  h.processed_image_details = named("processed_image_details");
  h.import_ = named("import");
  h.clean_variants = named("clean_variants");
  h.purge = named("purge");
  h.delete_alias = named("delete_alias");
  h.aliases = named("aliases");
  h.fetch_identifier = named("fetch_identifier");
  h.set_not_found = named("set_not_found");
  h.hash_page = named("hash_page");
  return h;
}

// One request and the answer it must get.
struct Case {
  verb method;
  std::string target;
  Headers headers;
  unsigned status;
  std::string body;  // for 200: the handler's name and parameters
};

TEST(RouteTable, MatchesPathThenMethod) {
  LiveServer live([] {
    App app;
    configure_routes(app, all_handlers(), "secret");
    return app;
  });
  // Shared by the rows that must pass the token check; the internal rows without it expect 401.
  const Headers token{{"x-api-token", "secret"}};
  // 404 means that no resource took the path, 405 that one did but has no route for the method. A
  // parameter spans one segment and needs at least one character, so /image/original/a/b and
  // /image/process. both give 404. The token check comes before the route lookup: POST
  // /internal/export gives 404 with the token but 401 without it, so a caller without the token
  // cannot tell which internal routes exist.
  const std::vector<Case> cases = {
      {verb::get, "/healthz", {}, 200, "healthz"},
      {verb::get, "/image", {}, 404, ""},  // the POST guard hides the resource
      {verb::get, "/image/backgrounded", {}, 404, ""},
      {verb::post, "/image", {}, 200, "upload"},
      {verb::post, "/image/backgrounded", {}, 200, "upload_backgrounded"},
      {verb::get, "/image/backgrounded/claim?upload_id=x", {}, 200, "claim_upload"},
      {verb::head, "/image/download", {}, 405, ""},
      {verb::head, "/image/details/original", {}, 405, ""},
      {verb::delete_, "/image/original/x", {}, 405, ""},
      {verb::get, "/image/delete/tok/a.png", {}, 200, "delete delete_token=tok filename=a.png"},
      {verb::delete_, "/image/delete/tok/a.png", {}, 200, "delete delete_token=tok filename=a.png"},
      {verb::get, "/image/original?alias=a", {}, 200, "serve_original_by_query"},
      {verb::get, "/image/original/a%20b.png", {}, 200, "serve_original filename=a b.png"},
      {verb::get, "/image/process.webp?src=a", {}, 200, "serve_processed_image ext=webp"},
      {verb::get, "/image/process.", {}, 404, ""},
      {verb::get, "/image/process_backgrounded.png", {}, 200, "queue_processed_image ext=png"},
      {verb::get, "/image/details/original/f.png", {}, 200, "original_details filename=f.png"},
      {verb::get, "/image/details/process.avif", {}, 200, "processed_image_details ext=avif"},
      {verb::get, "/image/original/a/b", {}, 404, ""},
      {verb::get, "/healthz/", {}, 404, ""},
      {verb::get, "/nothing", {}, 404, ""},
      {verb::get, "/internal/hashes", token, 200, "hash_page"},
      {verb::delete_, "/internal/variants", token, 200, "clean_variants"},
      {verb::get, "/internal/purge", token, 405, ""},
      {verb::post, "/internal/export", token, 404, ""},  // no export route without the hook
      {verb::get, "/internal/hashes", {}, 401,
       R"({"code":"invalid-api-token","msg":"Invalid API Key"})"},
      {verb::post, "/internal/export", {}, 401,
       R"({"code":"invalid-api-token","msg":"Invalid API Key"})"},
  };
  for (const Case& c : cases) {
    // Names the method and target in a failure, since all rows share the expectations below.
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
    Reply r = send(live.port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    // A reply to HEAD carries no body, so there is nothing to compare.
    if (c.method != verb::head) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // HEAD works here because head_original is set as a handler of its own; the table's HEAD rows
  // show that a resource without one answers 405.
  Reply head = send(live.port(), verb::head, "/image/original/x");
  EXPECT_EQ(head.status, 200u);
}

TEST(RouteTable, RouteWithoutHandlerIsAbsent) {
  // Just two handlers are set; configure_routes must skip the empty ones and not register a route
  // that has nothing to call.
  LiveServer live([] {
    RouteHandlers h;
    h.healthz = named("healthz");
    h.serve_original = named("serve_original");
    App app;
    configure_routes(app, h, std::nullopt);
    return app;
  });
  // With its handler unset the whole resource is missing, hence 404 and not 405.
  EXPECT_EQ(get(live.port(), "/image/download").status, 404u);
  EXPECT_EQ(send(live.port(), verb::post, "/image").status, 404u);
  // A resource with some of its routes present answers 405 for the others.
  EXPECT_EQ(send(live.port(), verb::head, "/image/original/x").status, 405u);
  // No key configured: every internal request is refused, whatever it carries.
  Reply r = get(live.port(), "/internal/hashes", {{"x-api-token", ""}});
  EXPECT_EQ(r.status, 401u);
  // The refusal is typed as JSON, in keeping with the error object that the 401 rows of the table
  // above expect.
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST(RouteTable, ExportHookAndScopeDataReachOnlyInternalRoutes) {
  // Scope data is looked up by type, so a type local to this test cannot collide with another
  // entry.
  struct ExportRepo {
    std::string name;
  };
  auto reads_data = [](Request& req) -> boost::asio::awaitable<Response> {
    // A null pointer means that no value of this type is visible from the route; the handler
    // reports it as none, or as a dash for the int.
    const ExportRepo* repo = req.data<ExportRepo>();
    const int* shared = req.data<int>();
    co_return text_response(Status::ok, (repo ? repo->name : std::string("none")) + " " +
                                            (shared ? std::to_string(*shared) : "-"));
  };
  LiveServer live([reads_data] {
    RouteHandlers h;
    // The same handler serves /healthz outside the internal scope and /export inside it, so the
    // two replies can differ only by the data each route sees.
    h.healthz = reads_data;
    App app;
    app.data(7);
    // The hook is handed the internal scope, so its data and its route are added below /internal.
    configure_routes(app, h, "k", [reads_data](Scope& internal) {
      internal.data(ExportRepo{"glisk"});
      internal.resource("/export").post(reads_data);
    });
    return app;
  });
  // The route sees both its scope's ExportRepo and the int set on the app. The /healthz reply,
  // "none 7", shows that the scope's data does not leak outwards.
  EXPECT_EQ(send(live.port(), verb::post, "/internal/export", {{"x-api-token", "k"}}).body,
            "glisk 7");
  EXPECT_EQ(get(live.port(), "/healthz").body, "none 7");
  // A route added by the hook stands behind the token check like the built-in ones.
  EXPECT_EQ(send(live.port(), verb::post, "/internal/export").status, 401u);
}

// Asks the App directly, without a live server, which pattern a path falls under.
TEST(RouteTable, MatchPatternIgnoresGuardsAndMethods) {
  App app;
  configure_routes(app, all_handlers(), std::nullopt);
  // The result is the pattern with its parameter name, not the concrete path, so different file
  // names give the same text.
  EXPECT_EQ(app.match_pattern("/image/original/abc.png"), "/image/original/{filename}");
  // A GET of this path is answered 404 because of the POST guard, yet the pattern is still found.
  EXPECT_EQ(app.match_pattern("/image"), "/image");
  EXPECT_EQ(app.match_pattern("/image/process.jpg"), "/image/process.{ext}");
  EXPECT_EQ(app.match_pattern("/nope"), std::nullopt);
}

TEST(RedactedTarget, HidesTheDeleteToken) {
  EXPECT_EQ(redacted_target("/image/delete/5b7c-secret/a.png"), "/image/delete/[redacted]/a.png");
  // The token is hidden even when no file name follows it.
  EXPECT_EQ(redacted_target("/image/delete/secret"), "/image/delete/[redacted]");
  // Other targets come back unchanged, query string included.
  EXPECT_EQ(redacted_target("/image/original/a.png?x=1"), "/image/original/a.png?x=1");
}

}  // namespace
}  // namespace vex::http
