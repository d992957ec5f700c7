/*
 * Turns the map from names to page ids into bytes and back, as name and varint pairs in map order.
 */
#include "core/meta.h"

namespace glisk {

std::size_t Meta::serialized_size() const {
  std::size_t n = 0;
  // Must add up the same fields that serialize_into writes.
  for (const auto& [k, v] : inner) n += ivec_size(k) + varint_size(v);
  return n;
}

void Meta::serialize_into(Writer& w) const {
  for (const auto& [k, v] : inner) {
    serialize_ivec(k, w);
    serialize_varint(v, w);
  }
}

std::vector<std::uint8_t> Meta::serialize() const { return serialize_to_vec(*this); }

Result<Meta> Meta::deserialize(Reader& r) {
  Meta m;
  // No entry count is stored, so the pairs must run to the reader's end. A repeated name keeps its
  // last id.
  while (!r.empty()) {
    GLISK_TRY_ASSIGN(IVec name, deserialize_ivec(r));
    GLISK_TRY_ASSIGN(std::uint64_t pid, deserialize_varint(r));
    m.inner[std::move(name)] = pid;
  }
  return m;
}

std::optional<PageId> Meta::get_root(const IVec& name) const {
  auto it = inner.find(name);
  if (it == inner.end()) return std::nullopt;
  return it->second;
}

void Meta::fmt_debug(std::string& out) const {
  out += "Meta { inner: ";
  glisk::fmt_debug(out, inner);
  out += " }";
}

}  // namespace glisk
