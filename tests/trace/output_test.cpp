// The output layers: log formats and per-layer filters, OTLP export, the W3C propagator and
// the console.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "config/targets.h"
#include "trace/collector.h"
#include "trace/init_tracing.h"
#include "trace/log_layer.h"
#include "trace/otlp.h"
#include "trace/propagation.h"

namespace vex::trace {
namespace {

using testing::Collector;
using testing::attribute;

// The parse result is dereferenced unchecked, so the text must be a valid filter.
config::Targets targets(std::string_view text) { return *config::Targets::from_str(text); }

// Keeps each call of the sink as one entry, so lines.size() counts writes, not newlines.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function holds a pointer to this object, which must therefore outlive each layer
  // that writes to it. Tests declare it outside the scope of Installed for that reason.
  LineSink sink() {
    return [this](std::string_view t) {
      std::lock_guard lock(mu);
      lines.emplace_back(t);
    };
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& l : lines) out += l;
    return out;
  }
};

// Installs layers for one test and removes them afterwards.
struct Installed {
  explicit Installed(std::vector<std::shared_ptr<Layer>> ls) : layers(std::move(ls)) {
    for (auto& l : layers) add_layer(l);
  }
  // Runs before the layers member is destroyed, so the pointers passed to remove_layer are still
  // valid.
  ~Installed() {
    for (auto& l : layers) remove_layer(l.get());
  }
  std::vector<std::shared_ptr<Layer>> layers;
};

// Emits one event inside two nested spans. Its callsite is written out by hand so that the file
// and line, which the Pretty format prints, stay "repo.cpp:42" wherever this function moves.
void emit_nested() {
  auto outer = VEX_SPAN(Level::Info, "vexilo::upload", "Uploaded files", {"count", 2});
  auto e1 = outer.enter();
  auto inner = VEX_SPAN(Level::Info, "vexilo::repo", "create_alias", {"alias", "a.png"});
  auto e2 = inner.enter();
  static const Callsite cs{"event", "vexilo::repo", Level::Info, "repo.cpp", 42, false};
  dispatch_event(cs, "Alias \"made\"", {{"took_ms", 1.5}, {"fresh", true}});
}

// Normal prints the fields beside their span, while Compact moves them behind the event's own,
// innermost span first: alias=a.png comes before count=2. Pretty lists the spans on lines of their
// own, also from the inside out.
TEST(LogLayer, FourFormatsShowTheEventTargetFieldsAndSpans) {
  struct Case {
    LogStyle style;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {LogStyle::Normal,
       {"  INFO Uploaded files{count=2}:create_alias{alias=a.png}: vexilo::repo: Alias \"made\" took_ms=1.5 fresh=true\n"}},
      {LogStyle::Compact,
       {"  INFO Uploaded files:create_alias: vexilo::repo: Alias \"made\" took_ms=1.5 fresh=true alias=a.png count=2\n"}},
      {LogStyle::Pretty,
       {"  INFO vexilo::repo: Alias \"made\", took_ms: 1.5, fresh: true\n    at repo.cpp:42\n",
        "    in vexilo::repo::create_alias with alias: a.png\n    in vexilo::upload::Uploaded files with count: 2\n\n"}},
  };
  for (const Case& c : cases) {
    Captured out;
    {
      Installed on({std::make_shared<LogLayer>(c.style, targets_filter(targets("info")), out.sink())});
      emit_nested();
    }
    std::string text = out.all();
    // Even the Pretty text, which spans several lines, must reach the sink in one write.
    ASSERT_EQ(out.lines.size(), 1u);
    for (const auto& piece : c.want) EXPECT_NE(text.find(piece), std::string::npos) << text;
    // Checks the shape of the timestamp without knowing its value. Past any leading spaces, a year
    // of four digits puts the first "-" at offset 4. Date (10), "T" (1), time (8), "." (1) and six
    // decimals (6) make 26, where the "Z" must stand.
    std::size_t start = text.find_first_not_of(' ');
    EXPECT_EQ(text.substr(start + 4, 1), "-") << "starts with the timestamp: " << text;
    EXPECT_EQ(text.substr(start + 26, 2), "Z ") << text;
  }

  Captured out;
  {
    Installed on({std::make_shared<LogLayer>(LogStyle::Json, targets_filter(targets("info")), out.sink())});
    emit_nested();
  }
  ASSERT_EQ(out.lines.size(), 1u);
  ASSERT_EQ(out.lines[0].back(), '\n');
  auto j = nlohmann::json::parse(out.lines[0]);
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["target"], "vexilo::repo");
  EXPECT_EQ(j["fields"]["message"], "Alias \"made\"");
  // Numbers and booleans must stay typed in JSON; a quoted "1.5" would not compare equal.
  EXPECT_EQ(j["fields"]["took_ms"], 1.5);
  EXPECT_EQ(j["fields"]["fresh"], true);
  // "span" is the innermost span, while "spans" lists the whole chain from the outermost in.
  EXPECT_EQ(j["span"]["name"], "create_alias");
  ASSERT_EQ(j["spans"].size(), 2u);
  EXPECT_EQ(j["spans"][0]["name"], "Uploaded files");
  EXPECT_EQ(j["spans"][0]["count"], 2);
}

