// Delete by token and the internal management endpoints against the service as a child
// process, driven by curl as a client would.
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upload_service.h"

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;

// A ready piece of curl command line, quoted for the shell. The /internal endpoints answer 401
// without it, as two checks below show.
const std::string kToken = "-H 'x-api-token: test-key'";

// `file` is the alias the service gave the upload, and `token` is what deleting that alias
// requires.
struct Uploaded {
  std::string file, token;
};

// A failed upload is recorded and returns empty strings, so the JSON fields are read only from a
// 201 answer.
Uploaded upload(const Service& s, const std::string& fixture) {
  Answer a = s.upload(fixture);
  EXPECT_EQ(a.status, 201u) << a.body;
  if (a.status != 201u) return {};
  auto f = a.json()["files"][0];
  return {f["file"], f["delete_token"]};
}

// Tests on this fixture use the service behind `service_`. Those that need an empty store, other
// settings or a damaged store start a Service of their own.
class ManageTest : public SharedServiceTest {};

TEST_F(ManageTest, DeleteByTokenRemovesTheAliasOnceByDeleteOrGet) {
  const Service& s = *service_;
  // Both methods delete, so each round works on a fresh upload.
  for (const char* method : {"DELETE", "GET"}) {
    Uploaded u = upload(s, "gif-1");
    const std::string path = "/image/delete/" + u.token + "/" + u.file;
    // The wrong token is the first 36 characters of the alias. It is tried first, and the 204 that
    // follows shows that the refusal left the alias in place.
    expect_error(s.curl(std::string("-X ") + method, "/image/delete/" + u.file.substr(0, 36) + "/" + u.file), 403,
                 "invalid-delete-token", "wrong token");
    Answer done = s.curl(std::string("-X ") + method, path);
    EXPECT_EQ(done.status, 204u) << method << ": " << done.body;
    EXPECT_EQ(done.body, "");
    // The right token no longer helps once the alias is gone: the answer is the same 403 as for a
    // wrong token, not a 404.
    Answer again = s.curl(std::string("-X ") + method, path);
    EXPECT_EQ(again.body, R"({"code":"invalid-delete-token","msg":"Provided token did not match expected token"})");
    EXPECT_EQ(again.status, 403u);
    // Checked at once, without polling, because the alias must be gone by the time the 204
    // arrives.
    EXPECT_EQ(s.curl(kToken, "/internal/aliases?alias=" + u.file).body, R"({"aliases":[],"msg":"ok"})");
  }
  expect_error(s.curl("-X DELETE", "/image/delete/nothing/never.png"), 403, "invalid-delete-token", "unknown alias");
}

TEST_F(ManageTest, LookUpsAnswerAliasesAndIdentifiersOfTheSameContent) {
  const Service& s = *service_;
  // Uploading the same bytes twice gives two aliases for one content; the checks below rely on
  // that pairing.
  Uploaded a = upload(s, "jpeg"), b = upload(s, "jpeg");
  auto listed = s.curl(kToken, "/internal/aliases?alias=" + a.file);
  ASSERT_EQ(listed.status, 200u) << listed.body;
  auto names = listed.json()["aliases"];
  // Compared as sets because the order of the aliases does not matter here.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{a.file, b.file}));
  EXPECT_EQ(listed.json()["msg"], "ok");

  Answer id = s.curl(kToken, "/internal/identifier?alias=" + a.file);
  ASSERT_EQ(id.status, 200u) << id.body;
  const std::string identifier = id.json()["identifier"];
  // The identifier is a path relative to the store's files directory.
  EXPECT_TRUE(fs::is_regular_file(s.root() / "files" / identifier)) << identifier;
  // Equal bodies mean that both aliases lead to the same stored file.
  EXPECT_EQ(s.curl(kToken, "/internal/identifier?alias=" + b.file).body, id.body);

  // The two look-ups treat an unknown alias differently: the identifier endpoint answers 404 with
  // a message, the alias endpoint an empty list with "ok".
  Answer unknown = s.curl(kToken, "/internal/identifier?alias=unknown.png");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"msg":"No identifiers associated with provided alias"})");
  EXPECT_EQ(s.curl(kToken, "/internal/aliases?alias=unknown.png").body, R"({"aliases":[],"msg":"ok"})");

  // A proxied URL never fetched is a bare 404 everywhere.
  for (auto [flags, path] : std::vector<std::pair<std::string, std::string>>{
           {"", "/internal/aliases"}, {"", "/internal/identifier"}, {"-X POST", "/internal/purge"},
           {"-X POST", "/internal/delete"}}) {
    Answer a404 = s.curl(flags + " " + kToken, path + "?proxy=http://example.com/x.png");
    EXPECT_EQ(a404.status, 404u) << path;
    EXPECT_EQ(a404.body, "") << path;
  }
  // With neither alias nor proxy in the query, parsing it fails and gives 400. The whole text is
  // compared, so a change of wording breaks this test.
  Answer bad = s.curl(kToken, "/internal/aliases");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Query deserialize error: data did not match any variant of untagged enum AliasQuery");
  EXPECT_EQ(s.curl("", "/internal/aliases?alias=" + a.file).status, 401u);
}

