// Ranged file responses over a real file store: the range table for a 1000-byte file, the
// HEAD form, the empty file, the not-found flag, the in-memory range and the HTTP date.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "handlers/range.h"
#include "handlers/ranged.h"
#include "store/file_store/file_store.h"
#include "support/media/media_fixtures.h"
#include "support/mem_repo.h"
#include "sync/test_util.h"

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;

using testing::run_local;

// Repeats the alphabet, so a slice read from a nearby wrong offset shows up as different text. The
// byte at 990 is 'c' (990 % 26 = 2) and the last one, at 999, is 'l'.
std::string thousand_bytes() {
  std::string s(1000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The creation time carries a fraction of .75 s on purpose: Last-Modified and If-Range work in
// whole seconds, and the tests below expect 12:00:00, not a rounded 12:00:01.
Details png_details() {
  Details d = Details::from_parts(InternalFormat(ImageFormat::Png), 10, 20, std::nullopt);
  d.inner.created_at = HumanDate::parse("2024-05-01T12:00:00.75Z").value();
  return d;
}

// What the client sees: status, the headers that matter here and the body.
struct Seen {
  unsigned status = 0;
  // A header that is absent reads as an empty string here, as look() fills these fields, so
  // comparing with "" checks that the header was not sent.
  std::string content_range;
  std::string cache_control;
  std::string content_type;
  std::string content_length;
  std::string body;
  bool streamed = false;
  // Set when the stream yields an error item; `body` then keeps what came before it.
  bool body_failed = false;
};

// Takes the response by value, so it lives in the coroutine's own frame and the reference to its
// body stays valid across each co_await below.
boost::asio::awaitable<Seen> look(http::Response r) {
  namespace f = http::beast_http;
  Seen s;
  s.status = r.status_code();
  auto field = [&](f::field name) {
    auto it = r.head.find(name);
    return it == r.head.end() ? std::string() : std::string(it->value());
  };
  s.content_range = field(f::field::content_range);
  s.cache_control = field(f::field::cache_control);
  s.content_type = field(f::field::content_type);
  s.content_length = field(f::field::content_length);
  // A response holds its body either as ready text or as a stream; both end up in `body`, and
  // `streamed` tells them apart.
  if (const std::string* t = r.text()) s.body = *t;
  if (r.is_streamed()) {
    s.streamed = true;
    http::ResponseBodyPtr& body = std::get<http::ResponseBodyPtr>(r.body);
    // An empty item ends the stream. An item without a value is a read error, after which nothing
    // more is asked of the body.
    while (auto item = co_await body->next()) {
      if (!item->has_value()) {
        s.body_failed = true;
        break;
      }
      s.body += (*item)->to_string();
    }
  }
  co_return s;
}

// GoogleTest builds a new fixture object for each test, so a test that removes or adds files does
// not disturb the others.
class RangedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = testing::MemRepo::make();
    auto built = run_local(store::FileStore::build(dir.path() / "files", repo));
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences an empty
    // `store`.
    ASSERT_TRUE(built.has_value()) << built.error().log_form();
    store.emplace(std::move(built).value());
    id = save(thousand_bytes());
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. A failed save is
  // recorded and yields a default identifier.
  store::Identifier save(std::string data) {
    auto saved = run_local(store->save_bytes(Bytes::from_string(std::move(data)), MediaType::from_static("image/png")));
    EXPECT_TRUE(saved.has_value());
    return saved.has_value() ? saved.value() : store::Identifier();
  }
  Seen get(const store::Identifier& file, std::optional<std::string> header, bool not_found = false,
           std::optional<std::string> if_range = std::nullopt) {
    // A header that parse() rejects becomes nullopt, the same as sending none. That is how
    // "bytes=5-3" reaches the handler as a request for the whole file.
    std::optional<range::HttpRange> r = header ? range::HttpRange::parse(*header) : std::nullopt;
    // The validator travels inside the parsed range, so it has no effect when there is no usable
    // Range header.
    if (r) r->if_range = if_range;
    // The lambda is a coroutine that reads its captures through the closure object. The closure is
    // a temporary that lasts until run_local returns, so the coroutine must be run to its end
    // within this expression.
    return run_local([&]() -> boost::asio::awaitable<Seen> {
      auto res = co_await ranged_file_response(*store, file, r, png_details(), not_found);
      // Errors are turned into responses too, so that a table row can expect a refusal in the same
      // terms as a success.
      if (!res.has_value()) co_return co_await look(http::error_response(res.error()));
      co_return co_await look(std::move(res).value());
    }());
  }
  // Works as get() does, but the HEAD handler takes no not-found flag.
  Seen head(const store::Identifier& file, std::optional<std::string> header,
            std::optional<std::string> if_range = std::nullopt) {
    std::optional<range::HttpRange> r = header ? range::HttpRange::parse(*header) : std::nullopt;
    if (r) r->if_range = if_range;
    return run_local([&]() -> boost::asio::awaitable<Seen> {
      auto res = co_await ranged_file_head_response(*store, file, r, png_details());
      if (!res.has_value()) co_return co_await look(http::error_response(res.error()));
      co_return co_await look(std::move(res).value());
    }());
  }

  // Declared before `store`, so it is destroyed after it: the folder outlasts the store that works
  // in it.
  test_media::TempFolder dir{"vex-serve-range"};
  std::shared_ptr<testing::MemRepo> repo;
  // Optional because a store comes out of the asynchronous build(), which can run only in SetUp().
  std::optional<store::FileStore> store;
  store::Identifier id;
};

// 604800 seconds is 7 days (7 * 86400).
constexpr const char* kCache = "public, max-age=604800, immutable";
constexpr const char* kRangeError = R"({"code":"range-not-satisfiable","msg":"Range header not satisfiable"})";

TEST_F(RangedFile, TheRangeTableOfAThousandByteFile) {
  const std::string file = thousand_bytes();
  struct Case {
    std::optional<std::string> header;
    unsigned status;
    std::string content_range;  // "" for none
    std::string body;           // expected body; for errors the JSON
    // Also decides the expected content type: image/png with the cache headers, application/json
    // for the error.
    bool cached;                // carries the four cache headers
  };
  // Ends are inclusive and clipped to the file: "-10" starts at 1000 - 10 = 990, and "500-5000"
  // stops at 999. A start of 1000 is past the last byte and gives 416. Two readable ranges are
  // refused, while an unreadable second part is dropped and the first is served.
  // 18446744073709551616 is 2^64, one more than 64 bits hold, so that header does not parse and
  // the whole file is sent.
  const std::vector<Case> cases = {
      {std::nullopt, 200, "", file, true},
      {"bytes=0-99", 206, "bytes 0-99/1000", file.substr(0, 100), true},
      {"bytes=990-", 206, "bytes 990-999/1000", file.substr(990), true},
      {"bytes=-10", 206, "bytes 990-999/1000", file.substr(990), true},
      {"bytes=-5000", 206, "bytes 0-999/1000", file, true},
      {"bytes=500-5000", 206, "bytes 500-999/1000", file.substr(500), true},
      {"bytes=999-999", 206, "bytes 999-999/1000", file.substr(999), true},
      {"bytes=1000-", 416, "bytes */1000", "", true},
      {"bytes=-0", 416, "bytes */1000", "", true},
      {"bytes=0-1,5-6", 416, "", kRangeError, false},
      {"bytes=0-1, junk", 206, "bytes 0-1/1000", file.substr(0, 2), true},
      {"bytes= 0-1 ,", 206, "bytes 0-1/1000", file.substr(0, 2), true},
      {"bytes=5-3", 200, "", file, true},
      {"bytes=", 200, "", file, true},
      {"0-5", 200, "", file, true},
      {"bytes=x-5", 200, "", file, true},
      {"bytes=18446744073709551616-", 200, "", file, true},
      // A unit this service does not know is ignored.
      {"items=0-5", 200, "", file, true},
      {"Bytes=0-5", 200, "", file, true},
      {"items=", 200, "", file, true},
      {"=0-5", 200, "", file, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(no Range)"));
    Seen got = get(id, c.header);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_range, c.content_range);
    EXPECT_EQ(got.body, c.body);
    EXPECT_FALSE(got.body_failed);
    EXPECT_EQ(got.cache_control, c.cached ? kCache : "");
    EXPECT_EQ(got.content_type, c.cached ? "image/png" : "application/json");

    // HEAD answers the same status and headers, with no body.
    Seen h = head(id, c.header);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.content_range, c.content_range);
    EXPECT_EQ(h.cache_control, got.cache_control);
    // HEAD has to announce the length GET would send, even though it carries no bytes itself.
    EXPECT_EQ(h.content_length, got.content_length);
    EXPECT_FALSE(h.streamed);
    // The row with several ranges answers with an error, whose HEAD body is left unchecked.
    if (c.cached) EXPECT_EQ(h.body, "");
  }
}

