// Copying every hash of one repository, with the records that hang on it, into another,
// through the repository interface alone (any pair of implementations, either direction).
//
//   migrate_repo: health checks of both, then every hash of the source one at a time, each
//   with up to 11 attempts of do_migrate_hash (a pause between them; a repository out of
//   reach is waited out and uses up none), a progress line per hundredth of the total, then
//   the setting "last-path". A hash given up fails the run at its end, with the count of
//   those left and without "Migration complete". Nothing is rolled back, nothing records
//   progress: a run that stopped starts again from the first hash.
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

// The progress of a copy of `total` hashes: "Migration {}% complete - {}/{}" each time the
// percentage of the hashes handled (done x 100 / total, at most 100) moves, so one line per
// percent at most, whatever the total.
class MigrationProgress {
 public:
  explicit MigrationProgress(std::uint64_t total) : total_(total) {}
  // One more hash handled: the line, when its percentage moved.
  std::optional<std::string> step();

 private:
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint32_t reported_ = 0;
};

}  // namespace vex::repo::migrate