// Polls `done` every 20 ms for at most 60 s.
bool eventually(const std::function<bool()>& done) {
  // Counts rounds, not time: 3000 sleeps of 20 ms make 60 s, and the time `done` itself takes
  // comes on top.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more check, for a condition that came true during the last sleep.
  return done();
}

std::size_t stored_files(const Service& s) { return test_media::regular_files_under(s.root() / "files").size(); }

TEST_F(ManageTest, PurgeAndDeleteAliasQueueTheirCleanUp) {
  const Service& s = *service_;
  Uploaded a = upload(s, "webp-still");
  // Read before the purge, because afterwards the alias no longer leads to an identifier.
  const std::string a_file = s.curl(kToken, "/internal/identifier?alias=" + a.file).json().value("identifier", "");
  // Shows that the file is there beforehand, so its later absence is the clean-up's doing.
  ASSERT_TRUE(fs::is_regular_file(s.root() / "files" / a_file)) << a_file;
  Answer purged = s.curl("-X POST " + kToken, "/internal/purge?alias=" + a.file);
  EXPECT_EQ(purged.status, 200u);
  // The answer names the aliases being purged; the file itself goes later, hence the polling
  // below.
  EXPECT_EQ(purged.body, R"({"aliases":[")" + a.file + R"("],"msg":"ok"})");
  // The queued clean-up removes the alias and the stored file.
  EXPECT_TRUE(eventually([&] { return !fs::exists(s.root() / "files" / a_file); })) << a_file;
  EXPECT_EQ(s.curl("-o /dev/null", "/image/original/" + a.file).status, 404u);
  Answer unknown = s.curl("-X POST " + kToken, "/internal/purge?alias=unknown.png");
  // An unknown alias is a 400 with a message for purge, but a bare 404 for delete further down.
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.body, R"({"msg":"No images associated with provided alias"})");

  // A different fixture from the purged one, so the two clean-ups do not concern the same content.
  Uploaded b = upload(s, "webp-anim");
  Answer queued = s.curl("-X POST " + kToken, "/internal/delete?alias=" + b.file);
  EXPECT_EQ(queued.status, 200u);
  EXPECT_EQ(queued.body, R"({"msg":"ok"})");
  // The 200 says only that the deletion was queued, so the alias is polled until its list is
  // empty.
  EXPECT_TRUE(eventually([&] { return s.curl(kToken, "/internal/aliases?alias=" + b.file).body == R"({"aliases":[],"msg":"ok"})"; }));
  EXPECT_EQ(s.curl("-o /dev/null", "/image/original/" + b.file).status, 404u);
  Answer none = s.curl("-X POST " + kToken, "/internal/delete?alias=unknown.png");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, "");

  // A processed variant is stored next to its original; the variants clean-up removes it.
  Uploaded c = upload(s, "png");
  // Taken after the upload, so it includes the original. Later counts are compared with it because
  // the store may hold files of other uploads.
  const std::size_t before = stored_files(s);
  EXPECT_EQ(s.curl("-o /dev/null", "/image/process.webp?src=" + c.file + "&thumbnail=16").status, 200u);
  // Polled because the variant's file may appear after the response has been received. Exactly one
  // more file is expected.
  EXPECT_TRUE(eventually([&] { return stored_files(s) == before + 1; })) << stored_files(s);
  Answer variants = s.curl("-X DELETE " + kToken, "/internal/variants");
  EXPECT_EQ(variants.status, 204u);
  EXPECT_EQ(variants.body, "");
  // Back to the earlier count: the variant is gone and the original remains, which the request for
  // the original then confirms.
  EXPECT_TRUE(eventually([&] { return stored_files(s) == before; })) << stored_files(s);
  EXPECT_EQ(s.curl("-o /dev/null", "/image/original/" + c.file).status, 200u);
  EXPECT_EQ(s.curl("-X DELETE", "/internal/variants").status, 401u);
}

