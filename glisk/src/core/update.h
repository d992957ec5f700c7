// glisk page contents: `Update` (Link, Node, Free, Counter, Meta) with its typed
// accessors and the body encodings of each kind.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/meta.h"
#include "core/node.h"
#include "core/result.h"
#include "core/serialize.h"
#include "core/types.h"

namespace glisk {

struct FreeMark {
  bool operator==(const FreeMark&) const = default;
};

class Update {
 public:
  enum class Kind { Link, Node, Free, Counter, Meta };

  static Update link(glisk::Link l) { return Update(std::move(l)); }
  static Update node(glisk::Node n) { return Update(std::move(n)); }
  static Update free() { return Update(FreeMark{}); }
  static Update counter(std::uint64_t c) { return Update(c); }
  static Update meta(glisk::Meta m) { return Update(std::move(m)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_free() const { return kind() == Kind::Free; }
  bool is_node() const { return kind() == Kind::Node; }

  const glisk::Node& as_node() const;
  glisk::Node& as_node_mut();
  const glisk::Link& as_link() const;
  const glisk::Meta& as_meta() const;
  std::uint64_t as_counter() const;

  bool operator==(const Update&) const = default;

  // The message body of this update.
  std::size_t serialized_size() const;
  void serialize_into(Writer& w) const;
  std::vector<std::uint8_t> serialize() const { return serialize_to_vec(*this); }
  // Decodes a body of the given kind.
  static Result<Update> deserialize(Kind kind, Reader& r);

  void fmt_debug(std::string& out) const;

 private:
  template <class T>
  explicit Update(T v) : v_(std::move(v)) {}
  std::variant<glisk::Link, glisk::Node, FreeMark, std::uint64_t, glisk::Meta> v_;
};

}  // namespace glisk