// "warn" is the default and vexilo::repo has its own level, debug. So INFO from upload and TRACE
// from repo are dropped, while WARN from upload and DEBUG from repo pass, which gives two lines.
// Both are made inside the INFO upload span, which the filter must leave out of their text.
TEST(LogLayer, TargetsFilterEventsAndTheSpansShownAroundThem) {
  Captured out;
  {
    Installed on({std::make_shared<LogLayer>(
        LogStyle::Normal, targets_filter(targets("warn,vexilo::repo=debug")), out.sink())});
    auto hidden = VEX_SPAN(Level::Info, "vexilo::upload", "Uploaded files");
    auto e = hidden.enter();
    VEX_EVENT(Level::Info, "vexilo::upload", "not shown");
    VEX_EVENT(Level::Warn, "vexilo::upload", "shown warning");
    VEX_EVENT(Level::Debug, "vexilo::repo", "shown debug");
    VEX_EVENT(Level::Trace, "vexilo::repo", "not shown either");
  }
  std::string text = out.all();
  EXPECT_EQ(out.lines.size(), 2u) << text;
  EXPECT_NE(text.find("shown warning"), std::string::npos);
  EXPECT_NE(text.find("shown debug"), std::string::npos);
  EXPECT_EQ(text.find("Uploaded files"), std::string::npos) << "a span the filter hides is not shown";
}

// Version 00 must have exactly four parts, while a later version such as 01 may carry more after
// the flags. Formatting a parsed context has to give back the same text.
TEST(Propagation, TraceparentTexts) {
  auto ok = parse_traceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "k=v");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->flags, 1);
  EXPECT_EQ(ok->trace_state, "k=v");
  EXPECT_EQ(format_traceparent(*ok), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_TRUE(parse_traceparent("01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra"));
  for (const char* bad : {
           "",
           "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra",  // 00 has no extras
           "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",        // forbidden version
           "00-00000000000000000000000000000000-b7ad6b7169203331-01",        // zero trace id
           "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",        // zero span id
           "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",        // upper case
           "00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333-01",         // short span id
           "00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
       }) {
    EXPECT_FALSE(parse_traceparent(bad)) << bad;
  }
}

// Without a port the scheme decides: https gives 443 and http gives 80. The path is dropped and
// IPv6 brackets stay. The tls pointer is optional, and an unsupported scheme or an empty host
// gives no target.
TEST(Otlp, GrpcTargetsFromUrls) {
  bool tls = false;
  EXPECT_EQ(OtlpLayer::grpc_target("http://collector:4317", &tls), "collector:4317");
  EXPECT_FALSE(tls);
  EXPECT_EQ(OtlpLayer::grpc_target("https://collector/", &tls), "collector:443");
  EXPECT_TRUE(tls);
  EXPECT_EQ(OtlpLayer::grpc_target("http://[::1]:4317/v1"), "[::1]:4317");
  EXPECT_EQ(OtlpLayer::grpc_target("http://[::1]"), "[::1]:80");
  EXPECT_FALSE(OtlpLayer::grpc_target("file:///x"));
  EXPECT_FALSE(OtlpLayer::grpc_target("http://"));
}

// The log filter is "warn" and the export filter "info", so the same INFO spans must be exported
// and yet write no log line.
TEST(Otlp, ExportsSpansWithServiceNameParentsAndItsOwnFilter) {
  Collector collector;
  config::Tracing tracing;
  tracing.logging.targets = targets("warn");
  tracing.opentelemetry.url = *config::Url::parse(collector.url());
  tracing.opentelemetry.service_name = "vexilo-test";
  tracing.opentelemetry.targets = targets("info");
  Captured out;
  auto sub = build_subscriber(tracing, out.sink());
  ASSERT_TRUE(sub.has_value());
  {
    // The spans must close before the flush below, so they live in this scope. They end in reverse
    // order of declaration while the layers are still installed.
    Installed on(sub->layers());
    auto outer = VEX_SPAN(Level::Info, "vexilo::http", "Serving processed image", {"path", "x.png"});
    auto e = outer.enter();
    auto skipped = VEX_SPAN(Level::Debug, "vexilo::http", "not exported");
    auto e2 = skipped.enter();
    auto inner = VEX_SPAN(Level::Info, "vexilo::repo", "aliases_for_hash");
    // Recorded after the span was made; the value must still be in the export, as the integer 3.
    inner.record("count", std::int64_t{3});
  }
  // Pushes out the closed spans now, so the wait below does not depend on when a batch would be
  // sent.
  sub->otlp->flush();
  auto spans = collector.wait_for(2);
  ASSERT_EQ(spans.size(), 2u);
  // Closed innermost first.
  const auto& inner = spans[0].span;
  const auto& outer = spans[1].span;
  EXPECT_EQ(spans[0].service_name, "vexilo-test");
  EXPECT_EQ(inner.name(), "aliases_for_hash");
  EXPECT_EQ(outer.name(), "Serving processed image");
  EXPECT_EQ(attribute(outer, "path"), "x.png");
  EXPECT_EQ(attribute(inner, "count"), "3");
  EXPECT_EQ(inner.trace_id(), outer.trace_id());
  // IDs travel as raw bytes: 16 here, not the 32 hex digits of the text form.
  EXPECT_EQ(inner.trace_id().size(), 16u);
  // The DEBUG span was current when inner was made, but it is not exported. The parent must be the
  // nearest exported span, or the collector would see a link to a span it never got.
  EXPECT_EQ(inner.parent_span_id(), outer.span_id()) << "the unexported span is skipped";
  EXPECT_TRUE(outer.parent_span_id().empty());
  EXPECT_GE(inner.end_time_unix_nano(), inner.start_time_unix_nano());
  EXPECT_EQ(out.all(), "") << "an INFO span under logging targets \"warn\" writes no line";
}

