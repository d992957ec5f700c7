/*
 * Encodes and decodes the records nested in a snapshot: a disk pointer sits in a fragment,
 * fragments in a page state, and page states follow the snapshot's two header fields. The size,
 * write and read functions of a record describe one layout and must change together, because
 * serialize_to_vec allocates exactly the computed size and a Writer that runs out is fatal. A bad
 * pointer tag or a record cut short comes back as an error, except that a fragment list may end
 * early between fragments. The number of pages is not stored, so the window read must end where
 * the snapshot ends.
 */
#include "core/snapshot_body.h"

#include "core/fatal.h"

namespace glisk {

// Tag byte, varint lid, and for blobs an 8-byte lsn: an inline pointer at 300 takes 1 + 2 = 3
// bytes.
std::size_t disk_pointer_size(const DiskPointer& p) { return 1 + varint_size(p.lid()) + (p.is_blob() ? 8 : 0); }

void serialize_disk_pointer(const DiskPointer& p, Writer& w) {
  w.put_u8(p.is_blob() ? 1 : 0);
  serialize_varint(p.lid(), w);
  if (p.is_blob()) serialize_i64(p.blob_lsn(), w);
}

Result<DiskPointer> deserialize_disk_pointer(Reader& r) {
  if (r.remaining() < 2) return Error::corruption();
  GLISK_TRY_ASSIGN(std::uint8_t tag, r.u8());
  if (tag == 0) {
    GLISK_TRY_ASSIGN(std::uint64_t lid, deserialize_varint(r));
    return DiskPointer::inline_at(lid);
  }
  if (tag == 1) {
    GLISK_TRY_ASSIGN(std::uint64_t lid, deserialize_varint(r));
    GLISK_TRY_ASSIGN(std::int64_t lsn, deserialize_i64(r));
    return DiskPointer::blob(lid, lsn);
  }
  return Error::corruption();
}

std::size_t Frag::serialized_size() const { return 8 + disk_pointer_size(pointer) + varint_size(size); }
void Frag::serialize_into(Writer& w) const {
  serialize_i64(lsn, w);
  serialize_disk_pointer(pointer, w);
  serialize_varint(size, w);
}
Result<Frag> Frag::deserialize(Reader& r) {
  if (r.remaining() < 8) return Error::corruption();
  Frag f;
  GLISK_TRY_ASSIGN(f.lsn, deserialize_i64(r));
  GLISK_TRY_ASSIGN(f.pointer, deserialize_disk_pointer(r));
  GLISK_TRY_ASSIGN(f.size, deserialize_varint(r));
  return f;
}
void Frag::fmt_debug(std::string& out) const { out += format("({}, {:?}, {})", lsn, pointer, size); }

void PageState::fmt_debug(std::string& out) const {
  switch (kind) {
    case Kind::Uninitialized: out += "Uninitialized"; break;
    case Kind::Free: out += format("Free({}, {:?})", base.lsn, base.pointer); break;
    case Kind::Present: {
      std::vector<Frag> all{base};
      all.insert(all.end(), frags.begin(), frags.end());
      out += format("Present({:?})", all);
      break;
    }
  }
}

std::size_t PageState::serialized_size() const {
  switch (kind) {
    // One tag byte plus the 8-byte lsn; the size field is not stored.
    case Kind::Free: return 9 + disk_pointer_size(base.pointer);
    case Kind::Present: {
      std::size_t n = 1 + base.serialized_size();
      for (const auto& f : frags) n += f.serialized_size();
      return n;
    }
    case Kind::Uninitialized: break;
  }
  // An uninitialized page has no encoding, so the table must hold none when a snapshot is written.
  GLISK_FATAL("tried to serialize {:?}", *this);
}

void PageState::serialize_into(Writer& w) const {
  switch (kind) {
    case Kind::Free:
      w.put_u8(0);
      serialize_i64(base.lsn, w);
      serialize_disk_pointer(base.pointer, w);
      return;
    case Kind::Present:
      // The count shares its byte with the Free tag 0 and includes the base, so 1 to 255 are
      // usable and at most 254 further fragments fit.
      if (frags.size() > 254) fatal("should never have more than 255 frags");
      w.put_u8(static_cast<std::uint8_t>(frags.size() + 1));
      base.serialize_into(w);
      for (const auto& f : frags) f.serialize_into(w);
      return;
    case Kind::Uninitialized: break;
  }
  GLISK_FATAL("tried to serialize {:?}", *this);
}

Result<PageState> PageState::deserialize(Reader& r) {
  GLISK_TRY_ASSIGN(std::uint8_t t, r.u8());
  if (r.remaining() < 8) return Error::corruption();
  if (t == 0) {
    GLISK_TRY_ASSIGN(std::int64_t lsn, deserialize_i64(r));
    GLISK_TRY_ASSIGN(DiskPointer p, deserialize_disk_pointer(r));
    return PageState::free(lsn, p);
  }
  GLISK_TRY_ASSIGN(Frag base, Frag::deserialize(r));
  // The count includes the base already read: t = 3 reads two more.
  std::vector<Frag> frags;
  // A window that runs out ends the sequence early without an error.
  for (std::size_t i = 0; i + 1 < t && !r.empty(); ++i) {
    GLISK_TRY_ASSIGN(Frag f, Frag::deserialize(r));
    frags.push_back(f);
  }
  return PageState::present(base, std::move(frags));
}

std::size_t Snapshot::serialized_size() const {
  std::size_t n = 8 + optional_u64_size(active_segment);
  for (const auto& s : pt) n += s.serialized_size();
  return n;
}

void Snapshot::serialize_into(Writer& w) const {
  // 0 is kept for no lsn, so values from 0 up move by one and negative ones stay: 0 becomes 1, 41
  // becomes 42, -5 stays -5.
  std::uint64_t stored = 0;
  if (stable_lsn) {
    // l + 1 for l >= 0 (wrapping, never signed overflow), l itself when negative.
    stored = *stable_lsn >= 0 ? static_cast<std::uint64_t>(*stable_lsn) + 1 : static_cast<std::uint64_t>(*stable_lsn);
  }
  serialize_u64_le(stored, w);
  serialize_optional_u64(active_segment, w);
  for (const auto& s : pt) s.serialize_into(w);
}

Result<Snapshot> Snapshot::deserialize(Reader& r) {
  if (r.remaining() < 8) return Error::corruption();
  Snapshot s;
  GLISK_TRY_ASSIGN(std::int64_t x, deserialize_i64(r));
  if (x == 0) {
    s.stable_lsn = std::nullopt;
  } else if (x > 0) {
    s.stable_lsn = x - 1;
  } else {
    s.stable_lsn = x;
  }
  GLISK_TRY_ASSIGN(s.active_segment, deserialize_optional_u64(r));
  while (!r.empty()) {
    GLISK_TRY_ASSIGN(PageState ps, PageState::deserialize(r));
    s.pt.push_back(std::move(ps));
  }
  return s;
}

}  // namespace glisk
