// LoopWatch: a measuring aid that tells how long one step of an event loop (one handler run
// by its thread) keeps that thread busy, apart from the time the thread waits for a
// processor on a loaded machine.
//
// A watchdog thread samples, every 250 us, each loop's step count and its thread's CPU
// clock: the CPU time a thread spends while its count stands still belongs to one step.
// Once a second it logs the longest such step of any loop (Info, target
// "vexilo::http::loop_watch"). The figure may fall short by one sampling interval (the part
// of a step before the first sample that sees it running is not counted; a watchdog that
// oversleeps on a loaded machine makes that interval longer). The loops pay nothing but
// their step count; the watchdog costs one clock read per loop per sample.
//
// The server runs it when the environment variable VEXILO_LOOP_WATCH is set (the serving
// benchmarks do); nothing else depends on it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/runtime.h"

namespace vex::http {

class LoopWatch {
 public:
  struct Loop {
    pthread_t thread;
    const rt::LocalSet* set;
  };

  // Starts watching; every thread must be running.
  explicit LoopWatch(std::vector<Loop> loops);
  // Stops and joins the watchdog; call before the loops' threads end.
  ~LoopWatch();
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  // Whether the environment asks for the watch.
  static bool wanted();

 private:
  void watch(std::vector<Loop> loops);

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vex::http
