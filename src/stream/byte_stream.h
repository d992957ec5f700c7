// ByteStream<E>: a stream of byte chunks or errors of type E, the shape every body and
// file moves in. A light header for interfaces that only pass such streams along.
#pragma once

#include "core/bytes.h"
#include "core/result.h"
#include "rivlet/stream.h"
#include "stream/result_traits.h"

namespace vex {

template <class E>
using ByteStream = rivlet::BoxStream<Result<Bytes, E>>;

}  // namespace vex
