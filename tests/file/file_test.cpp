/*
 * Checks opening, creating, streaming and writing through File against plain standard-library file
 * access, so that a fault in File cannot hide itself. Each test prepares its input synchronously,
 * drives a coroutine to its end with run_local, and then compares the bytes on disk. Written files
 * are closed or destroyed before they are read back. The read tests run once per read path, chosen
 * by a process-wide switch that has to be put back afterwards.
 */
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "file/file.h"
#include "stream/stream.h"
#include "sync/test_util.h"
#include "tmp_file/tmp_file.h"

namespace vex {
namespace {

using namespace test_prelude;
namespace fs = std::filesystem;

struct Fixture : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so tests do not share a directory.
  std::shared_ptr<TmpDir> dir = std::move(*run_local(TmpDir::init()));
  // The period of 26 does not divide a block of 8192 bytes (the remainder is 2), so a block that
  // is lost, repeated or swapped with its neighbour shifts the letters and shows in a comparison.
  std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before File opens it.
  void write(const fs::path& p, const std::string& data) { std::ofstream(p) << data; }
  // A missing file and an empty one both give "", so a test that cares has to check existence
  // separately.
  std::string read(const fs::path& p) {
    std::ostringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  }
};

// Blocks come from the page cache on the task thread, or from the blocking pool.
class FileRead : public Fixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { file::detail::cached_reads_enabled = GetParam(); }
  // The switch outlives the fixture, so it is turned on again for the tests that follow.
  void TearDown() override { file::detail::cached_reads_enabled = true; }
};
INSTANTIATE_TEST_SUITE_P(ReadPaths, FileRead, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Cached" : "Pool"; });

TEST_P(FileRead, RangesTable) {
  const std::string content = pattern(600000);  // several blocks
  auto f = dir->tmp_file(".bin");
  write(f.path(), content);
  struct Case {
    std::optional<std::uint64_t> from, len;
    std::string expect;
  };
  // A start past the end gives an empty stream and no error, and a length past the end is cut:
  // 599990 with 1000 yields the last 10 bytes.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, content},
      {0, 0, ""},
      {700000, std::nullopt, ""},
      {100, 50, content.substr(100, 50)},
      {std::nullopt, 30, content.substr(0, 30)},
      {599990, 1000, content.substr(599990)},
      {8000, std::nullopt, content.substr(8000)},
      {100, 300000, content.substr(100, 300000)},
  };
  for (const auto& c : cases) {
    // The lambda's captures live in the temporary closure, which lasts until the end of this full
    // expression and so outlives the coroutine.
    auto got = run_local([&]() -> awaitable<std::string> {
      auto file = co_await File::open(f.path());
      EXPECT_TRUE(file.has_value());
      auto s = co_await std::move(*file).read_to_stream(c.from, c.len);
      EXPECT_TRUE(s.has_value());
      std::string out;
      while (auto item = co_await (*s)->next()) {
        EXPECT_TRUE(item->has_value());
        // The end is told by an empty optional, never by an empty chunk, so a range of length 0
        // yields no items.
        EXPECT_GT(item->value().size(), 0u);
        EXPECT_LE(item->value().size(), 8192u);
        out += item->value().view();
      }
      co_return out;
    }());
    EXPECT_EQ(got.size(), c.expect.size());
    // Comparing inside EXPECT_TRUE keeps up to 600000 bytes out of a failure message.
    EXPECT_TRUE(got == c.expect) << "from " << c.from.value_or(0) << " len " << c.len.value_or(0);
  }
}