// The range is served only for the version of the file the validator names: its
// Last-Modified exactly. Anything else (another date, an entity tag, a date in another form)
// gets the whole file, so that a resumed download never splices two files.
TEST_F(RangedFile, IfRangeServesTheRangeOnlyForTheFilesOwnLastModified) {
  const std::string file = thousand_bytes();
  struct Case {
    std::string if_range;
    bool not_found;
    unsigned status;
    std::string content_range;
    std::string body;
  };
  // All rows ask for bytes 0-99, so the validator alone decides between 206 and the whole file.
  // One second either way is already a mismatch, and the "01-May-24" form fails although it names
  // the same instant. In the last two rows a match still gives 206, while a mismatch falls back to
  // the whole file with the flag's 404.
  const std::vector<Case> cases = {
      {"Wed, 01 May 2024 12:00:00 GMT", false, 206, "bytes 0-99/1000", file.substr(0, 100)},
      {"Wed, 01 May 2024 12:00:01 GMT", false, 200, "", file},
      {"Wed, 01 May 2024 11:59:59 GMT", false, 200, "", file},
      {"\"abc\"", false, 200, "", file},
      {"W/\"abc\"", false, 200, "", file},
      {"Wednesday, 01-May-24 12:00:00 GMT", false, 200, "", file},
      {"", false, 200, "", file},
      {"Wed, 01 May 2024 12:00:00 GMT", true, 206, "bytes 0-99/1000", file.substr(0, 100)},
      {"Wed, 01 May 2024 12:00:01 GMT", true, 404, "", file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_range + (c.not_found ? " (not found)" : ""));
    Seen got = get(id, std::string("bytes=0-99"), c.not_found, c.if_range);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_range, c.content_range);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.cache_control, kCache);
    // The length is that of the part sent: 100 for the range, 1000 for the whole file.
    EXPECT_EQ(got.content_length, std::to_string(c.body.size()));
    // head() cannot pass the not-found flag, so those rows are checked with GET alone.
    if (!c.not_found) {
      Seen h = head(id, std::string("bytes=0-99"), c.if_range);
      EXPECT_EQ(h.status, c.status);
      EXPECT_EQ(h.content_range, c.content_range);
      EXPECT_EQ(h.content_length, got.content_length);
    }
  }
  // A validator that does not match turns a refused header into the whole file too: the
  // range it names is not asked for.
  Seen several = get(id, std::string("bytes=0-1,5-6"), false, std::string("Thu, 02 May 2024 12:00:00 GMT"));
  // The same header without a validator gives 416 in the range table. The validator is therefore
  // weighed before the number of ranges is.
  EXPECT_EQ(several.status, 200u);
  EXPECT_EQ(several.body, file);
}

