// The file of a generation whose record could not be written: a still or a variant saved to
// the store before its record failed. It must not stay in the store unnamed, nor go while a
// record may name it: a record given up on may have landed all the same (a time-out, a lost
// reply), so the file goes by the identifier clean-up job, which keeps a file while a record
// names it. Queued before the failure is answered; runs on any loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "repo/repo.h"

namespace vex::generate {

// Queues the file's removal; a queueing that fails too is logged with the file it leaves.
boost::asio::awaitable<void> queue_unrecorded_removal(const repo::ArcRepo& repo, const repo::Identifier& identifier);

}  // namespace vex::generate
