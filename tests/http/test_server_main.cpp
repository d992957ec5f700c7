// A server process for the stop and framing tests: serves /healthz, /slow (answers after
// 500 ms) and POST /echo (reads the whole body and answers its length, 400 with the reason
// when the body fails) on a loopback port chosen by the kernel, prints the port, and runs
// until a signal stops it. Its stall limit is 5 s, so that the tests of the stall marks run
// past it in seconds.
#include <boost/asio.hpp>

#include <cstdio>

#include "http/server.h"

using namespace vex::http;
namespace asio = boost::asio;

int main() {
  ServerSettings settings;
  settings.idle_timeout = std::chrono::seconds(5);
  Server server([] {
    App app;
    app.routes().resource("/healthz").get([](Request&) -> asio::awaitable<Response> {
      co_return Response(Status::ok);
    });
    app.routes().resource("/slow").get([](Request&) -> asio::awaitable<Response> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(500));
      co_await t.async_wait(asio::use_awaitable);
      co_return text_response(Status::ok, "finished");
    });
    app.routes().resource("/echo").post([](Request& req) -> asio::awaitable<Response> {
      std::size_t length = 0;
      if (!req.body()) co_return text_response(Status::ok, "0");
      while (BodyItem item = co_await req.body()->next()) {
        if (!*item) co_return text_response(Status::bad_request, item->error().message());
        length += (*item)->size();
      }
      co_return text_response(Status::ok, std::to_string(length));
    });
    return app;
  }, settings);
  auto bound = server.bind({asio::ip::make_address("127.0.0.1"), 0});
  if (!bound) {
    std::fprintf(stderr, "Error: %s\n", bound.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server.local_endpoint().port()));
  std::fflush(stdout);
  asio::io_context main_ctx;
  asio::co_spawn(main_ctx, server.run(), asio::detached);
  main_ctx.run();
  return 0;
}
