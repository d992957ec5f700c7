#include "http/server.h"

#include <csignal>

#include "http/server_impl.h"
#include "trace/trace.h"

namespace vex::http {
namespace {

// Runs a worker's task set. No exception of a request may end the process: one that escapes
// a step of a task all the same (the task's own frames catch everything they can) ends that
// task only, is logged, and the worker goes on with its other tasks. It goes on without a
// restart, so a stop that landed before the exception still ends the worker.
void run_worker(rt::LocalSet& set) {
  for (bool first = true;; first = false) {
    try {
      if (first) {
        set.run();
      } else {
        set.resume();
      }
      return;
    } catch (const std::exception& e) {
      VEX_EVENT(trace::Level::Error, VEX_SERVER_TARGET, "A task of the worker failed: {}", e.what());
    } catch (...) {
      VEX_EVENT(trace::Level::Error, VEX_SERVER_TARGET, "A task of the worker failed: unknown exception");
    }
  }
}

}  // namespace

void Server::Impl::begin_graceful(Worker& w) {
  if (w.stopping) return;
  w.stopping = true;
  std::size_t busy = 0;
  for (Conn* c : w.conns) {
    if (c->idle)
      c->stream.cancel();
    else
      ++busy;
  }
  const std::size_t in_flight = stop_in_flight.fetch_add(busy) + busy;
  if (stop_uncounted.fetch_sub(1) == 1)
    VEX_EVENT(trace::Level::Info, VEX_SERVER_TARGET, "Requests in flight at the stop: {}", in_flight);
  if (w.connections.load() == 0) {
    w.ctx.stop();
    return;
  }
  w.shutdown_timer.emplace(w.ctx);
  w.shutdown_timer->expires_after(settings.shutdown_timeout);
  w.shutdown_timer->async_wait([this, &w](boost::system::error_code ec) {
    if (ec) return;
    std::size_t cut = 0;
    for (Conn* c : w.conns) cut += c->idle ? 0 : 1;
    if (cut > 0)
      VEX_EVENT(trace::Level::Warn, VEX_SERVER_TARGET, "Graceful stop ran out of its {} ms; requests cut in flight: {}",
                settings.shutdown_timeout.count(), cut);
    w.ctx.stop();
  });
}

void Server::Impl::mark_stopped() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex);
    stopped = true;
    callbacks.swap(on_stopped);
  }
  cv.notify_all();
  for (auto& cb : callbacks) cb();
}

Server::Server(AppFactory factory, ServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(factory), settings)) {}

Server::~Server() {
  stop(false);
  wait();
  for (auto& w : impl_->workers) w->destroying = true;
}

