#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/local_event.h"
#include "trace/trace.h"
#include "sync/runtime.h"

namespace vex::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

#define VEX_SERVER_TARGET "vexilo::http::server"
constexpr std::size_t kBodyWindow = 64 * 1024;
constexpr std::size_t kHeaderLimit = 32 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// The state of one connection, shared by its serving coroutine and the body of its current
// request (which may be read by a handler or by the payload draining).
struct Conn {
  explicit Conn(tcp::socket s)
      : stream(std::move(s)), body_event(stream.get_executor()),
        window(std::make_unique<char[]>(kBodyWindow)) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  LocalEvent body_event;
  std::unique_ptr<char[]> window;
  bool idle = false;
  // The body of the current request.
  bool body_alive = false;
  bool body_done = true;
  bool body_failed = false;
  bool expect_continue = false;
  bool continue_sent = false;
  bool continue_writing = false;
  bool response_started = false;
};

// The body of the current request of a connection, read on demand.
class ConnBody final : public BodyStream {
 public:
  explicit ConnBody(std::shared_ptr<Conn> c) : c_(std::move(c)) { c_->body_alive = true; }
  ~ConnBody() override {
    c_->body_alive = false;
    c_->body_event.notify();
  }

  asio::awaitable<BodyItem> next() override {
    Conn& c = *c_;
    if (c.body_done) co_return std::nullopt;
    if (c.body_failed) co_return BodyItem(Err(PayloadError("connection closed")));
    if (c.expect_continue && !c.continue_sent) {
      // The final answer went out before anyone asked for the body: the client will not
      // send it, and the connection closes after this request.
      if (c.response_started) co_return std::nullopt;
      c.continue_sent = true;
      c.continue_writing = true;
      auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kContinue), use_tuple);
      c.continue_writing = false;
      c.body_event.notify();
      if (ec) {
        c.body_failed = true;
        co_return BodyItem(Err(PayloadError(ec.message())));
      }
    }
    while (true) {
      auto& body = c.parser->get().body();
      body.data = c.window.get();
      body.size = kBodyWindow;
      auto [ec, n] = co_await bhttp::async_read(c.stream, c.buffer, *c.parser, use_tuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        c.body_failed = true;
        co_return BodyItem(Err(PayloadError(ec.message())));
      }
      std::size_t got = kBodyWindow - body.size;
      if (c.parser->is_done()) c.body_done = true;
      if (got > 0) co_return BodyItem(Bytes::copy_from(std::string_view(c.window.get(), got)));
      if (c.body_done) co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<Conn> c_;
};

template <class Message>
asio::awaitable<bool> write_message(Conn& c, Message& msg) {
  auto [ec, n] = co_await bhttp::async_write(c.stream, msg, use_tuple);
  co_return !ec;
}

// Writes the response; false when the connection cannot go on (a write failed, or a streamed
// body ended with an error, which aborts the response).
asio::awaitable<bool> write_response(Conn& c, Response& res, bool keep_alive, bool head_only,
                                     unsigned version) {
  res.head.version(version);
  if (head_only) {
    // The handler's headers stand as they are, Content-Length included; no body follows.
    bhttp::response<bhttp::empty_body> msg(std::move(res.head));
    msg.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr(msg);
    auto [ec, n] = co_await bhttp::async_write_header(c.stream, sr, use_tuple);
    co_return !ec;
  }
  if (auto* text = std::get_if<std::string>(&res.body)) {
    bhttp::response<bhttp::string_body> msg(std::move(res.head), std::move(*text));
    msg.prepare_payload();
    msg.keep_alive(keep_alive);
    co_return co_await write_message(c, msg);
  }
  if (!res.is_streamed()) {
    bhttp::response<bhttp::empty_body> msg(std::move(res.head));
    msg.prepare_payload();
    msg.keep_alive(keep_alive);
    co_return co_await write_message(c, msg);
  }
  ResponseBodyPtr body = std::move(std::get<ResponseBodyPtr>(res.body));
  // A handler that knows the body's length sets Content-Length and the body goes out with
  // that length; otherwise it is chunked. A length-framed body that ends short or runs long
  // cannot be mended on the wire, so the connection is closed after it.
  std::optional<std::uint64_t> length;
  if (auto it = res.head.find(bhttp::field::content_length); it != res.head.end()) {
    std::uint64_t n = 0;
    const auto v = it->value();
    if (auto [p, err] = std::from_chars(v.data(), v.data() + v.size(), n); err == std::errc() && p == v.data() + v.size())
      length = n;
  }
  bhttp::response<bhttp::buffer_body> msg(std::move(res.head));
  if (length)
    msg.content_length(*length);
  else
    msg.chunked(true);
  msg.keep_alive(keep_alive);
  msg.body().data = nullptr;
  msg.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr(msg);
  {
    auto [ec, n] = co_await bhttp::async_write_header(c.stream, sr, use_tuple);
    if (ec) co_return false;
  }
  std::uint64_t sent = 0;
  while (true) {
    ResponseItem item = co_await body->next();
    if (item && !*item) {
      VEX_EVENT(trace::Level::Warn, VEX_SERVER_TARGET, "Response body failed: {}",
                item->error().message());
      co_return false;
    }
    if (item && (*item)->empty()) continue;
    bool overrun = false;
    if (item) {
      std::size_t size = (*item)->size();
      if (length && size > *length - sent) {
        size = static_cast<std::size_t>(*length - sent);
        overrun = true;
      }
      msg.body().data = const_cast<std::byte*>((*item)->data());  // only read
      msg.body().size = size;
      msg.body().more = true;
      sent += size;
    } else {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    }
    auto [ec, n] = co_await bhttp::async_write(c.stream, sr, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
    if (overrun || (!item && length && sent != *length)) {
      VEX_EVENT(trace::Level::Warn, VEX_SERVER_TARGET, "Response body of {} bytes where {} were announced",
                overrun ? "more" : std::to_string(sent), *length);
      co_return false;
    }
    if (!item) co_return true;
  }
}

}  // namespace

