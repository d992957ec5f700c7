// The run sequence as a process (exit status, signals, the temporary directory) and its
// steps in process (the upgrade marker, the parts this build lacks), and request tracing.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/request_tracing.h"
#include "startup/startup.h"
#include "../http/http_fixture.h"
#include "repo/glisk/glisk_repo.h"
#include "support/media/media_fixtures.h"
#include "support/mem_repo.h"
#include "support/server_process.h"
#include "support/repo_fixtures.h"
#include "sync/runtime.h"
#include "trace/trace.h"

namespace vex::http {
namespace {

using namespace ::vex::startup;

namespace fs = std::filesystem;
using testing::get;
using testing::Reply;

// A fresh directory under the system's temporary directory, removed at the end.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // temporary's constant text.
    std::string tmpl = (fs::temp_directory_path() / "vex-startup-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Counts direct children only: a subdirectory is one entry, whatever it holds.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
};

// The search moves on by one character after a match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The test server (or another program) as a child process: its configuration from the
// environment, its port read from the test server's marker unless asked for another line.
class Child : public ::vex::testing::ServerProcess {
 public:
  // The prefix given to the base class is the test server's own marker. A program that does not
  // write it needs its own prefix passed to port, as the tests of the product's executable do.
  explicit Child(std::vector<std::pair<std::string, std::string>> env, const char* program = VEX_STARTUP_TEST_SERVER)
      : ServerProcess(program, std::move(env), "listening: ") {}
};

// Tests declare this before the child process, so the child object is destroyed first and the
// directories are removed after it.
struct ServerEnv {
  ScratchDir tmp;    // the process temporary directory goes in here
  ScratchDir store;  // the file store's root
  // Port 0 lets the system choose a free port, which the tests then read from the output. The
  // repository type given here takes effect in the test server only when VEX_TEST_REPO is glisk;
  // otherwise that server uses its in-memory repository.
  std::vector<std::pair<std::string, std::string>> env(std::string address = "127.0.0.1:0") const {
    return {{"TMPDIR", tmp.path.string()},
            {"VEXILO__SERVER__ADDRESS", address},
            {"VEXILO__STORE__TYPE", "filesystem"},
            {"VEXILO__STORE__PATH", (store.path / "files").string()},
            {"VEXILO__REPO__TYPE", "glisk"},
            {"VEXILO__REPO__PATH", (store.path / "repo").string()}};
  }
};

TEST(StartupProcess, ServesHealthzWithWorkerTasksAndStopsGracefullyOnSigterm) {
  ServerEnv e;
  auto env = e.env();
  env.emplace_back("VEX_TEST_WORKERS", "4");
  Child c(env);
  const unsigned short port = c.port();
  ASSERT_NE(port, 0) << c.output();
  // Counted while the server runs, so that the zero at the end of the test shows a removal and not
  // a directory that was never made.
  EXPECT_EQ(e.tmp.entries(), 2u);  // the process temporary directory and its owner lock

  Reply health = get(port, "/healthz");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "");
  EXPECT_EQ(get(port, "/image").status, 404u);  // no upload handler: the route is absent

  ASSERT_TRUE(c.wait_for("task: process-worker", 4));  // every worker has built its application
  // The request runs on another thread because the signal has to be sent while its answer is still
  // outstanding.
  auto slow = std::async(std::launch::async, [&] { return get(port, "/image/original/x.png"); });
  // Without this wait the signal could arrive before the request does, and the test would no
  // longer cover a stop with a request in progress. The handler then takes 500 ms, which leaves
  // time for the signal.
  ASSERT_TRUE(c.wait_for("slow: started"));
  c.signal(SIGTERM);
  // The full answer must arrive although the stop was asked for first.
  Reply r = slow.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(c.wait(), 0) << c.output();

