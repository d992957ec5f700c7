/*
 * Checks the Prometheus text output at three levels: name sanitising, rendering a registry
 * directly, and scraping a running exporter over HTTP. The HTTP tests shell out to curl, and one
 * also to promtool, so both must be on the PATH. Exporters bind port 0 and are asked for the port
 * they got, which keeps parallel runs from colliding.
 */
#include "metrics/prometheus.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vex::metrics {
namespace {

// Runs the command through popen and returns its output. In a pipeline both the appended redirect
// and the exit status belong to the last command alone.
std::string shell(const std::string& cmd, int* status = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WEXITSTATUS(st);
  return out;
}

TEST(Prometheus, NamesAreSanitised) {
  EXPECT_EQ(prometheus_name("vexilo.postgres.aliases.create"), "vexilo_postgres_aliases_create");
  EXPECT_EQ(prometheus_name("vexilo.object-store.put-object-request"),
            "vexilo_object_store_put_object_request");
  // A metric name may not start with a digit, so an underscore is put in front.
  EXPECT_EQ(prometheus_name("9lives"), "_9lives");
  EXPECT_EQ(prometheus_name("a:b"), "a:b");
  // With the second argument true the colon is replaced as well.
  EXPECT_EQ(prometheus_name("a:b", true), "a_b");
}

TEST(Prometheus, ExpositionOfEveryKind) {
  Registry reg({0.1, 1});
  reg.increment_counter("vexilo.process.start", make_labels({{"command", "magick"}}), 2);
  reg.set_gauge("vexilo.queue.depth", {}, 1.5);
  reg.record_histogram("vexilo.repo.op", make_labels({{"complete", "true"}}), 0.05);
  // With bounds 0.1 and 1, the observations 0.05 and 3 give cumulative buckets 1, 1 and 2 (+Inf),
  // and a sum of 3.05.
  reg.record_histogram("vexilo.repo.op", make_labels({{"complete", "true"}}), 3);
  // The value holds quotes and a backslash, each of which must come out with a backslash before
  // it.
  reg.increment_counter("vexilo.path", make_labels({{"path", "Some(\"/a\\b\")"}}), 1);
  std::string text = render_exposition(reg);
  for (const char* line : {
           "# TYPE vexilo_process_start_total counter\n",
           "vexilo_process_start_total{command=\"magick\"} 2\n",
           "# TYPE vexilo_queue_depth gauge\nvexilo_queue_depth 1.5\n",
           "# TYPE vexilo_repo_op histogram\n",
           "vexilo_repo_op_bucket{complete=\"true\",le=\"0.1\"} 1\n",
           "vexilo_repo_op_bucket{complete=\"true\",le=\"1\"} 1\n",
           "vexilo_repo_op_bucket{complete=\"true\",le=\"+Inf\"} 2\n",
           "vexilo_repo_op_sum{complete=\"true\"} 3.05\n",
           "vexilo_repo_op_count{complete=\"true\"} 2\n",
           "vexilo_path_total{path=\"Some(\\\"/a\\\\b\\\")\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

TEST(Prometheus, NamesThatMeetAfterSanitisingFormOneFamily) {
  Registry reg;
  reg.increment_counter("a.b", {}, 1);
  reg.increment_counter("a-b", make_labels({{"x", "1"}}), 1);
  reg.increment_counter("a_a", {}, 1);  // sorts between the two raw names
  reg.set_gauge("a.b_total", {}, 1);    // same exposed name, other kind: left out
  std::string text = render_exposition(reg);
  // The first and last match coincide, so the TYPE line is not repeated for the second raw name.
  EXPECT_EQ(text.find("# TYPE a_b_total"), text.rfind("# TYPE a_b_total"));
  EXPECT_EQ(text.find("gauge"), std::string::npos) << text;
}

TEST(Prometheus, ScrapeOverHttpPassesPromtool) {
  auto reg = std::make_shared<Registry>();
  reg->increment_counter("vexilo.request.complete",
                         make_labels({{"path", "Some(\"/healthz\")"}, {"status", "200 OK"}}), 3);
  reg->record_histogram("vexilo.postgres.aliases.create", make_labels({{"complete", "false"}}), 0.2);
  reg->set_gauge("vexilo.tmp-files", {}, -2);
  auto exporter = PrometheusExporter::start(*config::SocketAddress::parse("127.0.0.1:0"), reg);
  ASSERT_TRUE(exporter.has_value()) << exporter.error().message();
  std::string url = "http://127.0.0.1:" + std::to_string((*exporter)->port()) + "/metrics";
  int status = -1;
  // The -f flag makes curl exit non-zero on an HTTP error, so status 0 also means the request was
  // answered successfully.
  std::string body = shell("curl -sf " + url, &status);
  ASSERT_EQ(status, 0) << body;
  EXPECT_NE(body.find("vexilo_request_complete_total{path=\"Some(\\\"/healthz\\\")\",status=\"200 OK\"} 3"),
            std::string::npos)
      << body;
  // Here status is promtool's, which parses the whole exposition.
  std::string lint = shell("curl -sf " + url + " | promtool check metrics", &status);
  EXPECT_EQ(status, 0) << lint << "\n" << body;
  std::string head = shell("curl -sI " + url);
  EXPECT_NE(head.find("text/plain; version=0.0.4"), std::string::npos) << head;
}

TEST(Prometheus, InstallOnlyWithAnAddress) {
  // Without an address the call succeeds with a null exporter and installs no recorder.
  auto none = install_metrics(config::Metrics{});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(has_recorder());

  // This exporter stays alive to hold its port, so the install on the same port has to fail.
  auto taken = PrometheusExporter::start(*config::SocketAddress::parse("127.0.0.1:0"),
                                         std::make_shared<Registry>());
  ASSERT_TRUE(taken.has_value());
  config::Metrics busy;
  busy.prometheus_address = config::SocketAddress::parse("127.0.0.1:" + std::to_string((*taken)->port()));
  auto failed = install_metrics(busy);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("Failed to listen on 127.0.0.1:"), std::string::npos);
  // A failed listen must not leave a recorder behind, or the install further down would be
  // refused.
  EXPECT_FALSE(has_recorder());

  config::Metrics on;
  on.prometheus_address = config::SocketAddress::parse("127.0.0.1:0");
  auto installed = install_metrics(on);
  ASSERT_TRUE(installed.has_value());
  ASSERT_NE(*installed, nullptr);
  EXPECT_TRUE(has_recorder());
  increment_counter("vexilo.test.hits", 4);
  int status = -1;
  // The root path serves the metrics too, and the count made through the facade shows up there.
  std::string body =
      shell("curl -sf http://127.0.0.1:" + std::to_string((*installed)->port()) + "/", &status);
  EXPECT_NE(body.find("vexilo_test_hits_total 4"), std::string::npos) << body;
  // The address asks for port 0 again, so a busy port cannot be what makes this fail.
  EXPECT_FALSE(install_metrics(on).has_value()) << "a second recorder is refused";
  // The recorder outlives the test unless cleared, and other tests expect to start without one.
  set_recorder(nullptr);
}

}  // namespace
}  // namespace vex::metrics
