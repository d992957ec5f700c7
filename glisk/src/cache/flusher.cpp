/*
 * Runs a background thread that periodically rolls the log buffer, gives part of the period to
 * garbage collection in the page cache, then syncs the log file. Thread and owner share a state
 * under one mutex, which the thread holds through a whole pass and releases only to sleep or to
 * end. The destructor requests a stop and waits for Stopped, which the thread reports after a roll
 * that wrote nothing, or after a failed roll, a failed sync or an exception.
 */
#include "cache/flusher.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "cache/page_cache.h"
#include "core/concurrency.h"
#include "core/logging.h"

namespace glisk {

namespace {
constexpr std::string_view TARGET = "glisk::flusher";
using Clock = std::chrono::steady_clock;

void run(Flusher::Shared& sh, PageCache& pc, std::uint64_t period_ms) {
  auto period = std::chrono::milliseconds(period_ms);
  std::unique_lock lock(sh.mu);
  // After a cleaning error the thread stops cleaning but keeps rolling and syncing,
  // so completed writes still reach the disk once per period.
  bool cleaning = true;
  // Gives up the lock, so it must be the last thing run() does on any path.
  auto stop = [&] {
    sh.state = Flusher::State::Stopped;
    lock.unlock();
    sh.cv.notify_all();
  };
  if (sh.state != Flusher::State::Working) return stop();
  for (;;) {
    auto before = Clock::now();
    std::uint64_t written;
    {
      auto gate = ConcurrencyControl::read();
      Guard guard = pin();
      auto rolled = pc.log().roll_iobuf(guard);
      if (!rolled) {
        GLISK_ERROR(TARGET, "failed to flush from periodic flush thread: {}", rolled.error());
        return stop();
      }
      written = *rolled;
    }
    // On a stop request, passes skip cleaning, sync and sleep, and roll again until one roll
    // writes nothing.
    if (sh.state != Flusher::State::Working) {
      if (written == 0) return stop();
      continue;
    }
    if (cleaning) {
      for (;;) {
        auto did = pc.attempt_gc();
        if (!did) {
          GLISK_ERROR(TARGET, "failed to clean file from periodic flush thread: {}", did.error());
          cleaning = false;
          break;
        }
        // Cleaning gets at least one attempt, then ends at half the period counted from the pass's
        // start: with 500 ms, no new attempt begins after 250 ms.
        if (!*did || sh.state != Flusher::State::Working || Clock::now() - before >= period / 2) break;
      }
    }
    auto synced = pc.log().sync_file();
    if (!synced) {
      // A failed fsync may have dropped written pages; a later sync could then
      // report them durable. Make it the database's error so no write is trusted.
      GLISK_ERROR(TARGET, "failed to fsync from periodic flush thread: {}", synced.error().io_error());
      pc.config().set_global_error(synced.error());
      return stop();
    }
    auto elapsed = Clock::now() - before;
    // With a period of 500 ms, a pass of 120 ms sleeps 380 ms; one of 700 ms sleeps 1 ms, which
    // still frees the mutex for waiting callers.
    Clock::duration sleep = period >= elapsed ? Clock::duration(period - elapsed) : Clock::duration(std::chrono::milliseconds(1));
    if (sh.state == Flusher::State::Working) sh.cv.wait_until(lock, Clock::now() + sleep);
    if (written == 0 && sh.state != Flusher::State::Working) return stop();
  }
}
}  // namespace

Flusher::Flusher(std::string name, std::shared_ptr<PageCache> pc, std::uint64_t flush_every_ms)
    : shared_(std::make_shared<Shared>()) {
  try {
    thread_ = std::thread([sh = shared_, pc = std::move(pc), flush_every_ms, name] {
      // Linux limits thread names to 15 characters plus the terminator and rejects longer ones.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        run(*sh, *pc, flush_every_ms);
      } catch (...) {
        // Without this the owner's stop would wait for a state nobody sets.
        std::lock_guard l(sh->mu);
        sh->state = State::Stopped;
        sh->panicked = true;
        sh->cv.notify_all();
      }
    });
  } catch (const std::system_error& e) {
    GLISK_ERROR(TARGET, "failed to start the periodic flush thread: {}", IoError::from_errno(e.code().value()));
    shared_->state = State::Stopped;
  }
}

Flusher::~Flusher() {
  std::unique_lock lock(shared_->mu);
  if (shared_->state == State::Working) {
    shared_->state = State::StopRequested;
    shared_->cv.notify_all();
  }
  while (shared_->state != State::Stopped) shared_->cv.wait_for(lock, std::chrono::milliseconds(100));
  std::lock_guard tl(thread_mu_);
  // Joining with mu held cannot deadlock, since the thread no longer takes mu once it has set
  // Stopped.
  if (thread_.joinable()) thread_.join();
  if (shared_->panicked) GLISK_ERROR(TARGET, "error joining Periodic thread: {}", "Any { .. }");
}

Flusher::State Flusher::state() const {
  std::lock_guard l(shared_->mu);
  return shared_->state;
}

}  // namespace glisk
