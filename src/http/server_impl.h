// Server::Impl: the server's state, shared by its files: the accept loop (accept_loop.cpp),
// the connection cap (connection_cap.cpp), the stall sweep (stall_sweep.cpp), each
// connection's session (session.cpp) and the start and stop (server.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/loop_watch.h"
#include "http/server.h"
#include "sync/loop_home.h"
#include "sync/runtime.h"

namespace vex::http {

// Raises the soft descriptor limit to the hard one; the limit in force afterwards (none when
// it cannot be read).
std::optional<std::uint64_t> raise_descriptor_limit();

// How many connections fit under the descriptor limit.
std::uint64_t connections_within(std::uint64_t descriptors);

// One of a bounded number of things in flight (see take_slot), given back when it goes.
class Slot {
 public:
  explicit Slot(std::atomic<std::size_t>& count) : count_(count) {}
  ~Slot() { count_.fetch_sub(1, std::memory_order_relaxed); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// Counts one more in `count` unless `most` are there already; whether it did.
bool take_slot(std::atomic<std::size_t>& count, std::size_t most);

struct Server::Impl {
  struct Worker {
    // Declared before the io_context: the coroutine frames it destroys refer to them.
    // Cleared on the worker thread once its set has stopped.
    std::shared_ptr<App> app;
    std::atomic<std::size_t> connections{0};
    // Touched on the worker thread only (or once every thread has ended).
    std::list<Conn*> conns;
    // The most connections open since the memory was last handed back.
    std::size_t conns_peak = 0;
    bool stopping = false;
    bool destroying = false;
    // The worker's local task set: its io_context runs the connections, the draining and the
    // queue workers, and local spawns on this thread land on it.
    rt::LocalSet set;
    asio::io_context& ctx = set.context();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::optional<asio::steady_timer> shutdown_timer;
    // The loop lends itself as home to the connections its tasks open (a repository's);
    // they leave it once it has ended.
    std::shared_ptr<rt::LoopHome> home = std::make_shared<rt::LoopHome>(ctx.get_executor());
  };

  Impl(AppFactory f, ServerSettings s)
      : factory(std::move(f)), settings(std::move(s)),
        too_large(settings.body_too_large ? closing_text(settings.body_too_large())
                                          : std::string(kBadRequest)) {
    unsigned n = settings.workers;
    if (n == 0) n = static_cast<unsigned>(rt::available_parallelism().value_or(2));
    for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
    connection_cap = settings.max_connections_per_worker * workers.size();
  }

  AppFactory factory;
  ServerSettings settings;
  // The answer to a body over the limit, serialised once.
  const std::string too_large;
  // Open connections of every worker, and the most there may be.
  std::atomic<std::size_t> open{0};
  std::size_t connection_cap = 0;
  // Refused connections still being answered; the refusals since the last report (under
  // refusal_mutex: every worker refuses its own).
  std::atomic<std::size_t> refusing{0};
  std::mutex refusal_mutex;
  std::size_t refused = 0;
  std::optional<Clock::time_point> refusal_reported;
  asio::io_context accept_ctx{1};
  tcp::acceptor acceptor{accept_ctx};
  std::vector<std::unique_ptr<Worker>> workers;
  std::thread accept_thread;
  std::thread monitor;
  std::unique_ptr<LoopWatch> watch;

  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool graceful_requested = false;
  bool forced_requested = false;
  bool stopped = false;
  std::vector<std::function<void()>> on_stopped;
  // A graceful stop's tally: the requests in flight as it began, and the workers that have
  // yet to count theirs.
  std::atomic<std::size_t> stop_in_flight{0};
  std::atomic<std::size_t> stop_uncounted{0};

  // A connection past the cap looking for a place: the worker holding the connection found
  // so far that comes first to be replaced, and its rank. Counted in `searching` while it
  // lasts.
  struct PlaceSearch {
    // Lower comes first: the silent (tier 0, oldest first), the stalled (tier 1, longest
    // first), the slow readers (tier 2, slowest first).
    struct Rank {
      int tier;
      double key;
      bool operator<(const Rank& o) const;
    };
    PlaceSearch(tcp::socket s, std::atomic<std::size_t>& count) : socket(std::move(s)), held(count) {}
    tcp::socket socket;
    Slot held;
    std::size_t asked = 0;
    Worker* holder = nullptr;
    std::optional<Rank> best;
    unsigned rounds = 0;
  };
  // Connections past the cap looking for a place.
  std::atomic<std::size_t> searching{0};
  // A newcomer past the cap waiting for its first bytes before it may look for a place
  // (accept thread only), in the order they came.
  struct FirstBytesWait {
    explicit FirstBytesWait(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::list<FirstBytesWait*>::iterator at;
    bool listed = true;
  };
  std::list<FirstBytesWait*> waiting;

  Worker* pick_worker(std::size_t& next);

  asio::awaitable<void> accept_loop();

  // The socket handed over to another loop's io_context.
  static tcp::socket onto(asio::io_context& ctx, tcp::socket socket);

  // On the worker thread: serves a counted connection. It holds its place, and is
  // among the connections a newcomer past the cap may replace, from here on, before its
  // coroutine has begun.
  void serve(Worker& w, tcp::socket socket);

  // Counts a connection in under the cap; false when every place is taken.
  bool claim_place();

  // Whether a newcomer at the cap may take the connection's place, and how soon (see
  // ServerSettings): a silent one, a stalled transfer or a slow reader; never one part-way
  // through a request head. None as well when it would not come before `better`.
  std::optional<PlaceSearch::Rank> replaceable(Conn& c, Clock::time_point now, const PlaceSearch::Rank* better) const;

  // The worker's connection that comes first to be replaced, with its rank; none when no
  // connection of the worker may be.
  Conn* most_replaceable(Worker& w, std::optional<PlaceSearch::Rank>& rank) const;

  // On the accept thread: a connection past the cap looks for a place once its client has
  // sent something (a silent newcomer replaces nobody: it waits a moment for its first bytes,
  // and is refused without them, or sooner when as many newcomers wait as may, the one that
  // waited longest first); one whose client has gone already is closed.
  void past_the_cap(tcp::socket socket);
  asio::awaitable<void> wait_for_first_bytes(tcp::socket socket);
  void start_search(tcp::socket socket);

  // On the thread of the worker the search has reached: a connection past the cap takes the
  // place of the connection that comes first to be replaced, whichever worker holds it, as a
  // proxy drains idle keep-alive connections: holding a place costs a byte at least, and a
  // transfer that moves. Every worker is asked in turn on its own thread, then the holder of
  // the first admits the newcomer. With none anywhere, it is refused.
  void search_place(const std::shared_ptr<PlaceSearch>& search);

  // On the holder's thread: the newcomer takes the place of the holder's connection that
  // comes first now (a silent one is closed, a transfer cut, logged). When none may be
  // replaced any more, the search begins again, a few times at most.
  void take_place(const std::shared_ptr<PlaceSearch>& search);

  // On the worker thread, once no silent connection was found: a place that came free
  // meanwhile takes the newcomer, otherwise it is refused.
  void admit_or_refuse(Worker& w, PlaceSearch& search);

  // On the worker thread: a connection past the cap gets 503 and closes once its client has
  // closed (see linger_close), or, while too many refusals wait so, without waiting.
  void refuse(Worker& w, tcp::socket socket);

  // Any thread: a connection past the cap gets 503 and closes at once; it holds no descriptor
  // after.
  void refuse_at_once(tcp::socket socket);

  // Counts a refusal in the report logged once per interval.
  void count_refusal();

  asio::awaitable<void> answer_refusal(tcp::socket socket, std::shared_ptr<void> /*held until the answer ends*/);

  // On the worker thread, every idle_timeout / 4: cuts the connections whose body read has
  // moved nothing, or whose client has acknowledged no byte of the answer, for the idle
  // timeout. What the socket takes is no measure of a write: Linux reports a full socket
  // writable again only once a third of its send buffer (up to megabytes) is free, which a
  // slow reader may take far longer than the idle timeout to drain while it reads all along.
  asio::awaitable<void> sweep_stalled(Worker& w);

  // Closes our side, then gives the client a moment (and a bounded number of bytes) to close
  // its side, so that the answer is read before a reset could discard it.
  asio::awaitable<void> linger_close(beast::tcp_stream& stream);

  // Reads and throws away the rest of a finishable body (see finishable), within the time a
  // closing connection gives its client; a body that does not end in that time closes the
  // connection.
  asio::awaitable<void> finish_body(Conn& c);

  // Starts a kept connection's wait for its next request, which may last the keep-alive time
  // from the moment its client has acknowledged the whole answer before it: an answer the
  // socket buffers took at once may take the client long to read. Until then that answer
  // counts as a pending write, cut by the sweep when the client acknowledges none of it for
  // the idle timeout. A request that comes meanwhile ends the wait as any other; the socket is
  // asked only by the sweep and when the keep-alive time would end, so a client that reads at
  // once and asks again costs no more than a timer.
  void hold_keep_alive(Conn& c);

  // Whether the kept connection's answer has been taken whole; once it has, the wait for the
  // next request counts from the last moment it was seen unacknowledged (the acknowledgement
  // came later).
  static bool answer_taken_now(Conn& c, Clock::time_point now);

  void arm_keep_alive(Conn& c, Clock::duration after);

  // Waits until the client's end has acknowledged every byte of the answer written so far:
  // then it was delivered, whatever the client does next (a reset included). False when the
  // connection broke (a client that had gone answers data with a reset, acknowledging none)
  // or was cut first. The wait counts as a pending write: a client that acknowledges no byte
  // for the stall limit is cut by the sweep, one that takes bytes however slowly is waited for.
  asio::awaitable<bool> taken_by_client(Conn& c);

  void connection_ended(Worker& w);

  asio::awaitable<void> serve_connection(Worker& w, std::shared_ptr<App> app, std::shared_ptr<Conn> conn,
                                         std::list<Conn*>::iterator held);

  // A parser for the connection's next request, with the server's limits.
  void new_parser(Conn& c);

  // Writes a closing answer (a refusal); the connection ends after it.
  asio::awaitable<void> answer_and_close(Conn& c, std::string_view text);

  // Parses the buffered bytes of a chunked body into the window; the refusal to send when
  // they are malformed or pass the body limit.
  std::optional<std::string_view> parse_ahead(Conn& c);

  // On the worker thread: close idle connections now, let busy ones finish their request.
  void begin_graceful(Worker& w);

  void mark_stopped();
};

}  // namespace vex::http
