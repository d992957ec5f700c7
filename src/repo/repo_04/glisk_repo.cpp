#include "repo/repo_04/glisk_repo.h"

#include <array>
#include <system_error>

#include "core/hex.h"
#include "core/utf8.h"
#include "repo/glisk/glisk_repo.h"
#include "repo/glisk/keys.h"
#include "repo/glisk/kv.h"
#include "repo/glisk/old_reads.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo_04 {

namespace kv = repo::kv;
namespace old = repo::glisk::old;
using repo::glisk::as_span;
using trace::Level;

// The engine's default cache capacity: the old database is opened with the defaults.
inline constexpr std::uint64_t kDefaultCacheCapacity = 1024ull * 1024 * 1024;

// The trees in their opening order.
inline constexpr std::array<const char*, 9> kTrees = {
    "vexilo-healthz-tree",          "vexilo-settings-tree",
    "vexilo-identifier-details-tree", "vexilo-hashes-tree",
    "vexilo-hash-aliases-tree",     "vexilo-hash-identifiers-tree",
    "vexilo-hash-variant-identifiers-tree", "vexilo-hash-motion-identifiers-tree",
    "vexilo-alias-delete-tokens-tree"};

struct GliskRepo::State {
  kv::KvDb db;
  kv::KvTree healthz, settings, identifier_details, hashes, hash_aliases, hash_identifiers,
      hash_variant_identifiers, hash_motion_identifiers, alias_delete_tokens;
  std::atomic<std::uint64_t> health_count{0};
  explicit State(kv::KvDb d) : db(std::move(d)) {}
};

namespace {

// An identifier value: UTF-8 text, or the Utf8 failure.
OldResult<std::optional<std::string>> as_text(std::optional<std::string> value) {
  if (!value) return std::optional<std::string>();
  if (auto bad = utf8::validate(*value)) return Err(GliskError(GliskError::Utf8{DynError(*bad)}));
  return std::move(value);
}

OldFuture<std::optional<std::string>> text_of(kv::KvTree tree, HashKey hash) {
  auto value = co_await old::get(std::move(tree), std::move(hash));
  if (!value) co_return Err(std::move(value).error());
  co_return as_text(std::move(*value));
}

}  // namespace

std::string hash_text(const HashKey& hash) { return hex::encode(as_span(hash)); }

Result<std::optional<GliskRepo>, DynError> GliskRepo::build(const std::filesystem::path& path) {
  auto span = VEX_SPAN(Level::Info, kTarget, "build", {"path", path.string()});
  auto entered = span.enter();
  const std::filesystem::path dir = path / kDirName;
  std::error_code ec;
  (void)std::filesystem::status(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<GliskRepo>();

  auto db = kv::KvDb::open(dir, kDefaultCacheCapacity);
  if (!db.ok()) return Err(DynError(GliskError(GliskError::Glisk{DynError(repo::glisk::EngineError(db.error()))})));
  auto st = std::make_shared<State>(std::move(db.value()));
  kv::KvTree* slots[] = {&st->healthz,          &st->settings,
                         &st->identifier_details, &st->hashes,
                         &st->hash_aliases,     &st->hash_identifiers,
                         &st->hash_variant_identifiers, &st->hash_motion_identifiers,
                         &st->alias_delete_tokens};
  for (std::size_t i = 0; i < kTrees.size(); ++i) {
    auto tree = st->db.open_tree(kTrees[i]);
    if (!tree.ok()) return Err(DynError(repo::glisk::EngineError(tree.error())));
    *slots[i] = std::move(tree.value());
  }
  return std::optional<GliskRepo>(GliskRepo(std::move(st)));
}

Result<std::optional<GliskRepo>, DynError> open(const std::filesystem::path& path) {
  auto span = VEX_SPAN(Level::Info, "vexilo::repo_04", "open", {"path", path.string()});
  auto entered = span.enter();
  return GliskRepo::build(path);
}

OldFuture<void> GliskRepo::health_check() const {
  const std::uint64_t n = st_->health_count.fetch_add(1);
  co_return co_await old::probe(st_->healthz, n);
}

OldFuture<std::optional<Bytes>> GliskRepo::get(std::string key) const {
  auto op = [](kv::KvTree t, std::string k) -> OldFuture<std::optional<Bytes>> {
    auto value = co_await old::get(std::move(t), std::move(k));
    if (!value) co_return Err(std::move(value).error());
    if (!*value) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(Bytes::from_string(std::move(**value)));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "get", {"key", key});
  return trace::instrument(std::move(span), op(st_->settings, std::move(key)));
}

OldFuture<std::optional<Details>> GliskRepo::details(std::string identifier) const {
  auto op = [](kv::KvTree t, std::string id) -> OldFuture<std::optional<Details>> {
    auto value = co_await old::get(std::move(t), std::move(id));
    if (!value) co_return Err(std::move(value).error());
    if (!*value) co_return std::optional<Details>();
    auto parsed = OldDetails::from_json_text(**value);
    if (!parsed) co_return Err(GliskError(GliskError::Details{DynError(std::move(parsed).error())}));
    co_return std::move(*parsed).into_details();
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "details", {"key", identifier});
  return trace::instrument(std::move(span), op(st_->identifier_details, std::move(identifier)));
}

OldFuture<std::uint64_t> GliskRepo::size() const { return old::size(st_->hashes); }

rivlet::BoxStream<OldResult<HashKey>> GliskRepo::hashes() const { return old::hashes(st_->hashes); }

OldFuture<std::optional<std::string>> GliskRepo::identifier(HashKey hash) const {
  auto span = VEX_SPAN(Level::Trace, kTarget, "identifier", {"hash", hash_text(hash)});
  return trace::instrument(std::move(span), text_of(st_->hash_identifiers, std::move(hash)));
}

OldFuture<std::optional<std::string>> GliskRepo::motion_identifier(HashKey hash) const {
  auto span = VEX_SPAN(Level::Trace, kTarget, "motion_identifier", {"hash", hash_text(hash)});
  return trace::instrument(std::move(span), text_of(st_->hash_motion_identifiers, std::move(hash)));
}

OldFuture<std::vector<std::pair<std::string, std::string>>> GliskRepo::variants(HashKey hash) const {
  return old::variants(st_->hash_variant_identifiers, std::move(hash));
}

OldFuture<std::vector<Alias>> GliskRepo::aliases_for_hash(HashKey hash) const {
  return old::aliases_for_hash(st_->hash_aliases, std::move(hash));
}

OldFuture<std::optional<DeleteToken>> GliskRepo::delete_token(Alias alias) const {
  auto op = [](kv::KvTree t, Alias a) -> OldFuture<std::optional<DeleteToken>> {
    const std::vector<std::uint8_t> key = a.to_bytes();
    auto value = co_await old::get(std::move(t), std::string(key.begin(), key.end()));
    if (!value) co_return Err(std::move(value).error());
    if (!*value) co_return std::optional<DeleteToken>();
    co_return DeleteToken::from_slice(as_span(**value));
  };
  auto span = VEX_SPAN(Level::Trace, kTarget, "delete_token", {"alias", alias.to_string()});
  return trace::instrument(std::move(span), op(st_->alias_delete_tokens, std::move(alias)));
}

}  // namespace vex::repo_04
