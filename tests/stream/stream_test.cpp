#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "stream/stream.h"
#include "sync/test_util.h"

namespace vex {
namespace {

using namespace test_prelude;

// A simple error type that a LimitError converts into.
struct TestError {
  std::string text;
  TestError() = default;
  TestError(std::string t) : text(std::move(t)) {}
  TestError(LimitError e) : text(e.message()) {}
};
using Item = Result<Bytes, TestError>;

// A stream of scripted items that counts how often it was asked and whether it is alive.
template <class T>
class Scripted final : public rivlet::Stream<T> {
 public:
  struct Probe {
    int pulls = 0;
    bool alive = true;
  };
  Scripted(std::vector<T> items, std::shared_ptr<Probe> probe,
           std::chrono::milliseconds delay = 0ms)
      : items_(std::move(items)), probe_(std::move(probe)), delay_(delay) {}
  ~Scripted() override { probe_->alive = false; }
  awaitable<std::optional<T>> next() override {
    ++probe_->pulls;
    if (delay_ > 0ms) co_await sleep_for(delay_);
    if (at_ == items_.size()) co_return std::nullopt;
    co_return std::optional<T>(std::move(items_[at_++]));
  }

 private:
  std::vector<T> items_;
  std::size_t at_ = 0;
  std::shared_ptr<Probe> probe_;
  std::chrono::milliseconds delay_;
};

template <class T>
using Probe = typename Scripted<T>::Probe;

template <class T>
rivlet::BoxStream<T> scripted(std::vector<T> items, std::shared_ptr<Probe<T>> probe = nullptr,
                              std::chrono::milliseconds delay = 0ms) {
  if (!probe) probe = std::make_shared<Probe<T>>();
  return std::make_unique<Scripted<T>>(std::move(items), std::move(probe), delay);
}

Item chunk(std::size_t n) { return Item(Bytes::copy_from(std::string(n, 'x'))); }

// Drains a stream into a compact description: chunk sizes, "E:<text>" for errors.
awaitable<std::vector<std::string>> describe(rivlet::Stream<Item>& s) {
  std::vector<std::string> out;
  while (auto item = co_await s.next()) {
    out.push_back(item->has_value() ? std::to_string(item->value().size())
                                    : "E:" + item->error().text);
  }
  out.push_back("end");
  EXPECT_FALSE(co_await s.next());  // stays ended
  co_return out;
}

TEST(Limit, Table) {
  const std::string lim = "E:Resonse body larger than size limit";
  struct Case {
    std::uint64_t limit;
    std::vector<std::size_t> chunks;
    std::vector<std::string> expect;
  };
  std::vector<Case> cases = {
      {10, {4, 6, 1}, {"4", "6", lim, "end"}},
      {10, {11}, {lim, "end"}},
      {10, {0, 10, 0}, {"0", "10", "0", "end"}},
      {0, {0, 1}, {"0", lim, "end"}},
  };
  for (const auto& c : cases) {
    std::vector<Item> items;
    for (auto n : c.chunks) items.push_back(chunk(n));
    auto probe = std::make_shared<Probe<Item>>();
    auto got = run_local([&]() -> awaitable<std::vector<std::string>> {
      auto s = stream::limit(c.limit, scripted(std::move(items), probe));
      co_return co_await describe(*s);
    }());
    EXPECT_EQ(got, c.expect) << "limit " << c.limit;
  }
}

TEST(Limit, InnerErrorEndsTheStreamWithoutPullingAgain) {
  auto probe = std::make_shared<Probe<Item>>();
  auto got = run_local([&]() -> awaitable<std::vector<std::string>> {
    std::vector<Item> items;
    items.push_back(chunk(3));
    items.push_back(Item(Err(TestError("broken pipe"))));
    items.push_back(chunk(3));
    auto s = stream::limit(100, scripted(std::move(items), probe));
    co_return co_await describe(*s);
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"3", "E:broken pipe", "end"}));
  EXPECT_EQ(probe->pulls, 2);
}

TEST(Timeout, WithinTheDurationEveryItemPassesAsAValue) {
  run_local([]() -> awaitable<void> {
    std::vector<Item> items;
    items.push_back(chunk(1));
    items.push_back(Item(Err(TestError("inner"))));
    items.push_back(chunk(2));
    auto s = stream::timeout(10s, scripted(std::move(items)));
    int values = 0;
    while (auto item = co_await s->next()) {
      CO_ASSERT_TRUE(item->has_value());  // never a TimeoutError
      ++values;
    }
    EXPECT_EQ(values, 3);
  }());
}

TEST(Timeout, DeadlineBoundsTheWholeStream) {
  run_local([]() -> awaitable<void> {
    // The consumer stalls past the deadline between two items.
    auto probe = std::make_shared<Probe<int>>();
    auto s = stream::timeout(100ms, scripted(std::vector<int>{1, 2, 3}, probe));
    auto first = co_await s->next();
    EXPECT_EQ(first->value(), 1);
    co_await sleep_for(150ms);
    auto second = co_await s->next();
    CO_ASSERT_TRUE(second.has_value());
    CO_ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error().message(), "Timeout in body");
    EXPECT_FALSE(co_await s->next());
    EXPECT_FALSE(probe->alive);
    // An inner stream that reaches its end in the first call past the deadline just ends.
    auto ending = stream::timeout(20ms, scripted(std::vector<int>{1}));
    EXPECT_EQ((co_await ending->next())->value(), 1);
    co_await sleep_for(40ms);
    EXPECT_FALSE(co_await ending->next());
    // An inner stream slower than the deadline is cut off while it waits.
    auto slow = stream::timeout(5ms, scripted(std::vector<int>{1}, nullptr, 1h));
    auto cut = co_await slow->next();
    CO_ASSERT_TRUE(cut.has_value());
    EXPECT_FALSE(cut->has_value());
  }());
}

