// The object store against a real S3 peer: s3rver, started by scripts/s3-server.sh (the test
// command starts it and sets VEXILO_S3_ENDPOINT), with the bucket "vexilo". Objects written
// here are read back with awscli (Debian's awscli) to check the layout from the outside.
#include <gtest/gtest.h>

#include "store/s3rver_endpoint.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/uuid.h"
#include "store/object_store/object_store.h"
#include "support/mem_repo.h"
#include "sync/test_util.h"

namespace vex::store {
namespace {

using boost::asio::awaitable;
using testing::run_local;
using Item = Result<Bytes, IoError>;

const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";

std::string endpoint() { return vex::testing::s3rver_endpoint(); }

std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 4099) % 251);
  return s;
}

// Runs a command and gives its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

std::string aws(const std::string& args) {
  return capture("AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 "
                 "AWS_EC2_METADATA_DISABLED=true /usr/bin/aws --endpoint-url " +
                 endpoint() + " " + args);
}

// A stream over fixed pieces.
struct Pieces final : rivlet::Stream<Item> {
  explicit Pieces(std::vector<Item> items) : items(std::move(items)) {}
  awaitable<std::optional<Item>> next() override {
    if (at == items.size()) co_return std::nullopt;
    co_return std::move(items[at++]);
  }
  std::vector<Item> items;
  std::size_t at = 0;
};

IoStream pieces_of(const std::string& data, std::size_t piece) {
  std::vector<Item> items;
  for (std::size_t at = 0; at < data.size(); at += piece) items.emplace_back(Bytes::copy_from(std::string_view(data).substr(at, piece)));
  return std::make_unique<Pieces>(std::move(items));
}

// Equal byte strings; a mismatch is shown as sizes and the first differing offset.
::testing::AssertionResult same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << at;
}

struct ObjectStoreS3rver : ::testing::Test {
  std::shared_ptr<testing::MemRepo> repo = testing::MemRepo::make();

  ObjectStore build(std::string bucket = "vexilo") {
    auto url = config::Url::parse(endpoint());
    auto setup = run_local(ObjectStore::build(*url, std::move(bucket), s3::UrlStyle::Path, "us-east-1", "S3RVER",
                                              "S3RVER", std::nullopt, 15, 30, std::nullopt, repo));
    if (!setup.has_value()) ADD_FAILURE() << setup.error().log_form();
    return std::move(setup).value().attach_client(*http_client::build_client());
  }
  // Opens and reads on one runtime: a response belongs to the thread that sent its request.
  std::string read(const ObjectStore& store, const Identifier& id, std::optional<std::uint64_t> start = {},
                   std::optional<std::uint64_t> len = {}) {
    std::string out;
    run_local([&]() -> awaitable<void> {
      auto s = co_await store.to_stream(id, start, len);
      if (!s.has_value()) {
        ADD_FAILURE() << s.error().log_form();
        co_return;
      }
      while (auto item = co_await (*s)->next()) {
        EXPECT_TRUE(item->has_value()) << item->error().message();
        if (item->has_value()) out += item->value().view();
      }
    }());
    return out;
  }
  std::vector<std::uint8_t> last_path() {
    auto v = run_local(repo->get("last-path"));
    const Bytes& b = **v;
    return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()),
                                     reinterpret_cast<const std::uint8_t*>(b.data()) + b.size());
  }
};

TEST_F(ObjectStoreS3rver, HealthOfTheBucketAndOfAMissingOne) {
  EXPECT_TRUE(run_local(build().health_check()).has_value());
  StoreResult<void> missing = run_local(build("no-such-bucket").health_check());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<StoreError::ObjectNotFound>()) << missing.error().log_form();
}

