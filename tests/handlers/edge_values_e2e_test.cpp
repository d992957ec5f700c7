// Request values at their edges, end to end on both repositories (glisk, and a fresh
// PostgreSQL database): page limits from 0 to the largest machine word, and aliases whose
// bytes no stored alias can have (a NUL, bytes that are no UTF-8), answered as any unknown
// alias is.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "repo/postgres/pg_test_db.h"
#include "upload_service.h"

namespace vex::handlers {
namespace {

// A service on the repository the test is named for; the PostgreSQL one on a database of its own.
struct OnRepo {
  std::unique_ptr<vex::testing::PgTestDb> db;
  std::unique_ptr<Service> service;
};

OnRepo start(const std::string& repo) {
  OnRepo on;
  if (repo == "postgres") {
    on.db = std::make_unique<vex::testing::PgTestDb>();
    const std::string server_url = vex::testing::pg_server_url();
    on.service = std::make_unique<Service>(
        Env{{"VEXILO__REPO__TYPE", "postgres"},
            {"VEXILO__REPO__URL", server_url.substr(0, server_url.rfind('/') + 1) + on.db->name()}});
  } else {
    on.service = std::make_unique<Service>();
  }
  return on;
}

class EdgeValues : public ::testing::TestWithParam<std::string> {};

Answer internal(const Service& s, const std::string& path) { return s.curl("-H 'x-api-token: test-key'", path); }

TEST_P(EdgeValues, EveryPageLimitIsServed) {
  OnRepo on = start(GetParam());
  Service& s = *on.service;
  ASSERT_NE(s.port(), 0) << s.output();
  ASSERT_EQ(s.upload("png").status, 201u);
  ASSERT_EQ(s.upload("jpeg").status, 201u);
  // The slug of the older hash: where the second page of one starts.
  Answer first = internal(s, "/internal/hashes?limit=1");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string second = first.json()["page"]["next"].get<std::string>();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kSigned = std::numeric_limits<std::int64_t>::max();
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, kSigned, kMax}) {
    for (const std::string& slug : {std::string(), second}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + (slug.empty() ? " from the newest" : " from the older"));
      std::string path = "/internal/hashes?limit=" + std::to_string(limit);
      if (!slug.empty()) path += "&slug=" + slug;
      Answer a = internal(s, path);
      ASSERT_EQ(a.status, 200u) << a.body << s.output();
      const auto page = a.json()["page"];
      EXPECT_EQ(page["limit"].get<std::uint64_t>(), limit);
      const std::uint64_t there = slug.empty() ? 2 : 1;
      EXPECT_EQ(page["hashes"].size(), std::min(limit, there)) << a.body;
      EXPECT_EQ(page.contains("next"), limit < there) << a.body;
    }
  }
  EXPECT_EQ(s.curl("", "/healthz").status, 200u) << s.output();
}

TEST_P(EdgeValues, AnAliasNoRepositoryCanHoldIsUnknown) {
  OnRepo on = start(GetParam());
  Service& s = *on.service;
  ASSERT_NE(s.port(), 0) << s.output();
  ASSERT_EQ(s.upload("png").status, 201u);
  const std::vector<std::string> odd = {"%00.png", "a%00b", "%ff%fe", "%c0%ae.png", "%ed%a0%80"};
  // Each route with an alias, as a path or a query: what it answers for an ordinary unknown
  // alias is what it answers for these.
  struct Route {
    std::string method, prefix;
    bool internal;
  };
  const std::vector<Route> routes = {
      {"GET", "/image/original/", false},
      {"HEAD", "/image/original/", false},
      {"GET", "/image/original?alias=", false},
      {"GET", "/image/details/original/", false},
      {"GET", "/image/details/original?alias=", false},
      {"GET", "/image/process.webp?thumbnail=8&src=", false},
      {"GET", "/image/details/process.webp?thumbnail=8&src=", false},
      {"GET", "/image/delete/00000000-0000-4000-8000-000000000000/", false},
      {"DELETE", "/image/delete/%ff/", false},
      {"GET", "/internal/aliases?alias=", true},
      {"GET", "/internal/identifier?alias=", true},
  };
  for (const Route& r : routes) {
    std::string args = r.method == "HEAD" ? "-I" : "-X " + r.method;
    if (r.internal) args += " -H 'x-api-token: test-key'";
    const Answer unknown = s.curl(args, r.prefix + "nosuch.png");
    ASSERT_LT(unknown.status, 500u) << r.method << " " << r.prefix;
    for (const std::string& alias : odd) {
      SCOPED_TRACE(r.method + " " + r.prefix + alias);
      const Answer a = s.curl(args, r.prefix + alias);
      EXPECT_EQ(a.status, unknown.status) << a.body;
      if (r.method != "HEAD") EXPECT_EQ(a.body, unknown.body);
    }
  }
  EXPECT_EQ(s.output().find("ERROR"), std::string::npos) << s.output();
}

INSTANTIATE_TEST_SUITE_P(Repositories, EdgeValues, ::testing::Values("glisk", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vex::handlers
