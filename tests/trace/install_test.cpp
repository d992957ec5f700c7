// Process-wide installation, checked in child processes (it happens once per process).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

#include "trace/collector.h"

namespace {

// The exit code of a demo run, and its standard output and error merged in one text.
struct DemoRun {
  int status;
  std::string out;
};

// The command goes through the shell, which splits args into words, so a single string can carry
// several options.
DemoRun run_demo(const std::string& args) {
  std::string cmd = std::string(VEX_TRACING_DEMO) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  // The output has been read to its end by now; pclose then waits for the child, so the process is
  // gone when run_demo returns.
  int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

// A final newline adds no empty entry, so the size is the number of lines written; blank lines in
// between do count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Two lines mean that the demo's DEBUG event is filtered out by default. The texts are searched
// for, not compared whole, because a changing timestamp comes before them.
TEST(InstallTracing, DefaultsWriteOnlyLogLinesAtInfo) {
  DemoRun r = run_demo("");
  ASSERT_EQ(r.status, 0) << r.out;
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 2u) << r.out;
  EXPECT_NE(ls[0].find("  INFO demo request{n=1}: vexilo::demo: working on it"), std::string::npos) << ls[0];
  EXPECT_NE(ls[1].find("  WARN demo request{n=1}: vexilo::demo: a \"quoted\" warning"), std::string::npos);
}

// With "warn" the INFO event goes as well, which leaves one line. Parsing it also proves that the
// quotes in the message are escaped.
TEST(InstallTracing, JsonLinesParseAndTargetsFilter) {
  DemoRun r = run_demo("--format json --targets warn");
  ASSERT_EQ(r.status, 0) << r.out;
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 1u) << r.out;
  auto j = nlohmann::json::parse(ls[0]);
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["fields"]["message"], "a \"quoted\" warning");
  // The span's own filter hides it from this layer's lines as well.
  EXPECT_FALSE(j.contains("span"));
}

// Three lines are the notice and the two default log lines. The notice repeats the address as it
// was given, port 0 included.
TEST(InstallTracing, ConsoleNoticeComesBeforeTheFirstLogLine) {
  DemoRun r = run_demo("--console 127.0.0.1:0");
  ASSERT_EQ(r.status, 0) << r.out;
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 3u) << r.out;
  EXPECT_EQ(ls[0], "Starting console on 127.0.0.1:0");
}

// The demo reports the failed second call in its output and still exits with 0, so the text has to
// be checked too.
TEST(InstallTracing, ASecondInstallationFails) {
  DemoRun r = run_demo("--twice");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("second call: failed"), std::string::npos) << r.out;
}

// The log filter is "warn", yet the span arrives with its INFO event: export does not follow the
// log targets. The child has exited before wait_for() runs, so whatever arrives was sent during
// its lifetime.
TEST(InstallTracing, SpansReachTheCollectorByProcessExit) {
  vex::testing::Collector collector;
  DemoRun r = run_demo("--targets warn --otel " + collector.url());
  ASSERT_EQ(r.status, 0) << r.out;
  auto spans = collector.wait_for(1);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].span.name(), "demo request");
  EXPECT_EQ(spans[0].service_name, "vexilo");
  ASSERT_EQ(spans[0].span.events_size(), 2) << "the INFO and WARN events, not the DEBUG one";
  EXPECT_EQ(spans[0].span.events(0).name(), "working on it");
  EXPECT_EQ(lines(r.out).size(), 1u) << "only the warning is logged: " << r.out;
}

// The exact status 3 tells a reported init failure from a crash or from a shell that could not
// start the demo.
TEST(InstallTracing, AnInvalidExportUrlFailsInstallation) {
  DemoRun r = run_demo("--otel ftp://collector/");
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("init failed"), std::string::npos);
}

}  // namespace