struct Server::Impl {
  struct Worker {
    // Declared before the io_context: the coroutine frames it destroys refer to them.
    // Cleared on the worker thread once its set has stopped.
    std::shared_ptr<App> app;
    std::atomic<std::size_t> connections{0};
    // Touched on the worker thread only (or once every thread has ended).
    std::list<Conn*> conns;
    bool stopping = false;
    bool destroying = false;
    // The worker's local task set: its io_context runs the connections, the draining and the
    // queue workers, and local spawns on this thread land on it.
    rt::LocalSet set;
    asio::io_context& ctx = set.context();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::optional<asio::steady_timer> shutdown_timer;
  };

  Impl(AppFactory f, ServerSettings s) : factory(std::move(f)), settings(s) {
    unsigned n = settings.workers;
    if (n == 0) n = static_cast<unsigned>(rt::available_parallelism().value_or(2));
    for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
  }

  AppFactory factory;
  ServerSettings settings;
  asio::io_context accept_ctx{1};
  tcp::acceptor acceptor{accept_ctx};
  std::vector<std::unique_ptr<Worker>> workers;
  std::thread accept_thread;
  std::thread monitor;

  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool graceful_requested = false;
  bool forced_requested = false;
  bool stopped = false;
  std::vector<std::function<void()>> on_stopped;

  Worker* pick_worker(std::size_t& next) {
    for (std::size_t i = 0; i < workers.size(); ++i) {
      Worker* w = workers[(next + i) % workers.size()].get();
      if (w->connections.load(std::memory_order_relaxed) < settings.max_connections_per_worker) {
        next = (next + i + 1) % workers.size();
        return w;
      }
    }
    return nullptr;
  }

  asio::awaitable<void> accept_loop() {
    std::size_t next = 0;
    asio::steady_timer pause(accept_ctx);
    while (acceptor.is_open()) {
      Worker* w = pick_worker(next);
      if (!w) {
        // Every worker is at its connection limit: wait for one to free a slot.
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      auto [ec, socket] = co_await acceptor.async_accept(w->ctx, use_tuple);
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) break;
        // Out of descriptors and the like: back off instead of spinning.
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      boost::system::error_code ig;
      socket.set_option(tcp::no_delay(true), ig);
      w->connections.fetch_add(1, std::memory_order_relaxed);
      asio::post(w->ctx, [this, w, s = std::move(socket)]() mutable {
        asio::co_spawn(w->ctx, serve_connection(*w, w->app, std::move(s)), asio::detached);
      });
    }
  }

  void connection_ended(Worker& w) {
    w.connections.fetch_sub(1, std::memory_order_relaxed);
    if (w.stopping && !w.destroying && w.connections.load() == 0) w.ctx.stop();
  }

