#include "concurrent_processor/process_map.h"

#include <array>
#include <exception>
#include <memory>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "metrics/metrics.h"
#include "sync/detail/wait_queue.h"
#include "sync/sync.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::concurrent_processor {

namespace {

namespace asio = boost::asio;

// A channel that carries at most one value. Receivers share the state; the value, once
// sent, stays readable by every receiver, and closing wakes whoever still waits.
struct OneShot {
  std::mutex mu;
  std::optional<ProcessResult> value;
  bool closed = false;
  sync::detail::WaitQueue waiters;
};

using Channel = std::shared_ptr<OneShot>;

void send(const Channel& ch, ProcessResult value) {
  std::unique_lock lock(ch->mu);
  ch->value.emplace(std::move(value));
  auto woken = ch->waiters.take_all();
  lock.unlock();
  sync::detail::wake_all(std::move(woken));
}

void close(const Channel& ch) {
  std::unique_lock lock(ch->mu);
  ch->closed = true;
  auto woken = ch->waiters.take_all();
  lock.unlock();
  sync::detail::wake_all(std::move(woken));
}

// The sent value, or none when the channel closed without one.
asio::awaitable<std::optional<ProcessResult>> receive(Channel ch) {
  co_await sync::detail::park(ch, ch->mu, ch->waiters,
                              [&] { return ch->value.has_value() || ch->closed; });
  std::lock_guard lock(ch->mu);
  co_return ch->value;
}

struct Key {
  Hash hash;
  std::string path;
  friend bool operator==(const Key&, const Key&) = default;
};

constexpr std::size_t kShards = 16;

struct KeyHasher {
  std::size_t seed;
  std::size_t operator()(const Key& k) const noexcept {
    const Hash::Stored stored = k.hash.to_bytes();
    std::size_t h = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
    h ^= std::hash<std::string_view>{}(k.path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>{}(k.hash.size()) + seed + (h << 6) + (h >> 2);
    return h;
  }
};

struct Shard {
  std::mutex mu;
  std::unordered_map<Key, Channel, KeyHasher> entries;
  explicit Shard(std::size_t seed) : entries(0, KeyHasher{seed}) {}
};

}  // namespace

struct ProcessMap::Inner {
  explicit Inner(std::size_t seed) : hasher{seed}, shards(make_shards(seed)) {}

  static std::vector<std::unique_ptr<Shard>> make_shards(std::size_t seed) {
    std::vector<std::unique_ptr<Shard>> s;
    for (std::size_t i = 0; i < kShards; ++i) s.push_back(std::make_unique<Shard>(seed));
    return s;
  }
  Shard& shard(const Key& k) { return *shards[hasher(k) % kShards]; }

  // Removes the key's entry when it is `ours`; counts the removal.
  bool remove_own(const Key& k, const Channel& ours) {
    Shard& s = shard(k);
    Channel removed;
    {
      std::lock_guard lock(s.mu);
      auto it = s.entries.find(k);
      if (it == s.entries.end() || it->second != ours) return false;
      removed = std::move(it->second);
      s.entries.erase(it);
    }
    metrics::increment_counter("vexilo.process-map.removed");
    return true;
  }

  KeyHasher hasher;
  std::vector<std::unique_ptr<Shard>> shards;
};

namespace {

// The generator's hold on its entry. Released at the end of the call or when the call is
// abandoned: an entry still present means the generation did not end ("completed" false);
// then the span goes, and after it the sending end, which fails the remaining waiters.
class GeneratorTicket {
 public:
  GeneratorTicket(trace::Span span, Key key, std::shared_ptr<ProcessMap::Inner> map, Channel ch)
      : span_(std::move(span)), key_(std::move(key)), map_(std::move(map)), ch_(std::move(ch)) {}
  GeneratorTicket(const GeneratorTicket&) = delete;
  GeneratorTicket& operator=(const GeneratorTicket&) = delete;

  // The generation ended: the entry goes first, then a success is offered to the waiters.
  void finish(const Result<ProcessResult, Error>& result) {
    map_->remove_own(key_, ch_);
    if (result.has_value()) send(ch_, *result);
  }

  ~GeneratorTicket() {
    const bool abandoned = map_->remove_own(key_, ch_);
    span_.record("completed", !abandoned);
    span_ = trace::Span();
    close(ch_);
  }

 private:
  trace::Span span_;
  Key key_;
  std::shared_ptr<ProcessMap::Inner> map_;
  Channel ch_;
};

}  // namespace

ProcessMap ProcessMap::make() {
  std::random_device rd;
  const std::size_t seed = (static_cast<std::size_t>(rd()) << 32) ^ rd();
  return ProcessMap(std::make_shared<Inner>(seed));
}

std::size_t ProcessMap::size() const {
  std::size_t n = 0;
  for (auto& s : inner_->shards) {
    std::lock_guard lock(s->mu);
    n += s->entries.size();
  }
  return n;
}

ProcessFuture ProcessMap::process(Hash hash, std::string path, ProcessFuture generation) const {
  auto inner = inner_;
  Key key{hash, path};
  Channel ch = std::make_shared<OneShot>();
  Channel existing;
  {
    Shard& s = inner->shard(key);
    std::lock_guard lock(s.mu);
    auto [it, inserted] = s.entries.try_emplace(key, ch);
    if (!inserted) existing = it->second;
  }

  if (existing) {
    auto span = VEX_SPAN(trace::Level::Info, kTarget, "Waiting for processed image",
                         {"hash", hash.log_form()}, {"path", fmt::format("{:?}", path)});
    std::optional<ProcessResult> got =
        co_await trace::instrument(std::move(span), receive(std::move(existing)));
    if (!got) co_return Err(Error(kind::Canceled{}));
    co_return std::move(*got);
  }

  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Processing image", {"hash", hash.log_form()},
                       {"path", fmt::format("{:?}", path)});
  metrics::increment_counter("vexilo.process-map.inserted");
  // The ticket exists before the task first runs: a task dropped unstarted still gives up
  // the entry and fails its waiters.
  auto ticket = std::make_unique<GeneratorTicket>(span, std::move(key), inner, ch);
  // The generation is a task of its own: when this caller stops waiting (its deadline
  // passed, its client left) only the wait ends, and the others still get the variant.
  auto run = [](std::unique_ptr<GeneratorTicket> ticket, trace::Span span,
                ProcessFuture generation) -> ProcessFuture {
    Result<ProcessResult, Error> result =
        co_await trace::instrument(std::move(span), std::move(generation));
    ticket->finish(result);
    co_return result;
  };
  sync::JoinHandle<Result<ProcessResult, Error>> task =
      sync::spawn("generate-variant", run(std::move(ticket), std::move(span), std::move(generation)));
  sync::JoinResult<Result<ProcessResult, Error>> joined = co_await task.join();
  if (!joined.has_value()) {
    if (joined.error().is_panic()) std::rethrow_exception(joined.error().panic());
    co_return Err(Error(kind::Canceled{}));  // its task set ended before the generation did
  }
  co_return std::move(joined).value();
}

}  // namespace vex::concurrent_processor
