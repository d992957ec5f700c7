#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "store/file_store/shelfwise.h"

namespace vex::shelfwise {
namespace {

using Segs = std::vector<std::uint16_t>;

std::vector<std::uint8_t> be(const Segs& segs) {
  std::vector<std::uint8_t> out;
  for (auto s : segs) {
    out.push_back(static_cast<std::uint8_t>(s >> 8));
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
  }
  return out;
}

Path path_of(const Segs& segs) {
  auto decoded = Path::from_be_bytes(be(segs));
  EXPECT_TRUE(std::holds_alternative<Path>(decoded));
  return std::get<Path>(decoded);
}

TEST(Shelfwise, FreshGeneratorStartsAtZeroThenGrowsADepth) {
  Generator gen;
  Path first = gen.next();
  EXPECT_EQ(first.segments(), Segs({0}));
  EXPECT_EQ(first.to_strings(), std::vector<std::string>({"000"}));
  EXPECT_EQ(gen.next().segments(), Segs({1, 0}));
  EXPECT_EQ(gen.next().segments(), Segs({1, 1}));
}

TEST(Shelfwise, AdvancesLikeAnOdometerWithADepthMarker) {
  struct Case {
    Segs before, after;
  };
  const std::vector<Case> cases = {
      {{0}, {1, 0}},
      {{1, 0}, {1, 1}},
      {{1, 998}, {1, 999}},
      {{1, 999}, {2, 0, 0}},
      {{2, 0, 999}, {2, 1, 0}},
      {{2, 999, 999}, {3, 0, 0, 0}},
      {{3, 5, 999, 999}, {3, 6, 0, 0}},
  };
  for (const auto& c : cases) {
    Generator gen = Generator::from_existing(path_of(c.before));
    EXPECT_EQ(gen.next().segments(), c.after) << "from " << c.before.size() << " segments";
  }
}

TEST(Shelfwise, CopiesShareOnePositionAcrossThreads) {
  Generator gen;
  Generator copy = gen;
  EXPECT_EQ(gen.next().segments(), Segs({0}));
  EXPECT_EQ(copy.next().segments(), Segs({1, 0}));
  EXPECT_EQ(gen.next().segments(), Segs({1, 1}));

  // Concurrent callers each receive a distinct position.
  std::vector<std::vector<Segs>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&out, g = gen] {
      for (int i = 0; i < 500; ++i) out.push_back(g.next().segments());
    });
  }
  for (auto& t : threads) t.join();
  std::set<Segs> all;
  for (auto& out : seen) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 2000u);
}

TEST(Shelfwise, DecodesOnlyWellFormedByteForms) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::variant<Segs, PathError> expect;
  };
  const std::vector<Case> cases = {
      {{}, Segs{}},
      {{0x00, 0x00}, Segs{0}},
      {{0x00, 0x01, 0x03, 0xE7}, Segs{1, 999}},
      {{0x00, 0x02, 0x00, 0x01, 0x01, 0x2C}, Segs{2, 1, 300}},
      {{0x00}, PathError::Length},
      // Odd length is found before the wrong depth marker.
      {{0x00, 0x02, 0x00, 0x01, 0x01}, PathError::Length},
      {{0x00, 0x01}, PathError::Format},
      {{0x00, 0x02, 0x00, 0x01}, PathError::Format},
      {{0x00, 0x01, 0x03, 0xE8}, PathError::Range},
  };
  for (const auto& c : cases) {
    auto got = Path::from_be_bytes(c.bytes);
    if (const auto* segs = std::get_if<Segs>(&c.expect)) {
      ASSERT_TRUE(std::holds_alternative<Path>(got)) << c.bytes.size() << " bytes";
      EXPECT_EQ(std::get<Path>(got).segments(), *segs);
    } else {
      ASSERT_TRUE(std::holds_alternative<PathError>(got)) << c.bytes.size() << " bytes";
      EXPECT_EQ(std::get<PathError>(got), std::get<PathError>(c.expect));
    }
  }
  EXPECT_EQ(message(PathError::Format), "Invalid path format");
  EXPECT_EQ(message(PathError::Length), "Invalid segment length");
  EXPECT_EQ(message(PathError::Range), "Invalid segment format");
}

TEST(Shelfwise, ByteFormRoundTripsEveryGeneratedPosition) {
  EXPECT_EQ(path_of({2, 1, 300}).to_be_bytes(),
            std::vector<std::uint8_t>({0x00, 0x02, 0x00, 0x01, 0x01, 0x2C}));
  // A resumed empty path behaves like a fresh generator.
  Generator resumed = Generator::from_existing(path_of({}));
  EXPECT_EQ(resumed.next().segments(), Segs({0}));

  Generator gen;
  for (int i = 0; i < 3000; ++i) {
    Path p = gen.next();
    auto back = Path::from_be_bytes(p.to_be_bytes());
    ASSERT_TRUE(std::holds_alternative<Path>(back)) << "position " << i;
    ASSERT_EQ(std::get<Path>(back), p) << "position " << i;
  }
  EXPECT_EQ(gen.next().segments(), Segs({2, 1, 999}));  // [0], 1000 of depth 1, then 2000th of depth 2
}

TEST(Shelfwise, TextFormPadsToThreeDigits) {
  EXPECT_EQ(path_of({3, 7, 45, 300}).to_strings(),
            std::vector<std::string>({"003", "007", "045", "300"}));
}

}  // namespace
}  // namespace vex::shelfwise