  // Read after the process has ended, so that lines written during the stop are counted as well.
  const std::string out = c.output();
  // The queue cleanup runs once for the whole process, while the other two tasks run once in each
  // of the four workers.
  EXPECT_EQ(count(out, "task: queue-cleanup"), 1u) << out;
  EXPECT_EQ(count(out, "task: cleanup-worker"), 4u) << out;
  EXPECT_EQ(count(out, "task: process-worker"), 4u) << out;
  EXPECT_EQ(count(out, "READ ONLY"), 0u) << out;
  EXPECT_EQ(e.tmp.entries(), 0u) << "the temporary directory outlived the process";
}

TEST(StartupProcess, ReadOnlyWarnsOnceAndStartsNoQueueCleanup) {
  ServerEnv e;
  auto env = e.env();
  env.emplace_back("VEXILO__SERVER__READ_ONLY", "true");
  Child c(env);
  const unsigned short port = c.port();
  ASSERT_NE(port, 0) << c.output();
  EXPECT_EQ(get(port, "/healthz").status, 200u);
  // No worker count is set in this test, so the test server's default of two applies.
  ASSERT_TRUE(c.wait_for("task: process-worker", 2));
  // The other stop signal, which must lead to the same clean exit as SIGTERM.
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0);

  const std::string out = c.output();
  EXPECT_EQ(count(out, "Launching in READ ONLY mode"), 1u) << out;
  EXPECT_EQ(count(out, "task: queue-cleanup"), 0u) << out;
  EXPECT_EQ(count(out, "task: cleanup-worker"), 2u) << out;  // every worker still runs its queue workers
  EXPECT_EQ(count(out, "task: process-worker"), 2u) << out;
  EXPECT_EQ(e.tmp.entries(), 0u);
}

// Starts refused before listening, with status 1, a message saying what to mend, and no
// temporary directory left: an address taken by another socket (named in the message), and
// an API key set to nothing, which would open the internal routes to an empty header.
TEST(StartupProcess, RefusedStartsSayWhyAndRemoveTheTemporaryDirectory) {
  boost::asio::io_context io;
  // The constructor binds and listens at once, so the port is taken without the context ever
  // running. The acceptor lives to the end of the test and keeps the port occupied for the first
  // case.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string address;
    // Settings added to the usual environment; the case with the taken address needs none.
    std::vector<std::pair<std::string, std::string>> extra;
    std::string message;
  };
  const Case cases[] = {
      {address, {}, "Error: Failed to listen on " + address + ": Address already in use"},
      {"127.0.0.1:0", {{"VEXILO__SERVER__API_KEY", ""}}, "Error: The API key (server.api_key) is set but empty"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    // New directories for each case, so the count of entries below speaks of this start alone.
    ServerEnv e;
    auto env = e.env(k.address);
    env.insert(env.end(), k.extra.begin(), k.extra.end());
    Child c(env);
    // The process ends by itself here. No signal is sent, and the status must tell of the failure.
    EXPECT_EQ(c.wait(), 1);
    const std::string out = c.output();
    EXPECT_NE(out.find(k.message), std::string::npos) << out;
    EXPECT_EQ(count(out, "listening: "), 0u) << out;
    EXPECT_EQ(e.tmp.entries(), 0u) << "the temporary directory outlived the process";
  }
}

// An upload answered just before SIGTERM is there after a restart: a stop writes the
// repository out rather than leaving its last changes to the periodic flush.
TEST(StartupProcess, TheExecutableServesOnTheGliskRepositoryAndTheFileStore) {
  ServerEnv e;
  auto env = e.env();
  env.emplace_back("VEXILO__SERVER__DANGER_DUMMY_MODE", "true");
  const fs::path upload = e.store.path / "upload.png";
  // The stream is a temporary and closes at the end of this statement, so the whole content is on
  // disk before curl reads it.
  std::ofstream(upload, std::ios::binary) << "not really a png, dummy mode takes it as it is";
  std::string alias;
  {
    Child c(env, VEXILO_BINARY);
    // The product's executable does not write the test server's marker, so the port is taken from
    // its own start-up line.
    const unsigned short port = c.port("Starting server on 127.0.0.1:");
    ASSERT_NE(port, 0) << c.output();
    EXPECT_EQ(get(port, "/healthz").status, 200u);
    // The file goes up as a multipart form, the way a real client would send it. The path is
    // quoted because the command passes through a shell.
    auto answer = test_media::shell("curl -s -F " + test_media::quote("images[]=@" + upload.string()) +
                                    " http://127.0.0.1:" + std::to_string(port) + "/image");
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, and
    // the assertion below can then print what the server really answered.
    auto json = nlohmann::json::parse(answer.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << answer.out;
    alias = json["files"][0]["file"].get<std::string>();
    // Sent straight after the answer, so that keeping the upload depends on the stop writing it
    // out.
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(), 0) << c.output();
    EXPECT_EQ(e.tmp.entries(), 0u) << "the temporary directory outlived the process";
    EXPECT_TRUE(fs::exists(e.store.path / "repo" / "v0.5.0"));
  }
  // The same environment means the same store and repository, but a new port, since the address
  // still asks for port 0.
  Child again(env, VEXILO_BINARY);
  const unsigned short port = again.port("Starting server on 127.0.0.1:");
  ASSERT_NE(port, 0) << again.output();
  Reply original = get(port, "/image/original/" + alias);
  EXPECT_EQ(original.status, 200u) << again.output();
  // Compares the bytes of the file itself, which shows that both the alias in the repository and
  // the content in the file store came through the restart.
  EXPECT_EQ(original.body, test_media::read_file(upload));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.output();
}

