#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "sync/test_util.h"
#include "tmp_file/tmp_file.h"

namespace vex {
namespace {

using namespace test_prelude;
namespace fs = std::filesystem;

std::shared_ptr<TmpDir> make_dir() {
  auto dir = run_local(TmpDir::init());
  EXPECT_TRUE(dir.has_value());
  return std::move(*dir);
}

// Background removals finish soon after the drop; wait a bounded while for them.
awaitable<bool> gone_soon(fs::path p) {
  for (int i = 0; i < 10000 && fs::exists(p); ++i) co_await sleep_for(1ms);
  co_return !fs::exists(p);
}

TEST(TmpDir, IsPrivateAndHandsOutFreshPathsInside) {
  auto dir = make_dir();
  struct stat st {};
  ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto a = dir->tmp_file(".png");
  auto b = dir->tmp_file(".png");
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(a.path().parent_path(), dir->path());
  EXPECT_EQ(a.path().filename().string().size(), 36u + 4u);
  EXPECT_EQ(a.path().extension(), ".png");
  auto plain = dir->tmp_file();
  EXPECT_EQ(plain.path().filename().string().size(), 36u);
  EXPECT_FALSE(fs::exists(a.path()));  // nothing is made on disk
}

TEST(TmpDir, FilesAndFoldersVanishAfterDrop) {
  auto dir = make_dir();
  run_local([dir]() -> awaitable<void> {
    fs::path written;
    {
      auto f = dir->tmp_file(".txt");
      std::ofstream(f.path()) << "x";
      written = f.path();
    }
    EXPECT_TRUE(co_await gone_soon(written));
    { auto never = dir->tmp_file(".mp4"); }  // never written: nothing to remove, no error
    fs::path folder;
    {
      auto made = co_await dir->tmp_folder();
      CO_ASSERT_TRUE(made.has_value());
      folder = made->path();
      EXPECT_TRUE(fs::is_directory(folder));
      fs::create_directory(folder / "sub");
      std::ofstream(folder / "sub" / "out.png") << "tool output";
    }
    EXPECT_TRUE(co_await gone_soon(folder));
  }());
}

TEST(TmpDir, CleanupByAnEarlierHolderLeavesItToTheLast) {
  auto dir = make_dir();
  fs::path p = dir->path();
  auto handler_copy = dir;
  auto r = run_local(TmpDir::cleanup(std::move(dir)));
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(fs::exists(p));
  std::ofstream(p / "left-over") << "y";
  handler_copy.reset();  // the last holder removes the tree
  EXPECT_FALSE(fs::exists(p));
}

TEST(TmpDir, CleanupRemovesTheTreeOrReportsWhyNot) {
  auto dir = make_dir();
  fs::path p = dir->path();
  std::ofstream(p / "file") << "z";
  EXPECT_TRUE(run_local(TmpDir::cleanup(std::move(dir))).has_value());
  EXPECT_FALSE(fs::exists(p));

  auto outside = make_dir();
  fs::remove_all(outside->path());
  auto r = run_local(TmpDir::cleanup(std::move(outside)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found());
}

// What a process leaves in the parent: its directory (with a file in it) and the companion
// that its lock is taken on.
fs::path leave_dir(const fs::path& parent) {
  fs::path dir = parent / Uuid::new_v4().to_string();
  fs::create_directory(dir);
  std::ofstream(dir / "upload.png") << "partial";
  fs::create_directory(dir.string() + ".owner");
  return dir;
}

TEST(TmpDir, TheDirectoriesOfProcessesThatAreGoneAreRemovedAtTheNextStart) {
  auto parent = make_dir();
  const fs::path p = parent->path();
  const fs::path dead = leave_dir(p), alive = leave_dir(p);
  // A running process holds the lock on its companion.
  int held = ::open((alive.string() + ".owner").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Directories the service did not make this way are never touched.
  const fs::path foreign = p / Uuid::new_v4().to_string(), other = p / "not-a-uuid.owner";
  fs::create_directory(foreign);
  fs::create_directory(other);

  auto next = run_local(TmpDir::init_in(p));
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dead.string() + ".owner"));
  EXPECT_TRUE(fs::exists(alive / "upload.png"));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(other));
  // The new directory is held in turn, and its companion goes with it.
  const fs::path mine = (*next)->path();
  EXPECT_NE(::flock(::open((mine.string() + ".owner").c_str(), O_RDONLY | O_DIRECTORY), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(run_local(TmpDir::cleanup(std::move(*next))).has_value());
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(mine.string() + ".owner"));

  // Once its process is gone, the last one goes too.
  ::close(held);
  auto after = run_local(TmpDir::init_in(p));
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(fs::exists(alive));
}

TEST(TmpDir, MissingParentFailsInit) {
  auto r = run_local(TmpDir::init_in("/nonexistent-parent-for-vexilo-tests/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found());
}

}  // namespace
}  // namespace vex
