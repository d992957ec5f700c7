// Downloading a 100 MiB file from a local nginx: the outgoing client (body streamed and
// dropped chunk by chunk) against the curl command line doing the same (-o /dev/null).
// Starts its own nginx on a free loopback port in a temporary directory.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http_client/client.h"

namespace {

namespace fs = std::filesystem;
// Times fetching one file of kSize bytes from a private nginx, once through the HTTP client's
// coroutine API and once by running curl. Both benchmarks get the address from nginx(), whose
// first call writes the file and configuration, starts the server and waits for an answer; later
// calls reuse it. The static object stops the server and deletes the directory at process exit.
constexpr std::size_t kSize = 100u << 20;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0, left by the zero initialization, makes the kernel choose a free one, which getsockname
  // then reads back. The socket is closed so that nginx can bind the port.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

struct Nginx {
  fs::path dir;
  pid_t pid = -1;
  std::string url;

  Nginx() {
    char tmpl[] = "/tmp/vex-download-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // nginx's workers run as an unprivileged user when started as root: let them read.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "tmp");
    {
      std::ofstream f(dir / "root" / "big.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      // A repeating pattern of nonzero and zero bytes instead of a constant fill; the block is
      // then written 100 times to reach 100 MiB.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
      for (std::size_t i = 0; i < kSize / block.size(); ++i) f.write(block.data(), block.size());
    }
    int port = free_port();
    std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    // With "daemon off" nginx stays in the forked process, so pid is the master that the
    // destructor signals and waits for.
    conf << "worker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
         << "  sendfile on;\n  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d
         << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d
         << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n  server {\n    listen 127.0.0.1:" << port
         << ";\n    root " << d << "/root;\n    location / { }\n  }\n}\n";
    // Closing flushes the configuration to disk before the child reads it.
    conf.close();
    pid = ::fork();
    if (pid == 0) {
      ::execlp("nginx", "nginx", "-c", (d + "/nginx.conf").c_str(), "-p", d.c_str(), nullptr);
      ::_exit(127);
    }
    url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
    // Asks for a single byte until the server answers, pausing 50 ms after each failure, so for
    // about 5 seconds of pauses at most.
    for (int i = 0; i < 100; ++i) {
      if (std::system(("curl -sf -o /dev/null -r 0-0 " + url).c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

Nginx& nginx() {
  static Nginx n;
  return n;
}

void BM_ClientDownload(benchmark::State& state) {
  auto client = *vex::http_client::build_client();
  boost::asio::io_context io(1);
  for (auto _ : state) {
    std::size_t got = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await client.get(nginx().url).send();
          if (!r.has_value()) co_return;
          auto body = r->body();
          // Chunks are counted and dropped; an error ends the loop and shows up as a wrong total
          // below.
          while (auto item = co_await body->next()) {
            if (!item->has_value()) break;
            got += item->value().size();
          }
        },
        boost::asio::detached);
    io.run();
    // run() returns once the coroutine is done and leaves the context stopped; without the restart
    // the next iteration's run() would return at once.
    io.restart();
    if (got != kSize) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlCommandLine(benchmark::State& state) {
  std::string cmd = "curl -sf -o /dev/null " + nginx().url;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
