// The process map on two worker threads: one generation per key however many callers ask,
// one shared buffer for all of them, and the outcomes of failed and abandoned generations and
// of left waits.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "concurrent_processor/process_map.h"
#include "metrics/metrics.h"
#include "sync/notify.h"
#include "sync/runtime.h"
#include "trace/trace.h"

namespace vex::concurrent_processor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = Result<ProcessResult, Error>;

// Size and format are fixed, so two of these hashes are equal exactly when their `b` is equal.
Hash hash_of(std::uint8_t b) {
  Hash::Digest d{};
  d.fill(b);
  return Hash(d, 1234, InternalFormat(ImageFormat::Png));
}

ProcessResult result_of(std::string text) {
  return ProcessResult{Details::from_parts(InternalFormat(ImageFormat::Png), 2, 3, std::nullopt),
                       Bytes::from_string(std::move(text))};
}

// A generation that counts its start, waits for the gate and then ends with `outcome`.
struct Gate {
  // The counters are atomic because the generations change them on worker threads while the test
  // thread polls them.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::shared_ptr<sync::Notify> open = std::make_shared<sync::Notify>();
  std::atomic<bool> opened{false};

  // Calling this only creates the coroutine; the body, and with it `started`, runs once somebody
  // awaits it. A caller that joins a running generation therefore leaves `started` unchanged,
  // which is how the tests prove that its own generation was dropped unused. The gate must outlive
  // the coroutine, which reaches the counters through `this`.
  ProcessFuture generation(std::optional<Error> failure = std::nullopt) {
    started.fetch_add(1);
    // The local copy keeps the notifier alive for as long as this coroutine is suspended on it.
    auto n = open;
    // Sample the notifier first, then check the flag, so no wake-up is lost.
    auto wait = n->notified();
    if (!opened.load()) co_await std::move(wait);
    // Reached only when the generation runs to its end; one that is destroyed while waiting leaves
    // `finished` at 0.
    finished.fetch_add(1);
    if (failure) co_return Err(*failure);
    co_return result_of("the variant");
  }
  void release() {
    // The flag is set before the wake-up. The other way round, a generation could sample the
    // notifier after the wake-up, still read false and then wait forever.
    opened.store(true);
    open->notify_waiters();
  }
};

class ProcessMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new registry for each test lets the counters start at zero, so the tests can compare
    // absolute values.
    registry_ = std::make_shared<metrics::Registry>();
    metrics::set_recorder(registry_);
  }
  void TearDown() override { metrics::set_recorder(nullptr); }

  std::uint64_t counter(const std::string& name) const {
    for (const auto& s : registry_->snapshot())
      if (s.name == name) return s.counter;
    return 0;
  }

  // Starts one call on `thread`; its outcome arrives in the future ("cancelled" when the
  // call ended by cancellation).
  std::future<Outcome> call(rt::LocalThread& thread, Hash hash, std::string path, ProcessFuture gen,
                            asio::cancellation_signal* cancel = nullptr) {
    // `done` is handed over by copy and std::promise cannot be copied, so the handler shares the
    // promise through a pointer.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto fut = promise->get_future();
    auto op = map_.process(std::move(hash), std::move(path), std::move(gen));
    auto done = [promise](std::exception_ptr e, std::optional<Outcome> r) {
      // Cancellation reaches the handler as an exception with no result. Both cases become a
      // default Error, so a future whose handler ran yields an Outcome and does not throw.
      if (e || !r) {
        promise->set_value(Err(Error()));
        return;
      }
      promise->set_value(std::move(*r));
    };
    // When a coroutine ends by exception, co_spawn passes a default-constructed result to the
    // handler. The optional supplies that empty value without asking Outcome to be default
    // constructible.
    auto wrapped = [](ProcessFuture op) -> asio::awaitable<std::optional<Outcome>> {
      co_return co_await std::move(op);
    };
    if (cancel)
      asio::co_spawn(thread.executor(), wrapped(std::move(op)),
                     asio::bind_cancellation_slot(cancel->slot(), done));
    else
      asio::co_spawn(thread.executor(), wrapped(std::move(op)), done);
    return fut;
  }

  // Returns once every handler posted to the threads before this call has run.
  static void settle(std::initializer_list<rt::LocalThread*> threads) {
    // Each thread runs its posted handlers in order, so once this marker has run, the calls
    // spawned earlier have gone as far as they can. Tests use it to be sure that a waiter has
    // joined the entry before the gate opens; a late caller would find no entry and start a second
    // generation.
    for (auto* t : threads) {
      std::promise<void> p;
      // Capturing `p` by reference works because this scope does not end before the wait below
      // returns.
      asio::post(t->executor(), [&] { p.set_value(); });
      p.get_future().wait();
    }
  }

  template <class Pred>
  static void wait_until(Pred pred) {
    // The limit turns a hang into a failed test. The predicate is checked once more after the
    // loop, and a failed ASSERT leaves only this helper, not the test that called it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(pred());
  }

  std::shared_ptr<metrics::Registry> registry_;
  // Declared before the threads and after the registry: members are destroyed in reverse order, so
  // both threads end while the map still exists.
  ProcessMap map_ = ProcessMap::make();
  rt::LocalThread a_{"pm-a"};
  rt::LocalThread b_{"pm-b"};
};

