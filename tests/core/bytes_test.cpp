/*
 * Checks that byte views cut from one buffer share its block instead of copying it, and that a
 * growing buffer can hand out finished parts which later writes leave unchanged.
 */
#include <gtest/gtest.h>

#include "core/bytes.h"

namespace vex {
namespace {

TEST(Bytes, CloneAndSliceShareTheBlock) {
  Bytes b = Bytes::copy_from("hello world");
  Bytes copy = b;
  Bytes mid = b.slice(6, 11);
  EXPECT_EQ(mid, "world");
  EXPECT_TRUE(mid.shares_block_with(b));
  EXPECT_EQ(mid.data(), b.data() + 6);
  EXPECT_EQ(copy.data(), b.data());
  EXPECT_EQ(b.slice(4, 100), "o world");  // clamped
  EXPECT_TRUE(b.slice(20, 30).empty());
  Bytes rest = b;
  // split_to shortens rest in place: the first five bytes go to head, and rest now starts at the
  // space.
  Bytes head = rest.split_to(5);
  EXPECT_EQ(head, "hello");
  EXPECT_EQ(rest, " world");
  EXPECT_TRUE(Bytes::from_string(std::string()).empty());
}

TEST(BytesMut, FrozenPartsKeepTheirBytesWhileFillingGoesOn) {
  BytesMut m(16);
  m.extend(std::string_view("abc"));
  const std::byte* start = m.data();
  Bytes first = m.split_freeze();
  EXPECT_EQ(first, "abc");
  EXPECT_EQ(first.data(), start);  // no copy
  m.extend(std::string_view("defg"));
  Bytes second = m.split_freeze();
  EXPECT_EQ(second, "defg");
  EXPECT_TRUE(second.shares_block_with(first));
  m.extend(std::string(100, 'x'));  // outgrows the block: moves to a new one
  EXPECT_EQ(first, "abc");
  EXPECT_EQ(second, "defg");
  // The two splits already took their seven bytes out of m, so just the hundred x are left to
  // freeze.
  Bytes all = std::move(m).freeze();
  EXPECT_EQ(all.size(), 100u);
  // Filling the spare space directly, as reads do.
  BytesMut r(8);
  std::memcpy(r.spare().data(), "12345", 5);
  // commit says how many spare bytes were filled; they then count as content.
  r.commit(5);
  EXPECT_EQ(std::move(r).freeze(), "12345");
}

}  // namespace
}  // namespace vex
