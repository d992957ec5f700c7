/*
 * Keeps the installed layers, the current span of each thread and the life of spans, and calls the
 * layers at each step. The layer set is immutable: add, remove and clear publish a new one and
 * then advance g_generation, which makes threads reload their set and callsites ask again. Span
 * creation, recording, entering, closing and events all walk the set through LayerWalk. A span
 * closes when its last handle goes, in the destructor of SpanData.
 */
#include "trace/trace.h"

#include <algorithm>

#include "core/span_trace.h"

namespace vex::trace {

namespace {

using Layers = std::vector<std::shared_ptr<Layer>>;

// Starts at 1, so that the zero in a new callsite or thread never matches and forces a first look.
std::atomic<std::uint64_t> g_generation{1};
std::atomic<bool> g_any_layer{false};
std::atomic<std::uint64_t> g_next_span_id{1};

// The registry is never destroyed: threads that outlive main (the blocking pool, the database
// drivers' threads) may still log while the process exits.
std::mutex& layers_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::atomic<std::shared_ptr<const Layers>>& layers_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Layers>>(std::make_shared<const Layers>());
  return *slot;
}

// Each thread keeps the set it saw last and loads the shared one again only once the
// generation moved: a load of the atomic shared_ptr takes a lock that every thread shares,
// and every span and event asks for the set. Spans walk the set through a reference, so that
// none touches the reference count that every thread would share; a set replaced while this
// thread walks it (a layer callback that makes a span) is kept until the outermost walk ends.
thread_local std::shared_ptr<const Layers> t_seen;
thread_local std::uint64_t t_seen_generation = 0;
thread_local int t_walking = 0;
thread_local std::vector<std::shared_ptr<const Layers>> t_retired;

const Layers& layers() {
  // The generation is read before the set. If a publish falls between, a newer set is kept under
  // an older number and merely loaded once more; the other order could keep an old set under the
  // new number.
  const std::uint64_t now = g_generation.load(std::memory_order_acquire);
  if (now != t_seen_generation || !t_seen) {
    // An outer walk still holds a reference to the old set, so it is parked rather than freed.
    if (t_walking > 0 && t_seen) t_retired.push_back(std::move(t_seen));
    t_seen = layers_slot().load(std::memory_order_acquire);
    t_seen_generation = now;
  }
  return *t_seen;
}

// The layers, for the length of one walk over them.
class LayerWalk {
 public:
  // layers() runs before the count goes up, so an outermost walk replaces a stale set without
  // parking it.
  LayerWalk() : ls_(layers()) { ++t_walking; }
  ~LayerWalk() {
    if (--t_walking == 0 && !t_retired.empty()) t_retired.clear();
  }
  LayerWalk(const LayerWalk&) = delete;
  LayerWalk& operator=(const LayerWalk&) = delete;
  Layers::const_iterator begin() const { return ls_.begin(); }
  Layers::const_iterator end() const { return ls_.end(); }

