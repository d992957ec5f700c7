// Teaches rivlet's fallible-stream helpers (try_next, try_from_fn) the service's Result.
#pragma once

#include <optional>
#include <utility>

#include "core/result.h"
#include "rivlet/stream.h"

// Converts between a stream item and Next, in which a success holding an empty optional marks the
// end.
template <class T, class E>
struct rivlet::ResultTraits<vex::Result<T, E>> {
  using Item = vex::Result<T, E>;
  using Next = vex::Result<std::optional<T>, E>;
  static Next end() { return Next(std::optional<T>()); }
  // An error stays an error; a value 7 becomes a success holding 7, distinct from end().
  static Next lift(Item item) {
    if (!item.has_value()) return vex::Err(std::move(item).error());
    return Next(std::optional<T>(std::move(item).value()));
  }
  static Item from_error(E e) { return vex::Err(std::move(e)); }
};
