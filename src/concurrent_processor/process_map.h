// ProcessMap: the generations of variants in flight, so that concurrent requests for one
// variant share one generation.
//
// The map is keyed by the original's Hash and the variant path. The first caller for a key
// becomes the generator: it stores the receiving end of a one-value channel under the key
// and runs the generation in its own task. Every caller that finds the key waits on that
// channel instead and receives the same details and the same byte buffer (shared, not
// copied). Only the generator sees a failure of the generation; waiters then fail with
// Canceled ("panic"), as they do when the generation's task is dropped unfinished (its task
// set ended). The generator's caller only waits for that task ("generate-variant", on the
// caller's local task set): when the caller goes away mid-generation, the generation runs on
// and serves the waiters.
//
// An entry lives from its insert to the end of its generation, or to the abandonment of its
// task; nothing is remembered afterwards. Each insert counts
// "vexilo.process-map.inserted" and each removal "vexilo.process-map.removed", so their
// difference is the number of entries. A generator removes only its own entry: once its
// generation has ended, the key may already belong to a newer generator.
//
// Handles are cheap copies of one shared map, usable from any thread; waiters suspend and
// are resumed on their own executors.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/details.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/result.h"

namespace vex::concurrent_processor {

inline constexpr const char* kTarget = "vexilo::concurrent_processor";

// A generated variant: its details and its bytes in one shared, immutable buffer.
struct ProcessResult {
  Details details;
  Bytes bytes;
};

using ProcessFuture = boost::asio::awaitable<Result<ProcessResult, Error>>;

class ProcessMap {
 public:
  // A new, empty map.
  static ProcessMap make();

  // Runs `generation` (not yet started) as the key's generator, or waits for the generation
  // already running for the key; a waiter never starts its own and releases it unrun. Must
  // be called on a thread that runs a local task set.
  ProcessFuture process(Hash hash, std::string path, ProcessFuture generation) const;

  // The number of generations in flight.
  std::size_t size() const;

  struct Inner;

 private:
  explicit ProcessMap(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace vex::concurrent_processor