// The product's glisk repository behind the real sequence: records written before a run are
// there after SIGTERM and a second run, and the export route copies them into a database.
TEST(StartupProcess, GliskRepositoryServesKeepsItsRecordsAcrossRestartsAndExports) {
  ServerEnv e;
  const fs::path repo_dir = e.store.path / "repo", exports = e.store.path / "exports";
  const Hash h = vex::testing::test_hash(7);
  const Alias a = Alias::generate(".png");
  {
    // The repository lives only inside this block. It is closed before the child process opens the
    // same directory.
    auto repo = repo::glisk::GliskRepo::build(repo_dir, 8 << 20, exports);
    ASSERT_TRUE(repo) << repo.error().message();
    ASSERT_TRUE(vex::testing::block_on((*repo)->create_hash(h, "one/file")).value().has_value());
    ASSERT_TRUE(vex::testing::block_on((*repo)->create_alias(a, DeleteToken::generate(), h)).value().has_value());
  }
  auto env = e.env();
  env.emplace_back("VEX_TEST_REPO", "glisk");
  env.emplace_back("VEXILO__REPO__EXPORT_PATH", exports.string());
  env.emplace_back("VEXILO__SERVER__API_KEY", "test-key");
  // The second run starts on the files left by the first, so a stop that damaged the repository
  // would show as a start that fails.
  for (int run = 0; run < 2; ++run) {
    Child c(env);
    const unsigned short port = c.port();
    ASSERT_NE(port, 0) << c.output();
    EXPECT_EQ(get(port, "/healthz").status, 200u);
    // Asked in both runs without the key, so the refusal is also checked after a restart. A
    // refused request must not leave an export behind either, which the count of copies below
    // would reveal.
    EXPECT_EQ(testing::send(port, boost::beast::http::verb::post, "/internal/export").status, 401u);
    // Exported in one run only, which is why exactly one copy is expected afterwards.
    if (run == 0) {
      Reply exported = testing::send(port, boost::beast::http::verb::post, "/internal/export", {{"x-api-token", "test-key"}});
      EXPECT_EQ(exported.status, 201u) << exported.body;
      EXPECT_EQ(exported.body, R"({"msg":"ok"})");
    }
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(), 0) << c.output();
  }
  std::vector<fs::path> copies;
  // The exported database has a directory name that the test does not know, so it is found by
  // listing.
  for (const auto& entry : fs::directory_iterator(exports)) copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u);
  // The original and its copy are opened in the same way and must hold the same records: the hash
  // with its identifier, and the alias pointing to that hash.
  for (const fs::path& dir : {repo_dir, copies[0]}) {
    auto repo = repo::glisk::GliskRepo::build(dir, 8 << 20, exports);
    ASSERT_TRUE(repo) << repo.error().message();
    EXPECT_EQ(vex::testing::block_on((*repo)->identifier(h)).value(), "one/file") << dir;
    EXPECT_EQ(vex::testing::block_on((*repo)->hash(a)).value(), h) << dir;
  }
}

