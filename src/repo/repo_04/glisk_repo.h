// repo_04::GliskRepo: the reader of the previous major version's database, used once by the
// upgrade. That database is the same engine in the sub-directory "v0.4.0-alpha.1" with nine
// trees in an older layout:
//
//   "vexilo-healthz-tree"                   "healthz" -> u64 big-endian (the health probe)
//   "vexilo-settings-tree"                  setting name -> opaque bytes
//   "vexilo-identifier-details-tree"        identifier -> OldDetails JSON
//   "vexilo-hashes-tree"                    hash key -> (not read)
//   "vexilo-hash-aliases-tree"              hash key ++ anything -> alias bytes
//   "vexilo-hash-identifiers-tree"          hash key -> identifier (UTF-8)
//   "vexilo-hash-variant-identifiers-tree"  hash key ++ 1 unchecked byte ++ variant -> identifier
//   "vexilo-hash-motion-identifiers-tree"   hash key -> identifier (UTF-8)
//   "vexilo-alias-delete-tokens-tree"       alias bytes -> 16 UUID bytes or token text
//
// A hash key is the raw key of "vexilo-hashes-tree", passed unchanged to the per-hash reads;
// the reader checks neither its length nor its content. Nothing but the health probe writes.
// A copy shares the database, the tree handles and the health counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/alias.h"
#include "core/bytes.h"
#include "core/details.h"
#include "core/errors/dyn_error.h"
#include "core/errors/repo04_error.h"
#include "core/result.h"
#include "rivlet/stream.h"

namespace vex::repo_04 {

inline constexpr const char* kDirName = "v0.4.0-alpha.1";
inline constexpr const char* kTarget = "vexilo::repo_04::glisk";

template <class T>
using OldResult = Result<T, GliskError>;
template <class T>
using OldFuture = boost::asio::awaitable<OldResult<T>>;
// A key of "vexilo-hashes-tree", its bytes unchanged.
using HashKey = std::string;

class GliskRepo {
 public:
  // None when `path`/v0.4.0-alpha.1 does not exist (nothing is created then).
  static Result<std::optional<GliskRepo>, DynError> build(const std::filesystem::path& path);

  OldFuture<void> health_check() const;

  // SettingsRepo
  OldFuture<std::optional<Bytes>> get(std::string key) const;
  // IdentifierRepo: none when absent or when the media type names no known format.
  OldFuture<std::optional<Details>> details(std::string identifier) const;
  // HashRepo
  OldFuture<std::uint64_t> size() const;
  rivlet::BoxStream<OldResult<HashKey>> hashes() const;
  OldFuture<std::optional<std::string>> identifier(HashKey hash) const;
  OldFuture<std::vector<std::pair<std::string, std::string>>> variants(HashKey hash) const;
  OldFuture<std::optional<std::string>> motion_identifier(HashKey hash) const;
  // AliasRepo: a token that does not decode is none.
  OldFuture<std::optional<DeleteToken>> delete_token(Alias alias) const;
  OldFuture<std::vector<Alias>> aliases_for_hash(HashKey hash) const;

  struct State;

 private:
  explicit GliskRepo(std::shared_ptr<State> state) : st_(std::move(state)) {}
  std::shared_ptr<State> st_;
};

// Opens the previous version's database under `path`, if there is one.
Result<std::optional<GliskRepo>, DynError> open(const std::filesystem::path& path);

// The hash key as the upgrade writes it into messages: lowercase hex of every byte.
std::string hash_text(const HashKey& hash);

}  // namespace vex::repo_04
