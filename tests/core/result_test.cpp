/*
 * Checks that the try macros hand on a value or return the error early, and that a result can hold
 * move-only values.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

vex::Result<int, std::string> parse_positive(int v) {
  if (v <= 0) return vex::Err(std::string("not positive"));
  return v;
}

vex::Result<int, std::string> doubled(int v) {
  VEX_TRY_ASSIGN(int p, parse_positive(v));
  return p * 2;
}

vex::Result<void, std::string> check(int v) {
  // The value is dropped and only the error passes on, so the two value types may differ.
  VEX_TRY(parse_positive(v));
  return {};
}

TEST(Result, CarriesValueOrErrorThroughTry) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_EQ(doubled(-1).error(), "not positive");
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error(), "not positive");
}

TEST(Result, HoldsMoveOnlyValues) {
  vex::Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(3);
  // A unique_ptr cannot be copied, so the result must be moved from to take its value out.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 3);
  auto mapped = vex::Result<int, int>(vex::Err(7)).map_error([](int e) { return std::to_string(e); });
  EXPECT_EQ(mapped.error(), "7");
}

}  // namespace