// A glisk database damaged below what it had made durable: the start fails with the
// engine's error, naming the file, and leaves every file as it was for an operator to
// restore a copy.
TEST(StartupProcess, DamagedGliskDatabaseFailsTheStartAndIsLeftAsItWas) {
  ServerEnv e;
  const fs::path repo_dir = e.store.path / "repo";
  // Each pass closes the repository at its end, so the second one opens files that already exist.
  // The two passes store different hashes, 0 and 1, because creating the same one again would give
  // no value.
  for (int open = 0; open < 2; ++open) {
    // The second open writes a snapshot that says how far the log was durable.
    auto repo = repo::glisk::GliskRepo::build(repo_dir, 8 << 20, e.store.path / "exports");
    ASSERT_TRUE(repo) << repo.error().message();
    ASSERT_TRUE(vex::testing::block_on((*repo)->create_hash(vex::testing::test_hash(open), "one/file")).value().has_value());
  }
  const fs::path db = repo_dir / "v0.5.0" / "db";
  {
    // A zeroed page among the records the log had made durable.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites bytes 4096 to 8191 and leaves the file's length as it was. The stream is opened
    // for reading as well as writing, since opening it for writing alone would empty the file.
    f.seekp(4096);
    f.write(std::string(4096, '\0').data(), 4096);
  }
  // Maps each file's path to its whole content, so a comparison notices files that were added or
  // removed as well as changed ones.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (auto& f : fs::recursive_directory_iterator(repo_dir))
      if (f.is_regular_file()) out[f.path().string()] = test_media::read_file(f.path());
    return out;
  };
  // Taken after the damage was written and its stream closed: this damaged state is what the
  // refused start must preserve.
  const auto before = files();
  auto env = e.env();
  env.emplace_back("VEX_TEST_REPO", "glisk");
  Child c(env);
  // A port of 0 means that the listening line never came.
  ASSERT_EQ(c.port(), 0) << "the server started on a damaged database: " << c.output();
  EXPECT_EQ(c.wait(), 1);
  const std::string out = c.output();
  EXPECT_NE(out.find("Read corrupted data"), std::string::npos) << out;
  // The message has to name the damaged file itself, not just the repository's directory.
  EXPECT_NE(out.find(db.string()), std::string::npos) << out;
  EXPECT_EQ(count(out, "listening: "), 0u) << out;
  // Compared as a plain condition so that a failure does not print the contents of whole database
  // files.
  EXPECT_TRUE(files() == before) << "a refused start changed the database's files";
}

// ---- the sequence's steps in process ----------------------------------------------------