  asio::awaitable<void> serve_connection(Worker& w, std::shared_ptr<App> app, tcp::socket socket) {
    auto conn = std::make_shared<Conn>(std::move(socket));
    w.conns.push_front(conn.get());
    struct Leave {
      Impl* impl;
      Worker& w;
      std::list<Conn*>::iterator it;
      ~Leave() {
        w.conns.erase(it);
        impl->connection_ended(w);
      }
    } leave{this, w, w.conns.begin()};

    boost::system::error_code ig;
    tcp::endpoint peer = conn->stream.socket().remote_endpoint(ig);
    bool first = true;
    while (!w.stopping) {
      conn->parser.emplace();
      conn->parser->body_limit(boost::none);
      conn->parser->header_limit(kHeaderLimit);
      conn->stream.expires_after(first ? settings.client_request_timeout : settings.keep_alive);
      conn->idle = true;
      auto [ec, n] = co_await bhttp::async_read_header(conn->stream, conn->buffer, *conn->parser,
                                                       use_tuple);
      conn->idle = false;
      if (ec) {
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          conn->stream.expires_after(settings.client_disconnect_timeout);
          co_await asio::async_write(conn->stream, asio::buffer(kBadRequest), use_tuple);
        }
        break;
      }
      conn->stream.expires_never();

      auto& msg = conn->parser->get();
      const bool keep_alive = msg.keep_alive();
      const unsigned version = msg.version();
      const bool head_only = msg.method() == bhttp::verb::head;
      const bool has_body = !conn->parser->is_done();
      conn->body_done = !has_body;
      conn->body_failed = false;
      conn->continue_sent = false;
      conn->response_started = false;
      conn->expect_continue =
          has_body && beast::iequals(msg[bhttp::field::expect], "100-continue");

      auto req = std::make_shared<Request>(std::move(msg.base()),
                                           has_body ? BodyPtr(new ConnBody(conn)) : nullptr);
      req->set_peer(peer);
      Response res;
      try {
        res = co_await app->handle(*req);
      } catch (const std::exception& e) {
        VEX_EVENT(trace::Level::Error, VEX_SERVER_TARGET, "Request handling failed: {}",
                  e.what());
        res = Response(Status::internal_server_error);
      }
      req.reset();  // an unread body now goes to the payload draining, or is dropped

      conn->response_started = true;
      while (conn->continue_writing) co_await conn->body_event.wait();
      // A body that nobody reads any more, or that the client was never asked to send, keeps
      // the connection from serving another request.
      bool reuse = keep_alive && !w.stopping;
      if (has_body && !conn->body_done && (!conn->body_alive || conn->body_failed ||
                                           (conn->expect_continue && !conn->continue_sent)))
        reuse = false;

      bool ok = co_await write_response(*conn, res, reuse, head_only, version);
      res = Response{};  // releases the keepers: the response has ended
      if (!ok) break;
      while (has_body && conn->body_alive) co_await conn->body_event.wait();
      if (has_body && !conn->body_done) break;
      if (!reuse) break;
      first = false;
    }

    // Close our side, then give the client a moment to close its side.
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ig);
    conn->stream.expires_after(settings.client_disconnect_timeout);
    char scratch[512];
    while (true) {
      auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) break;
    }
    conn->stream.close();
  }

  // On the worker thread: close idle connections now, let busy ones finish their request.
  void begin_graceful(Worker& w) {
    if (w.stopping) return;
    w.stopping = true;
    for (Conn* c : w.conns)
      if (c->idle) c->stream.cancel();
    if (w.connections.load() == 0) {
      w.ctx.stop();
      return;
    }
    w.shutdown_timer.emplace(w.ctx);
    w.shutdown_timer->expires_after(settings.shutdown_timeout);
    w.shutdown_timer->async_wait([&w](boost::system::error_code ec) {
      if (!ec) w.ctx.stop();
    });
  }

  void mark_stopped() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      callbacks.swap(on_stopped);
    }
    cv.notify_all();
    for (auto& cb : callbacks) cb();
  }
};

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
    });
    w->thread = std::thread([w] {
      w->set.run();
      // From here the application lives only as long as the tasks that still hold it; they
      // go, and it with them, while the worker's io_context is torn down, never after it.
      w->app.reset();
    });
  }
  asio::co_spawn(im.accept_ctx, im.accept_loop(), asio::detached);
  im.accept_thread = std::thread([&im] { im.accept_ctx.run(); });
  im.monitor = std::thread([&im] {
    im.accept_thread.join();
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
  }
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
