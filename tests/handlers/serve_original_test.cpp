// Serving originals and their details over an in-memory repository and a real file store:
// the fallbacks of GET (not-found image, lost identifier), the bare 404s of HEAD, the
// details answers and their read-only and dummy-mode behaviour.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "handlers/details.h"
#include "handlers/serve_original.h"
#include "store/file_store/file_store.h"
#include "support/media/media_fixtures.h"
#include "support/mem_repo.h"
#include "support/repo_fixtures.h"
#include "sync/test_util.h"

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;
using S = store::FileStore;

using testing::run_local;

// A flattened response that tests can compare field by field. A header that was not sent reads as
// an empty string, and `has_body` tells a response without a body from one whose body is empty.
struct Seen {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string cache_control;
  bool has_body = false;
};

// Successes and refusals both go through `into_response`, so a test reads a 400 or 404 the same
// way as a 200.
Seen look(HandlerResult r) {
  http::Response res = into_response(std::move(r));
  Seen s;
  s.status = res.status_code();
  s.has_body = res.has_body();
  auto field = [&](http::beast_http::field f) {
    auto it = res.head.find(f);
    return it == res.head.end() ? std::string() : std::string(it->value());
  };
  s.content_type = field(http::beast_http::field::content_type);
  s.cache_control = field(http::beast_http::field::cache_control);
  // A text body is copied as it is, a streamed one is collected below. A body of another kind
  // would leave `body` empty while `has_body` stays true.
  if (const std::string* t = res.text()) s.body = *t;
  if (res.is_streamed()) {
    // The lambda is a coroutine that uses its captures by reference, so it has to finish within
    // this statement, while the temporary closure is alive. It does, since `run_local` hands back
    // its result.
    s.body = run_local([&]() -> boost::asio::awaitable<std::string> {
      std::string out;
      auto& b = std::get<http::ResponseBodyPtr>(res.body);
      // An empty item ends the stream. A chunk that holds an error adds nothing, so a failed read
      // shows up as a body shorter than the test expects.
      while (auto item = co_await b->next())
        if (item->has_value()) out += (*item)->to_string();
      co_return out;
    }());
  }
  return s;
}

// Gives each test a new repository, file store and temporary directory, so the absolute call
// counts the tests check start from zero.
class Serving : public ::testing::Test {
 protected:
  // The repository comes first because the store is built on it. A failed ASSERT here makes
  // GoogleTest skip the test body, so tests may use `store` without checking it.
  void SetUp() override {
    repo = testing::MemRepo::make();
    auto built = run_local(S::build(root / "files", repo));
    ASSERT_TRUE(built.has_value());
    store.emplace(std::move(built).value());
    auto tmp = run_local(TmpDir::init_in(root));
    ASSERT_TRUE(tmp.has_value());
    tmp_dir = std::move(tmp).value();
  }
  void TearDown() override { tmp_dir.reset(); }

  // The config is new on each call, but the repository and store are the fixture's, so one request
  // sees what an earlier one wrote. By default the state is writable and not in dummy mode.
  State<S> state(bool read_only = false, bool dummy = false) {
    auto cfg = std::make_shared<config::ConfigFile>();
    cfg->server.read_only = read_only;
    cfg->server.danger_dummy_mode = dummy;
    return State<S>{tmp_dir, repo, *store, cfg};
  }

  // Stores the bytes under a new hash and alias; with details recorded unless told not to.
  Alias upload(const std::string& bytes, int seed, bool with_details = true) {
    // The media type is given, not detected, so plain text can stand for a PNG. ASSERT needs a
    // function returning void, hence EXPECT in this helper.
    auto id = run_local(store->save_bytes(Bytes::from_string(bytes), MediaType::from_static("image/png")));
    EXPECT_TRUE(id.has_value());
    const Hash h = testing::test_hash(seed);
    EXPECT_TRUE(run_local(repo->create_hash(h, id.value())).has_value());
    Alias a = Alias::generate(".png");
    EXPECT_TRUE(run_local(repo->create_alias(a, DeleteToken::generate(), h)).has_value());
    if (with_details) {
      Details d = Details::from_parts(InternalFormat(ImageFormat::Png), 3, 4, std::nullopt);
      EXPECT_TRUE(run_local(repo->relate_details(id.value(), d)).has_value());
    }
    return a;
  }
  // Records the alias without checking that it resolves, which lets a test point the setting at an
  // alias with no file.
  void set_not_found(const Alias& a) {
    auto bytes = a.to_bytes();
    ASSERT_TRUE(run_local(repo->set(repo::kNotFoundAliasKey, Bytes::from_vector(std::move(bytes)))).has_value());
  }