class TmpDirEnv {
 public:
  // Points this process at another temporary directory for as long as the object lives. The old
  // value is copied first, because the pointer from getenv need not survive the call to setenv.
  explicit TmpDirEnv(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left behind as an empty one.
  ~TmpDirEnv() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  // Empty when TMPDIR was not set, which is different from being set to an empty string.
  std::optional<std::string> old_;
};

// The in-process counterpart of the environment that the child processes get: files and repository
// side by side under one root, and a port chosen by the system.
config::ConfigFile file_store_config(const fs::path& root) {
  config::ConfigFile c;
  c.store = config::Filesystem{root / "files"};
  c.repo = config::Glisk{root / "repo", 67108864, root / "exports"};
  c.server.address = *config::SocketAddress::parse("127.0.0.1:0");
  return c;
}

TEST(StartupSequence, PartsNotInThisBuildFailTheStartByName) {
  // Declared before the TMPDIR guard, so the variable is restored before the directory it names is
  // removed.
  ScratchDir tmp, root;
  TmpDirEnv env(tmp.path);
  // With a repository but nothing else, the missing queue workers stop the start before any
  // socket is bound.
  StartupServices services;
  services.open_repo = [](const config::Repo&) -> RunFuture<OpenedRepo> {
    co_return OpenedRepo{std::make_shared<vex::testing::MemRepo>(), {}};
  };
  // Answers that there was no old database, which lets the sequence go on to the step under test.
  services.migrate_04 = [](fs::path, UpgradeContext) -> RunFuture<bool> { co_return false; };
  rt::LocalSet set;
  // Runs the sequence on this thread and returns its result as a value, so the error can be
  // examined directly and not through a process's output.
  RunResult<void> out = set.block_on(run({file_store_config(root.path), cli::op::Run{}}, services));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Not available in this build: the job queue workers");
}

TEST(StartupSequence, MigrationsOpenWhatTheyNeedMigrateAndServeNothing) {
  ScratchDir tmp, root;
  TmpDirEnv env(tmp.path);
  std::vector<std::string> opened;
  // The repository opener captures this flag by reference, so the test can make the later
  // migration fail without building the services again.
  bool fail_open_postgres = false;
  StartupServices services;
  services.open_repo = [&](const config::Repo& r) -> RunFuture<OpenedRepo> {
    // Noted before the failure is decided, so an attempt that fails is in the list too.
    opened.emplace_back(config::type_tag(r));
    if (fail_open_postgres && std::holds_alternative<config::Postgres>(r))
      co_return Err(DynError::msg("connection refused"));
    co_return OpenedRepo{std::make_shared<vex::testing::MemRepo>(), {}};
  };
  std::vector<std::string> migrated;
  services.migrate_store = [&](std::shared_ptr<TmpDir> t, repo::ArcRepo, AnyStore from, AnyStore to, bool skip,
                               std::uint64_t timeout, std::uint64_t concurrency) -> RunFuture<void> {
    // Checked inside the migration because the directory is gone again once the run has returned.
    EXPECT_TRUE(t && fs::is_directory(t->path()));  // the temporary directory exists meanwhile
    // One line holds both stores, in order, and the three settings, so a swapped source and
    // destination would show as "b -> a".
    migrated.push_back(fmt::format("{} -> {} skip={} timeout={} concurrency={}",
                                   std::get<store::FileStore>(from).root_dir().filename().string(),
                                   std::get<store::FileStore>(to).root_dir().filename().string(), skip, timeout,
                                   concurrency));
    co_return RunResult<void>{};
  };
  services.migrate_repo = [&](repo::ArcRepo, repo::ArcRepo) -> RunFuture<void> {
    migrated.push_back("repo");
    co_return RunResult<void>{};
  };
  // No migration may go on to serve, so reaching this callback is itself a failure.
  services.on_listening = [](const boost::asio::ip::tcp::endpoint&) { ADD_FAILURE() << "a server started"; };
  config::ConfigFile c = file_store_config(root.path);
  // An unusual value in the configuration, to show that the store migration takes its timeout from
  // there. The skip flag and the concurrency of 4 come from the operation.
  c.media.process_timeout = 7;
  auto run_op = [&](cli::Operation op) {
    // Each run has its own task set, as each would in a process of its own.
    rt::LocalSet set;
    return set.block_on(run({c, std::move(op)}, services));
  };

  cli::op::MigrateStore store_op{true, 4, cli::op::FilesystemStore{root.path / "a"},
                                 cli::op::FilesystemStore{root.path / "b"}};
  EXPECT_TRUE(run_op(store_op));
  // Moving files between stores needs just the configured repository, so a single one is opened.
  EXPECT_EQ(opened, std::vector<std::string>{"glisk"});
  EXPECT_EQ(migrated, std::vector<std::string>{"a -> b skip=true timeout=7 concurrency=4"});

  const config::Postgres pg{config::Url::parse("postgres://db/vexilo").value()};
  opened.clear();
  migrated.clear();
  EXPECT_TRUE(run_op(cli::op::MigrateRepo{config::Glisk{}, pg}));
  // The source is opened first and the destination second.
  EXPECT_EQ(opened, (std::vector<std::string>{"glisk", "postgres"}));
  EXPECT_EQ(migrated, std::vector<std::string>{"repo"});

  // The destination failing to open leaves nothing migrated.
  opened.clear();
  migrated.clear();
  fail_open_postgres = true;
  RunResult<void> failed = run_op(cli::op::MigrateRepo{config::Glisk{}, pg});
  ASSERT_FALSE(failed);
  // The outer message says which repository failed and which option set its address, while the
  // root cause below keeps the reason given by the opener.
  EXPECT_EQ(failed.error().message(),
            "Could not connect to the PostgreSQL repository at postgres://db/vexilo (set by the second repository's --url)");
  EXPECT_EQ(root_cause(failed.error()).message(), "connection refused");
  EXPECT_EQ(opened, (std::vector<std::string>{"glisk", "postgres"}));
  EXPECT_TRUE(migrated.empty());
  // Checked after all three runs, the failed one included: each must have removed its temporary
  // directory.
  EXPECT_EQ(tmp.entries(), 0u);
}

TEST(StartupSequence, UpgradeFromThePreviousVersionRunsOnceAndOnlyWithAnOldDatabase) {
  ScratchDir root;
  // The expected marker is what tells the cases apart. Finding no old database leaves it unset, so
  // a later start looks again, whereas a completed upgrade writes "migrated" and a marker already
  // there, whatever its value, prevents the call.
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // "migrate-0.4" before the start
    bool postgres;                      // postgres and no old_repo path: nowhere to look
    bool old_database_found;
    int expected_calls;
    std::optional<std::string> marker_after;
  };
  const Case cases[] = {
      {"marked with any value", "anything", false, true, 0, "anything"},
      {"postgres without old path", std::nullopt, true, true, 0, std::nullopt},
      {"no old database", std::nullopt, false, false, 1, std::nullopt},
      {"upgraded", std::nullopt, false, true, 1, "migrated"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new repository for each case, so a marker written by one cannot suppress the upgrade in
    // the next.
    auto repo = std::make_shared<vex::testing::MemRepo>();
    config::ConfigFile c = file_store_config(root.path);
    if (k.postgres) c.repo = config::Postgres{};
    int calls = 0;
    fs::path seen;
    StartupServices services;
    services.migrate_04 = [&](fs::path p, UpgradeContext) -> RunFuture<bool> {
      ++calls;
      // Kept for the check below that the search is made at the configured repository's path.
      seen = p;
      co_return k.old_database_found;
    };
    rt::LocalSet set;
    // A coroutine lambda reads its captures from the lambda object, so that object has a name and
    // stays alive until block_on has finished.
    auto body = [&]() -> RunFuture<void> {
      // Stored in advance through the repository itself, as an earlier start would have left it.
      if (k.marker) (void)co_await repo->set(kMigrate04Key, Bytes::copy_from(*k.marker));
      auto store = co_await store::FileStore::build(root.path / "files", repo);
      EXPECT_TRUE(store);
      UpgradeContext ctx{nullptr, repo, std::move(*store), c};
      co_return co_await upgrade_from_04(ctx, services);
    };
    ASSERT_TRUE(set.block_on(body()));
    EXPECT_EQ(calls, k.expected_calls);
    // Checked only if the upgrade was called; in the other cases no path was ever seen.
    if (calls) EXPECT_EQ(seen, root.path / "repo");  // the glisk repository's own path
    auto get_marker = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
      auto v = co_await repo->get(kMigrate04Key);
      // A failed read and a missing key both count as no marker here.
      if (!v || !*v) co_return std::nullopt;
      co_return std::string((*v)->to_string());
    };
    EXPECT_EQ(set.block_on(get_marker()), k.marker_after);
  }
}