// Follows one trace through the process: the incoming header gives the request span its trace and
// remote parent, a child inherits the trace, and the context injected for an outgoing call names
// the child.
TEST(Otlp, RequestSpansContinueTheCallersTrace) {
  Collector collector;
  OtlpOptions o;
  o.url = collector.url();
  auto layer = std::make_shared<OtlpLayer>(o, Filter{});
  install_w3c_propagator();
  // The store is registered as a bare pointer, so it is reset to null before the layer goes away
  // at the end of the test.
  set_context_store(layer.get());
  std::optional<TraceContext> sent;
  {
    Installed on({layer});
    auto request = VEX_SPAN(Level::Info, "vexilo::http", "HTTP request");
    // Comes before the child is made, so that the child can take over the caller's trace ID.
    extract_parent(request, "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "vendor=1");
    auto e = request.enter();
    auto child = VEX_SPAN(Level::Info, "vexilo::repo", "child");
    sent = inject_context(child);
  }
  set_context_store(nullptr);
  layer->flush();
  auto spans = collector.wait_for(2);
  ASSERT_EQ(spans.size(), 2u);
  auto want_trace = std::string("\x0a\xf7\x65\x19\x16\xcd\x43\xdd\x84\x48\xeb\x21\x1c\x80\x31\x9c", 16);
  // The request span closes last and so is spans[1]; the child is spans[0].
  EXPECT_EQ(spans[1].span.trace_id(), want_trace);
  EXPECT_EQ(spans[1].span.parent_span_id(), std::string("\xb7\xad\x6b\x71\x69\x20\x33\x31", 8));
  EXPECT_EQ(spans[1].span.trace_state(), "vendor=1");
  EXPECT_EQ(spans[0].span.trace_id(), want_trace);
  ASSERT_TRUE(sent);
  // 36 characters cover "00-" (3), the trace ID (32) and the next "-" (1). The rest is left out
  // because the span ID is new on each run.
  EXPECT_EQ(format_traceparent(*sent).substr(0, 36), "00-0af7651916cd43dd8448eb211c80319c-");
  // The receiver of the sent context must see the child as its parent, so both IDs have to be the
  // same 8 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent->span_id.data()), 8), spans[0].span.span_id());
}

// The short export timeout bounds the wait. The flush must return even though nothing could be
// delivered, with the lost span counted in failed() and not in exported().
TEST(Otlp, AnUnreachableCollectorLosesSpansButNeverBlocks) {
  OtlpOptions o;
  o.url = "http://127.0.0.1:1";
  o.export_timeout = std::chrono::milliseconds(200);
  auto layer = std::make_shared<OtlpLayer>(o, Filter{});
  {
    Installed on({layer});
    auto s = VEX_SPAN(Level::Info, "vexilo::x", "lost");
  }
  layer->flush();
  EXPECT_EQ(layer->failed(), 1u);
  EXPECT_EQ(layer->exported(), 0u);
}

// The buffer holds two events. Of the three runtime events, "event 0" is pushed out by "event 2",
// which leaves 1 and 2 and a drop count of 1. The vexilo::other event is neither kept nor counted
// as dropped.
TEST(Console, ServesRuntimeEventsWithinItsBuffer) {
  auto console = start_console(*config::SocketAddress::parse("127.0.0.1:0"), 2);
  ASSERT_TRUE(console.has_value()) << console.error().message();
  {
    Installed on({console->layer});
    for (int i = 0; i < 3; ++i) VEX_EVENT(Level::Trace, "vexilo::sync", "event {}", i);
    VEX_EVENT(Level::Info, "vexilo::other", "not a runtime event");
  }
  // The console was asked for port 0, so the real one comes from the endpoint. With -f curl fails
  // on an HTTP error status, which the check of pclose then catches.
  std::string cmd = "curl -sf http://127.0.0.1:" + std::to_string(console->endpoint->port()) + "/";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string body;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) body.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  auto j = nlohmann::json::parse(body);
  EXPECT_TRUE(j["tasks"].is_array());
  ASSERT_EQ(j["events"].size(), 2u) << body;
  EXPECT_EQ(j["events"][0]["text"], "event 1");
  EXPECT_EQ(j["events"][1]["text"], "event 2");
  EXPECT_EQ(j["dropped_events"], 1);
}

}  // namespace
}  // namespace vex::trace