  Seen get(Alias a, std::optional<std::string> range = std::nullopt, std::optional<State<S>> st = std::nullopt) {
    if (!st) st = state();
    // The parameter `range` does not hide the namespace here, because lookup before `::` ignores
    // variables.
    std::optional<range::HttpRange> r = range ? range::HttpRange::parse(*range) : std::nullopt;
    return look(run_local(original_response(r, std::move(a), std::move(*st))));
  }
  // Passes no range; a test that needs one calls the handler directly.
  Seen head(Alias a, std::optional<State<S>> st = std::nullopt) {
    if (!st) st = state();
    return look(run_local(original_head_response(std::nullopt, std::move(a), std::move(*st))));
  }
  Seen details(Alias a, std::optional<State<S>> st = std::nullopt) {
    if (!st) st = state();
    return look(run_local(original_details_response(std::move(a), std::move(*st))));
  }

  // Must stay the first member: `root` is initialised from it, and as members are destroyed in
  // reverse order the folder outlives the store and the temporary directory.
  test_media::TempFolder scratch{"vex-serve"};
  const fs::path root = scratch.path();
  std::shared_ptr<testing::MemRepo> repo;
  // Empty until `SetUp`, since building a store is asynchronous and can fail.
  std::optional<S> store;
  std::shared_ptr<TmpDir> tmp_dir;
};

TEST_F(Serving, AKnownAliasIsStreamedWithItsHeaders) {
  const Alias a = upload("png bytes", 1);
  Seen s = get(a);
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(s.body, "png bytes");
  EXPECT_EQ(s.content_type, "image/png");
  // 604800 seconds is seven days, 7 * 24 * 3600.
  EXPECT_EQ(s.cache_control, "public, max-age=604800, immutable");
  // With details already recorded, serving queues no job, and it does not record an access either.
  EXPECT_EQ(repo->calls("push"), 0u);
  EXPECT_EQ(repo->calls("set_accessed_alias"), 0u);
}

TEST_F(Serving, AnUnknownAliasGetsABare404OrTheNotFoundImage) {
  const Alias unknown = Alias::generate(".png");
  Seen bare = get(unknown);
  EXPECT_EQ(bare.status, 404u);
  EXPECT_FALSE(bare.has_body);
  EXPECT_EQ(bare.cache_control, "");

  const Alias image = upload("the not-found image", 2);
  set_not_found(image);
  Seen nf = get(unknown);
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.body, "the not-found image");
  EXPECT_EQ(nf.cache_control, "public, max-age=604800, immutable");
  // Range ends are inclusive, so 0-0 is one byte, the "t" of "the not-found image". The partial
  // answer's 206 takes the place of the 404.
  Seen one = get(unknown, "bytes=0-0");
  EXPECT_EQ(one.status, 206u);
  EXPECT_EQ(one.body, "t");

  // HEAD and the details never stand the not-found image in.
  EXPECT_EQ(head(unknown).status, 404u);
  EXPECT_FALSE(head(unknown).has_body);
  Seen d = details(unknown);
  EXPECT_EQ(d.status, 404u);
  EXPECT_EQ(d.body, R"({"code":"alias-not-found","msg":"Requested a file that doesn't exist"})");
}

TEST_F(Serving, ANotFoundSettingThatDoesNotResolveIsLikeNone) {
  ASSERT_TRUE(run_local(repo->set(repo::kNotFoundAliasKey, Bytes::copy_from(std::string_view("gone.png")))).has_value());
  Seen s = get(Alias::generate(".png"));
  EXPECT_EQ(s.status, 404u);
  EXPECT_FALSE(s.has_body);
}

TEST_F(Serving, AHashThatLostItsFileQueuesOneCleanupOfItsAliasPerRequest) {
  // An alias whose hash has no stored file.
  const Alias a = Alias::generate(".png");
  ASSERT_TRUE(run_local(repo->create_alias(a, DeleteToken::generate(), testing::test_hash(3))).has_value());
  // The count of pushes is cumulative and popping does not lower it: 1 after the first pass, 2
  // after the second. A repeated request therefore queues its own job again.
  for (std::size_t n = 1; n <= 2; ++n) {
    Seen s = get(a);
    EXPECT_EQ(s.status, 404u);
    EXPECT_FALSE(s.has_body);
    EXPECT_EQ(repo->calls("push"), n);
    // The alias's own clean-up, never the hash's, which would remove every alias the hash
    // has by the time it runs.
    auto job = run_local(repo->pop("cleanup", Uuid::new_v4()));
    ASSERT_TRUE(job.has_value());
    ASSERT_TRUE(job->second.contains("Alias")) << job->second.dump();
    EXPECT_EQ(job->second["Alias"]["alias"], a.to_string());
  }
  // The same for a not-found image whose file is gone.
  set_not_found(a);
  Seen s = get(Alias::generate(".png"));
  EXPECT_EQ(s.status, 404u);
  EXPECT_FALSE(s.has_body);
  // Two pushes from the loop plus one for the not-found alias; the unknown alias that was asked
  // for adds none.
  EXPECT_EQ(repo->calls("push"), 3u);
  // HEAD only reads.
  EXPECT_EQ(head(a).status, 404u);
  EXPECT_EQ(repo->calls("push"), 3u);
}

