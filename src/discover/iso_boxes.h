// The boxes of an ISO base media file (MP4, MOV, AVIF) as every reader of the service walks
// them: the box heads, and an AVIF's item tables ("meta": the handler, the primary item, the
// items with their locations, references and properties), from which the header sizes the
// picture and the filter keeps what decides it. One reading serves both, so that what is
// sized is what is kept. Pure functions of the bytes, safe on any input: what does not fit in
// the bytes given is none. The item tables are copied into vectors no longer than the boxes
// they come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vex::discover {

// The big-endian number of `n` bytes at `at` (the caller has checked they are there).
std::uint64_t iso_be(std::string_view b, std::size_t at, std::size_t n) noexcept;

// The size of the box at `at` (a 64-bit size when its 32-bit one is 1; to the end of `b` when
// it is 0) and of its head; none when it does not fit in `b`.
struct BoxHead {
  std::uint64_t size;
  std::size_t header;
};
std::optional<BoxHead> box_at(std::string_view b, std::size_t at) noexcept;

struct IsoBox {
  std::string_view type;
  std::string_view payload;  // after the head
  std::size_t at;            // of its head, in the bytes walked
  std::size_t size;          // head included
};

// The boxes of `b`, one after another. `next` gives none at the end, and at a box that does
// not fit, after which `whole` is false.
class IsoBoxes {
 public:
  explicit IsoBoxes(std::string_view b) noexcept : b_(b) {}
  std::optional<IsoBox> next() noexcept;
  bool whole() const noexcept { return at_ == b_.size(); }

 private:
  std::string_view b_;
  std::size_t at_ = 0;
};

// The first of `b`'s boxes of `type`; none when there is none or the boxes do not add up
// before it.
std::optional<IsoBox> first_box(std::string_view b, std::string_view type) noexcept;

// Whether `b` is an AVIF, still or sequence, by the major brand of its "ftyp" ("avif" or
// "avis"), as the media tools tell it from an MP4.
bool avif_brand(std::string_view b) noexcept;

// Whether a "colr" box's payload is a colour profile ("prof", "rICC"), not a code point set.
bool icc_colour(std::string_view colr) noexcept;

// An item's bytes: `length` bytes at `offset` of the file (construction method 0) or of the
// meta box's "idat" (method 1).
struct ItemExtent {
  std::uint64_t offset;
  std::uint64_t length;
};

struct PropertyLink {
  std::uint32_t index;  // into AvifMeta::properties, from 1
  bool essential;
};

struct AvifItem {
  std::uint32_t id = 0;
  std::string_view type;  // from "infe": "av01", "grid", "Exif", "mime", ...
  bool hidden = false;
  unsigned construction = 0;
  std::vector<ItemExtent> extents;
  std::vector<PropertyLink> properties;
};

struct ItemReference {
  std::string_view type;  // "dimg", "auxl", "thmb", "cdsc", "prem", ...
  std::uint32_t from;
  std::vector<std::uint32_t> to;
};

struct AvifMeta {
  std::string_view handler;  // the handler type, "pict" for pictures
  std::uint32_t primary = 0;
  std::vector<AvifItem> items;  // in the order "iinf" lists them
  std::vector<ItemReference> references;
  std::vector<IsoBox> properties;  // the boxes of "ipco", in order
  std::optional<std::string_view> idat;

  const AvifItem* item(std::uint32_t id) const noexcept;
  // The first property of `type` linked to `item`.
  const IsoBox* property(const AvifItem& item, std::string_view type) const noexcept;
  // The items `from` refers to by `type`, in order (a grid's tiles by "dimg").
  std::vector<std::uint32_t> referred(std::string_view type, std::uint32_t from) const;
};

// The item tables of the payload of a "meta" box (its version and flags first). None when a
// table does not read: boxes that do not add up, entries past their box, an item located in
// another file or by another item's data, an item without its entry.
std::optional<AvifMeta> read_avif_meta(std::string_view meta);

// The bytes of `item` in `file`, its extents joined; none when an extent lies outside the
// file (or the "idat"), or they come to more than `limit` bytes (with `cut`, the first
// `limit` of them).
std::optional<std::string> item_data(const AvifMeta& meta, const AvifItem& item, std::string_view file,
                                     std::size_t limit, bool cut = false);

// A grid item's data: its tiles' rows and columns and the picture it makes.
struct AvifGrid {
  std::uint32_t rows;
  std::uint32_t columns;
  std::uint32_t width;
  std::uint32_t height;
};
std::optional<AvifGrid> read_avif_grid(std::string_view data) noexcept;

// An "ispe" property's width and height.
struct ItemSize {
  std::uint32_t width;
  std::uint32_t height;
};
std::optional<ItemSize> read_ispe(const IsoBox& ispe) noexcept;

}  // namespace vex::discover