TEST_F(ManageTest, SetNotFoundAcceptsAStoredAliasOnly) {
  const Service& s = *service_;
  Uploaded a = upload(s, "png");
  // Ends in a space after --data-binary, so that the quoted body can be appended directly.
  const std::string json = kToken + " -H 'Content-Type: application/json' -X POST --data-binary ";
  Answer set = s.curl(json + quote(R"({"alias":")" + a.file + R"("})"), "/internal/set_not_found");
  EXPECT_EQ(set.status, 201u);
  EXPECT_EQ(set.body, R"({"msg":"ok"})");
  // Setting the alias that is already set succeeds again with 201.
  EXPECT_EQ(s.curl(json + quote(R"({"alias":")" + a.file + R"("})"), "/internal/set_not_found").status, 201u);
  Answer proxy = s.curl(json + quote(R"({"proxy":"http://example.com/x.png"})"), "/internal/set_not_found");
  EXPECT_EQ(proxy.status, 400u);
  EXPECT_EQ(proxy.body, R"({"msg":"Cannot use proxied media as Not Found image"})");
  Answer missing = s.curl(json + quote(R"({"alias":"gone.png"})"), "/internal/set_not_found");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, R"({"msg":"No hash associated with provided alias"})");
  // An object with neither "alias" nor "proxy" is refused as well.
  EXPECT_EQ(s.curl(json + quote("{}"), "/internal/set_not_found").status, 400u);
}

TEST(HashPages, EmptyStoreThenEveryHashOnceWalkingNext) {
  // Needs a service of its own: the first check expects a store without any hash.
  Service s;
  ASSERT_NE(s.port(), 0) << s.output();
  // An empty page has no "current" or "next" key, and the limit is 20 when the query gives none.
  EXPECT_EQ(s.curl(kToken, "/internal/hashes").body, R"({"msg":"ok","page":{"hashes":[],"limit":20}})");
  const std::vector<std::string> fixtures = {"png", "gif-1", "jpeg"};
  std::set<std::string> uploaded;
  for (const auto& f : fixtures) uploaded.insert(upload(s, f).file);
  // Its alias is not kept in `uploaded`, so only the total at the end accounts for it: 3 hashes
  // but 4 aliases.
  upload(s, "png");  // a second alias of the first content

  std::set<std::string> seen_hex, seen_aliases;
  std::string path = "/internal/hashes?limit=1";
  int pages = 0;
  // The bound stops the walk if "next" links never end; with three hashes it should break on the
  // third page.
  for (; pages < 10; ++pages) {
    Answer a = s.curl(kToken, path);
    ASSERT_EQ(a.status, 200u) << a.body;
    auto page = a.json()["page"];
    ASSERT_EQ(page["hashes"].size(), 1u) << a.body;
    auto entry = page["hashes"][0];
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"aliases", "details", "hex"}));
    const std::string hex = entry["hex"];
    // 78 hex digits stand for 39 bytes.
    EXPECT_EQ(hex.size(), 78u);
    // insert() reports false for a hash seen before, so a page that repeats an entry fails here.
    EXPECT_TRUE(seen_hex.insert(hex).second) << "visited twice: " << hex;
    EXPECT_EQ(std::string(page["current"]).size(), 52u);
    EXPECT_TRUE(entry["details"].is_object());
    for (const auto& alias : entry["aliases"]) seen_aliases.insert(alias);
    // The last page is recognised by its missing "next" key.
    if (!page.contains("next")) break;
    // The limit has to be repeated with the slug: at the default of 20 the second page would hold
    // both remaining hashes and fail the size check.
    path = "/internal/hashes?limit=1&slug=" + std::string(page["next"]);
  }
  EXPECT_EQ(seen_hex.size(), fixtures.size());
  for (const auto& f : uploaded) EXPECT_EQ(seen_aliases.count(f), 1u) << f;
  EXPECT_EQ(seen_aliases.size(), fixtures.size() + 1);
  // A slug that cannot be read is ignored, not refused: the listing starts at the beginning and
  // returns all three hashes.
  EXPECT_EQ(s.curl(kToken, "/internal/hashes?slug=not-a-slug").json()["page"]["hashes"].size(), 3u);
  Answer bad = s.curl(kToken, "/internal/hashes?limit=many");
  EXPECT_EQ(bad.status, 400u);
  // Only the prefix is compared, which leaves the detail of the parse error open.
  EXPECT_EQ(bad.body.rfind("Query deserialize error: ", 0), 0u) << bad.body;
}

