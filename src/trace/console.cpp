/*
 * Collects text entries for the runtime's spans and events in a bounded queue and serves them with
 * the live tasks as one JSON document. Callbacks filter by target and push under the layer's
 * mutex, and a request to the endpoint copies the queue out under the same mutex. The endpoint's
 * handler shares ownership of the layer, so the layer lives at least as long as the handler.
 */
#include "trace/console.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "sync/task_registry.h"
#include "trace/log_layer.h"

namespace vex::trace {

namespace {
bool is_runtime_target(std::string_view target) {
  return target.starts_with("vexilo::sync") || target.starts_with("runtime");
}
}  // namespace

ConsoleLayer::ConsoleLayer(std::uint64_t buffer_capacity) : capacity_(buffer_capacity) {}

bool ConsoleLayer::enabled(const Callsite& cs) const { return is_runtime_target(cs.target); }

void ConsoleLayer::push(Entry entry) {
  std::lock_guard lock(mu_);
  // Zero needs its own exit: the loop below would find 0 >= 0 true on an empty queue and pop from
  // nothing.
  if (capacity_ == 0) {
    ++dropped_;
    return;
  }
  // With capacity 3 and three entries held, the oldest goes, the dropped count rises by one and
  // the new entry makes three again.
  while (events_.size() >= capacity_) {
    events_.pop_front();
    ++dropped_;
  }
  events_.push_back(std::move(entry));
}

void ConsoleLayer::on_new_span(const Span& span) {
  const Callsite& cs = span.data()->callsite();
  if (!is_runtime_target(cs.target)) return;
  std::string text = cs.name;
  // Fields are copied as they stand when the span opens; later changes don't reach the entry.
  for (const auto& [k, v] : span.data()->fields()) text += " " + k + "=" + render(v);
  push({utc_timestamp(), std::string(level_name(cs.level)), cs.target, std::move(text)});
}

void ConsoleLayer::on_event(const Event& event) {
  if (!is_runtime_target(event.callsite.target)) return;
  push({utc_timestamp(), std::string(level_name(event.callsite.level)), event.callsite.target,
        event.message});
}

std::string ConsoleLayer::page() const {
  nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
  // Tasks are read before the lock is taken, so listing them doesn't hold up push().
  for (const sync::TaskInfo& t : sync::live_tasks()) {
    std::ostringstream thread;
    thread << t.spawned_on;
    tasks.push_back({{"id", t.id},
                     {"name", std::string(t.name.view())},
                     {"kind", t.kind == sync::TaskKind::Local ? "local" : "blocking"},
                     {"location", std::string(t.location.file_name()) + ":" +
                                      std::to_string(t.location.line())},
                     {"thread", thread.str()}});
  }
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  std::uint64_t dropped;
  {
    // One lock covers the entries and the count, so the two agree; the serialising below runs
    // unlocked.
    std::lock_guard lock(mu_);
    for (const Entry& e : events_) {
      events.push_back(
          {{"time", e.time}, {"level", e.level}, {"target", e.target}, {"text", e.text}});
    }
    dropped = dropped_;
  }
  nlohmann::ordered_json j;
  j["tasks"] = std::move(tasks);
  j["events"] = std::move(events);
  j["dropped_events"] = dropped;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<Console, DynError> start_console(const config::SocketAddress& address,
                                        std::uint64_t buffer_capacity) {
  auto layer = std::make_shared<ConsoleLayer>(buffer_capacity);
  auto endpoint = metrics::HttpEndpoint::start(address, [layer](std::string_view) {
    return metrics::EndpointResponse{200, "application/json", layer->page()};
  });
  if (!endpoint) return Err(DynError::msg(std::move(endpoint.error())));
  return Console{std::move(layer), std::move(*endpoint)};
}

}  // namespace vex::trace
