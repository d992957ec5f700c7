/*
 * Sends HTTP requests through libcurl's multi interface, driven by Asio. A builder checks URL and
 * headers, sets up an easy handle and adds it to the multi handle of the io_context it runs on;
 * socket and timer events then feed libcurl, whose callbacks fill the transfer's state and wake
 * the waiting coroutine. The response is handed out once its head is in, and its body is read
 * chunk by chunk with back-pressure both ways. Transfers and the multi handle have no locks, so
 * they must be used on their io_context's thread; only the DNS and TLS session caches are shared
 * between threads.
 */
#include "http_client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/version.h"
#include "http_client/address.h"
#include "trace/instrument.h"
#include "trace/propagation.h"
#include "trace/trace.h"

namespace vex::http_client {

namespace asio = boost::asio;

std::string ClientError::log_form() const {
  // Indexed by the numeric value of the kind, so the order here must follow the enumerators and a
  // new kind needs its name added at the same position.
  static constexpr const char* names[] = {"Request", "Connect", "Timeout", "Tls",
                                          "Redirect", "Body", "Canceled", "NonPublicAddress"};
  return fmt::format("ClientError {{ kind: {}, message: \"{}\" }}",
                     names[static_cast<int>(kind_)], message_);
}

namespace detail {

namespace {

// Keeps query strings (presigned signatures, tokens) out of error texts: anything from a
// "?" up to the next space or quote is dropped.
std::string scrub_query(std::string text) {
  for (std::size_t q = text.find('?'); q != std::string::npos; q = text.find('?', q)) {
    std::size_t end = text.find_first_of(" \"'", q);
    text.erase(q, end == std::string::npos ? std::string::npos : end - q);
  }
  return text;
}

ClientError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ClientError::Kind::Connect;
    // libcurl gives this one code for the connect timeout, the low-speed (stall) limit and the
    // total timeout alike, so the kind does not tell which of them ran out.
    case CURLE_OPERATION_TIMEDOUT:
      return ClientError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return ClientError::Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
    // send() has already turned away URLs that are not http or https, so a refused protocol at
    // this point comes from a redirect target.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ClientError::Kind::Redirect;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return ClientError::Kind::Body;
    default:
      return ClientError::Kind::Request;
  }
}

bool valid_header_text(std::string_view s) {
  // A line break in a value would start a header line of its own, and a NUL would cut the line
  // short, since it goes to libcurl as a C string.
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool valid_header_name(std::string_view s) {
  // The characters are taken as unsigned, so bytes from 128 up fail the upper bound instead of
  // turning negative. Space (32) and DEL (127) are just outside the accepted range; the colon is
  // refused because it would end the name early.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' &&
           c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' &&
           c != '}' && c != '\\';
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: std::tolower is undefined for negative values other than EOF, which
           // a plain char above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The io_context behind a task's executor (seen through the span-carrying executor).
asio::io_context* io_of(const asio::any_io_executor& ex) {
  // Tries the plain io_context executor first, then unwraps a span-carrying executor and asks
  // again, so nested wrappers are followed down to the innermost one. Any other executor gives
  // null, which send() reports as an error.
  if (const auto* e = ex.target<asio::io_context::executor_type>()) return &e->context();
  if (const auto* s = ex.target<trace::SpanExecutor>()) return io_of(s->inner());
  return nullptr;
}

// The limit is tested before a chunk is added, so the buffer can pass 1 MiB (1048576 bytes) by one
// callback's data. Receiving resumes only at 256 KiB (262144 bytes) or less; the gap keeps a slow
// reader from pausing and resuming on every chunk.
constexpr std::size_t kHighWater = 1 << 20;  // buffered response bytes before pausing
constexpr std::size_t kLowWater = 256 << 10;

}  // namespace

// What every handle of one client shares: options and libcurl's shared DNS and TLS session
// caches (used from several threads, so behind locks).
struct Shared {
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the number libcurl passes, so a DNS lookup does
  // not wait for the TLS session cache.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  ~Shared() {
    // Runs while the mutexes still exist, as members are destroyed after the destructor body. Each
    // transfer holds a pointer to this struct, so the share handle cannot go before the easy
    // handles that use it.
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Shared*>(p)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Shared*>(p)->locks[data].unlock();
  }
};

struct Core;

// One request and its response.
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<Core> core;
  std::shared_ptr<Shared> shared;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // True while the easy handle is in the multi handle; detach() and unpause() rely on it to leave
  // a removed handle alone.
  bool attached = false;

