// Small values for repository tests: distinct hashes, fixed instants, draining streams.
#pragma once

#include <cstdint>
#include <vector>

#include "core/date_time.h"
#include "core/formats.h"
#include "core/hash.h"
#include "repo/repo.h"
#include "support/block_on.h"

namespace vex::testing {

// A hash whose digest starts with `n` (so distinct n give distinct hashes).
inline Hash test_hash(std::uint32_t n, InternalFormat format = InternalFormat(ImageFormat::Png)) {
  Hash::Digest digest{};
  digest[0] = static_cast<std::uint8_t>(n >> 24);
  digest[1] = static_cast<std::uint8_t>(n >> 16);
  digest[2] = static_cast<std::uint8_t>(n >> 8);
  digest[3] = static_cast<std::uint8_t>(n);
  return Hash(digest, 1000 + n, format);
}

inline DateTime at_seconds(std::int64_t s) { return DateTime::from_unix(s, 0); }

// Every item of a repository stream; fails the test on an error item.
template <class T>
std::vector<T> collect(repo::RepoStream<T> stream) {
  return block_on([](repo::RepoStream<T> s) -> boost::asio::awaitable<std::vector<T>> {
    std::vector<T> out;
    while (auto item = co_await s->next()) {
      if (!item->has_value()) {
        ADD_FAILURE() << "error item: " << item->error().log_form();
        break;
      }
      out.push_back(std::move(**item));
    }
    co_return out;
  }(std::move(stream)));
}

}  // namespace vex::testing
