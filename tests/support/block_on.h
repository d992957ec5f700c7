// block_on: runs one awaitable to completion on a fresh single-threaded io_context and
// returns its result (rethrowing what it threw). For tests only; results need not be
// default-constructible.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vex::testing {

template <class T>
T block_on(boost::asio::awaitable<T> op) {
  boost::asio::io_context ctx(1);
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e) { error = e; });
    ctx.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(
        ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        [&](std::exception_ptr e) { error = e; });
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace vex::testing
