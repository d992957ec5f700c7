/*
 * Runs a file-backed store against a real temporary directory and an in-memory repository,
 * checking both what callers get back and what is left on disk. A save takes the next directory
 * position, persists it in the repository under "last-path" and writes a file with a UUID name
 * there; the identifier returned is that file's path below the root. Stores built in the same test
 * share the repository and the root, so building a second one acts as a restart. Coroutines are
 * driven to completion by run_local, and small scripted readers and streams supply data, failures
 * or a stall. Later tests cover ranged reads, pruning, races between threads and cancelled saves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/uuid.h"
#include "future/future.h"
#include "store/file_store/file_store.h"
#include "support/mem_repo.h"
#include "sync/test_util.h"

namespace vex::store {
namespace {

using namespace test_prelude;
namespace fs = std::filesystem;
using Item = Result<Bytes, IoError>;
using Range = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;

const MediaType kPng = MediaType::from_static("image/png");
const MediaType kWebp = MediaType::from_static("image/webp");

// An async reader that hands out one scripted item per read: text (in pieces no larger than
// the buffer) or a failure.
struct ScriptReader {
  std::vector<Result<std::string, IoError>> script;
  std::size_t at = 0;
  std::string pending;
  // Text left over from one read stays in pending for the next. The loop skips empty script
  // entries, because returning 0 for one would look like the end of the input. A failure entry is
  // consumed before it is returned, so a further read would go on with the entry after it.
  awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    while (pending.empty()) {
      if (at == script.size()) co_return std::size_t{0};
      auto& step = script[at++];
      if (!step.has_value()) co_return Err(step.error());
      pending = step.value();
    }
    std::size_t n = std::min(buf.size(), pending.size());
    std::memcpy(buf.data(), pending.data(), n);
    // Drops just what was handed out: with 10 pending bytes and a 4-byte buffer, 6 remain for the
    // next call.
    pending.erase(0, n);
    co_return n;
  }
};

// A stream over fixed items; it needs no producer task.
struct ItemStream final : rivlet::Stream<Item> {
  explicit ItemStream(std::vector<Item> items) : items(std::move(items)) {}
  awaitable<std::optional<Item>> next() override {
    if (at == items.size()) co_return std::nullopt;
    // Items are moved out, so the stream can be run through once. An empty Bytes is still an item;
    // the end is signalled by nullopt alone.
    co_return std::move(items[at++]);
  }
  std::vector<Item> items;
  std::size_t at = 0;
};

IoStream stream_of(std::vector<Item> items) { return std::make_unique<ItemStream>(std::move(items)); }

// Collects the messages from the outermost error down to the root cause, so front() is what the
// caller sees first and back() is the original failure.
std::vector<std::string> chain(const ErrorBase& e) {
  std::vector<std::string> out;
  for (const ErrorBase* cur = &e; cur; cur = cur->cause()) out.push_back(cur->message());
  return out;
}

// The bytes repeat every 251 positions, and 251 is prime, so data shifted by a power-of-two block
// size never lines up with itself. A lost, repeated or swapped block therefore shows up in a
// comparison. For example, index 36 gives 252 % 251 = 1.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

// Lower-case hex with the version digit fixed at 4. The variant digit in the fourth group is not
// checked.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";

// The root lies one level below base, which lets tests put files beside the root and still have
// them cleaned up. The fixture does not create the root; building a store does. The UUID in the
// name keeps tests that run at the same time apart.
struct FileStoreTest : ::testing::Test {
  fs::path base = fs::temp_directory_path() / ("vex-store-test-" + Uuid::new_v4().to_string());
  fs::path root = base / "files";
  std::shared_ptr<testing::MemRepo> repo = testing::MemRepo::make();

  ~FileStoreTest() override {
    std::error_code ec;
    // The overload taking an error_code reports failure through ec instead of throwing for it,
    // which matters in a destructor.
    fs::remove_all(base, ec);
  }

  // An empty path selects the fixture's root. The repository is the same on each call, so a new
  // store picks up the position the previous one persisted.
  FileStore build(fs::path at = {}) {
    auto r = run_local(FileStore::build(at.empty() ? root : at, repo));
    if (!r.has_value()) ADD_FAILURE() << r.error().log_form();
    return std::move(r).value();
  }
  std::vector<std::uint8_t> last_path() {
    auto v = run_local(repo->get("last-path"));
    EXPECT_TRUE(v.has_value() && v->has_value());
    // The first dereference opens the Result, the second the optional inside it: a key that is
    // absent is a successful get with no value.
    const Bytes& b = **v;
    return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()),
                                     reinterpret_cast<const std::uint8_t*>(b.data()) + b.size());
  }
  // Call this before build(), because a store reads the position while it is being built. The
  // assertion ends just this helper on failure, not the calling test.
  void set_last_path(std::vector<std::uint8_t> bytes) {
    auto r = run_local(repo->set("last-path", Bytes::from_vector(std::move(bytes))));
    ASSERT_TRUE(r.has_value());
  }
  // Fatal gtest assertions need a void function, so a failed save is recorded with ADD_FAILURE and
  // an empty identifier is returned.
  Identifier save(const FileStore& store, std::string data) {
    auto id = run_local(store.save_bytes(Bytes::from_string(std::move(data)), kPng));
    if (!id.has_value()) ADD_FAILURE() << id.error().log_form();
    return id.has_value() ? id.value() : Identifier();
  }
  // A file that can't be opened reads as an empty string, just like an empty file. Tests that care
  // about the difference must check existence or size separately.
  static std::string read(const fs::path& p) {
    std::ostringstream ss;
    ss << std::ifstream(p, std::ios::binary).rdbuf();
    return ss.str();
  }
  // Every entry below root, as paths relative to it.
  std::set<std::string> tree() {
    std::set<std::string> out;
    // Directories are listed as well as files, so an empty result also proves that no folder was
    // left behind. The iterator throws if the root itself is missing.
    for (auto& e : fs::recursive_directory_iterator(root)) {
      out.insert(e.path().lexically_relative(root).string());
    }
    return out;
  }
};

// regex_match must cover the whole identifier, so extra directories or a suffix fail. The dirs
// text goes into the expression unescaped, which works because digits and slashes have no special
// meaning there.
bool matches(const std::string& id, const std::string& dirs) {
  return std::regex_match(id, std::regex(dirs + kUuid));
}

// ---- construction, layout and "last-path"

TEST_F(FileStoreTest, FreshStoreWalksTheLayoutAndPersistsEachPosition) {
  FileStore store = build();
  Identifier first = save(store, "one");
  EXPECT_TRUE(matches(first, "000/")) << first;
  // Each path segment is stored as two bytes, high byte first, so {0, 0} is the single segment
  // 000.
  EXPECT_EQ(last_path(), std::vector<std::uint8_t>({0, 0}));
  Identifier second = save(store, "two");
  EXPECT_TRUE(matches(second, "001/000/")) << second;
  // Two segments, 1 and 0, stand for 001/000. The position after 000 is one level deeper and
  // starts under 001, so 000 holds files while 001 holds directories.
  EXPECT_EQ(last_path(), std::vector<std::uint8_t>({0, 1, 0, 0}));

  // The identifier is the path below root, both ways.
  EXPECT_EQ(read(root / first), "one");
  auto path = store.path_for_identifier(second);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, root / second);
  auto back = store.identifier_for_path(*path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, second);
  EXPECT_FALSE(store.public_url(second).has_value());

  // A restarted store goes on after the last persisted position.
  FileStore restarted = build();
  EXPECT_TRUE(matches(save(restarted, "three"), "001/001/"));
}

TEST_F(FileStoreTest, BuildResumesFromTheStoredPosition) {
  struct Case {
    std::vector<std::uint8_t> stored;
    std::string next_dirs;
  };
  // 0x03E7 is 999, so the first value means 001/999. That is the last position with two segments,
  // and the next one gains a level: 002/000/000. A stored value with no bytes starts from the
  // beginning.
  for (const Case& c : std::vector<Case>{{{0, 1, 3, 0xE7}, "002/000/000/"}, {{}, "000/"}}) {
    set_last_path(c.stored);
    EXPECT_TRUE(matches(save(build(), "x"), c.next_dirs)) << c.next_dirs;
  }

  // Three bytes can't be split into two-byte segments, so building fails instead of resuming from
  // a guessed position.
  set_last_path({0, 1, 3});
  auto bad = run_local(FileStore::build(root, repo));
  ASSERT_FALSE(bad.has_value());
  const StoreError* se = bad.error().get_if<StoreError>();
  ASSERT_NE(se, nullptr);
  EXPECT_TRUE(se->is<StoreError::FileStore>());
  EXPECT_EQ(chain(bad.error()), std::vector<std::string>({"Error in file store",
                                                          "Failed to generate path",
                                                          "Invalid segment length"}));
  // The log form also names the source file, which the plain messages compared above do not
  // contain.
  EXPECT_NE(bad.error().log_form().find("file_store.cpp"), std::string::npos);
}

TEST_F(FileStoreTest, BuildFailsOnARepositoryErrorOrAnUnusableRoot) {
  // The scripted failure stays in force until clear_failure is called with the same operation
  // name.
  repo->fail("get", RepoError(RepoError::Canceled{}));
  auto no_repo = run_local(FileStore::build(root, repo));
  ASSERT_FALSE(no_repo.has_value());
  ASSERT_NE(no_repo.error().get_if<StoreError>(), nullptr);
  EXPECT_TRUE(no_repo.error().get_if<StoreError>()->is<StoreError::Repo>());
  EXPECT_FALSE(fs::exists(root));  // the generator is resumed first
  repo->clear_failure("get");

  // Missing ancestors are created.
  FileStore deep = build(base / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(base / "a" / "b" / "c"));

  fs::create_directories(base);
  std::ofstream(base / "plain") << "not a directory";
  auto blocked = run_local(FileStore::build(base / "plain", repo));
  ASSERT_FALSE(blocked.has_value());
  // A root that can't be used surfaces as an IoError, unlike the repository failure above, which
  // arrives as a StoreError.
  EXPECT_NE(blocked.error().get_if<IoError>(), nullptr) << blocked.error().log_form();
}

TEST_F(FileStoreTest, AFailedPositionWriteSkipsThatPosition) {
  FileStore store = build();
  repo->fail("set", RepoError(RepoError::Canceled{}));
  auto failed = run_local(store.save_bytes(Bytes::copy_from("x"), kPng));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<StoreError::Repo>());
  // The root exists but nothing is below it: a save whose position can't be persisted leaves
  // neither a file nor a directory.
  EXPECT_TRUE(tree().empty());
  repo->clear_failure("set");
  // The failed save had already taken 000 in memory, so this one gets 001/000. Positions may be
  // skipped but are not handed out twice.
  EXPECT_TRUE(matches(save(store, "y"), "001/000/"));
}

TEST_F(FileStoreTest, IdentifiersNeverLeaveTheRoot) {
  FileStore store = build(fs::path(root.string() + "/"));  // a trailing separator is fine
  EXPECT_TRUE(matches(save(store, "x"), "000/"));
  std::string uuid = Uuid::new_v4().to_string();
  // No file was saved under this UUID, so the conversion works on the path alone and does not need
  // the file to exist.
  auto id = store.identifier_for_path(root / "001" / "000" / uuid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "001/000/" + uuid);

  auto outside = store.identifier_for_path(base / "elsewhere" / uuid);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "Couldn't strip root dir");
  // The sibling's name begins with the same characters as the root, so a plain string prefix test
  // would accept it. The comparison has to go by whole path components.
  auto sibling = store.identifier_for_path(fs::path(root.string() + "-other") / uuid);
  EXPECT_FALSE(sibling.has_value());
  // These two bytes are not valid UTF-8, so the path can't become an identifier even though it
  // lies below the root.
  auto not_text = store.identifier_for_path(root / "000" / std::string("\xff\xfe", 2));
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().message(), "Couldn't convert Path to String");

  // A corrupted or hostile identifier from the repository names nothing outside root.
  std::ofstream(base / "victim") << "keep me";
  // Joining an absolute path to the root with the filesystem operator would replace the root
  // altogether. The dotted forms climb out: 000/../../victim goes into 000, back to the root, then
  // up to base, where the victim file lies. Each must be refused before any file operation.
  for (std::string bad : {(base / "victim").string(), std::string("../victim"),
                          std::string("000/../../victim"), std::string("")}) {
    EXPECT_FALSE(store.path_for_identifier(bad).has_value()) << bad;
    auto removed = run_local(store.remove(bad));
    ASSERT_FALSE(removed.has_value()) << bad;
    EXPECT_TRUE(removed.error().is<StoreError::FileStore>()) << bad;
    EXPECT_FALSE(run_local(store.to_stream(bad, std::nullopt, std::nullopt)).has_value());
    EXPECT_FALSE(run_local(store.len(bad)).has_value());
  }
  EXPECT_EQ(read(base / "victim"), "keep me");
}

TEST_F(FileStoreTest, CreateParentDirsMakesOnlyWhatIsMissing) {
  fs::path file = base / "x" / "y" / "file";
  ASSERT_TRUE(run_local(create_parent_dirs(file)).has_value());
  EXPECT_TRUE(fs::is_directory(base / "x" / "y"));
  EXPECT_FALSE(fs::exists(file));
  std::ofstream(base / "x" / "y" / "other") << "stays";
  // A second call finds the directories already there; that counts as success and leaves their
  // contents alone.
  ASSERT_TRUE(run_local(create_parent_dirs(file)).has_value());
  EXPECT_EQ(read(base / "x" / "y" / "other"), "stays");
  EXPECT_TRUE(run_local(create_parent_dirs(fs::path("file-without-parent"))).has_value());
}

// ---- saving

TEST_F(FileStoreTest, EverySourceSavesExactBytesUnderNewIdentifiers) {
  FileStore store = build();
  const std::string data = pattern(600000);  // more than two write blocks
  std::vector<Identifier> ids;
  // The lambda object holds the captures its coroutine uses, so it must outlive the coroutine. It
  // does here, because run_local finishes within the same full expression.
  run_local([&]() -> awaitable<void> {
    ScriptReader reader{{data.substr(0, 3), data.substr(3, 20000), data.substr(20003)}};
    auto a = co_await store.save_async_read(std::move(reader), kPng);
    // The empty chunk in the middle must not be taken for the end of the stream; if it were, the
    // file would stop after 10 bytes.
    std::vector<Item> items{Item(Bytes::copy_from(data.substr(0, 10))), Item(Bytes()),
                            Item(Bytes::copy_from(data.substr(10)))};
    IoStream chunks = stream_of(std::move(items));
    auto b = co_await store.save_stream(std::move(chunks), kWebp);
    Bytes whole = Bytes::copy_from(data);
    auto c = co_await store.save_bytes(std::move(whole), kWebp);
    std::vector<StoreResult<Identifier>> saved;
    saved.push_back(std::move(a));
    saved.push_back(std::move(b));
    saved.push_back(std::move(c));
    // Empty sources give empty files.
    ScriptReader nothing;
    auto e1 = co_await store.save_async_read(std::move(nothing), kPng);
    IoStream no_chunks = stream_of({});
    auto e2 = co_await store.save_stream(std::move(no_chunks), kPng);
    auto e3 = co_await store.save_bytes(Bytes(), kPng);
    saved.push_back(std::move(e1));
    saved.push_back(std::move(e2));
    saved.push_back(std::move(e3));
    for (auto& r : saved) {
      // On failure this leaves the coroutine, not the test. The size check after run_local then
      // stops the test before ids is indexed.
      CO_ASSERT_TRUE(r.has_value());
      ids.push_back(r.value());
    }
  }());
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(std::set<Identifier>(ids.begin(), ids.end()).size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(read(root / ids[i]) == data) << i;
  for (int i = 3; i < 6; ++i) {
    // The size is asked for directly because read() would return an empty string for a missing
    // file too.
    EXPECT_EQ(fs::file_size(root / ids[i]), 0u) << i;
    auto bytes = run_local(store.to_bytes(ids[i], std::nullopt, std::nullopt));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->len(), 0u);
  }
}

TEST_F(FileStoreTest, SavedFilesTakeTheProcessDefaultPermissions) {
  FileStore store = build();
  // The mask belongs to the whole process, so the old one is put back right after the save, before
  // any assertion can leave the test. 0666 without 002 gives the 0664 expected below.
  mode_t saved = ::umask(002);  // 0666 less this umask, as any new file of the process
  Identifier id = save(store, "x");
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(::stat((root / id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST_F(FileStoreTest, AFailedSaveRemovesItsFileAndReportsItsOwnFailure) {
  FileStore store = build();
  run_local([&]() -> awaitable<void> {
    std::vector<Item> items{Item(Bytes::copy_from(pattern(20000))),
                            Item(Err(IoError::from_errno(EIO))), Item(Bytes::copy_from("never"))};
    IoStream failing = stream_of(std::move(items));
    auto failed = co_await store.save_stream(std::move(failing), kPng);
    CO_ASSERT_FALSE(failed.has_value());
    CO_ASSERT_TRUE(failed.error().is<StoreError::FileStore>());
    // The innermost message is the stream's own error, so the clean-up that follows a failure does
    // not replace it.
    EXPECT_EQ(chain(failed.error()).back(), IoError::from_errno(EIO).message());
    EXPECT_TRUE(tree().empty());  // the file and the directory it emptied are gone

    ScriptReader reader{{std::string("partial"), Err(IoError::from_errno(ENOENT))}};
    auto missing = co_await store.save_async_read(std::move(reader), kPng);
    CO_ASSERT_FALSE(missing.has_value());
    // The error code decides the kind even when it comes from the source being read: ENOENT
    // becomes FileNotFound, while EIO above became FileStore.
    EXPECT_TRUE(missing.error().is<StoreError::FileNotFound>());
    EXPECT_TRUE(tree().empty());
  }());
  // Both failures used up a position.
  EXPECT_TRUE(matches(save(store, "ok"), "001/001/"));
}

// A plain file occupies the name of the first directory, 000. The save must fail without touching
// that file, and the position is still used up, so the next save goes to 001/000.
TEST_F(FileStoreTest, AnUncreatableDirectoryIsReportedAsSuchNotAsNotFound) {
  FileStore store = build();
  std::ofstream(root / "000") << "a file where the first directory goes";
  auto failed = run_local(store.save_bytes(Bytes::copy_from("x"), kPng));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<StoreError::FileStore>()) << failed.error().log_form();
  EXPECT_FALSE(failed.error().is_not_found());
  EXPECT_EQ(tree(), std::set<std::string>({"000"}));
  EXPECT_EQ(read(root / "000"), "a file where the first directory goes");
  EXPECT_TRUE(matches(save(store, "y"), "001/000/"));
}

TEST_F(FileStoreTest, ConcurrentSavesFromSeveralThreadsGetDistinctFiles) {
  FileStore store = build();
  // Sized before the threads start, so the outer vector never reallocates, and each thread appends
  // to its own inner vector without a lock.
  std::vector<std::vector<Identifier>> ids(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    threads.emplace_back([&, t] {
      run_local([&]() -> awaitable<void> {
        for (int i = 0; i < 25; ++i) {
          Bytes data = Bytes::copy_from(std::to_string(t));
          auto id = co_await store.save_bytes(std::move(data), kPng);
          if (id.has_value()) ids[t].push_back(id.value());
        }
      }());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> dirs;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    // Failed saves are not recorded by the threads, so they appear here as a count below 25.
    ASSERT_EQ(ids[t].size(), 25u);
    for (const auto& id : ids[t]) {
      EXPECT_EQ(read(root / id), std::to_string(t));
      dirs.insert(fs::path(id).parent_path().string());
    }
  }
  // 4 threads times 25 saves gives 100 files, and a position handed out twice would make this set
  // smaller.
  EXPECT_EQ(dirs.size(), 100u);  // one position per file
}

// ---- reading, length, removal, health

TEST_F(FileStoreTest, ReadsWholeFilesAndRanges) {
  FileStore store = build();
  ArcStore<FileStore> shared = arc(store);
  const std::string small = pattern(100);
  const std::string large = pattern(300000);
  Identifier s = save(store, small);
  Identifier l = save(store, large);
  struct Case {
    Identifier* id;
    Range range;
    std::string expect;
  };
  // The second number is a length, not an end: {10, 5} covers bytes 10 to 14. A range past the end
  // is cut short, so {90, 50} of 100 bytes yields 10, and a start at or beyond the end yields
  // nothing instead of an error. {131000, 140000} is a large slice that starts and stops inside
  // the file.
  const std::vector<Case> cases = {
      {&s, {std::nullopt, std::nullopt}, small},
      {&s, {10, 5}, small.substr(10, 5)},
      {&s, {90, 50}, small.substr(90)},
      {&s, {100, std::nullopt}, ""},
      {&s, {150, 5}, ""},
      {&s, {0, 0}, ""},
      {&s, {std::nullopt, 30}, small.substr(0, 30)},
      {&l, {std::nullopt, std::nullopt}, large},
      {&l, {131000, 140000}, large.substr(131000, 140000)},
      {&l, {299990, std::nullopt}, large.substr(299990)},
  };
  for (const Case& c : cases) {
    auto [from, len] = c.range;
    auto direct = run_local([&]() -> awaitable<std::string> {
      auto st = co_await store.to_stream(*c.id, from, len);
      EXPECT_TRUE(st.has_value());
      std::string out;
      if (!st.has_value()) co_return out;
      while (auto item = co_await st.value()->next()) {
        EXPECT_TRUE(item->has_value());
        if (item->has_value()) out += item->value().view();
      }
      co_return out;
    }());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 300000 bytes.
    EXPECT_TRUE(direct == c.expect) << "from " << from.value_or(0) << " len " << len.value_or(0);
    auto gathered = run_local(shared.to_bytes(*c.id, from, len));
    ASSERT_TRUE(gathered.has_value());
    EXPECT_TRUE(std::move(*gathered).into_bytes().view() == c.expect);
  }
  auto small_len = run_local(store.len(s));
  auto large_len = run_local(shared.len(l));
  ASSERT_TRUE(small_len.has_value() && large_len.has_value());
  EXPECT_EQ(*small_len, 100u);
  EXPECT_EQ(*large_len, 300000u);

  // The stream owns the file: it outlives the store it came from.
  auto outlives = run_local([&]() -> awaitable<std::string> {
    // The optional lets the store be destroyed while its stream is still in use. The temporary
    // store finds s because it is built on the same root.
    std::optional<FileStore> temporary(build());
    auto st = co_await temporary->to_stream(s, 95, std::nullopt);
    temporary.reset();
    std::string out;
    while (auto item = co_await st.value()->next()) out += item->value().view();
    co_return out;
  }());
  EXPECT_EQ(outlives, small.substr(95));
}

TEST_F(FileStoreTest, MissingFilesAreNotFoundThroughEveryOperation) {
  FileStore store = build();
  ArcStore<FileStore> shared = arc(store);
  Identifier id = save(store, "gone soon");
  // Removed through one handle and then looked up through both, since they work on the same root.
  ASSERT_TRUE(run_local(shared.remove(id)).has_value());
  auto check = [](const StoreError& e) {
    EXPECT_TRUE(e.is<StoreError::FileNotFound>()) << e.log_form();
    EXPECT_TRUE(e.is_not_found());
    EXPECT_EQ(e.message(), "Requested file is not found");
  };
  check(run_local(store.remove(id)).error());
  check(run_local(shared.remove(id)).error());
  check(run_local(store.len(id)).error());
  check(run_local(shared.to_stream(id, std::nullopt, std::nullopt)).error());
  check(run_local(store.to_bytes(id, 0, 10)).error());
  check(run_local(shared.to_bytes(id, std::nullopt, std::nullopt)).error());
}

// A file the kernel has cached is measured, opened and read on the calling thread: with a
// blocking pool that refuses every job, serving it still works.
TEST_F(FileStoreTest, CachedFilesAreServedWithoutTheBlockingPool) {
  FileStore store = build();
  const std::string bytes = pattern(200000);
  Identifier id = save(store, bytes);
  rt::BlockingPool refusing(1);
  refusing.shutdown();
  // The file is saved before this point, so just the length query and the read run with the
  // refusing pool. Declared after the pool it refers to, this guard is destroyed first.
  rt::ScopedBlockingPool no_pool(refusing);
  auto len = run_local(store.len(id));
  ASSERT_TRUE(len.has_value()) << len.error().log_form();
  EXPECT_EQ(*len, bytes.size());
  auto read = run_local([&]() -> awaitable<std::string> {
    auto st = co_await store.to_stream(id, std::nullopt, std::nullopt);
    EXPECT_TRUE(st.has_value());
    std::string out;
    if (!st.has_value()) co_return out;
    while (auto item = co_await st.value()->next()) {
      EXPECT_TRUE(item->has_value());
      if (!item->has_value()) break;
      out += item->value().view();
    }
    co_return out;
  }());
  EXPECT_TRUE(read == bytes);
}

TEST_F(FileStoreTest, RemovalPrunesEmptiedDirectoriesButNeverTheRoot) {
  {
    FileStore store = build();
    Identifier only = save(store, "x");
    ASSERT_TRUE(run_local(store.remove(only)).has_value());
    EXPECT_TRUE(fs::is_directory(root));
    // Removing the only file also takes its directory 000 away, and pruning stops at the root.
    EXPECT_TRUE(tree().empty());
  }
  // The bytes mean 001/004, so the next two saves land in 001/005 and 001/006 and share the parent
  // 001.
  set_last_path({0, 1, 0, 4});
  FileStore store = build();
  Identifier five = save(store, "5");
  Identifier six = save(store, "6");
  ASSERT_TRUE(matches(five, "001/005/") && matches(six, "001/006/"));
  ASSERT_TRUE(run_local(store.remove(five)).has_value());
  // Folder 001/005 is pruned, but 001 stays because 001/006 is still in it.
  EXPECT_EQ(tree(), std::set<std::string>({"001", "001/006", six}));
  ASSERT_TRUE(run_local(store.remove(six)).has_value());
  EXPECT_TRUE(tree().empty());
  EXPECT_TRUE(fs::is_directory(root));
}

// Saves and removals at once in the same shelves: a removal prunes folders that a save is
// making or has just made, and the save makes them again instead of failing.
TEST_F(FileStoreTest, SavesRacingRemovalsThatPruneTheirFoldersAllSucceed) {
  FileStore store = build();
  // That makes 3200 saves, each followed by its own removal. Positions 001/000 to 001/999 share
  // the folder 001, so one thread can prune it as empty while another is about to create a file
  // beneath it.
  constexpr int kThreads = 8, kRounds = 400;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto id = run_local(store.save_bytes(Bytes::from_string("x"), kPng));
        if (!id.has_value()) {
          ADD_FAILURE() << id.error().log_form();
          ++failures;
          // Without an identifier there is nothing to remove, so the round ends here and is
          // counted once.
          continue;
        }
        if (!run_local(store.remove(id.value())).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(tree().empty());
}

TEST_F(FileStoreTest, HealthFollowsTheRootDirectory) {
  FileStore store = build();
  EXPECT_TRUE(run_local(store.health_check()).has_value());
  EXPECT_TRUE(run_local(arc(store).health_check()).has_value());
  fs::remove_all(root);
  auto gone = run_local(store.health_check());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is<StoreError::FileNotFound>());
}

// A store whose stream fails after two chunks, for the provided to_bytes.
struct FailingStore : Provided<FailingStore> {
  // The identifier and range are ignored, so the test can pass any name. FailingStore declares no
  // to_bytes of its own; the one from Provided gathers the chunks of this stream.
  StoreFuture<IoStream> to_stream(Identifier, std::optional<std::uint64_t>,
                                  std::optional<std::uint64_t>) const {
    std::vector<Item> items{Item(Bytes::copy_from("ab")), Item(Bytes::copy_from("cd")),
                            Item(Err(IoError::from_errno(EIO)))};
    co_return stream_of(std::move(items));
  }
};

TEST(ToBytes, AFailureInsideTheStreamIsReadStream) {
  FailingStore store;
  auto r = run_local(store.to_bytes("any", std::nullopt, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StoreError::ReadStream>());
  // Exactly two levels: the wrapper's message and the stream's error. The chunks "ab" and "cd"
  // that arrived before the failure are not returned as a partial result.
  EXPECT_EQ(chain(r.error()), std::vector<std::string>({"Error reading bytes stream",
                                                        IoError::from_errno(EIO).message()}));
  EXPECT_FALSE(r.error().is_not_found());
}

}  // namespace
}  // namespace vex::store

namespace vex::store {
namespace {

// One chunk larger than a write block, then a wait that only cancellation ends.
struct StallingStream final : rivlet::Stream<Result<Bytes, IoError>> {
  bool sent = false;
  boost::asio::awaitable<std::optional<Result<Bytes, IoError>>> next() override {
    if (!sent) {
      // Set before co_return, because each call to next() is a new coroutine and this flag is the
      // only thing that carries over.
      sent = true;
      co_return Result<Bytes, IoError>(Bytes::from_string(std::string(300000, 'x')));
    }
    // A timer set to the greatest time point does not expire in practice, so the save stays
    // suspended here with its file partly written until the timeout cancels it.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::steady_clock::time_point::max());
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return std::nullopt;
  }
};

TEST_F(FileStoreTest, AbandonedSaveLeavesNoPartialFile) {
  FileStore store = build();
  // 300 ms leaves time for the first chunk, larger than a write block, to reach the disk before
  // the save is abandoned.
  auto r = run_local(with_timeout(store.save_stream(std::make_unique<StallingStream>(), kPng),
                                  std::chrono::milliseconds(300)));
  EXPECT_FALSE(r.has_value());
  // Counts regular files only, so directories that remain do not affect the result.
  auto files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
    return n;
  };
  // The removal runs on the blocking pool: give it generous time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // An abandoned save can't wait for its own clean-up, so the file may still exist when the
  // timeout returns. Polling ends as soon as it is gone, and the deadline keeps a failure from
  // hanging the test.
  while (files() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace vex::store