// ---- request tracing ---------------------------------------------------------------------

class SpanRecorder : public trace::Layer {
 public:
  struct Closed {
    std::string name;
    std::vector<std::pair<std::string, trace::FieldValue>> fields;
    // Gives the first field of that name as text. The marker for a missing field differs from an
    // empty string, so a field recorded as empty cannot pass for one that was never set.
    std::string field(const std::string& n) const {
      for (const auto& [k, v] : fields)
        if (k == n) return trace::render(v);
      return "<absent>";
    }
  };
  struct Logged {
    trace::Level level;
    std::string message;
    std::string span;
  };
  bool enabled(const trace::Callsite& cs) const override {
    // Compares the text of the target, not its address, and keeps spans and events of other parts
    // of the program out of the lists.
    return std::string_view(cs.target) == kRequestTracingTarget;
  }
  void on_close(const trace::SpanData& d) override {
    std::lock_guard lock(mu_);
    // The fields are copied when the span closes, so those added during the request, such as the
    // status, are included.
    closed.push_back({d.callsite().name, d.fields()});
  }
  void on_event(const trace::Event& ev) override {
    std::lock_guard lock(mu_);
    // The span's name is copied into a string because the record outlives the event it comes from.
    logged.push_back({ev.callsite.level, ev.message, std::string(ev.span.name())});
  }
  // Held by both callbacks while they add to the lists below. The test reads the lists without it,
  // after the request has finished.
  std::mutex mu_;
  std::vector<Closed> closed;
  std::vector<Logged> logged;
};

