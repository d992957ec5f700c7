// Copying every hash of one repository, with the records that hang on it, into another,
// through the repository interface alone (any pair of implementations, either direction).
//
//   migrate_repo: health checks of both, then every hash of the source one at a time, each
//   with up to 11 attempts of do_migrate_hash, a progress line per hundredth of the total,
//   then the setting "last-path". Nothing is rolled back, nothing records progress: a run
//   that stopped starts again from the first hash.
//
// Details are written to the destination only when it holds none for the identifier: the
// PostgreSQL repository refuses a second details record, so writing them again would make
// every retry or re-run of a partly copied hash fail before its aliases and variants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/hash.h"
#include "core/result.h"
#include "repo/repo.h"

namespace vex::repo::migrate {

inline constexpr const char* kTarget = "vexilo::repo::migrate";
// Attempts per hash: the first and ten retries.
inline constexpr int kMaxAttempts = 11;

boost::asio::awaitable<Result<void, Error>> migrate_repo(ArcRepo old_repo, ArcRepo new_repo);

// One attempt at copying one hash and its records.
boost::asio::awaitable<Result<void, Error>> do_migrate_hash(const FullRepo& old_repo, const FullRepo& new_repo,
                                                            Hash hash);

// total / 100, at least 1.
std::uint64_t hashes_per_percent(std::uint64_t total);
// "Migration {}% complete - {}/{}" when `count` is a multiple of `per_percent`.
std::optional<std::string> progress_line(std::uint64_t count, std::uint64_t per_percent, std::uint64_t total);

}  // namespace vex::repo::migrate
