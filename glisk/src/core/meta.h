// glisk META record: the map from tree name to root page id, stored at page 0.
// Body: for each entry in ascending name order the name as IVec and the root as
// varint; no count, no terminator.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/ivec.h"
#include "core/result.h"
#include "core/serialize.h"
#include "core/types.h"

namespace glisk {

struct Meta {
  std::map<IVec, PageId> inner;

  bool operator==(const Meta&) const = default;

  std::size_t serialized_size() const;
  void serialize_into(Writer& w) const;
  // The body as a buffer of exactly its size.
  std::vector<std::uint8_t> serialize() const;
  static Result<Meta> deserialize(Reader& r);

  std::optional<PageId> get_root(const IVec& name) const;
  void set_root(IVec name, PageId pid) { inner[std::move(name)] = pid; }
  void fmt_debug(std::string& out) const;
};

}  // namespace glisk
