// Helpers that the repository's blocking work shares.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "repo/glisk/kv.h"

namespace vex::repo::glisk {

inline constexpr int kScanErrorLimit = 3;

// `fn` wrapped so that its captures (tree handles among them) are released when it returns,
// before the pool hands its result over: a caller that drops the repository after the
// await leaves no handle behind.
template <class F>
auto releasing(F fn) {
  return [f = std::optional<F>(std::move(fn))]() mutable -> std::invoke_result_t<F&> {
    F work = std::move(*f);
    f.reset();
    return work();
  };
}

// Walks `it` forward, handing every entry to `f`. A step that fails kScanErrorLimit times in
// a row at one position ends the walk with `to_error` of its engine error.
template <class E, class ToError, class F>
Result<void, E> walk(kv::KvIter it, ToError to_error, F&& f) {
  int errors = 0;
  while (auto item = it.next()) {
    if (!item->ok()) {
      if (++errors >= kScanErrorLimit) return Err(to_error(item->error()));
      continue;
    }
    errors = 0;
    f(item->value());
  }
  return {};
}

}  // namespace vex::repo::glisk
