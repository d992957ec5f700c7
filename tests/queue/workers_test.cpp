// The worker bodies as start-up builds them, each run on one real job of its queue: a glisk
// repository in a temporary folder, with the file store and with the object store on s3rver
// (VEXILO_S3_ENDPOINT), and the media tools inspecting the upload.
#include "queue/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "future/future.h"
#include "queue/push.h"
#include "repo/glisk/glisk_repo.h"
#include "startup/app_factory.h"
#include "store/file_store/file_store.h"
#include "store/object_store/object_store.h"
#include "store/s3rver_endpoint.h"
#include "support/media/media_fixtures.h"
#include "sync/runtime.h"

namespace vex::queue {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// What the two jobs left behind.
struct Effects {
  std::optional<UploadResult> upload;  // the ingest job's recorded outcome
  bool alias_has_hash = false;
  bool raw_file_kept = true;           // the raw upload, removed once ingested
  bool cleaned_file_kept = true;       // the file the cleanup job removes
  std::string failure;
};

template <class S>
asio::awaitable<bool> stored(const S& store, const repo::Identifier& id) {
  auto len = co_await store.len(id);
  co_return len.has_value();
}

// Runs `body` until `effect` has come to pass (at most 60 s), then cancels it.
template <class Body>
asio::awaitable<bool> run_until(Body body, std::function<asio::awaitable<bool>()> effect) {
  auto wait = [](std::function<asio::awaitable<bool>()> effect) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 1200; ++i) {
      if (co_await effect()) co_return true;
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return false;
  };
  auto waiting = wait(std::move(effect));
  auto ended = co_await (std::move(body) || std::move(waiting));
  co_return ended.index() == 1 && std::get<1>(ended);
}

template <class S>
asio::awaitable<Effects> one_job_each(const startup::QueueWorkers<S>& workers, std::shared_ptr<TmpDir> tmp,
                                      repo::ArcRepo repo, S store, http_client::Client client,
                                      config::ConfigFile config) {
  Effects out;
  const std::string png = test_media::Fixtures::get().bytes("png");

  // An upload as the backgrounded route leaves it: raw bytes stored, an ingest job queued.
  auto raw = co_await store.save_bytes(Bytes::copy_from(png), MediaType::from_static("application/octet-stream"));
  auto upload = co_await repo->create_upload();
  if (!raw || !upload) co_return Effects{.failure = "no raw upload"};
  if (!co_await queue_ingest(repo, *raw, *upload, std::nullopt)) co_return Effects{.failure = "no ingest job"};
  // The bodies and the checks are made before the co_await that runs them: GCC 12 copies an
  // argument made inside a co_await expression byte for byte, which breaks what owns memory.
  auto process = workers.process_worker(tmp, repo, store, client, config);
  // The job removes the raw file before it records the outcome: the body is stopped only once
  // the outcome is recorded, or the stop could fall between the two and leave no outcome.
  std::function<asio::awaitable<bool>()> outcome_recorded = [&]() -> asio::awaitable<bool> {
    auto waited = co_await with_timeout(repo->wait(*upload), std::chrono::milliseconds(50));
    if (!waited || !*waited) co_return false;
    out.upload = std::move(**waited);
    co_return true;
  };
  const bool ingested = co_await run_until(std::move(process), std::move(outcome_recorded));
  if (!ingested) co_return Effects{.failure = "the ingest job did not finish"};
  if (out.upload)
    if (const auto* done = std::get_if<UploadResult::Success>(&out.upload->value)) {
      auto hash = co_await repo->hash(done->alias);
      out.alias_has_hash = hash && hash->has_value();
    }
  out.raw_file_kept = co_await stored(store, *raw);

  auto doomed = co_await store.save_bytes(Bytes::copy_from(png), MediaType::from_static("image/png"));
  if (!doomed) co_return Effects{.failure = "no file to clean up"};
  if (!co_await queue_cleanup_identifier(repo, *doomed)) co_return Effects{.failure = "no cleanup job"};
  auto cleanup = workers.cleanup_worker(repo, store, config);
  std::function<asio::awaitable<bool>()> doomed_gone = [&]() -> asio::awaitable<bool> {
    co_return !(co_await stored(store, *doomed));
  };
  (void)co_await run_until(std::move(cleanup), std::move(doomed_gone));
  out.cleaned_file_kept = co_await stored(store, *doomed);
  co_return out;
}

template <class S>
startup::QueueWorkers<S> bodies() {
  startup::QueueWorkers<S> w;
  w.cleanup_worker = cleanup_worker_body<S>();
  w.process_worker = process_worker_body<S>(concurrent_processor::ProcessMap::make());
  return w;
}

class WorkersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_media::put_magick_front_first();
  }

  void expect_both_jobs_done(const Effects& e, const std::string& store) {
    ASSERT_EQ(e.failure, "") << store;
    ASSERT_TRUE(e.upload.has_value()) << store;
    EXPECT_NE(std::get_if<UploadResult::Success>(&e.upload->value), nullptr) << store << ": " << e.upload->log_form();
    EXPECT_TRUE(e.alias_has_hash) << store;
    EXPECT_FALSE(e.raw_file_kept) << store;
    EXPECT_FALSE(e.cleaned_file_kept) << store;
  }

  test_media::TempFolder dir{"vexilo-workers"};
  std::shared_ptr<repo::glisk::GliskRepo> glisk = [this] {
    auto r = repo::glisk::GliskRepo::build(dir.path() / "repo", 64 << 20, dir.path() / "exports");
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }();
  repo::ArcRepo repo = glisk;
  http_client::Client client = *http_client::build_client(std::chrono::seconds(30));
};

TEST_F(WorkersTest, TheBodiesFillTheSeamsOfBothStores) {
  rt::LocalSet set;
  auto tmp = set.block_on(TmpDir::init());
  ASSERT_TRUE(tmp.has_value());

  const auto file_workers = bodies<store::FileStore>();
  ASSERT_TRUE(file_workers.complete());
  auto files = set.block_on(store::FileStore::build(dir.path() / "files", repo));
  ASSERT_TRUE(files.has_value());
  expect_both_jobs_done(set.block_on(one_job_each(file_workers, *tmp, repo, *files, client, config::ConfigFile{})),
                        "file store");

  const auto object_workers = bodies<store::ObjectStore>();
  ASSERT_TRUE(object_workers.complete());
  auto url = config::Url::parse(testing::s3rver_endpoint());
  ASSERT_TRUE(url.has_value());
  auto setup = set.block_on(store::ObjectStore::build(*url, "vexilo", store::s3::UrlStyle::Path, "us-east-1",
                                                      "S3RVER", "S3RVER", std::nullopt, 15, 30, std::nullopt, repo));
  ASSERT_TRUE(setup.has_value()) << setup.error().log_form();
  store::ObjectStore objects = std::move(setup).value().attach_client(client);
  expect_both_jobs_done(set.block_on(one_job_each(object_workers, *tmp, repo, objects, client, config::ConfigFile{})),
                        "object store");
}

}  // namespace
}  // namespace vex::queue