TEST(Map, MapErrConvertsOnlyErrors) {
  run_local([]() -> awaitable<void> {
    std::vector<Result<int, std::string>> items{1, Err(std::string("bad")), 3};
    auto s = stream::map_err(scripted(std::move(items)),
                             [](std::string e) { return static_cast<int>(e.size()); });
    auto a = co_await s->next();
    auto b = co_await s->next();
    auto c = co_await s->next();
    EXPECT_EQ(a->value(), 1);
    EXPECT_EQ(b->error(), 3);
    EXPECT_EQ(c->value(), 3);
    EXPECT_FALSE(co_await s->next());
    auto ok = stream::map_ok(scripted(std::vector<Result<int, std::string>>{2}),
                             [](int v) { return v * 10; });
    EXPECT_EQ((co_await ok->next())->value(), 20);
  }());
}

TEST(Metrics, RecordsCompleteOnlyWhenTheInnerStreamEnded) {
  auto reg = std::make_shared<metrics::Registry>();
  metrics::set_recorder(reg);
  run_local([]() -> awaitable<void> {
    auto full = stream::metrics("vexilo.test.stream", scripted(std::vector<int>{1, 2}));
    while (co_await full->next()) {
    }
    full.reset();
    auto partial = stream::metrics("vexilo.test.stream", scripted(std::vector<int>{1, 2, 3, 4, 5}));
    co_await partial->next();
    co_await partial->next();
  }());
  metrics::set_recorder(nullptr);
  std::map<std::string, std::uint64_t> by_label;
  for (const auto& s : reg->snapshot()) by_label[s.labels.at(0).value] += s.count;
  EXPECT_EQ(by_label["true"], 1u);
  EXPECT_EQ(by_label["false"], 1u);
}

TEST(SendStream, DroppedConsumerStopsTheTaskAtItsNextSend) {
  auto probe = std::make_shared<Probe<int>>();
  run_local([probe]() -> awaitable<void> {
    auto s = stream::send_stream(scripted(std::vector<int>{1, 2, 3, 4, 5}, probe));
    EXPECT_EQ(*co_await s->next(), 1);
    co_await settle();
    // One item queued and one held in a waiting send: at most three pulls so far.
    EXPECT_LE(probe->pulls, 3);
    s.reset();
    co_await settle();
    EXPECT_FALSE(probe->alive);
    EXPECT_LE(probe->pulls, 3);
  }());
}

TEST(SendStream, DeliversEveryItemThenEnds) {
  run_local([]() -> awaitable<void> {
    auto s = stream::send_stream(scripted(std::vector<int>{1, 2, 3}));
    std::vector<int> got;
    while (auto v = co_await s->next()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  }());
}

// A blocking iterator that counts what it produced.
struct Counting {
  int n;
  std::shared_ptr<std::atomic<int>> produced;
  std::optional<int> next() {
    if (produced->load() == n) return std::nullopt;
    return ++*produced;
  }
};

TEST(FromIterator, StaysAtMostItsSizeAheadOfASlowConsumer) {
  auto produced = std::make_shared<std::atomic<int>>(0);
  run_local([produced]() -> awaitable<void> {
    auto s = stream::from_iterator(Counting{20, produced}, 8);
    int taken = 0;
    while (auto v = co_await s->next()) {
      EXPECT_EQ(*v, ++taken);
      co_await sleep_for(1ms);
      EXPECT_LE(produced->load(), taken + 8 + 1);
    }
    EXPECT_EQ(taken, 20);
    auto empty = stream::from_iterator(std::vector<int>{}, 8);
    EXPECT_FALSE(co_await empty->next());
  }());
}

TEST(ChunkedBytes, KeepsChunksInOrderWithTheirTotal) {
  stream::ChunkedBytes a;
  a.add_bytes(Bytes::copy_from("abc"));
  a.add_bytes(Bytes());
  a.add_bytes(Bytes::copy_from("defgh"));
  EXPECT_EQ(a.len(), 8u);
  stream::ChunkedBytes b = a;
  EXPECT_EQ(std::move(a).into_bytes(), "abcdefgh");
  auto sizes = run_local([&]() -> awaitable<std::vector<std::size_t>> {
    auto s = std::move(b).into_stream();
    std::vector<std::size_t> out;
    while (auto c = co_await s->next()) out.push_back(c->size());
    co_return out;
  }());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 0, 5}));
}

TEST(StreamErrors, DisplayTexts) {
  EXPECT_EQ(LimitError().message(), "Resonse body larger than size limit");
  EXPECT_EQ(TimeoutError().message(), "Timeout in body");
}

}  // namespace
}  // namespace vex
