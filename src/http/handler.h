// Handler and Middleware: the two shapes of request processing.
//
// A handler answers a request. A middleware wraps the handler after it ("next") and may look
// at or change the request, answer in its place, or change the response.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace vex::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

}  // namespace vex::http