TEST(RequestTracing, OneSpanPerRequestWithTheRouteAndTheErrorLoggedByStatus) {
  auto recorder = std::make_shared<SpanRecorder>();
  trace::add_layer(recorder);
  struct Case {
    std::optional<std::string> route;
    std::string target;
    // A function and not a stored response, because each case needs the answer several times: once
    // for the handler and again for the expected status.
    std::function<Response()> answer;
    std::string otel_name;
    std::optional<trace::Level> level;  // of the error line, if one
    std::string error;
  };
  // The level follows the status: a client error with a message is a warning, a server error an
  // error. A bare 404 logs nothing, and without a matched route the name falls back to "default".
  const std::vector<Case> cases = {
      {"/healthz", "/healthz", [] { return Response(Status::ok); }, "HTTP GET /healthz", std::nullopt, ""},
      {std::nullopt, "/nowhere", [] { return Response(Status::not_found); }, "HTTP GET default", std::nullopt, ""},
      {"/image/delete/{delete_token}/{filename}", "/image/delete/s3cr3t/a.png",
       [] { return error_body_response(Status::bad_request, "bad-request", "No such alias"); },
       "HTTP GET /image/delete/{delete_token}/{filename}", trace::Level::Warn, "No such alias"},
      {"/image/download", "/image/download?url=a&url=b",
       [] { return text_response(Status::bad_request, "Query deserialize error: duplicate field `url`"); },
       "HTTP GET /image/download", trace::Level::Warn,
       "Query deserialize error: duplicate field `url`"},
      {"/healthz", "/healthz", [] { return error_body_response(Status::internal_server_error, "x", "broken"); },
       "HTTP GET /healthz", trace::Level::Error, "broken"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    recorder->closed.clear();
    recorder->logged.clear();
    RequestHead head;
    head.method(Method::get);
    head.target(k.target);
    head.version(11);
    head.set("host", "example.test");
    auto req = std::make_shared<Request>(head, nullptr);
    // Set by hand, since no router runs in this test. Without a value the request counts as one
    // that matched no route.
    req->set_route_pattern(k.route);
    std::string inner_span;
    Handler next = [&](Request&) -> boost::asio::awaitable<Response> {
      // Read inside the handler, since the current span is a different one once the request is
      // over.
      inner_span = std::string(trace::Span::current().name());
      co_return k.answer();
    };
    {
      // The task set ends with this block, before the closed spans are counted.
      rt::LocalSet set;
      Response res = set.block_on(request_tracing()(*req, next));
      EXPECT_EQ(res.status_code(), k.answer().status_code());
    }
    EXPECT_EQ(inner_span, "HTTP request");  // the handler runs inside the request span

    ASSERT_EQ(recorder->closed.size(), 1u);
    const auto& span = recorder->closed[0];
    EXPECT_EQ(span.name, "HTTP request");
    EXPECT_EQ(span.field("otel.name"), k.otel_name);
    // The field holds the route's pattern, with its placeholders, and not the path that was asked
    // for.
    EXPECT_EQ(span.field("http.route"), k.route.value_or("default"));
    EXPECT_EQ(span.field("http.status_code"), std::to_string(k.answer().status_code()));
    // The delete token stands in the path of the third case and must not reach the trace. For the
    // other targets the check holds trivially.
    EXPECT_EQ(span.field("http.target").find("s3cr3t"), std::string::npos);
    EXPECT_EQ(span.field("otel.kind"), "server");
    EXPECT_EQ(span.field("http.host"), "example.test");
    if (k.level) {
      ASSERT_EQ(recorder->logged.size(), 1u);
      EXPECT_EQ(recorder->logged[0].level, *k.level);
      EXPECT_EQ(recorder->logged[0].message,
                "Error encountered while processing the incoming HTTP request: " + k.error);
      EXPECT_EQ(recorder->logged[0].span, "HTTP request");
      // The same text goes to the log line and to the span, so either one can be used to find the
      // failure.
      EXPECT_EQ(span.field("exception.message"), k.error);
    } else {
      EXPECT_TRUE(recorder->logged.empty());
    }
  }
  // The layer is identified by its address. Removing it keeps later tests in this process from
  // reporting to this recorder.
  trace::remove_layer(recorder.get());
}

}  // namespace
}  // namespace vex::http
