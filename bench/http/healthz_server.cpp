// The server under the wrk comparison: /healthz on a loopback port, the service's
// middleware stack around it, until SIGTERM. Prints the port on standard output.
#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>

#include "http/deadline.h"
#include "http/payload.h"
#include "http/request_metrics.h"
#include "http/server.h"

using namespace vex::http;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  ServerSettings settings;
  if (argc > 1) settings.workers = static_cast<unsigned>(std::atoi(argv[1]));
  Server server(
      [] {
        App app;
        app.routes().resource("/healthz").get([](Request&) -> asio::awaitable<Response> {
          co_return Response(Status::ok);
        });
        app.wrap(request_deadline());
        app.wrap(request_metrics());
        app.wrap(drain_payloads());
        return app;
      },
      settings);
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
