// Prefix watches. A writer reserves one slot per watcher of a prefix of its key before
// it links its change, and fills the slots with the event once the link succeeded (or
// releases them empty). Writers copy the watchers' queues under the registry locks and
// send outside them, so a full queue never blocks a watcher's release; a release closes
// the queue, which fails any sender waiting for room. A prefix leaves the registry with
// its last watcher, and a write looks up only the prefixes of its own key.
#include <condition_variable>

#include "core/logging.h"
#include "tree/internal.h"

namespace glisk {

void Event::fmt_debug(std::string& out) const {
  if (kind == Kind::Insert) {
    out += format("Insert {{ key: {:?}, value: {:?} }}", key, value);
  } else {
    out += format("Remove {{ key: {:?} }}", key);
  }
}

namespace detail {

namespace {
// Shared by the registries of all trees, so an id is not handed out twice even across trees.
std::atomic<std::uint64_t> next_watcher_id{0};
}

// Blocks while the queue is full, which slows a writer down to the pace of its subscriber. False
// means the queue was closed and the slot was dropped.
bool WatchQueue::send(OneShot<Event> slot) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu);
    room.wait(lock, [&] { return closed || slots.size() < CAPACITY; });
    if (closed) return false;
    slots.push_back(std::move(slot));
    // Copied, not taken: complete() calls the same waker again when the slot is filled. It runs
    // after the unlock because a waker may poll at once, and poll locks `mu`.
    wake = waker;
  }
  if (wake) wake();
  return true;
}

// Wakes every blocked sender as well as the subscriber. Slots already queued stay, so the
// subscriber can still drain them.
void WatchQueue::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu);
    closed = true;
    wake = std::move(waker);
    waker = nullptr;
  }
  room.notify_all();
  if (wake) wake();
}

void ReservedBroadcast::complete(const Event& event) && {
  auto taken = std::move(slots);
  for (auto& [queue, filler] : taken) {
    // Filled before the waker is called, so a subscriber that polls on waking finds the event.
    std::move(filler).fill(event);
    std::function<void()> wake;
    {
      std::lock_guard lock(queue->mu);
      wake = queue->waker;
    }
    if (wake) wake();
  }
}

Subscribers::~Subscribers() {
  std::unique_lock lock(mu_);
  for (auto& [prefix, table] : watched_) {
    std::map<std::uint64_t, std::shared_ptr<WatchQueue>> gone;
    {
      std::lock_guard tl(table->mu);
      gone.swap(table->watchers);
    }
    for (auto& [id, q] : gone) q->close();
  }
}

// Locks are taken in the order registry, table, queue, here and in the other methods. An empty
// prefix watches every key.
std::pair<std::uint64_t, std::shared_ptr<WatchQueue>> Subscribers::subscribe(std::span<const std::uint8_t> prefix) {
  std::string key(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  auto queue = std::make_shared<WatchQueue>();
  std::unique_lock lock(mu_);
  ever_used_.store(true);
  auto& table = watched_[key];
  if (!table) table = std::make_shared<SenderTable>();
  std::uint64_t id = next_watcher_id.fetch_add(1);
  std::lock_guard tl(table->mu);
  table->watchers.emplace(id, queue);
  return {id, queue};
}

void Subscribers::unsubscribe(const std::string& prefix, std::uint64_t id) {
  std::shared_ptr<WatchQueue> gone;
  {
    std::unique_lock lock(mu_);
    auto it = watched_.find(prefix);
    if (it == watched_.end()) return;
    std::shared_ptr<SenderTable> table = it->second;  // outlives the erase below
    std::lock_guard tl(table->mu);
    auto w = table->watchers.find(id);
    if (w != table->watchers.end()) {
      gone = std::move(w->second);
      table->watchers.erase(w);
    }
    // The table's entry goes while the registry is locked exclusively, so no subscribe can add a
    // watcher to a table just being dropped.
    if (table->watchers.empty()) watched_.erase(it);
  }
  if (gone) gone->close();
}

// Returns nullopt when nobody watches the key, which spares the writer from building an event.
std::optional<ReservedBroadcast> Subscribers::reserve(std::span<const std::uint8_t> key) {
  if (!ever_used_.load(std::memory_order_relaxed)) return std::nullopt;
  std::vector<std::shared_ptr<WatchQueue>> queues;
  {
    std::shared_lock lock(mu_);
    if (watched_.empty()) return std::nullopt;
    std::string probe(reinterpret_cast<const char*>(key.data()), key.size());
    // Key "ab" is probed as "", "a" and "ab"; the `<=` is what includes a prefix equal to the
    // whole key.
    for (std::size_t len = 0; len <= probe.size(); ++len) {
      auto it = watched_.find(std::string_view(probe).substr(0, len));
      if (it == watched_.end()) continue;
      std::lock_guard tl(it->second->mu);
      for (auto& [id, q] : it->second->watchers) queues.push_back(q);
    }
  }
  if (queues.empty()) return std::nullopt;
  ReservedBroadcast out;
  for (auto& q : queues) {
    auto [filler, shot] = OneShot<Event>::pair();
    if (!q->send(std::move(shot))) continue;  // released meanwhile: skipped
    out.slots.emplace_back(std::move(q), std::move(filler));
  }
  if (out.slots.empty()) return std::nullopt;
  return out;
}

std::size_t Subscribers::prefix_count() const {
  std::shared_lock lock(mu_);
  return watched_.size();
}

}  // namespace detail

