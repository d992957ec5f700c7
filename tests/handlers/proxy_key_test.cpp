// The one key of a proxied URL, and the look-up that still finds relations recorded under
// the plain serialisation.
#include "handlers/proxy_key.h"

#include <gtest/gtest.h>

#include <string>

#include "support/mem_repo.h"
#include "sync/test_util.h"

namespace vex::handlers {
namespace {

using testing::run_local;

TEST(ProxyKey, OneKeyForEverySpellingOfAUrl) {
  struct Case {
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"HTTP://Host:80/a/./b/../c", "http://host/a/c"},
      {"http://host/a/c", "http://host/a/c"},
      {"https://HOST.example:443/x", "https://host.example/x"},
      {"http://host:8080/x", "http://host:8080/x"},
      {"http://host", "http://host/"},
      {"http://host/a/b/..", "http://host/a/"},
      {"http://host/a/.", "http://host/a/"},
      {"http://host/../../a", "http://host/a"},
      {"http://host/a//../b", "http://host/a/b"},
      {"http://host/a/%2e/b/%2E%2e/c", "http://host/a/c"},
      {"http://host\\a\\.\\b", "http://host/a/b"},
      // Escapes of unreserved characters are decoded, others keep their meaning in upper case.
      {"http://host/%7e%41%2d%5F/x", "http://host/~A-_/x"},
      {"http://host/a%2fb/%2e%2e", "http://host/"},
      {"http://host/a%2fb", "http://host/a%2Fb"},
      {"http://host/%e2%82%ac", "http://host/%E2%82%AC"},
      {"http://host/a b", "http://host/a%20b"},
      {"http://host/100%", "http://host/100%"},
      {"http://host/%zz%4", "http://host/%zz%4"},
      // The query and fragment keep their dots and slashes; only their escapes are normalised.
      {"http://host/p?x=/./y/../&q=%7a%2f", "http://host/p?x=/./y/../&q=z%2F"},
      {"http://host/p#/./%7E", "http://host/p#/./~"},
      {"http://user:pw@Host:80/./a", "http://user:pw@host/a"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy_key(c.url), c.key) << c.url;
}

TEST(ProxyKey, RelationsUnderThePlainSerialisationAreStillFound) {
  auto repo = testing::MemRepo::make();
  repo::ArcRepo arc = repo;
  const Alias old_alias = Alias::generate(".png");
  const Alias new_alias = Alias::generate(".png");
  // Recorded before dot segments were resolved: the key was the plain serialisation.
  ASSERT_TRUE(run_local(arc->relate_url("http://host/a/./b%7e", old_alias)).has_value());
  auto found = run_local(related_proxy(arc, "HTTP://host/a/./b%7e"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found.value(), old_alias);
  // A record under the key itself wins over the plain one.
  ASSERT_TRUE(run_local(arc->relate_url("http://host/a/b~", new_alias)).has_value());
  EXPECT_EQ(run_local(related_proxy(arc, "http://host/a/./b%7e")).value(), new_alias);
  EXPECT_EQ(run_local(related_proxy(arc, "http://host/a/b~")).value(), new_alias);
  EXPECT_EQ(run_local(related_proxy(arc, "http://host/other")).value(), std::nullopt);
}

}  // namespace
}  // namespace vex::handlers