  // Response side.
  std::optional<asio::steady_timer> event;  // cancelled to wake the waiting coroutine
  bool head_done = false;
  // Set last in a transfer's life, by on_done or by the shutdown of the io_context; chunks still
  // queued at that moment are delivered before the end or the error is reported.
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<ClientError> error;
  unsigned status = 0;
  std::vector<Header> headers;
  std::deque<Bytes> chunks;
  std::size_t buffered = 0;
  bool recv_paused = false;
  bool follow_redirects = true;
  // Set when a connection to a refused peer was not made (public_addresses_only requests).
  bool refused = false;

  // Request side.
  std::optional<Bytes> upload;  // the chunk being sent
  BodyStream upload_stream;
  // True from the start, so a request without a stream ends its body as soon as the given bytes
  // are used up; send() sets it to false when there is a stream to pull from.
  bool upload_done = true;
  bool pulling = false;
  bool send_paused = false;
  std::optional<DynError> upload_error;

  ~Transfer();
  void notify() {
    if (event) event->cancel();
  }
  void detach();
  void on_done(CURLcode code);
  void unpause(int bits);
  ClientError make_error() const;

  // Sleeps until notify() cancels the timer, which is never meant to expire. A notify with nobody
  // waiting is not remembered, so callers must test the transfer's state just before each wait and
  // again after it. Returns at once when the shutdown has taken the timer away.
  asio::awaitable<void> wait() {
    if (!event) co_return;
    event->expires_at(asio::steady_timer::time_point::max());
    co_await event->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* p);
  static std::size_t on_read(char* data, std::size_t size, std::size_t n, void* p);
  static curl_socket_t on_open_socket(void* p, curlsocktype purpose, curl_sockaddr* address);
  static int on_prereq(void* p, char* primary_ip, char* local_ip, int primary_port, int local_port);
  bool peer_allowed(const sockaddr* address, socklen_t length) const;
  static asio::awaitable<void> pull(std::shared_ptr<Transfer> self);
};

// The multi handle of one io_context, with the sockets and the timer libcurl asks it to
// watch. Lives as long as the io_context (see MultiService).
struct Core : std::enable_shared_from_this<Core> {
  struct Sock {
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int want = 0;
    // At most one wait per direction is outstanding. The closed flag tells a handler that was
    // already queued that the descriptor has been given back to libcurl.
    bool reading = false, writing = false, closed = false;
    Sock(asio::io_context& io, curl_socket_t s) : sd(io, s), fd(s) {}
  };

  asio::io_context& io;
  CURLM* multi = nullptr;
  std::optional<asio::steady_timer> timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> sockets;
  // Plain pointers that own nothing: send() inserts a transfer and its destructor takes it out
  // again.
  std::set<Transfer*> transfers;

  explicit Core(asio::io_context& ctx) : io(ctx), timer(std::in_place, ctx) {
    multi = curl_multi_init();
    if (multi) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
  }