 private:
  const Layers& ls_;
};

// Callers hold layers_mutex. The set is stored before the generation moves, so a thread that sees
// the new number also finds the new set.
void publish(Layers next) {
  g_any_layer.store(!next.empty(), std::memory_order_release);
  layers_slot().store(std::make_shared<const Layers>(std::move(next)),
                      std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

thread_local std::shared_ptr<SpanData> t_current;

void store_field(std::vector<std::pair<std::string, FieldValue>>& fields, std::string_view name,
                 FieldValue value) {
  for (auto& [k, v] : fields) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::string(name), std::move(value));
}

// Lists the frames from the innermost span outwards.
SpanTrace capture_current() {
  std::vector<SpanFrame> frames;
  for (const SpanData* s = t_current.get(); s != nullptr; s = s->parent().get()) {
    SpanFrame f;
    f.name = s->callsite().name;
    f.target = s->callsite().target;
    for (auto& [k, v] : s->fields()) f.fields.emplace_back(k, render(v));
    frames.push_back(std::move(f));
  }
  return SpanTrace(std::move(frames));
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "TRACE";
}

std::string render(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

// With generation 3 and interest, the cached value is 7: 7 >> 1 is 3, so it is current, and the
// low bit says enabled. After the next publish it no longer matches and refresh() runs.
bool Callsite::enabled() const noexcept {
  if (!g_any_layer.load(std::memory_order_relaxed)) return false;
  std::uint64_t cached = interest_.load(std::memory_order_relaxed);
  if ((cached >> 1) == g_generation.load(std::memory_order_relaxed)) return cached & 1;
  return refresh();
}

bool Callsite::refresh() const noexcept {
  // Read before the layers are asked, so an answer overtaken by a publish carries the old number
  // and is not reused.
  std::uint64_t gen = g_generation.load(std::memory_order_acquire);
  bool on = false;
  for (const auto& l : LayerWalk()) {
    if (l->enabled(*this)) {
      on = true;
      break;
    }
  }
  interest_.store((gen << 1) | (on ? 1 : 0), std::memory_order_relaxed);
  return on;
}

SpanData::SpanData(const Callsite& cs, std::shared_ptr<SpanData> parent, std::uint64_t id)
    : cs_(&cs), parent_(std::move(parent)), id_(id) {}

// The layers run in the destructor body, while the fields and the parent link still exist. The
// parent handle is released afterwards, so a child closes before its parent.
SpanData::~SpanData() {
  for (const auto& l : LayerWalk()) l->on_close(*this);
}

std::vector<std::pair<std::string, FieldValue>> SpanData::fields() const {
  std::lock_guard lock(mu_);
  return fields_;
}

Span Span::make(const Callsite& cs, std::initializer_list<Field> fields) {
  return make_with_parent(cs, current(), fields);
}

Span Span::make_with_parent(const Callsite& cs, Span parent,
                            std::initializer_list<Field> fields) {
  // A disabled span is never made current, so spans made inside it attach to the enclosing span.
  if (!cs.enabled()) return Span();
  auto d = std::make_shared<SpanData>(cs, std::move(parent.d_),
                                      g_next_span_id.fetch_add(1, std::memory_order_relaxed));
  d->fields_.reserve(fields.size());
  // Needs no lock, because no other thread can see the data yet. The values are moved out of the
  // list, which is spent afterwards.
  for (const Field& f : fields) store_field(d->fields_, f.name, std::move(f.value));
  Span span(std::move(d));
  // Every layer is told, even one that does not want this callsite, so each must filter for
  // itself.
  for (const auto& l : LayerWalk()) l->on_new_span(span);
  return span;
}

Span Span::current() { return Span(t_current); }

void Span::record(std::string_view field, FieldValue value) const {
  if (!d_) return;
  {
    // Released before the layers run, since a callback may call fields(), which takes the same
    // mutex.
    std::lock_guard lock(d_->mu_);
    store_field(d_->fields_, field, value);
  }
  for (const auto& l : LayerWalk()) l->on_record(*this, field, value);
}

Span::Entered::Entered(std::shared_ptr<SpanData> span) : span_(std::move(span)) {
  if (!span_) return;
  // Current is switched before on_enter and restored after on_exit, so layers see this span as the
  // current one in both.
  prev_ = detail::exchange_current(span_);
  Span s(span_);
  for (const auto& l : LayerWalk()) l->on_enter(s);
}

Span::Entered::~Entered() {
  if (!span_) return;
  Span s(span_);
  for (const auto& l : LayerWalk()) l->on_exit(s);
  detail::exchange_current(std::move(prev_));
}

void add_layer(std::shared_ptr<Layer> layer) {
  install_span_trace_hook();
  std::lock_guard lock(layers_mutex());
  // Copies the set under the mutex; without it, two concurrent changes could start from the same
  // set and one would be lost.
  Layers next = *layers_slot().load(std::memory_order_acquire);
  next.push_back(std::move(layer));
  publish(std::move(next));
}

void remove_layer(const Layer* layer) {
  std::lock_guard lock(layers_mutex());
  Layers next = *layers_slot().load(std::memory_order_acquire);
  next.erase(std::remove_if(next.begin(), next.end(),
                            [&](const auto& l) { return l.get() == layer; }),
             next.end());
  publish(std::move(next));
}

void clear_layers() {
  std::lock_guard lock(layers_mutex());
  publish({});
}

void dispatch_event(const Callsite& cs, std::string message,
                    std::initializer_list<Field> fields) {
  Event ev{cs, std::move(message), {}, Span::current()};
  ev.fields.reserve(fields.size());
  for (const Field& f : fields) store_field(ev.fields, f.name, std::move(f.value));
  for (const auto& l : LayerWalk()) {
    // The callsite's cached interest says only that some layer wants it, so each is asked again
    // here.
    if (l->enabled(cs)) l->on_event(ev);
  }
}

void install_span_trace_hook() noexcept { SpanTrace::set_capture_hook(&capture_current); }

namespace detail {
// After the swap `span` holds the previous one, so its handle passes to the caller and is not
// released here.
std::shared_ptr<SpanData> exchange_current(std::shared_ptr<SpanData> span) noexcept {
  std::swap(t_current, span);
  return span;
}
}  // namespace detail

}  // namespace vex::trace
