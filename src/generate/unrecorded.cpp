/*
 * Pushes a clean-up job for one stored file; a failed push shows in the log alone, as the caller
 * gets no result back.
 */
#include "generate/unrecorded.h"

#include "generate/semaphore.h"
#include "queue/push.h"
#include "trace/trace.h"

namespace vex::generate {

boost::asio::awaitable<void> queue_unrecorded_removal(const repo::ArcRepo& repo, const repo::Identifier& identifier) {
  auto queued = co_await queue::queue_cleanup_identifier(repo, identifier);
  if (!queued) VEX_EVENT(trace::Level::Error, kTarget, "File {:?} left behind: {}", identifier, queued.error().log_form());
}

}  // namespace vex::generate