  void shutdown() {
    // Every transfer is detached while the multi handle still exists, and its timer is freed while
    // the io_context does. Unfinished ones are marked finished with an error, so that a reader
    // that outlives the io_context gets an answer instead of waiting for a wake-up that cannot
    // come.
    for (Transfer* t : std::vector<Transfer*>(transfers.begin(), transfers.end())) {
      t->detach();
      t->event.reset();
      if (!t->finished) {
        t->finished = true;
        t->error = ClientError(ClientError::Kind::Canceled, "The client's runtime shut down");
      }
    }
    for (auto& [fd, s] : sockets) {
      s->closed = true;
      boost::system::error_code ec;
      // Releasing the descriptor keeps Asio from closing a socket that belongs to libcurl;
      // curl_multi_cleanup below closes it.
      s->sd.cancel(ec);
      (void)s->sd.release();
    }
    sockets.clear();
    timer.reset();
    if (multi) curl_multi_cleanup(multi);
    // Null marks the engine as gone: detach(), action() and send() test it before they touch
    // libcurl.
    multi = nullptr;
  }

  void action(curl_socket_t fd, int events) {
    if (!multi) return;
    int running = 0;
    // libcurl runs the transfer callbacks, on_socket and on_timer from inside this call. Finished
    // transfers are only queued as messages, so they are collected right after it.
    curl_multi_socket_action(multi, fd, events, &running);
    check_done();
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* msg = multi ? curl_multi_info_read(multi, &left) : nullptr) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      // The result must be copied before detach(), because removing the handle invalidates the
      // message.
      CURLcode code = msg->data.result;
      if (t) {
        // Holds the transfer for the rest of the step; waking its waiter must not be able to
        // destroy it under on_done.
        auto keep = t->shared_from_this();
        t->detach();
        t->on_done(code);
      }
    }
  }

  // Starts a one-shot wait for each direction libcurl wants and that has none running. The
  // handlers hold both the core and the socket record, so either may be dropped from the map while
  // a wait is pending.
  void arm(const std::shared_ptr<Sock>& s) {
    auto self = shared_from_this();
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self, s](boost::system::error_code ec) {
                         s->reading = false;
                         if (s->closed || ec) return;
                         self->action(s->fd, CURL_CSELECT_IN);
                         // The action may have made libcurl drop this socket, which sets closed;
                         // otherwise the wait is started again, if the direction is still wanted
                         // by then.
                         if (!s->closed) self->arm(s);
                       });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self, s](boost::system::error_code ec) {
                         s->writing = false;
                         if (s->closed || ec) return;
                         self->action(s->fd, CURL_CSELECT_OUT);
                         if (!s->closed) self->arm(s);
                       });
    }
  }

  // libcurl calls this when its interest in a socket changes. It only records the wish and starts
  // waits, and never calls back into libcurl, which does not allow that from inside a callback.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* core = static_cast<Core*>(userp);
    auto it = core->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != core->sockets.end()) {
        auto s = it->second;
        core->sockets.erase(it);
        // Set before the cancel, so that a handler whose wait had already succeeded stops too. The
        // same descriptor number may soon be used for a new socket, which then gets a record of
        // its own.
        s->closed = true;
        boost::system::error_code ec;
        s->sd.cancel(ec);
        (void)s->sd.release();  // libcurl owns and closes the socket
      }
      return 0;
    }
    std::shared_ptr<Sock> s;
    if (it == core->sockets.end()) {
      s = std::make_shared<Sock>(core->io, fd);
      core->sockets.emplace(fd, s);
    } else {
      s = it->second;
    }
    s->want = what;
    core->arm(s);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* core = static_cast<Core*>(userp);
    // The shutdown drops the timer before it cleans up the multi handle, so a call from that
    // cleanup finds nothing to arm.
    if (!core->timer) return 0;
    if (timeout_ms < 0) {
      core->timer->cancel();
      return 0;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error and does
    // nothing. A timeout of 0 also goes through the event loop, because libcurl must not be
    // entered again from this callback.
    core->timer->expires_after(std::chrono::milliseconds(timeout_ms));
    core->timer->async_wait([w = core->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto c = w.lock()) c->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
};

// Ties one Core to the lifetime of its io_context.
class MultiService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit MultiService(asio::io_context& ctx)
      : service(ctx), core_(std::make_shared<Core>(ctx)) {}
  void shutdown() override { core_->shutdown(); }
  const std::shared_ptr<Core>& core() const noexcept { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

Transfer::~Transfer() {
  detach();
  // Registered for its whole life, so that the io_context's shutdown can release its timer
  // even when the response outlives the io_context.
  if (core) core->transfers.erase(this);
  // The easy handle goes first, since libcurl does not copy the header list and may use it for as
  // long as the handle exists.
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
}

void Transfer::detach() {
  // Can be called repeatedly, and after the shutdown as well. Once the handle is removed, libcurl
  // makes no more callbacks for this transfer.
  if (attached && core && core->multi) curl_multi_remove_handle(core->multi, easy);
  attached = false;
}

ClientError Transfer::make_error() const {
  // The refusal is tested first because libcurl itself reports only a failed connection or an
  // aborted callback. The same goes for an upload error, which would otherwise show up as a bare
  // abort.
  if (refused) {
    // The address stays out of the message: it would tell the caller what internal names
    // resolve to.
    return ClientError(ClientError::Kind::NonPublicAddress,
                       "Connections to non-public addresses are refused", result);
  }
  if (upload_error) {
    return ClientError(ClientError::Kind::Body,
                       "Error reading the request body: " + upload_error->message(), result);
  }
  std::string text = curl_easy_strerror(result);
  if (errbuf[0] != '\0') text += fmt::format(": {}", errbuf);
  return ClientError(kind_of(result), scrub_query(std::move(text)), result);
}

void Transfer::on_done(CURLcode code) {
  finished = true;
  // make_error() reads the stored result, so it has to be set before the call.
  result = code;
  if (code != CURLE_OK) error = make_error();
  // Also ends the wait in send() when the transfer failed before any head arrived; send() then
  // finds the error.
  head_done = true;
  notify();
}

void Transfer::unpause(int bits) {
  if (!attached || !easy) return;
  // The bits state the pause of both directions at once, so a caller that resumes one must pass
  // the bit of the other if that is still paused. libcurl may run the read or write callback
  // inside this call, which is why callers update their flags beforehand.
  curl_easy_pause(easy, bits);
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx, or the next response of a redirect).
    t->headers.clear();
    // For "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 give 200. "HTTP/2
    // 204" works the same way; a line without a space gives status 0.
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos
                    ? 0
                    : static_cast<unsigned>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
    return size * n;
  }
  // The blank line ends a head. Interim 1xx heads and redirects that libcurl will follow are
  // passed over, so the waiting send() sees only the final response. A 3xx without a Location
  // header counts as final.
  if (line == "\r\n" || line == "\n") {
    bool interim = t->status >= 100 && t->status < 200;
    bool followed = false;
    if (t->follow_redirects && t->status >= 300 && t->status < 400) {
      for (const Header& h : t->headers) followed = followed || iequals(h.name, "location");
    }
    if (!interim && !followed && !t->head_done) {
      t->head_done = true;
      t->notify();
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    // Repeated headers are kept as separate entries in the order they arrived.
    t->headers.push_back({std::string(name), std::string(value)});
  }
  return size * n;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  if (t->buffered >= kHighWater) {
    // The consumer is behind: libcurl keeps this data and hands it over again on unpause.
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t->head_done) t->head_done = true;
  t->chunks.push_back(Bytes::copy_from(std::string_view(data, len)));
  t->buffered += len;
  t->notify();
  return len;
}

std::size_t Transfer::on_read(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t cap = size * n;
  // An empty chunk from the stream falls through to the next pull. It must not be answered with 0,
  // which libcurl takes as the end of the body.
  if (t->upload && !t->upload->empty()) {
    std::size_t k = std::min(cap, t->upload->size());
    std::memcpy(data, t->upload->data(), k);
    t->upload->advance(k);
    return k;
  }
  // Aborting makes libcurl end the transfer with an error, for which make_error() then reports the
  // stream's own failure.
  if (t->upload_error) return CURL_READFUNC_ABORT;
  if (t->upload_done) return 0;
  if (!t->pulling && t->upload_stream) {
    // Set before the pull is posted, so that another read callback in the meantime cannot start a
    // second one on the same stream.
    t->pulling = true;
    // Never pull inside libcurl's callback: the stream may answer at once and unpause.
    asio::post(t->core->io, [self = t->shared_from_this()] {
      asio::co_spawn(self->core->io, pull(self), asio::detached);
    });
  }
  // Tells pull() that libcurl is waiting and must be resumed once the next chunk, the end or an
  // error is there.
  t->send_paused = true;
  return CURL_READFUNC_PAUSE;
}

// Every socket libcurl opens for the transfer, for each DNS answer it tries and each redirect
// hop: the address is checked before the connection is made.
curl_socket_t Transfer::on_open_socket(void* p, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(p);
  if (!t->peer_allowed(&address->addr, address->addrlen)) {
    t->refused = true;
    // For libcurl this is a failed connection attempt, so it goes on to the next address of the
    // host, if there is one.
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Before each request is sent, on a new or a reused connection: the peer it is connected to.
int Transfer::on_prereq(void* p, char* primary_ip, char*, int primary_port, int) {
  auto* t = static_cast<Transfer*>(p);
  // A reused connection opens no socket and so skips on_open_socket; this check covers it. An
  // address that is missing or cannot be parsed counts as refused.
  std::optional<sockaddr_storage> peer =
      primary_ip ? socket_address(primary_ip, static_cast<unsigned short>(primary_port)) : std::nullopt;
  if (!peer || !t->peer_allowed(reinterpret_cast<const sockaddr*>(&*peer), sizeof(sockaddr_storage))) {
    t->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->refused = false;  // an earlier DNS answer may have been refused; this one is fine
  return CURL_PREREQFUNC_OK;
}

bool Transfer::peer_allowed(const sockaddr* address, socklen_t length) const {
  const auto& check = shared->options.peer_check;
  // A check given in the options replaces the built-in one; it is not applied on top of it.
  return check ? check(address, length) : is_public_address(address, length);
}

asio::awaitable<void> Transfer::pull(std::shared_ptr<Transfer> self) {
  // The by-value pointer keeps the transfer alive until the stream has answered, even if the
  // response is dropped meanwhile. The outcome is stored before libcurl is resumed, because
  // on_read may run inside that call.
  std::optional<Result<Bytes, DynError>> item;
  try {
    item = co_await self->upload_stream->next();
  } catch (const std::exception& e) {
    item = Result<Bytes, DynError>(Err(DynError::msg(e.what())));
  }
  self->pulling = false;
  if (!item) {
    self->upload_done = true;
    self->upload_stream.reset();
  } else if (!item->has_value()) {
    self->upload_error = std::move(item->error());
    self->upload_stream.reset();
  } else {
    self->upload = std::move(item->value());
  }
  if (self->send_paused) {
    // Cleared before the resume, since on_read may pause again at once and its new flag must not
    // be overwritten.
    self->send_paused = false;
    self->unpause(self->recv_paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
}

}  // namespace detail

using detail::Transfer;

// The body stream of a response; owns the transfer from the moment it is taken.
class BodyReader final : public rivlet::Stream<Result<Bytes, ClientError>> {
 public:
  explicit BodyReader(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  asio::awaitable<std::optional<Result<Bytes, ClientError>>> next() override {
    using Item = Result<Bytes, ClientError>;
    if (!t_) co_return std::nullopt;
    for (;;) {
      // Queued chunks come before the finished test, so data received ahead of a failure still
      // reaches the reader.
      if (!t_->chunks.empty()) {
        Bytes chunk = std::move(t_->chunks.front());
        t_->chunks.pop_front();
        t_->buffered -= chunk.size();
        if (t_->recv_paused && t_->buffered <= detail::kLowWater) {
          // The flag is cleared and the chunk taken off the queue first: libcurl may hand over the
          // data it held back during unpause(), and on_write may then queue it or pause again.
          t_->recv_paused = false;
          t_->unpause(t_->send_paused ? CURLPAUSE_SEND : CURLPAUSE_CONT);
        }
        co_return Item(std::move(chunk));
      }
      if (t_->finished) {
        // Moving the pointer out frees the transfer when this call ends and makes each later call
        // return the end of the stream, so an error is reported once.
        auto t = std::move(t_);
        if (t->error) co_return Item(Err(*t->error));
        co_return std::nullopt;
      }
      co_await t_->wait();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        // Whoever still holds the stream may keep it a while; the connection goes now.
        auto t = std::move(t_);
        if (!t->finished) t->detach();
        co_return Item(Err(ClientError(ClientError::Kind::Canceled, "Reading the response was canceled")));
      }
    }
  }

 private:
  std::shared_ptr<Transfer> t_;
};

Response::Response(std::shared_ptr<Transfer> t, unsigned status, std::vector<Header> headers)
    : transfer_(std::move(t)), status_(status), headers_(std::move(headers)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers_) {
    if (detail::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Gives the transfer away, so the body can be taken once; a reader from a second call ends at once
// without data.
ResponseStream Response::body() { return std::make_unique<BodyReader>(std::move(transfer_)); }

asio::awaitable<Result<Bytes, ClientError>> Response::bytes() {
  auto stream = body();
  std::vector<Bytes> parts;
  std::size_t total = 0;
  while (auto item = co_await stream->next()) {
    if (!item->has_value()) co_return Err(std::move(item->error()));
    total += item->value().size();
    parts.push_back(std::move(item->value()));
  }
  // A body that came as one chunk is returned without a copy. Several chunks are joined in a
  // buffer reserved at their total size, and no chunks give an empty result.
  if (parts.size() == 1) co_return std::move(parts.front());
  std::string all;
  all.reserve(total);
  for (const Bytes& b : parts) all.append(b.view());
  co_return Bytes::from_string(std::move(all));
}

RequestBuilder& RequestBuilder::header(std::string name, std::string value) & {
  headers_.push_back({std::move(name), std::move(value)});
  return *this;
}

RequestBuilder& RequestBuilder::body(Bytes bytes) & {
  bytes_ = std::move(bytes);
  // The two body forms exclude each other: setting one clears the other, and the last call wins.
  stream_.reset();
  length_ = bytes_->size();
  return *this;
}

RequestBuilder& RequestBuilder::body(BodyStream stream, std::optional<std::uint64_t> length) & {
  bytes_.reset();
  stream_ = std::move(stream);
  length_ = length;
  return *this;
}

asio::awaitable<Result<Response, ClientError>> RequestBuilder::send() && {
  using Out = Result<Response, ClientError>;
  // The parts of the URL the span may show, and a check of the scheme before anything runs.
  std::string scheme, host, port;
  {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url_.c_str(), 0);
    char* part = nullptr;
    if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = part;
      curl_free(part);
    }
    if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
    if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      port = part;
      curl_free(part);
    }
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      co_return Out(Err(ClientError(ClientError::Kind::Request, "Invalid request URL")));
    }
  }

  trace::Span span = VEX_SPAN(trace::Level::Info, "vexilo::http_client", "HTTP request",
                              {"http.request.method", method_}, {"url.scheme", scheme},
                              {"server.address", host},
                              {"server.port", static_cast<std::int64_t>(std::atoi(port.c_str()))},
                              {"user_agent.original", kUserAgent}, {"otel.kind", "client"});
  // Failures after the span is opened go through here, so that the span carries the error before
  // the caller gets it.
  auto fail = [&span](ClientError e) {
    span.record("otel.status_code", std::string("ERROR"));
    span.record("error.message", e.message());
    span.record("error.cause_chain", e.message());
    return Out(Err(std::move(e)));
  };

  if (scheme != "http" && scheme != "https") {
    co_return fail(ClientError(ClientError::Kind::Request,
                               "Only http and https URLs can be requested"));
  }
  for (const Header& h : headers_) {
    if (!detail::valid_header_name(h.name) || !detail::valid_header_text(h.value)) {
      co_return fail(ClientError(ClientError::Kind::Request, "Invalid request header"));
    }
  }

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::io_context* io = detail::io_of(ex);
  if (io == nullptr) {
    co_return fail(ClientError(ClientError::Kind::Request,
                               "Requests must be sent from an io_context"));
  }
  // The service is created on first use and then found again, so all requests sent from one
  // io_context share one multi handle and its pool of connections.
  auto& core = asio::use_service<detail::MultiService>(*io).core();
  if (!core->multi) {
    co_return fail(ClientError(ClientError::Kind::Request, "The transfer engine is not available"));
  }

  auto t = std::make_shared<Transfer>();
  t->core = core;
  t->shared = shared_;
  t->event.emplace(core->io);
  t->follow_redirects = follow_redirects_;
  // Registered before anything can fail; the early returns below drop the transfer, whose
  // destructor takes it out of the set and frees what was set up.
  core->transfers.insert(t.get());
  t->easy = curl_easy_init();
  if (!t->easy) co_return fail(ClientError(ClientError::Kind::Request, "Out of transfer handles"));
  CURL* e = t->easy;
  const ClientOptions& o = shared_->options;
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  // check_done() reads this pointer back to get from a finished easy handle to its transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps libcurl from using signals for its timeouts, which would not work in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  // Clients name the URLs this client fetches: nothing but http(s), redirects included.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
  // The counts are passed on as bare numbers, so the units of the options must match: milliseconds
  // here and for the total timeout, seconds for the low-speed time. With the limit of 1, a
  // transfer is cut when it averages under one byte per second for that long.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Both callbacks are needed: one sees each new socket, the other also sees reused connections.
  if (public_only_ && !o.allow_private_addresses) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  }

  bool has_body = bytes_.has_value() || stream_ != nullptr;
  if (has_body) {
    t->upload = std::move(bytes_);
    t->upload_stream = std::move(stream_);
    t->upload_done = t->upload_stream == nullptr;
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
  }
  // A length of -1 tells libcurl that the size is unknown; over HTTP/1.1 it then sends the body in
  // chunked encoding.
  curl_off_t len = length_ ? static_cast<curl_off_t>(*length_) : -1;
  if (method_ == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method_ == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (has_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, len);
    } else {
      // Without these fields libcurl would take the body of a POST from its read callback, which
      // is not set when there is no body.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  } else {
    if (has_body) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, len);
    }
    // An upload is sent as PUT and a request without a body as GET, so any other method has to be
    // named. DELETE without a body is a GET with the name replaced, a PATCH with a body is an
    // upload with the name replaced, and a PUT without a body needs its name as well.
    if (method_ != "PUT" || !has_body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // No "Expect: 100-continue" round trip before bodies; the trace context goes along.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (auto tc = trace::inject_context(span)) {
    t->header_list = curl_slist_append(
        t->header_list, ("traceparent: " + trace::format_traceparent(*tc)).c_str());
    if (!tc->trace_state.empty()) {
      t->header_list =
          curl_slist_append(t->header_list, ("tracestate: " + tc->trace_state).c_str());
    }
  }
  for (const Header& h : headers_) {
    // libcurl reads "X-A:" with nothing after it as an order to leave the header out, while "X-A;"
    // sends it with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (curl_multi_add_handle(core->multi, e) != CURLM_OK) {
    co_return fail(ClientError(ClientError::Kind::Request, "The transfer could not be started"));
  }
  // Set only after the add succeeded, so that detach() never removes a handle the multi handle
  // does not have.
  t->attached = true;

  // Until the response head is in; a coroutine dropped or canceled here ends the transfer.
  struct Abort {
    std::shared_ptr<Transfer>* t;
    ~Abort() {
      if (t && *t && !(*t)->finished) (*t)->detach();
    }
  } abort{&t};
  while (!t->head_done) {
    co_await t->wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none && !t->head_done) {
      co_return fail(ClientError(ClientError::Kind::Canceled, "The request was canceled"));
    }
  }
  // The transfer may have ended in the time between the wake-up and this line. An error known by
  // now fails the request; a finished transfer without one still gives a response, with its body
  // already queued.
  if (t->finished && t->error) co_return fail(*t->error);
  span.record("http.response.status_code", static_cast<std::int64_t>(t->status));
  if (t->status >= 400) span.record("otel.status_code", std::string("ERROR"));
  // From here the response owns the transfer, which must stay attached after this coroutine ends
  // so that the body can go on arriving.
  abort.t = nullptr;
  unsigned status = t->status;
  // Copied, as on_header may still add trailer fields to the transfer's own list while the body is
  // read.
  std::vector<Header> headers = t->headers;
  co_return Out(Response(std::move(t), status, std::move(headers)));
}

