// Session: the clean-up guard of one ingest. It records what the ingest created (the
// stored file, the content hash recorded as new, the alias) with the delete token made for
// the upload. Dropped while anything is still recorded, it cleans each such thing up in
// detached tasks on the dropping thread's local task set, and never waits for them: the
// alias by the alias job; the hash in place, only while no alias names it and its record is
// still this upload's, and the file with it; a file without a hash by the identifier job,
// which keeps a file that a record names. A hash whose recording failed without an answer is
// held as recorded, so that its file goes the same way. Each step that cannot reach the repository is
// tried again for a while and logged. Once the upload has been reported, the caller disarms it.
//
// An alias whose recording failed without an answer may have been recorded: the session
// keeps it, so that its drop queues the alias job (which finds no alias with this session's
// token when none was recorded).
//
// Every drop counts "vexilo.ingest.end" with "completed" = "true" when nothing was left
// and "false" otherwise. A moved-from session counts and schedules nothing.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/alias.h"
#include "core/error.h"
#include "core/formats.h"
#include "core/hash.h"
#include "core/result.h"
#include "repo/repo.h"

namespace vex::ingest {

inline constexpr const char* kIngestTarget = "vexilo::ingest";

class Session {
 public:
  // A session holding the stored file `identifier` and a new random delete token.
  Session(repo::ArcRepo repo, repo::Identifier identifier);
  Session(Session&& other) noexcept;
  // The session assigned over is dropped first, with its clean-up.
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  ~Session();

  // Records a new random alias with the input format's extension for the hash; a taken
  // alias is drawn again (TRACE "Alias exists, regenerating") until one is free.
  boost::asio::awaitable<Result<void, Error>> create_alias(Hash hash, InternalFormat input_type);
  // Records the declared alias for the hash, once; DuplicateAlias when it is taken.
  boost::asio::awaitable<Result<void, Error>> add_existing_alias(Hash hash, Alias alias);

  const std::optional<Alias>& alias() const noexcept { return alias_; }
  const DeleteToken& delete_token() const noexcept { return delete_token_; }
  // Empties the session and returns its delete token; the drop then schedules nothing.
  DeleteToken disarm() &&;

  // ---- for the pipeline
  const std::optional<repo::Identifier>& identifier() const noexcept { return identifier_; }
  const std::optional<Hash>& hash() const noexcept { return hash_; }
  void set_hash(Hash hash) { hash_ = std::move(hash); }
  void clear_identifier() noexcept { identifier_.reset(); }

 private:
  repo::ArcRepo repo_;
  DeleteToken delete_token_;
  std::optional<Hash> hash_;
  std::optional<Alias> alias_;
  std::optional<repo::Identifier> identifier_;
};

}  // namespace vex::ingest