// ---- Subscriber ----

Subscriber::Subscriber(std::unique_ptr<detail::SubscriberState> s) : s_(std::move(s)) {}
Subscriber::Subscriber(Subscriber&&) noexcept = default;
Subscriber& Subscriber::operator=(Subscriber&& o) noexcept {
  if (this != &o) {
    // `dead` takes the old watch and unsubscribes it at the end of this block, when the new state
    // is already in place.
    Subscriber dead(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Subscriber::~Subscriber() {
  if (!s_) return;
  // The watch holds the tree only weakly. Should the last handle go while `tree` is held here, the
  // record's final flush runs in this destructor.
  if (auto tree = s_->tree.lock()) {
    tree->subscribers.unsubscribe(s_->prefix, s_->id);
  } else {
    s_->queue->close();
  }
}

// Delivers events in the order their slots were reserved. If B is filled before the earlier A,
// poll stays not ready until A is filled or released; a slot released empty is skipped. A ready
// result without an event means the watch has ended.
Subscriber::Poll Subscriber::poll(std::function<void()> waker) {
  for (;;) {
    if (!s_->pending) {
      std::lock_guard lock(s_->queue->mu);
      if (s_->queue->slots.empty()) {
        if (s_->queue->closed) return Poll{true, std::nullopt};
        // Stored under the lock that saw the queue empty, so a sender cannot add a slot in between
        // without finding this waker.
        s_->queue->waker = waker;
        return Poll{};
      }
      s_->pending.emplace(std::move(s_->queue->slots.front()));
      s_->queue->slots.pop_front();
      s_->queue->room.notify_one();
    }
    auto p = s_->pending->poll(waker);
    if (!p.ready) return Poll{};
    s_->pending.reset();
    if (p.value) return Poll{true, std::move(p.value)};
  }
}

namespace {
// Held by shared pointer because a waker may still be called after the timed wait has returned.
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};
}  // namespace

Subscriber::Poll Subscriber::next_timeout(std::chrono::milliseconds timeout) {
  // Fixed once, so wake-ups that bring no event do not extend the wait. A timeout of 0 still polls
  // once.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto w = std::make_shared<Wakeup>();
    Poll p = poll([w] {
      std::lock_guard lock(w->mu);
      w->woken = true;
      w->cv.notify_all();
    });
    if (p.ready) return p;
    std::unique_lock lock(w->mu);
    // The flag catches a wake that came between the poll and this wait, when nobody was waiting on
    // `cv` yet.
    if (!w->cv.wait_until(lock, deadline, [&] { return w->woken; })) return Poll{};
  }
}

std::optional<Event> Subscriber::next() {
  for (;;) {
    // An expired day only starts another wait, so nullopt is returned only for a watch that has
    // ended.
    Poll p = next_timeout(std::chrono::hours(24));
    if (p.ready) return std::move(p.event);
  }
}

Subscriber Tree::watch_prefix(BytesView prefix) const {
  auto st = std::make_unique<detail::SubscriberState>();
  st->tree = r_;
  st->prefix.assign(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  auto [id, queue] = r_->subscribers.subscribe(prefix.span());
  st->id = id;
  st->queue = std::move(queue);
  return Subscriber(std::move(st));
}

}  // namespace glisk