TEST_F(ProcessMapTest, FiftyCallersShareOneGeneration) {
  Gate gate;
  std::vector<std::future<Outcome>> calls;
  calls.push_back(call(a_, hash_of(1), "thumbnail/8/png", gate.generation()));
  // The first call must be generating before the others start, so that it is known to own the
  // entry and the other 49 are waiters.
  wait_until([&] { return gate.started.load() == 1; });
  for (int i = 1; i < 50; ++i)
    calls.push_back(call(i % 2 ? b_ : a_, hash_of(1), "thumbnail/8/png", gate.generation()));
  // All 49 waiters, odd indexes on one thread and even ones on the other, have to join before the
  // gate opens; otherwise a late one would insert a second entry.
  settle({&a_, &b_});
  EXPECT_EQ(map_.size(), 1u);
  gate.release();

  std::optional<Bytes> first;
  for (auto& c : calls) {
    Outcome r = c.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->bytes, "the variant");
    EXPECT_EQ(r->details.inner.width, 2);
    if (!first) first = r->bytes;
    // Equal text would also pass for copies; this demands that every caller holds the same memory
    // block.
    EXPECT_TRUE(r->bytes.shares_block_with(*first));
  }
  EXPECT_EQ(gate.started.load(), 1);
  EXPECT_EQ(map_.size(), 0u);
  EXPECT_EQ(counter("vexilo.process-map.inserted"), 1u);
  EXPECT_EQ(counter("vexilo.process-map.removed"), 1u);

  // The entry is gone: the next call generates anew.
  Gate again;
  // With the flag already set, this generation runs straight through without waiting.
  again.release();
  ASSERT_TRUE(call(b_, hash_of(1), "thumbnail/8/png", again.generation()).get().has_value());
  EXPECT_EQ(again.started.load(), 1);
  EXPECT_EQ(counter("vexilo.process-map.inserted"), 2u);
  EXPECT_EQ(counter("vexilo.process-map.removed"), 2u);
}

TEST_F(ProcessMapTest, KeysDifferingInHashOrPathRunApart) {
  Gate gate;
  gate.release();
  // The three calls cover both parts of the key: `x` and `y` differ only in the hash, `x` and `z`
  // only in the path.
  auto x = call(a_, hash_of(1), "png", gate.generation());
  auto y = call(b_, hash_of(2), "png", gate.generation());
  auto z = call(a_, hash_of(1), "webp", gate.generation());
  EXPECT_TRUE(x.get() && y.get() && z.get());
  EXPECT_EQ(gate.started.load(), 3);
  EXPECT_EQ(counter("vexilo.process-map.inserted"), 3u);
  EXPECT_EQ(counter("vexilo.process-map.removed"), 3u);
}

TEST_F(ProcessMapTest, AFailureGoesToTheGeneratorAndWaitersSeeCanceled) {
  Gate gate;
  auto gen = call(a_, hash_of(3), "png", gate.generation(Error(kind::MissingIdentifier{})));
  wait_until([&] { return gate.started.load() == 1; });
  // The waiter brings a generation that would succeed, so the error it gets below shows that its
  // own was never run in place of the failed one.
  auto waiter = call(b_, hash_of(3), "png", gate.generation());
  settle({&b_});
  gate.release();

  Outcome g = gen.get();
  ASSERT_FALSE(g.has_value());
  // The caller that generates gets the real error, while the waiter only learns that no result
  // came and reports it as a panic with status 500.
  EXPECT_EQ(g.error().error_code(), "lost-file");
  Outcome w = waiter.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().error_code(), "panic");
  EXPECT_EQ(w.error().message(), "Panic in blocking operation");
  EXPECT_EQ(w.error().status_code(), 500u);
  EXPECT_EQ(gate.started.load(), 1);
  EXPECT_EQ(map_.size(), 0u);
  EXPECT_EQ(counter("vexilo.process-map.removed"), 1u);
}

// The generator's caller only waits for the generation: when it leaves, the generation runs
// on and its waiters get the variant.
TEST_F(ProcessMapTest, AGeneratorWhoseCallerLeavesStillServesItsWaiters) {
  Gate gate;
  asio::cancellation_signal cancel;
  auto gen = call(a_, hash_of(4), "png", gate.generation(), &cancel);
  wait_until([&] { return gate.started.load() == 1; });
  auto waiter = call(b_, hash_of(4), "png", gate.generation());
  settle({&b_});
  // A cancellation signal is not thread safe, so it is emitted on the thread that runs the
  // cancelled call. The `get` below waits for the effect, which keeps the captured `cancel` alive
  // long enough.
  asio::post(a_.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(gen.get().has_value());
  EXPECT_EQ(map_.size(), 1u);  // still generating
  gate.release();

  Outcome w = waiter.get();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->bytes, "the variant");
  EXPECT_EQ(gate.started.load(), 1);
  EXPECT_EQ(gate.finished.load(), 1);
  // The caller that started the generation is gone, so the test polls for the removal instead of
  // assuming it was done when the waiter got its result.
  wait_until([&] { return map_.size() == 0; });
  EXPECT_EQ(counter("vexilo.process-map.inserted"), 1u);
  EXPECT_EQ(counter("vexilo.process-map.removed"), 1u);
}

