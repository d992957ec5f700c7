/*
 * Turns each event that passes the layer's filter into one finished text and hands it to the sink
 * in a single call. on_event supplies the current time, and format collects the enclosing spans
 * that pass the same filter and lays them out in the chosen style. The text styles print values
 * through render, while JSON keeps their types. Because format takes the timestamp as an argument,
 * its text doesn't depend on the clock.
 */
#include "trace/log_layer.h"

#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vex::trace {

namespace {

using Fields = std::vector<std::pair<std::string, FieldValue>>;

// Parentheses matter here: with braces, nlohmann::json may read the value as a one-element array.
nlohmann::ordered_json json_value(const FieldValue& v) {
  return std::visit([](const auto& x) { return nlohmann::ordered_json(x); }, v);
}

// A string field shown inside a line keeps its text; the message is shown bare.
void append_fields(std::string& out, const Fields& fields, std::string_view sep = " ") {
  // Leaves out the separator where the text already ends in an opening: after "{", the fields a=1
  // and b=2 give "{a=1 b=2".
  bool first = out.empty() || out.back() == ' ' || out.back() == '{';
  for (const auto& [k, v] : fields) {
    if (!first) out += sep;
    first = false;
    out += k;
    out += '=';
    out += render(v);
  }
}

// The spans around an event that this layer shows, outermost first.
std::vector<const SpanData*> visible_spans(const Span& current,
                                           const std::function<bool(const Callsite&)>& pass) {
  // Walks from the innermost span to the root. A span that fails the filter is skipped, but its
  // ancestors are still tested. The pointers don't own the spans, so they must not outlive
  // `current`.
  std::vector<const SpanData*> out;
  for (const SpanData* s = current.data(); s != nullptr; s = s->parent().get()) {
    if (pass(s->callsite())) out.push_back(s);
  }
  // Collected as inner, middle, root; returned as root, middle, inner.
  return {out.rbegin(), out.rend()};
}

}  // namespace

LineSink stdout_sink() {
  return [](std::string_view text) {
    // Shared by every sink this function returns, so layers with separate sinks still don't mix
    // their lines.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Text left in the stdio buffer could be lost if the process aborts.
    std::fflush(stdout);
  };
}

std::string utc_timestamp() {
  auto now = std::chrono::system_clock::now();
  // Seconds and fraction come from one clock reading, so they can't disagree: 1700000000004056
  // splits into 1700000000 and 4056, printed as ".004056".
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  // gmtime_r fills the caller's struct, where gmtime would share a static one between threads.
  // Years count from 1900 and months from 0, hence the additions below.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
}

LogLayer::LogLayer(LogStyle style, Filter filter, LineSink sink)
    : style_(style), filter_(std::move(filter)), sink_(std::move(sink)) {}

bool LogLayer::passes(const Callsite& cs) const {
  // The empty case comes first because calling an empty std::function throws.
  return !filter_ || filter_(cs.target, cs.level);
}

bool LogLayer::enabled(const Callsite& cs) const { return passes(cs); }

void LogLayer::on_event(const Event& event) {
  if (!passes(event.callsite)) return;
  sink_(format(event, utc_timestamp()));
}

std::string LogLayer::format(const Event& event, std::string_view timestamp) const {
  const Callsite& cs = event.callsite;
  // Spans are judged by their own target and level, so a debug span around an info event is
  // missing from the line when the filter stops at info.
  auto spans = visible_spans(event.span, [this](const Callsite& c) { return passes(c); });
  std::string level(level_name(cs.level));
  std::string out;
  switch (style_) {
    case LogStyle::Normal:
    case LogStyle::Compact: {
      out = fmt::format("{} {:>5} ", timestamp, level);
      // For a span "request" with id=7 around "resize" without fields, Normal writes
      // "request{id=7}:resize: ", while Compact writes "request:resize: " and puts id=7 at the end
      // of the line.
      for (std::size_t i = 0; i < spans.size(); ++i) {
        out += spans[i]->callsite().name;
        if (style_ == LogStyle::Normal) {
          auto f = spans[i]->fields();
          if (!f.empty()) {
            out += '{';
            append_fields(out, f);
            out += '}';
          }
        }
        out += ':';
      }
      if (!spans.empty()) out += ' ';
      out += cs.target;
      out += ": ";
      out += event.message;
      if (!event.fields.empty()) {
        // append_fields sees this space and adds no separator of its own.
        out += ' ';
        append_fields(out, event.fields);
      }
      if (style_ == LogStyle::Compact) {
        // Compact lines carry the span fields after the event's own, innermost span first.
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
          auto f = (*it)->fields();
          // Skipping here avoids a stray space for a span without fields.
          if (f.empty()) continue;
          out += ' ';
          append_fields(out, f);
        }
      }
      out += '\n';
      break;
    }
    case LogStyle::Pretty: {
      out = fmt::format("  {} {:>5} {}: {}", timestamp, level, cs.target, event.message);
      for (const auto& [k, v] : event.fields) out += fmt::format(", {}: {}", k, render(v));
      out += fmt::format("\n    at {}:{}\n", cs.file, cs.line);
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        out += fmt::format("    in {}::{}", (*it)->callsite().target, (*it)->callsite().name);
        auto f = (*it)->fields();
        // Two fields come out as " with a: 1, b: 2"; a span without fields ends after its name.
        for (std::size_t i = 0; i < f.size(); ++i) {
          out += fmt::format("{} {}: {}", i == 0 ? " with" : ",", f[i].first, render(f[i].second));
        }
        out += '\n';
      }
      // The blank line separates this multi-line block from the next event.
      out += '\n';
      break;
    }
    case LogStyle::Json: {
      auto span_json = [](const SpanData& s) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& [k, v] : s.fields()) j[k] = json_value(v);
        // Set after the fields, so the span's own name wins over a field called "name".
        j["name"] = s.callsite().name;
        return j;
      };
      nlohmann::ordered_json j;
      j["timestamp"] = timestamp;
      j["level"] = level;
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      fields["message"] = event.message;
      for (const auto& [k, v] : event.fields) fields[k] = json_value(v);
      j["fields"] = std::move(fields);
      j["target"] = cs.target;
      // With no visible span both keys are left out. Otherwise the innermost span appears twice:
      // as "span" and as the last element of "spans".
      if (!spans.empty()) {
        j["span"] = span_json(*spans.back());
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const SpanData* s : spans) list.push_back(span_json(*s));
        j["spans"] = std::move(list);
      }
      // Invalid UTF-8 in a message or field is replaced rather than failing the line.
      out = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      out += '\n';
      break;
    }
  }
  return out;
}

}  // namespace vex::trace