Result<void, IoError> Server::bind(const boost::asio::ip::tcp::endpoint& address) {
  boost::system::error_code ec;
  auto& a = impl_->acceptor;
  a.open(address.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(address, ec);
  if (!ec) a.listen(impl_->settings.backlog, ec);
  if (ec) {
    boost::system::error_code ig;
    a.close(ig);
    return Err(IoError::from_error_code(std::error_code(ec)));
  }
  return {};
}

boost::asio::ip::tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

unsigned Server::worker_count() const { return static_cast<unsigned>(impl_->workers.size()); }

void Server::start() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mutex);
    if (im.started) return;
    im.started = true;
  }
  // A file sent to a socket its client has closed fails with EPIPE instead of ending the
  // process (sendfile has no per-call way to say so).
  ::signal(SIGPIPE, SIG_IGN);
  if (std::optional<std::uint64_t> descriptors = raise_descriptor_limit()) {
    im.connection_cap = static_cast<std::size_t>(
        std::min<std::uint64_t>(im.connection_cap, connections_within(*descriptors)));
    VEX_EVENT(trace::Level::Info, VEX_SERVER_TARGET, "Serving at most {} connections ({} descriptors)",
              im.connection_cap, *descriptors);
  }
  for (auto& wp : im.workers) {
    Impl::Worker* w = wp.get();
    w->guard.emplace(w->ctx.get_executor());
    // The application is built as the worker's first task, inside its local task set, so
    // that what the factory spawns lands there; connections are posted after it.
    asio::post(w->ctx, [&im, w] {
      // A forced stop that came before this thread began running was undone by the restart
      // of its io_context: this first task is the earliest point that sees it.
      {
        std::lock_guard lock(im.mutex);
        if (im.forced_requested) {
          w->ctx.stop();
          return;
        }
      }
      w->app = std::make_shared<App>(im.factory());
      w->app->finish();
      asio::co_spawn(w->ctx, im.sweep_stalled(*w), asio::detached);
    });
    w->thread = std::thread([w] {
      {
        rt::ScopedHome at_home(w->home);
        run_worker(w->set);
      }
      // The loop has ended, its io_context is still there: what lives on it leaves now.
      w->home->end();
      // From here the application lives only as long as the tasks that still hold it; they
      // go, and it with them, while the worker's io_context is torn down, never after it.
      w->app.reset();
    });
  }
  asio::co_spawn(im.accept_ctx, im.accept_loop(), asio::detached);
  im.accept_thread = std::thread([&im] { im.accept_ctx.run(); });
  if (LoopWatch::wanted()) {
    std::vector<LoopWatch::Loop> loops;
    for (auto& w : im.workers) loops.push_back({w->thread.native_handle(), &w->set});
    im.watch = std::make_unique<LoopWatch>(std::move(loops));
  }
  im.monitor = std::thread([&im] {
    im.accept_thread.join();
    im.watch.reset();  // before the workers end: it reads their clocks
    for (auto& w : im.workers) w->thread.join();
    im.mark_stopped();
  });
}

void Server::stop(bool graceful) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mutex);
    if (!im.started || im.stopped) return;
    if (graceful && (im.graceful_requested || im.forced_requested)) return;
    if (!graceful && im.forced_requested) return;
    (graceful ? im.graceful_requested : im.forced_requested) = true;
    if (graceful) im.stop_uncounted = im.workers.size();
  }
  if (graceful)
    VEX_EVENT(trace::Level::Info, VEX_SERVER_TARGET,
              "Stopping gracefully: no new connections; requests in flight have {} ms to finish",
              im.settings.shutdown_timeout.count());
  else
    VEX_EVENT(trace::Level::Info, VEX_SERVER_TARGET, "Stopping now: {} open connections are closed",
              im.open.load());
  asio::post(im.accept_ctx, [&im] {
    boost::system::error_code ig;
    im.acceptor.close(ig);
  });
  for (auto& wp : im.workers) {
    Impl::Worker* w = wp.get();
    if (graceful) {
      asio::post(w->ctx, [&im, w] {
        w->guard.reset();
        im.begin_graceful(*w);
      });
    } else {
      w->ctx.stop();
    }
  }
}

void Server::wait() {
  Impl& im = *impl_;
  {
    std::unique_lock lock(im.mutex);
    if (!im.started) return;
    im.cv.wait(lock, [&] { return im.stopped; });
  }
  if (im.monitor.joinable()) im.monitor.join();
}

boost::asio::awaitable<void> Server::run(std::function<void()> on_ready) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGTERM, SIGINT, SIGQUIT);
  auto stopped_timer =
      std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::function<void()> arm;
  arm = [this, &signals, &arm] {
    signals.async_wait([this, &arm](boost::system::error_code ec, int signo) {
      if (ec) return;
      stop(signo == SIGTERM);
      arm();
    });
  };
  arm();
  start();
  if (on_ready) on_ready();
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopped)
      impl_->on_stopped.push_back([ex, stopped_timer] {
        asio::post(ex, [stopped_timer] { stopped_timer->cancel(); });
      });
  }
  while (true) {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->stopped) break;
    }
    co_await stopped_timer->async_wait(use_tuple);
  }
  boost::system::error_code ig;
  signals.cancel(ig);
  // The cancelled wait still runs its handler, which refers to `arm`: let it run first.
  co_await asio::post(ex, asio::use_awaitable);
  wait();
}

}  // namespace vex::http
