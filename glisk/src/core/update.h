// glisk page contents and fragments: `Update` (Link, Node, Free, Counter, Meta) with
// its typed accessors and body encodings, `LogKind` (how an update is logged), and
// `CacheInfo` (one logged fragment of a page: stamp, lsn, pointer, log size).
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

enum class LogKind : std::uint8_t { Replace = 0, Link = 1, Free = 2, Skip = 3, Corrupted = 4 };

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
  LogKind log_kind() const;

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

struct CacheInfo {
  std::uint64_t ts = 0;
  Lsn lsn = 0;
  DiskPointer pointer;
  std::uint64_t log_size = 0;

  bool operator==(const CacheInfo&) const = default;
  void fmt_debug(std::string& out) const;
};

}  // namespace glisk
