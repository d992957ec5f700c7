// Start-up's repository opening with a PostgreSQL section: the configured URL opens a
// migrated, working repository; a refused connection fails with the connect error and
// never shows the URL's password.
#include <gtest/gtest.h>

#include "config/config_file.h"
#include "startup/open_repo.h"
#include "repo/postgres/pg_test_db.h"
#include "support/block_on.h"

namespace vex::testing {
namespace {

config::Repo postgres_section(const std::string& url) {
  auto parsed = config::Url::parse(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  return config::Postgres{std::move(*parsed)};
}

TEST(PostgresOpen, TheConfiguredUrlOpensAWorkingRepository) {
  PgTestDb db;
  // The URL form of the test server, naming the test database.
  std::string url = pg_server_url();
  url = url.substr(0, url.rfind('/') + 1) + db.name();
  auto opened = block_on(startup::open_repository(postgres_section(url)));
  ASSERT_TRUE(opened.has_value()) << opened.error().log_form();
  auto repo = opened->to_arc();
  EXPECT_EQ(repo->log_form(), "PostgresRepo { pool: \"pool\" }");
  EXPECT_TRUE(block_on(repo->health_check()).has_value());
  auto admin = db.admin();
  EXPECT_EQ(pg_exec(admin.get(), "SELECT value FROM settings WHERE key = 'health-value'")[0][0],
            "0000000000000000");
}

TEST(PostgresOpen, ARefusedConnectionFailsWithoutShowingThePassword) {
  auto opened =
      block_on(startup::open_repository(postgres_section("postgres://vex:hunter2@127.0.0.1:1/none")));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "Failed to connect to postgres for migrations");
  std::string chain;
  for (const ErrorBase* e = &opened.error(); e; e = e->cause()) chain += e->message() + "\n";
  EXPECT_EQ(chain.find("hunter2"), std::string::npos) << chain;
  EXPECT_EQ(opened.error().log_form().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace vex::testing
