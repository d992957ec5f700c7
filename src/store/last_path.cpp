/*
 * Links the path generator to its stored setting: one function rebuilds a generator from the saved
 * bytes, the other advances it and saves the new position before handing it out.
 */
#include "store/last_path.h"

#include <cstdint>
#include <vector>

namespace vex::store {

boost::asio::awaitable<Result<ResumedGenerator, StoreError>> resume_path_generator(const repo::FullRepo& repo) {
  repo::RepoResult<std::optional<repo::SettingValue>> stored = co_await repo.get(repo::kLastPathKey);
  if (!stored.has_value()) co_return Err(StoreError::from_repo_error(std::move(stored).error()));
  if (!stored.value()) co_return ResumedGenerator(shelfwise::Generator());
  const Bytes& value = *stored.value();
  std::vector<std::uint8_t> bytes(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value[i]);
  auto decoded = shelfwise::Path::from_be_bytes(std::move(bytes));
  // A decode failure travels inside a successful Result; the outer error is for repository
  // failures alone, so callers have to check both layers.
  if (const auto* e = std::get_if<shelfwise::PathError>(&decoded)) co_return ResumedGenerator(PathDecodeError(*e));
  co_return ResumedGenerator(shelfwise::Generator::from_existing(std::get<shelfwise::Path>(std::move(decoded))));
}

boost::asio::awaitable<Result<shelfwise::Path, StoreError>> next_position(const shelfwise::Generator& gen,
                                                                          const repo::FullRepo& repo) {
  shelfwise::Path position = gen.next();
  Bytes encoded = Bytes::from_vector(position.to_be_bytes());
  repo::RepoResult<void> saved = co_await repo.set(repo::kLastPathKey, std::move(encoded));
  // The generator has already moved on, so a failed save skips this position in the running
  // process instead of offering it again.
  if (!saved.has_value()) co_return Err(StoreError::from_repo_error(std::move(saved).error()));
  co_return position;
}

}  // namespace vex::store