// A generation whose task set ends before it does is abandoned: its waiters fail.
TEST_F(ProcessMapTest, AnAbandonedGenerationFailsItsWaiters) {
  Gate gate;
  auto ending = std::make_unique<rt::LocalThread>("pm-ending");
  auto gen = call(*ending, hash_of(8), "png", gate.generation());
  wait_until([&] { return gate.started.load() == 1; });
  auto waiter = call(b_, hash_of(8), "png", gate.generation());
  settle({&b_});
  ending.reset();  // drops the generation's task and its caller unfinished

  // The gate is never released here, so only the dropped task can end this wait. The future of
  // `gen` is left unread, since its completion handler need not run when its thread goes away.
  Outcome w = waiter.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().error_code(), "panic");
  EXPECT_EQ(gate.finished.load(), 0);
  EXPECT_EQ(map_.size(), 0u);
  EXPECT_EQ(counter("vexilo.process-map.inserted"), 1u);
  EXPECT_EQ(counter("vexilo.process-map.removed"), 1u);
}

TEST_F(ProcessMapTest, AWaiterThatLeavesChangesNothingForTheOthers) {
  Gate gate;
  asio::cancellation_signal cancel;
  auto gen = call(a_, hash_of(5), "png", gate.generation());
  wait_until([&] { return gate.started.load() == 1; });
  auto leaver = call(b_, hash_of(5), "png", gate.generation(), &cancel);
  // The one that stays shares thread and key with the one that leaves, so cancelling one waiter
  // must not touch the entry or its neighbour.
  auto stayer = call(b_, hash_of(5), "png", gate.generation());
  settle({&b_});
  asio::post(b_.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(leaver.get().has_value());
  gate.release();
  EXPECT_TRUE(gen.get().has_value());
  EXPECT_TRUE(stayer.get().has_value());
  EXPECT_EQ(gate.started.load(), 1);
  EXPECT_EQ(counter("vexilo.process-map.removed"), 1u);
  EXPECT_EQ(map_.size(), 0u);
}

// Records the "completed" field of every "Processing image" span, and which spans opened.
class SpanLog final : public trace::Layer {
 public:
  bool enabled(const trace::Callsite& cs) const override {
    // Only spans of the process map's own target are logged, which keeps other parts of the
    // program out of the exact lists compared later.
    return std::string_view(cs.target) == kTarget;
  }
  void on_new_span(const trace::Span& s) override {
    std::lock_guard lock(mu_);
    opened_.emplace_back(s.name());
  }
  void on_record(const trace::Span& s, std::string_view field, const trace::FieldValue& v) override {
    if (s.name() != "Processing image" || field != "completed") return;
    std::lock_guard lock(mu_);
    // The field must hold a bool; std::get throws for any other type of value.
    completed_.push_back(std::get<bool>(v));
  }
  std::vector<bool> completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> completed_;
  std::vector<std::string> opened_;
};

TEST_F(ProcessMapTest, SpansTellWhetherTheGenerationEnded) {
  auto log = std::make_shared<SpanLog>();
  trace::add_layer(log);
  Gate done;
  done.release();
  auto whole = call(a_, hash_of(6), "png", done.generation());
  ASSERT_TRUE(whole.get().has_value());

  Gate stuck;
  auto ending = std::make_unique<rt::LocalThread>("pm-ending");
  auto gen = call(*ending, hash_of(7), "png", stuck.generation());
  // Waiting here and settling below fixes the order in which the spans open, which the exact list
  // at the end depends on.
  wait_until([&] { return stuck.started.load() == 1; });
  auto waiter = call(b_, hash_of(7), "png", stuck.generation());
  settle({&b_});
  ending.reset();
  EXPECT_EQ(waiter.get().error().error_code(), "panic");
  // The layer is taken out before the log is read, so later spans cannot add to it.
  trace::remove_layer(log.get());

  // The finished generation records true, the one dropped with its thread records false. The
  // waiter opens a span of its own kind and adds nothing to this list.
  EXPECT_EQ(log->completed(), (std::vector<bool>{true, false}));
  EXPECT_EQ(log->opened(), (std::vector<std::string>{"Processing image", "Processing image",
                                                     "Waiting for processed image"}));
}

}  // namespace
}  // namespace vex::concurrent_processor
