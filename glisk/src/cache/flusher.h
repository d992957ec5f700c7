// glisk periodic flusher: one thread per open database that, once per period, seals
// the current IO buffer, runs cleaning steps for up to half a period and syncs "db".
// Destroying the Flusher stops the thread (after a last roll that writes nothing)
// and joins it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace glisk {

class PageCache;

class Flusher {
 public:
  enum class State : std::uint8_t { Working = 0, StopRequested = 1, Stopped = 2 };

  Flusher(std::string name, std::shared_ptr<PageCache> pc, std::uint64_t flush_every_ms);
  Flusher(const Flusher&) = delete;
  ~Flusher();

  State state() const;

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    State state = State::Working;
    bool panicked = false;
  };

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex thread_mu_;
  std::thread thread_;
};

}  // namespace glisk
