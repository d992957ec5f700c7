/*
 * Resolves the configured alias in two repository lookups, setting to alias, then alias to hash; a
 * failed lookup is returned as an error, while an absent or unusable value gives none.
 */
#include "generate/not_found.h"

#include <span>

#include "trace/trace.h"

namespace vex::generate {

boost::asio::awaitable<Result<std::optional<std::pair<Alias, Hash>>, RepoError>> not_found_hash(
    repo::ArcRepo repo) {
  auto value = co_await repo->get(repo::kNotFoundAliasKey);
  if (!value) co_return Err(std::move(value).error());
  if (!*value) co_return std::nullopt;
  // A view into `value`, which must stay alive until the alias is parsed.
  const Bytes& bytes = **value;
  std::optional<Alias> alias = Alias::from_slice(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!alias) {
    VEX_EVENT(trace::Level::Warn, "vexilo", "Couldn't parse not-found alias");
    co_return std::nullopt;
  }
  auto hash = co_await repo->hash(*alias);
  if (!hash) co_return Err(std::move(hash).error());
  if (!*hash) {
    VEX_EVENT(trace::Level::Warn, "vexilo", "No hash found for not-found alias");
    co_return std::nullopt;
  }
  co_return std::make_pair(std::move(*alias), std::move(**hash));
}

}  // namespace vex::generate
