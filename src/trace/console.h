// The runtime diagnostics console: a layer that keeps the most recent runtime events in a
// bounded buffer, and an HTTP endpoint on a thread of its own that shows the live named
// tasks and those events as JSON.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "config/socket_address.h"
#include "core/errors/dyn_error.h"
#include "core/result.h"
#include "metrics/http_endpoint.h"
#include "trace/trace.h"

namespace vex::trace {

class ConsoleLayer final : public Layer {
 public:
  explicit ConsoleLayer(std::uint64_t buffer_capacity);

  // The runtime's own spans and events: task spawning, channels, notifiers, semaphores.
  bool enabled(const Callsite& cs) const override;
  void on_new_span(const Span& span) override;
  void on_event(const Event& event) override;

  // {"tasks":[{"id","name","kind","location","thread"}...],"events":[...],"dropped_events":n}
  std::string page() const;

 private:
  struct Entry {
    std::string time;
    std::string level;
    std::string target;
    std::string text;
  };
  void push(Entry entry);

  std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::deque<Entry> events_;
  std::uint64_t dropped_ = 0;
};

struct Console {
  std::shared_ptr<ConsoleLayer> layer;
  std::unique_ptr<metrics::HttpEndpoint> endpoint;
};

// Builds the layer and starts its endpoint on `address`.
Result<Console, DynError> start_console(const config::SocketAddress& address,
                                        std::uint64_t buffer_capacity);

}  // namespace vex::trace
