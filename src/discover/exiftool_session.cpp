#include "discover/exiftool_session.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "discover/exiftool.h"
#include "discover/tool_exit.h"
#include "process/child_process.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::discover::exiftool {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Kept = process::ChildProcess::Kept;

namespace {

constexpr const char* kTarget = "vexilo::discover::exiftool";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The most memory a tool may hold after a command and still be kept: ExifTool holds about
// 18 MiB idle and about 30 MiB after rewriting a photo's metadata.
constexpr std::uint64_t kKeptToolMemory = std::uint64_t{64} << 20;

// The idle tools, shared by every thread: each exchange wraps the tool's pipes on the
// caller's own executor and lets go of them when done.
class Pool {
 public:
  static Pool& global() {
    static Pool* pool = new Pool();  // never destroyed: its tools die with the service
    return *pool;
  }

  // An idle tool that is still running `program`, or none; tools found ended are dropped.
  std::unique_ptr<Kept> take(const std::string& program) {
    std::lock_guard lock(mu_);
    std::erase_if(idle_, [](const auto& kept) { return kept->child.exited(); });
    for (auto it = idle_.end(); it != idle_.begin();) {
      if ((*--it)->program != program) continue;
      auto kept = std::move(*it);
      idle_.erase(it);
      return kept;
    }
    return nullptr;
  }

  // Keeps `kept` for the next command, unless enough are kept already or it grew past
  // kKeptToolMemory: Perl keeps what a file made it allocate, and a tool kept that way would
  // hold it for as long as the service runs.
  void give(std::unique_ptr<Kept> kept) {
    const bool grown = process::resident_bytes(kept->child.pid()) > kKeptToolMemory;
    std::lock_guard lock(mu_);
    if (!grown && idle_.size() < std::max(std::thread::hardware_concurrency(), 1u)) {
      idle_.push_back(std::move(kept));
      return;
    }
    kept->guard.disarm();  // a planned end: the tool is killed as it goes
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Kept>> idle_;
};

Result<std::unique_ptr<Kept>, ExifError> start_tool() {
  const std::vector<std::string> args = {"-stay_open", "True", "-@", "-"};
  auto kept = process::ChildProcess::keep("exiftool", args, {});
  if (!kept) return Err(from_process_error(std::move(kept).error()));
  return std::make_unique<Kept>(std::move(*kept));
}

// A number no file's content can foresee, so that no output passes for the end marker.
std::uint64_t fresh_number() {
  static std::atomic<std::uint64_t> counter{std::random_device{}()};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return (random() & ~std::uint64_t{0xffff}) | (counter.fetch_add(1) & 0xffff);
}

// Writes the command, reads up to the end marker; the tool's output before its status line,
// and the status. An error when the tool stopped answering (ended, or its pipes failed).
struct Answer {
  std::string output;
  int status = 0;
};

asio::awaitable<Result<Answer, IoError>> exchange(Kept& kept, std::string command,
                                                  std::string marker) {
  auto ex = co_await asio::this_coro::executor;
  process::Pipe input(ex, kept.input.get());
  process::Pipe output(ex, kept.output.get());
  struct Release {
    process::Pipe& a;
    process::Pipe& b;
    ~Release() {
      (void)a.release();
      (void)b.release();
    }
  } release{input, output};

  auto [werr, written] = co_await asio::async_write(input, asio::buffer(command), kTuple);
  (void)written;
  if (werr) co_return Err(IoError::from_error_code(werr));
  std::string got;
  std::array<char, 16384> buf;
  while (!got.ends_with(marker)) {
    auto [rerr, n] = co_await output.async_read_some(asio::buffer(buf), kTuple);
    if (rerr) co_return Err(IoError::from_error_code(rerr));
    got.append(buf.data(), n);
  }
  got.resize(got.size() - marker.size());
  // The status line ("${status}" of -echo3) ends the output.
  const std::size_t nl = got.size() >= 2 ? got.rfind('\n', got.size() - 2) : std::string::npos;
  const std::size_t from = nl == std::string::npos ? 0 : nl + 1;
  Answer answer;
  const char* end = got.data() + got.size() - 1;
  if (got.empty() || got.back() != '\n' ||
      std::from_chars(got.data() + from, end, answer.status).ptr != end)
    co_return Err(IoError::custom(IoErrorKind::InvalidData, "exiftool's answer had no status"));
  got.resize(from);
  answer.output = std::move(got);
  co_return answer;
}

asio::awaitable<Result<Bytes, ExifError>> kept_output_inner(std::vector<std::string> args,
                                                            std::uint64_t timeout) {
  // The tool the search path names now: a kept one of another file is not it.
  const std::optional<std::string> program = process::find_on_path("exiftool");
  std::unique_ptr<Kept> kept = program ? Pool::global().take(*program) : nullptr;
  if (!kept) {
    auto started = start_tool();
    if (!started) co_return Err(std::move(started).error());
    kept = std::move(*started);
  }
  const std::uint64_t number = fresh_number();
  std::string command;
  for (const auto& a : args) command += a + '\n';
  command += fmt::format("-echo3\n${{status}}\n-execute{}\n", number);
  std::string marker = fmt::format("{{ready{}}}\n", number);

  process::limit_cpu_for_run(kept->child.pid(), timeout);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, process::deadline_after(std::chrono::steady_clock::now(), timeout));
  auto first = co_await (exchange(*kept, std::move(command), std::move(marker)) ||
                         deadline.async_wait(kTuple));
  if (first.index() == 1) {
    // Dropping the tool kills it.
    co_return Err(ExifError(ExifError::Read{process::timed_out_error()}));
  }
  auto& answer = std::get<0>(first);
  if (!answer) {
    // The tool ended (its memory limit, a signal) or broke off: the run's failure. A tool
    // that exited on its own in the middle of a command (Perl's "Out of memory!" at its memory
    // limit) could not read the file: the client's invalid media. The next command starts a
    // fresh tool.
    kept->child.kill();
    auto status = co_await kept->child.wait();
    if (status && !status->success())
      co_return Err(tool_read_error<ExifError>("exiftool", process::unsuccessful_exit_error(*status)));
    co_return Err(ExifError(ExifError::Read{std::move(answer).error()}));
  }
  const int code = answer->status;
  std::string out = std::move(answer->output);
  Pool::global().give(std::move(kept));
  // A command that ExifTool ran and answered unsuccessfully could not read its file ("Unknown
  // file type"): the client's invalid media.
  if (code != 0)
    co_return Err(tool_read_error<ExifError>(
        "exiftool", process::unsuccessful_exit_error(ExitStatus::from_wait_status((code & 0xff) << 8))));
  co_return Bytes::from_string(std::move(out));
}

}  // namespace

bool passes_as_line(std::string_view arg) {
  if (arg.empty() || arg.find_first_of("\r\n") != std::string_view::npos) return false;
  // Other lines lose leading white space, '#' starts a comment, and "-TAG = value" loses
  // its spaces.
  return arg.front() == '/' || (arg.front() == '-' && arg.find(' ') == std::string_view::npos);
}

asio::awaitable<Result<Bytes, ExifError>> kept_output(std::vector<std::string> args,
                                                      std::uint64_t timeout) {
  auto span = VEX_SPAN(trace::Level::Trace, kTarget, "kept_output", {"timeout", timeout});
  return trace::instrument(span, kept_output_inner(std::move(args), timeout));
}

}  // namespace vex::discover::exiftool