RequestBuilder Client::request(std::string method, std::string url) const {
  return RequestBuilder(shared_, std::move(method), std::move(url));
}

const ClientOptions& Client::options() const noexcept { return shared_->options; }

Result<Client, Error> build_client(const ClientOptions& options) {
  auto failed = [](std::string text) {
    return Err(Error(kind::BuildClient{DynError::msg(std::move(text))}));
  };
  static std::once_flag once;
  static CURLcode init_rc = CURLE_OK;
  // The process-wide setup runs once, whichever thread comes first, and its result is kept: after
  // a failure every later call fails too.
  std::call_once(once, [] { init_rc = curl_global_init(CURL_GLOBAL_ALL); });
  if (init_rc != CURLE_OK) return failed(curl_easy_strerror(init_rc));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The version is packed as one byte each for major, minor and patch, so 0x075500 is 7, 0x55 = 85
  // and 0. The string forms of the protocol options used in send() came with that release.
  if (info->version_num < 0x075500) return failed("libcurl 7.85 or later is needed");
  if (!(info->features & CURL_VERSION_SSL)) return failed("libcurl was built without TLS");
  // The user agent goes out as a header value: visible ASCII and tabs only.
  for (const char* c = kUserAgent; *c; ++c) {
    // Bytes from 128 up are refused whether char is signed (negative, below 0x20) or unsigned
    // (above 0x7e).
    if ((*c < 0x20 || *c > 0x7e) && *c != '\t') return failed("Invalid user agent");
  }
  auto shared = std::make_shared<detail::Shared>();
  shared->options = options;
  shared->share = curl_share_init();
  if (!shared->share) return failed("Could not create the shared connection caches");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &detail::Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &detail::Shared::unlock);
  // The plain pointer stays valid because the struct owns the share handle and does not move when
  // the shared pointer does.
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  // Only DNS results and TLS sessions are shared. Connections stay with the multi handle of each
  // io_context, and a cached DNS answer still has to pass the peer check when its socket is
  // opened.
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return Client(std::move(shared));
}

// The one value also bounds the transfer as a whole, so a large body that arrives steadily is
// still cut when it runs out.
Result<Client, Error> build_client(std::chrono::seconds timeout, bool allow_private_addresses) {
  ClientOptions options;
  options.connect_timeout = timeout;
  options.stall_timeout = timeout;
  options.transfer_timeout = timeout;
  options.allow_private_addresses = allow_private_addresses;
  return build_client(options);
}

}  // namespace vex::http_client
