/*
 * Checks, encodes, decodes and prints the page content held in an Update's variant. The variant
 * index doubles as the Kind, so the numbers in std::get follow the enum order: Link 0, Node 1,
 * Free 2, Counter 3, Meta 4. The body holds no kind tag, so whoever stores it must keep the kind
 * beside it and hand it back to deserialize.
 */
#include "core/update.h"

#include "core/fatal.h"

namespace glisk {

// Calling this on another kind is a fatal error, not a Result, so test kind() or is_node() first.
// The reference points into this Update and lasts only as long as its content.
const Node& Update::as_node() const {
  if (kind() != Kind::Node) GLISK_FATAL("called as_node on non-Node: {:?}", *this);
  return std::get<1>(v_);
}
Node& Update::as_node_mut() {
  if (kind() != Kind::Node) GLISK_FATAL("called as_node_mut on non-Node: {:?}", *this);
  return std::get<1>(v_);
}
const Link& Update::as_link() const {
  if (kind() != Kind::Link) GLISK_FATAL("called as_link on non-Link: {:?}", *this);
  return std::get<0>(v_);
}
const Meta& Update::as_meta() const {
  if (kind() != Kind::Meta) GLISK_FATAL("called as_meta on {:?}", *this);
  return std::get<4>(v_);
}
std::uint64_t Update::as_counter() const {
  if (kind() != Kind::Counter) GLISK_FATAL("called as_counter on {:?}", *this);
  return std::get<3>(v_);
}

// Must equal the byte count serialize_into writes for the same value: the log sizes an inline slot
// from it and asserts that nothing is left over.
std::size_t Update::serialized_size() const {
  switch (kind()) {
    case Kind::Link: return std::get<0>(v_).serialized_size();
    case Kind::Node: return std::get<1>(v_).serialized_size();
    // A free mark is told by its kind alone, so its body is empty.
    case Kind::Free: return 0;
    case Kind::Counter: return varint_size(std::get<3>(v_));
    case Kind::Meta: return std::get<4>(v_).serialized_size();
  }
  return 0;
}

void Update::serialize_into(Writer& w) const {
  switch (kind()) {
    case Kind::Link: std::get<0>(v_).serialize_into(w); break;
    case Kind::Node: std::get<1>(v_).serialize_into(w); break;
    case Kind::Free: break;
    case Kind::Counter: serialize_varint(std::get<3>(v_), w); break;
    case Kind::Meta: std::get<4>(v_).serialize_into(w); break;
  }
}

Result<Update> Update::deserialize(Kind kind, Reader& r) {
  switch (kind) {
    case Kind::Link: {
      GLISK_TRY_ASSIGN(Link l, Link::deserialize(r));
      return Update::link(std::move(l));
    }
    case Kind::Node: {
      GLISK_TRY_ASSIGN(Node n, Node::deserialize(r));
      return Update::node(std::move(n));
    }
    case Kind::Free: return Update::free();
    case Kind::Counter: {
      GLISK_TRY_ASSIGN(std::uint64_t c, deserialize_varint(r));
      return Update::counter(c);
    }
    case Kind::Meta: {
      GLISK_TRY_ASSIGN(Meta m, Meta::deserialize(r));
      return Update::meta(std::move(m));
    }
  }
  // Reached only when `kind` holds a value outside the enum.
  return Error::corruption();
}

void Update::fmt_debug(std::string& out) const {
  switch (kind()) {
    case Kind::Link: out += format("Link({:?})", std::get<0>(v_)); break;
    case Kind::Node: out += format("Node({:?})", std::get<1>(v_)); break;
    case Kind::Free: out += "Free"; break;
    case Kind::Counter: out += format("Counter({})", std::get<3>(v_)); break;
    case Kind::Meta: out += format("Meta({:?})", std::get<4>(v_)); break;
  }
}

}  // namespace glisk