TEST_F(RangedFile, LastModifiedIsTheDetailsCreationTimeToTheSecond) {
  auto r = run_local(ranged_file_head_response(*store, id, std::nullopt, png_details()));
  ASSERT_TRUE(r.has_value());
  namespace f = http::beast_http;
  // The .75 s of the creation time is cut off, not rounded. A client sends this text back in
  // If-Range, where it must match exactly.
  EXPECT_EQ(r.value().head[f::field::last_modified], "Wed, 01 May 2024 12:00:00 GMT");
  EXPECT_EQ(r.value().head[f::field::accept_ranges], "bytes");
  // No entity tag is offered, in line with the If-Range rows where a tag does not match.
  EXPECT_EQ(r.value().head.count(f::field::etag), 0u);
  EXPECT_EQ(r.value().head[f::field::content_length], "1000");
}

// An empty file has no byte 0, so no range can be met. Even the suffix "-1", which would be
// clipped to the whole of a shorter file, has nothing to select.
TEST_F(RangedFile, EmptyFileGivesFourSixteenForEveryRange) {
  const store::Identifier empty = save("");
  for (const char* h : {"bytes=0-0", "bytes=0-", "bytes=-1"}) {
    SCOPED_TRACE(h);
    Seen got = get(empty, std::string(h));
    EXPECT_EQ(got.status, 416u);
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(got.cache_control, kCache);
  }
  // Without a Range header the empty file is an ordinary 200.
  EXPECT_EQ(get(empty, std::nullopt).status, 200u);
}

