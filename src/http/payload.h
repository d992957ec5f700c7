// PayloadDraining: makes sure every request body is read to its end.
//
// Each request body is wrapped in a WatchedPayload. A watched body dropped before its end
// (the handler answered early, a check refused the request, the deadline cut it off) is handed,
// without waiting, to the worker's draining task, which reads it to the end in the background
// and throws the bytes away, so the connection can serve its next request. The hand-over
// channel holds 256 bodies; at most 256 drains run at once, after which the task stops taking
// bodies until one finishes. A body that cannot be handed over is dropped unread (its
// connection closes). A body that its connection settles (http::SettlingBody, every body the
// server reads from a socket) is not handed over: the connection takes in at once what has
// arrived of it and closes when more is to come, so that no connection waits on a client
// that trickles a body nobody reads, nor behind the drains of such clients.
#pragma once

#include "http/handler.h"

namespace vex::http {

inline constexpr std::size_t kDrainCapacity = 256;

// Builds the middleware and spawns the task "drain-payloads" on the calling thread's local task
// set (the worker's; the server builds each worker's application inside it). Copies of the
// middleware share the channel and the task; the task is aborted when the last copy is
// dropped, and ends by itself once every sending side is gone and every drain ended.
Middleware drain_payloads();

}  // namespace vex::http
