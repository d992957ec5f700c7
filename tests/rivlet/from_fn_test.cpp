/*
 * Checks generator streams, in which a producer coroutine hands items to its consumer through a
 * Yielder and runs only as far as the consumer asks. A call to next resumes the producer until it
 * yields, ends or throws, and gives an item, an empty optional or the exception. The stream owns
 * the producer, so dropping it must also release what the producer captured. The later tests cover
 * streams of results, where an error returned by the producer becomes the last item and try_next
 * turns the layers of an item inside out.
 */
#include <gtest/gtest.h>


#include "rivlet/from_fn.h"
#include "stream/result_traits.h"
#include "sync/sync.h"
#include "sync/test_util.h"

namespace vex {
namespace {

using namespace test_prelude;
using rivlet::Yielder;

// Takes what is left of the stream up to its end, so items already taken with next are not in the
// result.
awaitable<std::vector<int>> drain(rivlet::Stream<int>& s) {
  std::vector<int> out;
  while (auto v = co_await s.next()) out.push_back(*v);
  co_return out;
}

TEST(FromFn, RunsOnlyWhenAskedAndDeliversEachItemOnce) {
  run_local([]() -> awaitable<void> {
    // The counter is shared because the producer lives in its own coroutine, and it is raised
    // before each yield so that work done ahead of the consumer would show.
    auto runs = std::make_shared<int>(0);
    auto s = rivlet::from_fn<int>([runs](Yielder<int>& y) -> awaitable<void> {
      for (int i = 1; i <= 3; ++i) {
        ++*runs;
        co_await y.yield_(i);
      }
    });
    // Gives a producer that was wrongly started early the chance to run, without which the check
    // for zero would prove little.
    co_await settle();
    EXPECT_EQ(*runs, 0);  // nothing before the first ask
    EXPECT_EQ(*co_await s->next(), 1);
    co_await settle();
    EXPECT_EQ(*runs, 1);  // and nothing ahead of the consumer
    auto rest = co_await drain(*s);
    EXPECT_EQ(rest, (std::vector<int>{2, 3}));
    // Asking again after the end is allowed and gives the end again.
    EXPECT_FALSE(co_await s->next());
    auto empty = rivlet::from_fn<int>([](Yielder<int>&) -> awaitable<void> { co_return; });
    EXPECT_FALSE(co_await empty->next());
  }());
}

TEST(FromFn, NestedStreamsOfOneItemTypeKeepTheirItemsApart) {
  run_local([]() -> awaitable<void> {
    auto inner = rivlet::from_fn<int>([](Yielder<int>& y) -> awaitable<void> {
      for (int i = 1; i <= 3; ++i) {
        co_await sleep_for(1ms);  // pending inner stream: the outer one waits for it
        co_await y.yield_(i);
      }
    });
    // The outer producer owns the inner stream. Its lambda is mutable because next changes the
    // captured stream.
    auto outer = rivlet::from_fn<int>(
        [inner = std::move(inner)](Yielder<int>& y) mutable -> awaitable<void> {
          while (auto v = co_await inner->next()) co_await y.yield_(*v * 10);
        });
    auto got = co_await drain(*outer);
    EXPECT_EQ(got, (std::vector<int>{10, 20, 30}));
  }());
}

TEST(FromFn, DroppingTheStreamDropsTheProducerAndWhatItOwns) {
  auto owned = std::make_shared<int>(0);
  run_local([owned]() -> awaitable<void> {
    std::weak_ptr<int> watch = owned;
    // The baseline counts the references held by the test itself, so only the copies captured by
    // the two producers can raise the count above it.
    const long before = watch.use_count();
    {
      auto s = rivlet::from_fn<int>([owned](Yielder<int>& y) -> awaitable<void> {
        // This producer never ends by itself, so only the drop of the stream can release its
        // capture.
        for (int i = 0;; ++i) co_await y.yield_(i);
      });
      EXPECT_EQ(*co_await s->next(), 0);
      EXPECT_EQ(*co_await s->next(), 1);
    }
    // A producer waiting on something else entirely is cancelled too.
    {
      auto s = rivlet::from_fn<int>([owned](Yielder<int>& y) -> awaitable<void> {
        co_await y.yield_(1);
        co_await sleep_for(1h);
      });
      co_await s->next();
      // The second ask leaves the producer inside its one-hour sleep. The short timer wins, which
      // gives index 1, and the stream is then dropped with the producer still waiting there.
      auto pending = co_await (s->next() || sleep_for(1ms));
      EXPECT_EQ(pending.index(), 1u);
    }
    co_await settle();
    EXPECT_EQ(watch.use_count(), before);  // both producers let go of what they owned
  }());
}

TEST(FromFn, DroppingTheStreamAsItsProducerEndsFreesNothingInUse) {
  // The producer's task may still be winding down after its last item when the consumer lets
  // go of the stream; the shared state must outlive that task (checked under ASan).
  run_local([]() -> awaitable<void> {
    // The rounds repeat two timings: dropping the stream while the producer is still at its yield,
    // and dropping it just after the end was seen.
    for (int round = 0; round < 50; ++round) {
      {
        auto s = rivlet::from_fn<int>([](Yielder<int>& y) -> awaitable<void> { co_await y.yield_(7); });
        EXPECT_EQ(*co_await s->next(), 7);
      }
      {
        auto s = rivlet::from_fn<int>([](Yielder<int>& y) -> awaitable<void> { co_await y.yield_(7); });
        EXPECT_EQ(*co_await s->next(), 7);
        EXPECT_FALSE(co_await s->next());
      }
      co_await settle();
    }
  }());
}

TEST(FromFn, AProducerFailureReachesTheConsumerOnce) {
  run_local([]() -> awaitable<void> {
    auto s = rivlet::from_fn<int>([](Yielder<int>& y) -> awaitable<void> {
      co_await y.yield_(1);
      throw std::runtime_error("producer broke");
    });
    EXPECT_EQ(*co_await s->next(), 1);
    // The exception takes the place of the second item. It is delivered once, and after it the
    // stream counts as ended.
    EXPECT_THROW(co_await s->next(), std::runtime_error);
    EXPECT_FALSE(co_await s->next());
    // The thread's next generator stream works as usual.
    auto t = rivlet::from_fn<int>([](Yielder<int>& y) -> awaitable<void> { co_await y.yield_(5); });
    auto got = co_await drain(*t);
    EXPECT_EQ(got, std::vector<int>{5});
  }());
}

using R = Result<int, std::string>;

TEST(TryFromFn, ErrorResultIsTheLastItem) {
  run_local([]() -> awaitable<void> {
    auto make = [](bool fail) {
      // The producer's own return value matters here: an error is passed on as a further item,
      // while success adds nothing and simply ends the stream.
      return rivlet::try_from_fn<R>([fail](Yielder<R>& y) -> awaitable<Result<void, std::string>> {
        co_await y.yield_(1);
        co_await y.yield_(2);
        if (fail) co_return Err(std::string("e"));
        co_return Result<void, std::string>();
      });
    };
    for (bool fail : {true, false}) {
      auto s = make(fail);
      std::vector<std::string> seen;
      while (auto item = co_await s->next())
        seen.push_back(item->has_value() ? std::to_string(item->value()) : item->error());
      EXPECT_EQ(seen, fail ? (std::vector<std::string>{"1", "2", "e"})
                           : (std::vector<std::string>{"1", "2"}));
    }
  }());
}

TEST(TryNext, ConvertsItemsErrorsAndTheEnd) {
  run_local([]() -> awaitable<void> {
    auto s = rivlet::from_fn<R>([](Yielder<R>& y) -> awaitable<void> {
      co_await y.yield_(R(1));
      co_await y.yield_(R(Err(std::string("e"))));
      co_await y.yield_(R(2));
    });
    // The result is now outside and the optional inside. An item gives a filled optional, an error
    // item gives the error, and the end gives success with an empty optional.
    auto a = co_await rivlet::try_next(*s);
    auto b = co_await rivlet::try_next(*s);
    auto c = co_await rivlet::try_next(*s);
    auto d = co_await rivlet::try_next(*s);
    EXPECT_EQ(**a, 1);
    EXPECT_EQ(b.error(), "e");
    // An error item in a plain from_fn stream does not end it, so the item after it still arrives.
    EXPECT_EQ(**c, 2);
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->has_value());
  }());
}

}  // namespace
}  // namespace vex
