#include "http/server_impl.h"

namespace vex::http {

Server::Impl::Worker* Server::Impl::pick_worker(std::size_t& next) {
  for (std::size_t i = 0; i < workers.size(); ++i) {
    Worker* w = workers[(next + i) % workers.size()].get();
    if (w->connections.load(std::memory_order_relaxed) < settings.max_connections_per_worker) {
      next = (next + i + 1) % workers.size();
      return w;
    }
  }
  return nullptr;
}

asio::awaitable<void> Server::Impl::accept_loop() {
  std::size_t next = 0;
  asio::steady_timer pause(accept_ctx);
  while (acceptor.is_open()) {
    // Taken onto the loop next in turn, which serves it in the usual case: whether it comes
    // past the cap is known only once it has come.
    Worker& first = *workers[next % workers.size()];
    auto [ec, accepted] = co_await acceptor.async_accept(first.ctx, use_tuple);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: back off instead of spinning.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Past the cap (or with every worker at its own limit) the connection is still taken,
    // to replace one that may be replaced or be answered 503.
    tcp::socket socket(std::move(accepted));
    Worker* w = pick_worker(next);
    if (!w || !claim_place()) {
      past_the_cap(std::move(socket));
      continue;
    }
    w->connections.fetch_add(1, std::memory_order_relaxed);
    if (w != &first) socket = onto(w->ctx, std::move(socket));
    asio::post(w->ctx, [this, w, s = std::move(socket)]() mutable { serve(*w, std::move(s)); });
  }
}

tcp::socket Server::Impl::onto(asio::io_context& ctx, tcp::socket socket) {
  if (socket.get_executor() == asio::any_io_executor(ctx.get_executor())) return socket;
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  tcp::socket moved(ctx);
  if (ec) return moved;  // unusable: closed
  const int fd = socket.release(ec);
  if (ec) return moved;
  moved.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  return moved;
}

void Server::Impl::serve(Worker& w, tcp::socket socket) {
  boost::system::error_code ig;
  auto conn = std::make_shared<Conn>(onto(w.ctx, std::move(socket)));
  conn->self = conn;
  conn->stream.socket().set_option(tcp::no_delay(true), ig);
  conn->idle = true;
  conn->idle_since = Clock::now();
  w.conns.push_front(conn.get());
  w.conns_peak = std::max(w.conns_peak, w.conns.size());
  asio::co_spawn(w.ctx, serve_connection(w, w.app, std::move(conn), w.conns.begin()), asio::detached);
}

}  // namespace vex::http
