// The span core of the tracing facility: spans with names, targets, levels and fields, the
// current span, events, and the layer hook that output formats and exporters plug into.
//
// A callsite (one per VEX_SPAN/VEX_EVENT use) caches whether any installed layer wants it;
// with no layer interested a disabled span or event costs two relaxed atomic loads. Spans
// are shared handles: a span is closed when its last handle goes. The current span is a
// per-thread value; coroutines carry theirs across suspension with trace::instrument
// (trace/instrument.h), which re-enters it at every resumption. Span::Entered is for
// synchronous regions only and must never be held across a co_await.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vex::trace {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// The text form of a field value as log lines show it.
std::string render(const FieldValue& value);

// One named field of a span or an event. The value is mutable so that the span or event
// takes it out of the (const) initializer list by move, not by a second copy of its text.
struct Field {
  std::string_view name;
  mutable FieldValue value;

  template <class V>
  Field(std::string_view n, V&& v) : name(n), value(to_value(std::forward<V>(v))) {}

  template <class V>
  static FieldValue to_value(V&& v) {
    using D = std::decay_t<V>;
    if constexpr (std::is_same_v<D, bool>) {
      return FieldValue(std::in_place_type<bool>, v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return FieldValue(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
      return FieldValue(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
      return FieldValue(std::in_place_type<double>, static_cast<double>(v));
    } else if constexpr (std::is_constructible_v<std::string, V&&>) {
      return FieldValue(std::in_place_type<std::string>, std::string(std::forward<V>(v)));
    } else {
      return FieldValue(std::in_place_type<std::string>, fmt::format("{}", v));
    }
  }
};

// A static description of one span or event site. Constant after construction except for
// its cached interest.
struct Callsite {
  const char* name;
  const char* target;
  Level level;
  const char* file;
  unsigned line;
  bool is_span;

  // Whether any installed layer wants this callsite; cached until the layers change.
  bool enabled() const noexcept;

  // (generation << 1) | enabled; 0 means not yet asked.
  mutable std::atomic<std::uint64_t> interest_{0};
  bool refresh() const noexcept;
};

class Span;

// The data of one open span, shared by its handles.
class SpanData {
 public:
  SpanData(const Callsite& cs, std::shared_ptr<SpanData> parent, std::uint64_t id);
  ~SpanData();
  SpanData(const SpanData&) = delete;
  SpanData& operator=(const SpanData&) = delete;

  const Callsite& callsite() const noexcept { return *cs_; }
  std::uint64_t id() const noexcept { return id_; }
  const std::shared_ptr<SpanData>& parent() const noexcept { return parent_; }
  // A copy of the recorded fields, in recording order (a field recorded twice keeps its
  // first place and takes the new value).
  std::vector<std::pair<std::string, FieldValue>> fields() const;

 private:
  friend class Span;
  const Callsite* cs_;
  std::shared_ptr<SpanData> parent_;
  std::uint64_t id_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, FieldValue>> fields_;
};

class Span {
 public:
  // The disabled span: entering it changes nothing, recording into it does nothing.
  Span() noexcept = default;
  explicit Span(std::shared_ptr<SpanData> data) noexcept : d_(std::move(data)) {}

  // A new span at `cs` under `parent` (by default the current span). Returns the disabled
  // span when no layer wants the callsite.
  static Span make(const Callsite& cs, std::initializer_list<Field> fields = {});
  static Span make_with_parent(const Callsite& cs, Span parent,
                               std::initializer_list<Field> fields = {});
  // The span current on this thread (disabled when none).
  static Span current();

  bool is_none() const noexcept { return !d_; }
  explicit operator bool() const noexcept { return static_cast<bool>(d_); }
  const SpanData* data() const noexcept { return d_.get(); }
  const std::shared_ptr<SpanData>& shared() const noexcept { return d_; }
  std::string_view name() const noexcept { return d_ ? d_->cs_->name : std::string_view(); }
  std::string_view target() const noexcept { return d_ ? d_->cs_->target : std::string_view(); }
  Span parent() const { return d_ ? Span(d_->parent_) : Span(); }

  // Records (or replaces) a field and tells the layers.
  void record(std::string_view field, FieldValue value) const;

  // Makes this span current until the guard goes. Synchronous regions only.
  class [[nodiscard]] Entered {
   public:
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    friend class Span;
    explicit Entered(std::shared_ptr<SpanData> span);
    std::shared_ptr<SpanData> span_;
    std::shared_ptr<SpanData> prev_;
  };
  Entered enter() const { return Entered(d_); }

  friend bool operator==(const Span& a, const Span& b) noexcept { return a.d_ == b.d_; }

 private:
  std::shared_ptr<SpanData> d_;
};

// One event: a message at a callsite, with fields, inside the current span.
struct Event {
  const Callsite& callsite;
  std::string message;
  std::vector<std::pair<std::string, FieldValue>> fields;
  Span span;
};

// An output of the tracing facility (log format, exporter, test recorder). Callbacks run on
// the thread that makes the span or event and must be thread-safe.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual bool enabled(const Callsite& cs) const = 0;
  virtual void on_new_span(const Span&) {}
  virtual void on_record(const Span&, std::string_view /*field*/, const FieldValue&) {}
  virtual void on_enter(const Span&) {}
  virtual void on_exit(const Span&) {}
  virtual void on_close(const SpanData&) {}
  virtual void on_event(const Event&) {}
};

// Installs a layer; every callsite's interest is asked again. Also installs the span-trace
// capture hook of the service error, so errors carry the open spans.
void add_layer(std::shared_ptr<Layer> layer);
void remove_layer(const Layer* layer);
void clear_layers();

// Delivers an event at `cs` (callers check cs.enabled() first; the macro does).
void dispatch_event(const Callsite& cs, std::string message,
                    std::initializer_list<Field> fields = {});

// Installs the capture hook of core's SpanTrace (idempotent; add_layer calls it).
void install_span_trace_hook() noexcept;

namespace detail {
// Swaps the thread's current span without telling the layers (the span-carrying executor
// re-enters a task's span at every resumption). Returns the previous one.
std::shared_ptr<SpanData> exchange_current(std::shared_ptr<SpanData> span) noexcept;
}  // namespace detail

}  // namespace vex::trace

// VEX_SPAN(level, target, name, {"field", value}...): a new span at a static callsite.
#define VEX_SPAN(lvl, tgt, nm, ...)                                                          \
  ([&]() -> ::vex::trace::Span {                                                             \
    static const ::vex::trace::Callsite vex_span_cs_{nm, tgt, lvl, __FILE__, __LINE__, true}; \
    if (!vex_span_cs_.enabled()) return ::vex::trace::Span();                                \
    return ::vex::trace::Span::make(vex_span_cs_, {__VA_ARGS__});                            \
  }())

// VEX_EVENT(level, target, "format {}", args...): an event inside the current span.
#define VEX_EVENT(lvl, tgt, ...)                                                             \
  do {                                                                                       \
    static const ::vex::trace::Callsite vex_event_cs_{"event", tgt, lvl, __FILE__, __LINE__, \
                                                      false};                                \
    if (vex_event_cs_.enabled())                                                             \
      ::vex::trace::dispatch_event(vex_event_cs_, ::fmt::format(__VA_ARGS__));               \
  } while (0)