TEST(ManageReadOnly, WritingEndpointsRefuseAndLookUpsAnswer) {
  Service ro(Env{{"VEXILO__SERVER__READ_ONLY", "true"}});
  ASSERT_NE(ro.port(), 0) << ro.output();
  const std::string json = kToken + " -H 'Content-Type: application/json' -X POST --data-binary ";
  struct Case {
    std::string args, path;
  };
  // The aliases and the token here are made up. On a writable service these requests would fail in
  // other ways, such as the 403 for an unknown alias, so the read-only body shows that this
  // refusal comes first.
  for (const Case& c : std::vector<Case>{{"-X DELETE", "/image/delete/token/file.png"},
                                         {"-X POST " + kToken, "/internal/purge?alias=a.png"},
                                         {"-X POST " + kToken, "/internal/delete?alias=a.png"},
                                         {"-X DELETE " + kToken, "/internal/variants"},
                                         {json + quote(R"({"proxy":"http://example.com/x.png"})"), "/internal/set_not_found"}}) {
    Answer a = ro.curl(c.args, c.path);
    EXPECT_EQ(a.body, R"({"code":"read-only","msg":"vexilo is in read-only mode"})") << c.path;
    EXPECT_EQ(a.status, 400u) << c.path;
  }
  // Looking up an alias that does not exist still answers 200, as it does on a writable service.
  EXPECT_EQ(ro.curl(kToken, "/internal/aliases?alias=a.png").status, 200u);
  EXPECT_EQ(ro.curl(kToken, "/internal/hashes").status, 200u);
  EXPECT_EQ(ro.curl("", "/healthz").status, 200u);
}

TEST(Health, FailsWithTheStoreCodeOnceTheStoreRootIsGone) {
  // Uses its own service because the test destroys the store root.
  Service s;
  ASSERT_NE(s.port(), 0) << s.output();
  EXPECT_EQ(s.curl("", "/healthz").status, 200u);
  // Removed while the service runs. The 200 just before and the 500 after show that the health
  // check looks at the store again instead of repeating an earlier result.
  fs::remove_all(s.root() / "files");
  // The file store's own error for its missing root, as the health check answers it.
  expect_error(s.curl("", "/healthz"), 500, "not-found", "store root gone");
}

}  // namespace
}  // namespace vex::handlers