TEST_P(FileRead, MissingFileIsNotFound) {
  auto r = run_local(File::open(dir->path() / "missing"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found());
  // The error text must not reveal where the file was looked for.
  EXPECT_EQ(r.error().message().find(dir->path().string()), std::string::npos);
}

using FileWrite = Fixture;

TEST_F(FileWrite, CreateTruncatesAndWritesFromBytes) {
  auto f = dir->tmp_file();
  write(f.path(), "old content that is longer");
  run_local([&]() -> awaitable<void> {
    auto file = co_await File::create(f.path());
    // GoogleTest's own ASSERT macros use a plain return, which a coroutine may not contain.
    CO_ASSERT_TRUE(file.has_value());
    EXPECT_TRUE((co_await file->write_from_bytes(Bytes::copy_from("new"))).has_value());
    EXPECT_TRUE((co_await std::move(*file).close()).has_value());
  }());
  EXPECT_EQ(read(f.path()), "new");

  // A new file gets the process's default permissions: 0666 less the umask.
  auto fresh = dir->tmp_file();
  // The umask belongs to the whole process, so it is restored before any assertion can leave the
  // test. 0666 without 002 gives 0664.
  mode_t saved = ::umask(002);
  auto created = run_local(File::create(fresh.path()));
  ::umask(saved);
  ASSERT_TRUE(created.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST_F(FileWrite, FromStreamStopsAtTheFirstErrorItem) {
  using Item = Result<Bytes, IoError>;
  auto f = dir->tmp_file();
  auto empty = dir->tmp_file();
  run_local([&]() -> awaitable<void> {
    auto file = co_await File::create(f.path());
    std::vector<Item> items{Item(Bytes::copy_from("one,")), Item(Bytes::copy_from("two")),
                            Item(Err(IoError::other("upstream failed"))),
                            Item(Bytes::copy_from("never"))};
    stream::ChunkedBytes unused;
    // The items are captured by value and the lambda is mutable because each one is moved out as
    // it is yielded.
    auto s = rivlet::from_fn<Item>([items](rivlet::Yielder<Item>& y) mutable -> awaitable<void> {
      for (auto& i : items) co_await y.yield_(std::move(i));
    });
    auto r = co_await file->write_from_stream<IoError>(std::move(s));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "upstream failed");
    co_await std::move(*file).close();

    auto e = co_await File::create(empty.path());
    auto none = rivlet::from_fn<Item>([](rivlet::Yielder<Item>&) -> awaitable<void> { co_return; });
    EXPECT_TRUE((co_await e->write_from_stream<IoError>(std::move(none))).has_value());
  }());
  // What came before the error stays in the file; the item after it is not written.
  EXPECT_EQ(read(f.path()), "one,two");
  EXPECT_TRUE(fs::exists(empty.path()));
  EXPECT_EQ(fs::file_size(empty.path()), 0u);
}

// A file's stream, whole or a range of it, and one that has handed out a chunk already (which
// cannot hand over its file), are written out byte for byte; so are many small chunks.
TEST_F(FileWrite, FromStreamCopiesFilesAndRanges) {
  const std::string content = pattern(700000);
  auto source = dir->tmp_file();
  write(source.path(), content);
  struct Case {
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> len;
    bool read_first;
  };
  const std::vector<Case> cases = {{std::nullopt, std::nullopt, false}, {100, 300000, false},
                                   {650000, std::nullopt, false}, {5, 999999, false},
                                   {std::nullopt, std::nullopt, true}, {1000, 20000, true}};
  for (const Case& c : cases) {
    auto out = dir->tmp_file();
    run_local([&]() -> awaitable<void> {
      auto in = co_await File::open(source.path());
      CO_ASSERT_TRUE(in.has_value());
      auto stream = co_await std::move(*in).read_to_stream(c.from, c.len);
      CO_ASSERT_TRUE(stream.has_value());
      auto file = co_await File::create(out.path());
      CO_ASSERT_TRUE(file.has_value());
      std::string first;
      if (c.read_first) {
        auto chunk = co_await (*stream)->next();
        CO_ASSERT_TRUE(chunk && chunk->has_value());
        // Copied out because the chunk ends with this block, while the text is needed after the
        // rest is written.
        first = std::string((*chunk)->view());
      }
      EXPECT_TRUE((co_await file->write_from_stream<IoError>(std::move(*stream))).has_value());
      co_await std::move(*file).close();
      const std::size_t from = static_cast<std::size_t>(c.from.value_or(0));
      // substr cuts at the end of the content, so 5 with 999999 expects 699995 bytes.
      const std::string expected = content.substr(from, static_cast<std::size_t>(c.len.value_or(content.size())));
      EXPECT_TRUE(first + read(out.path()) == expected) << from;
    }());
  }

  using Item = Result<Bytes, IoError>;
  auto small = dir->tmp_file();
  run_local([&]() -> awaitable<void> {
    auto file = co_await File::create(small.path());
    auto s = rivlet::from_fn<Item>([&](rivlet::Yielder<Item>& y) -> awaitable<void> {
      for (std::size_t at = 0; at < content.size(); at += 1000)
        co_await y.yield_(Item(Bytes::copy_from(content.substr(at, 1000))));
    });
    EXPECT_TRUE((co_await file->write_from_stream<IoError>(std::move(s))).has_value());
    co_await std::move(*file).close();
  }());
  EXPECT_TRUE(read(small.path()) == content);
}

// An async reader handing out a text in pieces of at most `step` bytes.
struct PieceReader {
  std::string text;
  std::size_t step;
  std::size_t at = 0;
  awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    // Once the text is used up this is 0, which signals the end to the caller.
    std::size_t n = std::min({step, buf.size(), text.size() - at});
    std::memcpy(buf.data(), text.data() + at, n);
    at += n;
    co_return n;
  }
};

TEST_F(FileWrite, FromAsyncReadCopiesEverything) {
  auto f = dir->tmp_file();
  const std::string content = pattern(50000);
  run_local([&]() -> awaitable<void> {
    auto file = co_await File::create(f.path());
    PieceReader reader{content, 3000};
    EXPECT_TRUE((co_await file->write_from_async_read(reader)).has_value());
    co_await std::move(*file).close();
  }());
  EXPECT_TRUE(read(f.path()) == content);
}

}  // namespace
}  // namespace vex
