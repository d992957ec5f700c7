// The reads of the previous major version's database: one key of a tree, the health probe,
// and the walks (the number of hashes, the stream of every hash key, the aliases of a hash
// and its variants). The previous-version reader opens that database (kv::KvDb) and its trees and
// calls these with a handle on the tree each needs; each runs its walk on the blocking pool
// ("04-glisk-io", the stream on "blocking-iterator" with a channel of 8).
//
// Soundness: a walk step that fails three times in a row at one position ends the read with
// the engine error (the stream sends that error and ends) instead of retrying forever or
// returning a partial list; the count fails at its first error instead of counting it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/alias.h"
#include "core/errors/repo04_error.h"
#include "core/result.h"
#include "repo/glisk/kv.h"
#include "rivlet/stream.h"

namespace vex::repo::glisk::old {

inline constexpr const char* kTarget = "vexilo::repo_04::glisk";

template <class T>
using OldResult = Result<T, repo_04::GliskError>;

// The value of one key of a tree, unchanged.
boost::asio::awaitable<OldResult<std::optional<std::string>>> get(kv::KvTree tree, std::string key);

// The health probe: "healthz" = `n` as 8 big-endian bytes into the tree, a flush of the
// database, then the key read back (its value is not examined).
boost::asio::awaitable<OldResult<void>> probe(kv::KvTree healthz, std::uint64_t n);

// The number of entries of "vexilo-hashes-tree".
boost::asio::awaitable<OldResult<std::uint64_t>> size(kv::KvTree hashes);

// Every key of "vexilo-hashes-tree", in key order.
rivlet::BoxStream<OldResult<std::string>> hashes(kv::KvTree hashes);

// The aliases stored under the hash bytes in "vexilo-hash-aliases-tree", in key order;
// values that form no alias are left out.
boost::asio::awaitable<OldResult<std::vector<Alias>>> aliases_for_hash(kv::KvTree hash_aliases, std::string hash);

// The (variant text, file identifier) pairs under the hash bytes in
// "vexilo-hash-variant-identifiers-tree", in key order; entries that do not decode are left
// out with a WARN event ("Skipping an identifier: ", "Skipping a variant: ").
boost::asio::awaitable<OldResult<std::vector<std::pair<std::string, std::string>>>> variants(kv::KvTree variants,
                                                                                              std::string hash);

}  // namespace vex::repo::glisk::old
