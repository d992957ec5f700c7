// The repository contract, run against the in-memory repository.
#include "support/mem_repo.h"
#include "support/repo_contract.h"

namespace vex::testing {

// The last argument names the instance after its factory, so contract tests are listed with the
// suffix "/mem" instead of a numeric index.
INSTANTIATE_TEST_SUITE_P(Mem, RepoContract,
                         ::testing::Values(RepoFactory{"mem", [] {
                           return repo::ArcRepo(MemRepo::make());
                         }}),
                         [](const auto& info) { return info.param.name; });

TEST(MemRepoTest, InjectedFailuresAndCallCounts) {
  auto repo = MemRepo::make();
  repo->fail("size", RepoError(RepoError::Canceled{}));
  auto r = block_on(repo->size());
  ASSERT_FALSE(r.has_value());
  // A Canceled error reports "panic" as its code.
  EXPECT_EQ(r.error().error_code(), "panic");
  repo->clear_failure("size");
  EXPECT_TRUE(block_on(repo->size()).has_value());
  // The failed call counts as well as the successful one, 1 + 1 = 2, and clear_failure leaves the
  // tally alone.
  EXPECT_EQ(repo->calls("size"), 2u);
  EXPECT_EQ(repo->calls("identifier"), 0u);
}

}  // namespace vex::testing