TEST_F(Serving, HeadAnswersHeadersOnly) {
  const Alias a = upload("0123456789", 4);
  Seen h = head(a);
  EXPECT_EQ(h.status, 200u);
  EXPECT_FALSE(h.has_body);
  EXPECT_EQ(h.content_type, "image/png");
  EXPECT_EQ(h.cache_control, "public, max-age=604800, immutable");
  auto ranged = look(run_local(original_head_response(range::HttpRange::parse("bytes=2-3"), a, state())));
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_FALSE(ranged.has_body);
}

TEST_F(Serving, DetailsComeInDeclaredKeyOrder) {
  const Alias a = upload("bytes", 5);
  Seen d = details(a);
  EXPECT_EQ(d.status, 200u);
  EXPECT_EQ(d.content_type, "application/json");
  const auto w = d.body.find("\"width\""), h = d.body.find("\"height\""), f = d.body.find("\"frames\":null"),
             c = d.body.find("\"content_type\""), t = d.body.find("\"created_at\""),
             k = d.body.find("\"format\":\"Image\"");
  // Checking the last key is enough. A missing key gives `npos`, the largest value, which would
  // break the rising chain below because `k` is known to be smaller.
  ASSERT_NE(k, std::string::npos) << d.body;
  EXPECT_TRUE(w < h && h < f && f < c && c < t && t < k) << d.body;
}

TEST_F(Serving, MissingDetailsAreRefusedReadOnlyAndDummiedInDummyMode) {
  const Alias a = upload("not really a png", 6, /*with_details=*/false);
  // Both flags are set to show that read-only wins over dummy mode.
  Seen ro = get(a, std::nullopt, state(/*read_only=*/true, /*dummy=*/true));
  EXPECT_EQ(ro.status, 400u);
  EXPECT_EQ(ro.body, R"({"code":"read-only","msg":"vexilo is in read-only mode"})");
  EXPECT_EQ(details(a, state(true)).status, 400u);

  // The stored bytes are no image, so a 200 with zero sizes shows the answer was not worked out
  // from them.
  Seen dummy = details(a, state(false, true));
  EXPECT_EQ(dummy.status, 200u);
  EXPECT_NE(dummy.body.find(R"("width":0,"height":0,"frames":null,"content_type":"image/png")"), std::string::npos)
      << dummy.body;
  // Nothing was recorded.
  auto id = run_local(repo->identifier_from_alias(a));
  ASSERT_TRUE(id.has_value() && id.value());
  // The outer value is the outcome of the repository call, the inner one the details: the lookup
  // must succeed and find nothing.
  EXPECT_FALSE(run_local(repo->details(*id.value())).value().has_value());
}

TEST_F(Serving, ProxiedUrlsAreLookedUpNeverFetched) {
  const Alias a = upload("proxied bytes", 7);
  const std::string url = "http://127.0.0.1:1/never.png";
  http::AliasQuery query{http::AliasQuery::Proxy{url}};
  Seen uncached = look(run_local(original_details_query_response(query, state())));
  EXPECT_EQ(uncached.status, 404u);
  // Unlike the unknown alias, this 404 carries a message but no code.
  EXPECT_EQ(uncached.body, R"({"msg":"Provided proxy URL has not been cached"})");
  Seen head_uncached = look(run_local(query_head_response(std::nullopt, query, state())));
  EXPECT_EQ(head_uncached.status, 404u);
  EXPECT_FALSE(head_uncached.has_body);
  EXPECT_EQ(repo->calls("relate_url"), 0u);

  // The key is the URL as the URL Standard writes it.
  ASSERT_TRUE(run_local(repo->relate_url("http://127.0.0.1:1/never.png", a)).has_value());
  // The upper-case scheme is lowered before the lookup, so this spelling finds the entry related
  // above.
  http::AliasQuery spelled{http::AliasQuery::Proxy{"HTTP://127.0.0.1:1/never.png"}};
  EXPECT_EQ(look(run_local(original_details_query_response(spelled, state()))).status, 200u);
  EXPECT_EQ(look(run_local(query_head_response(std::nullopt, spelled, state()))).status, 200u);
  EXPECT_EQ(repo->calls("set_accessed_alias"), 0u);
}

}  // namespace
}  // namespace vex::handlers