TEST_F(RangedFile, NotFoundFlagChangesOnlyTheWholeFileStatus) {
  Seen whole = get(id, std::nullopt, true);
  EXPECT_EQ(whole.status, 404u);
  EXPECT_EQ(whole.body, thousand_bytes());
  EXPECT_EQ(whole.cache_control, kCache);
  // A satisfiable range keeps its 206 even with the flag set; byte 0 of the test content is 'a'.
  Seen one = get(id, std::string("bytes=0-0"), true);
  EXPECT_EQ(one.status, 206u);
  EXPECT_EQ(one.body, "a");
}

TEST_F(RangedFile, AFileGoneFromTheStore) {
  // Removes only the stored file; the tests still pass its identifier to the handlers, as a caller
  // with an outdated record would.
  ASSERT_TRUE(run_local(store->remove(id)).has_value());
  // GET and HEAD, with a range or without, fail with the store's error.
  for (std::optional<std::string> h : {std::optional<std::string>(), std::optional<std::string>("bytes=0-9")}) {
    Seen got = get(id, h);
    // A missing file behind a known identifier is reported as a server error, not as a 404.
    EXPECT_EQ(got.status, 500u);
    EXPECT_NE(got.body.find("\"code\""), std::string::npos) << got.body;
    EXPECT_EQ(head(id, h).status, 500u);
  }
}

TEST(ChopBytes, ServesTheRangeOfABufferAsOneChunk) {
  const Bytes ten = Bytes::copy_from(std::string_view("0123456789"));
  // Both ends of closed() count, so 2 to 4 selects three bytes, "234". The last argument is the
  // length of the whole buffer.
  auto body = range::chop_bytes(range::RangeItem::closed(2, 4), ten, 10);
  ASSERT_TRUE(body.has_value());
  auto chunks = run_local([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await body.value()->next()) out.push_back((*item)->to_string());
    co_return out;
  }());
  // Comparing the list of chunks, not the joined text, makes a split such as "2", "34" fail.
  EXPECT_EQ(chunks, std::vector<std::string>{"234"});
  // The last valid index of ten bytes is 9, so an open range from 10 is refused before there is a
  // body to read.
  auto refused = range::chop_bytes(range::RangeItem::open(10), ten, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), "range-not-satisfiable");
}

TEST(HttpDate, IsTheFixdateInEnglishWhateverTheTime) {
  using namespace std::chrono;
  // 784111777 s is 9075 days and 31777 s, and 31777 s is 08:49:37.
  EXPECT_EQ(range::http_date(sys_seconds(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The 999 ms are dropped: rounding would give 00:00:01.
  EXPECT_EQ(range::http_date(sys_seconds(seconds(0)) + milliseconds(999)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace vex::handlers
