/*
 * Settles what an upload holder still owes when it is destroyed. The destructor works from two
 * optional members, counts the drop, then hands each member still set to its own detached task. A
 * helper adapts the incoming stream's errors to the kind the store reads.
 */
#include "backgrounded/backgrounded.h"

#include <exception>

#include "metrics/metrics.h"
#include "queue/push.h"
#include "sync/sync.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::backgrounded {

namespace {

// Drops the result, error values included, so a failed clean-up goes unreported here; exceptions
// still pass through.
template <class T>
boost::asio::awaitable<void> discard(boost::asio::awaitable<T> op) {
  T ignored = co_await std::move(op);
  (void)ignored;
}

}  // namespace

store::IoStream Backgrounded::into_io_stream(ByteStream<Error> stream) {
  // Only the root cause's message survives the conversion.
  return stream::map_err(std::move(stream), [](Error e) { return IoError::other(e.root_cause().message()); });
}

Backgrounded::~Backgrounded() {
  if (!repo_) return;  // moved from
  // Either member alone counts: if proxy() fails in save_stream, only the upload id is set, giving
  // "false".
  bool pending = identifier_ || upload_id_;
  metrics::increment_counter("vexilo.background.upload", 1,
                             metrics::make_labels({{"completed", pending ? "false" : "true"}}));
  if (!pending) return;
  // Destructors are noexcept, so an exception escaping here would terminate the process.
  try {
    auto span = VEX_SPAN(trace::Level::Info, kTarget, "Dropped backgrounded cleanup");
    auto entered = span.enter();
    if (!rt::try_local_executor()) {
      VEX_EVENT(trace::Level::Warn, kTarget, "Backgrounded upload dropped outside a task set; its clean-up cannot be queued");
      return;
    }
    if (identifier_) {
      repo::Identifier identifier = std::move(*identifier_);
      // A moved-from optional stays engaged until reset.
      identifier_.reset();
      auto s = VEX_SPAN(trace::Level::Info, kTarget, "Backgrounded cleanup Identifier",
                        {"identifier", fmt::format("{:?}", identifier)});
      sync::spawn("backgrounded-cleanup-identifier",
                  trace::instrument(std::move(s), discard(queue::queue_cleanup_identifier(repo_, std::move(identifier)))))
          .detach();
    }
    if (upload_id_) {
      UploadId id = *upload_id_;
      upload_id_.reset();
      auto s = VEX_SPAN(trace::Level::Info, kTarget, "Backgrounded cleanup Upload ID",
                        {"upload_id", id.to_string()});
      sync::spawn("backgrounded-claim-upload", trace::instrument(std::move(s), discard(repo_->claim(id)))).detach();
    }
  } catch (const std::exception& e) {
    VEX_EVENT(trace::Level::Error, kTarget, "Backgrounded clean-up could not be scheduled: {}", e.what());
  }
}

}  // namespace vex::backgrounded