TEST_F(ObjectStoreS3rver, SavedBytesReadBackWholeRangedAndFromOutside) {
  ObjectStore store = build();
  std::string data = pattern(300 * 1024);
  StoreResult<Identifier> first = run_local(store.save_bytes(Bytes::copy_from(data), MediaType::from_static("image/png")));
  ASSERT_TRUE(first.has_value()) << first.error().log_form();
  EXPECT_TRUE(std::regex_match(*first, std::regex("000/" + kUuid))) << *first;
  EXPECT_EQ(last_path(), std::vector<std::uint8_t>({0, 0}));
  StoreResult<Identifier> second = run_local(store.save_bytes(Bytes::from_static(""), MediaType::from_static("text/plain; charset=utf-8")));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::regex_match(*second, std::regex("001/000/" + kUuid))) << *second;
  EXPECT_EQ(last_path(), std::vector<std::uint8_t>({0, 1, 0, 0}));

  std::string head = aws("s3api head-object --bucket vexilo --key " + *first);
  EXPECT_NE(head.find("\"ContentType\": \"image/png\""), std::string::npos) << head;
  EXPECT_NE(head.find("\"ContentLength\": " + std::to_string(data.size())), std::string::npos) << head;

  EXPECT_TRUE(same(read(store, *first), data));
  EXPECT_TRUE(same(read(store, *first, 100), data.substr(100)));
  EXPECT_TRUE(same(read(store, *first, 100, 50), data.substr(100, 50)));
  EXPECT_TRUE(same(read(store, *first, std::nullopt, 10), data.substr(0, 10)));
  // (An empty object is not read back: s3rver answers bytes=0- on it with a length of 1.)
  StoreResult<std::uint64_t> len = run_local(store.len(*first));
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(*len, data.size());
  StoreResult<stream::ChunkedBytes> bytes = run_local([&]() -> awaitable<StoreResult<stream::ChunkedBytes>> {
    co_return co_await store.to_bytes(*first, std::nullopt, std::nullopt);
  }());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(same(std::move(*bytes).into_bytes().to_string(), data));

  ASSERT_TRUE(run_local(store.remove(*first)).has_value());
  StoreResult<std::uint64_t> gone = run_local(store.len(*first));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is<StoreError::ObjectNotFound>());
  auto missing = run_local(store.to_stream(*first, std::nullopt, std::nullopt));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<StoreError::ObjectNotFound>());
  // A range past the end is refused by the service: 416, not a missing object.
  auto past = run_local(store.to_stream(*second, 10, std::nullopt));
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().is<StoreError::ObjectStore>()) << past.error().log_form();
}

TEST_F(ObjectStoreS3rver, ObjectsWrittenByAwscliReadBack) {
  ObjectStore store = build();
  std::string data = pattern(9 * 1024 * 1024, 13);
  std::string file = ::testing::TempDir() + "/awscli-" + Uuid::new_v4().to_string();
  std::ofstream(file, std::ios::binary) << data;
  std::string key = "outside/" + Uuid::new_v4().to_string();
  aws("s3 cp --only-show-errors " + file + " s3://vexilo/" + key);
  std::remove(file.c_str());
  EXPECT_TRUE(same(read(store, key), data));
  EXPECT_TRUE(same(read(store, key, 8 * 1024 * 1024 - 3, 10), data.substr(8 * 1024 * 1024 - 3, 10)));
}


TEST_F(ObjectStoreS3rver, StreamedSavesByLengthReadBackThroughAwscli) {
  ObjectStore store = build();
  // One PUT, then 2, 4 and 2 parts (the part counts are checked on the scripted server).
  struct Row {
    std::uint64_t length;
    std::size_t piece;
  } rows[] = {
      {CHUNK_SIZE - 1, 4096},
      {CHUNK_SIZE, 4096},
      {3 * CHUNK_SIZE, 4096},
      {20 * 1024 * 1024, 20 * 1024 * 1024},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    std::string data = pattern(r.length, 11);
    StoreResult<Identifier> id = run_local(store.save_stream(pieces_of(data, r.piece), MediaType::from_static("video/mp4")));
    ASSERT_TRUE(id.has_value()) << id.error().log_form();
    std::string head = aws("s3api head-object --bucket vexilo --key " + *id);
    EXPECT_NE(head.find("\"ContentType\": \"video/mp4\""), std::string::npos) << head;
    EXPECT_TRUE(same(aws("s3 cp --only-show-errors s3://vexilo/" + *id + " -"), data));
  }
}

TEST_F(ObjectStoreS3rver, ReaderSavesGoThroughTheSameRoad) {
  ObjectStore store = build();
  std::string data = pattern(CHUNK_SIZE + 12345, 17);
  StoreResult<Identifier> id = run_local(
      store.save_async_read(StreamReader(pieces_of(data, 1 << 16)), MediaType::from_static("image/png")));
  ASSERT_TRUE(id.has_value()) << id.error().log_form();
  EXPECT_TRUE(same(read(store, *id), data));
}

}  // namespace
}  // namespace vex::store
