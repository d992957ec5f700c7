// glisk page-state records and the snapshot body: encodings of DiskPointer,
// Frag (lsn, pointer, size), PageState (Free / Present / Uninitialized) and the
// Snapshot body (stable lsn, active segment, one PageState per page id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/serialize.h"
#include "core/types.h"

namespace glisk {

std::size_t disk_pointer_size(const DiskPointer& p);
void serialize_disk_pointer(const DiskPointer& p, Writer& w);
Result<DiskPointer> deserialize_disk_pointer(Reader& r);

struct Frag {
  Lsn lsn = 0;
  DiskPointer pointer;
  std::uint64_t size = 0;

  bool operator==(const Frag&) const = default;
  std::size_t serialized_size() const;
  void serialize_into(Writer& w) const;
  static Result<Frag> deserialize(Reader& r);
  void fmt_debug(std::string& out) const;
};

struct PageState {
  enum class Kind { Present, Free, Uninitialized };
  Kind kind = Kind::Uninitialized;
  // Present: base and further frags. Free: base.lsn and base.pointer (size unused).
  Frag base;
  std::vector<Frag> frags;

  static PageState present(Frag base, std::vector<Frag> frags = {}) {
    return PageState{Kind::Present, base, std::move(frags)};
  }
  static PageState free(Lsn lsn, DiskPointer ptr) { return PageState{Kind::Free, Frag{lsn, ptr, 0}, {}}; }
  static PageState uninitialized() { return PageState{}; }
  bool is_present() const { return kind == Kind::Present; }
  bool is_free() const { return kind == Kind::Free; }
  bool is_uninitialized() const { return kind == Kind::Uninitialized; }

  bool operator==(const PageState&) const = default;
  std::size_t serialized_size() const;
  void serialize_into(Writer& w) const;
  static Result<PageState> deserialize(Reader& r);
  void fmt_debug(std::string& out) const;
};

struct Snapshot {
  std::optional<Lsn> stable_lsn;
  std::optional<LogOffset> active_segment;
  std::vector<PageState> pt;

  bool operator==(const Snapshot&) const = default;
  std::size_t serialized_size() const;
  void serialize_into(Writer& w) const;
  std::vector<std::uint8_t> serialize() const { return serialize_to_vec(*this); }
  static Result<Snapshot> deserialize(Reader& r);
};

}  // namespace glisk
