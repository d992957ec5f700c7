/*
 * Walks the size-prefixed boxes of an ISO base media file and gathers an AVIF's item tables from
 * its meta box: the items, where their bytes lie, how they refer to each other and which
 * properties they carry. Every box is measured by box_at against the bytes that enclose it, and
 * the walks and table readers build on that. read_avif_meta reads the item list before the other
 * tables, since locations and property links are attached to items already listed. A malformed
 * table makes the whole meta box give none. The remaining functions then read item bytes, grids
 * and sizes out of the result.
 */
#include "discover/iso_boxes.h"

#include <algorithm>
#include <string>

namespace vex::discover {

// Does no bounds check: the caller ensures that at + n lies within b and that n is at most 8. With
// n = 0 the result is 0. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended over the higher bits.
std::uint64_t iso_be(std::string_view b, std::size_t at, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// A size field of 1 means the real size is the 64-bit number after the type, making the header 16
// bytes; 0 means the box runs to the end of b, which is the enclosing payload when boxes are
// nested.
std::optional<BoxHead> box_at(std::string_view b, std::size_t at) noexcept {
  if (at > b.size() || b.size() - at < 8) return std::nullopt;
  BoxHead h{iso_be(b, at, 4), 8};
  if (h.size == 1) {
    if (b.size() - at < 16) return std::nullopt;
    h = {iso_be(b, at + 8, 8), 16};
  } else if (h.size == 0) {
    h.size = b.size() - at;
  }
  // A size below its own header would stall a walk or wrap the payload length in next(); with this
  // test each box advances a walk by at least 8 bytes and ends within b.
  if (h.size < h.header || h.size > b.size() - at) return std::nullopt;
  return h;
}

std::optional<IsoBox> IsoBoxes::next() noexcept {
  const auto head = box_at(b_, at_);
  if (!head) return std::nullopt;
  const auto size = static_cast<std::size_t>(head->size);
  IsoBox box{b_.substr(at_ + 4, 4), b_.substr(at_ + head->header, size - head->header), at_, size};
  // The position moves only past a box that passed the checks, so a failed read leaves it at that
  // box.
  at_ += size;
  return box;
}

std::optional<IsoBox> first_box(std::string_view b, std::string_view type) noexcept {
  IsoBoxes boxes(b);
  while (auto box = boxes.next())
    if (box->type == type) return box;
  return std::nullopt;
}

bool avif_brand(std::string_view b) noexcept {
  const auto head = box_at(b, 0);
  // Sixteen bytes are the usual 8-byte header, the major brand and the minor version. Compatible
  // brands are not consulted.
  if (!head || b.substr(4, 4) != "ftyp" || head->size < 16) return false;
  const std::string_view major = b.substr(head->header, 4);
  return major == "avif" || major == "avis";
}

bool icc_colour(std::string_view colr) noexcept {
  return colr.starts_with("prof") || colr.starts_with("rICC");
}

namespace {

// A reader of a table's fields that remembers whether every field was there.
class Fields {
 public:
  explicit Fields(std::string_view b) noexcept : b_(b) {}
  // Reads n bytes big-endian. The first field that does not fit makes this and every later read
  // return 0, so a caller may take several fields and test ok() once.
  std::uint64_t take(std::size_t n) noexcept {
    if (!ok_ || b_.size() - at_ < n) {
      ok_ = false;
      return 0;
    }
    const std::uint64_t v = iso_be(b_, at_, n);
    at_ += n;
    return v;
  }
  // A string ended by a zero byte (or by the end of the box, as some writers leave it).
  std::string_view text() noexcept {
    if (!ok_) return {};
    const std::size_t end = std::min(b_.find('\0', at_), b_.size());
    const std::string_view s = b_.substr(at_, end - at_);
    // Steps over the zero byte; the clamp keeps at_ within the size, so the subtractions in take()
    // and left() cannot wrap.
    at_ = std::min(end + 1, b_.size());
    return s;
  }
  std::string_view chars(std::size_t n) noexcept {
    if (!ok_ || b_.size() - at_ < n) {
      ok_ = false;
      return {};
    }
    const std::string_view s = b_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::string_view rest() const noexcept { return b_.substr(std::min(at_, b_.size())); }
  std::size_t left() const noexcept { return ok_ ? b_.size() - at_ : 0; }
  bool ok() const noexcept { return ok_; }

 private:
  std::string_view b_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

bool read_iinf(std::string_view p, AvifMeta& meta) {
  Fields f(p);
  const auto version = f.take(1);
  f.take(3);
  const std::uint64_t count = f.take(version == 0 ? 2 : 4);
  if (!f.ok()) return false;
  IsoBoxes entries(f.rest());
  // A count larger than the table fails at the first missing entry, so it cannot make the list
  // grow beyond the boxes present.
  for (std::uint64_t n = 0; n < count; ++n) {
    const auto infe = entries.next();
    if (!infe || infe->type != "infe") return false;
    Fields e(infe->payload);
    const auto v = e.take(1);
    const auto flags = e.take(3);
    if (v < 2) return false;  // no item type: none of a picture's items
    AvifItem item;
    item.id = static_cast<std::uint32_t>(e.take(v == 2 ? 2 : 4));
    e.take(2);
    item.type = e.chars(4);
    item.hidden = (flags & 1) != 0;
    if (!e.ok()) return false;
    meta.items.push_back(item);
  }
  return true;
}

bool read_iloc(std::string_view p, AvifMeta& meta) {
  Fields f(p);
  const auto version = f.take(1);
  f.take(3);
  const auto sizes = f.take(2);
  // Four 4-bit field widths share these two bytes: 0x4480 means 4-byte offsets, 4-byte lengths,
  // 8-byte bases and no index. A width of 0 leaves the field out, and take(0) yields 0 for it.
  const std::size_t offset_size = sizes >> 12, length_size = (sizes >> 8) & 0xF,
                    base_size = (sizes >> 4) & 0xF, index_size = version >= 1 ? sizes & 0xF : 0;
  auto valid = [](std::size_t s) { return s == 0 || s == 4 || s == 8; };
  if (version > 2 || !valid(offset_size) || !valid(length_size) || !valid(base_size) || !valid(index_size))
    return false;
  const std::uint64_t count = f.take(version < 2 ? 2 : 4);
  for (std::uint64_t n = 0; n < count && f.ok(); ++n) {
    const auto id = static_cast<std::uint32_t>(f.take(version < 2 ? 2 : 4));
    unsigned construction = 0;
    if (version >= 1) construction = f.take(2) & 0xF;
    const auto reference = f.take(2);
    const std::uint64_t base = f.take(base_size);
    const std::uint64_t extents = f.take(2);
    // Only the file itself (data reference 0) and the meta box's own data are places an
    // item's bytes are read from here.
    if (reference != 0 || construction > 1) return false;
    // When all extent widths are 0 an extent consumes nothing and reading would not run out, so
    // the count itself is held to the bytes left.
    if (extents > f.left()) return false;
    std::vector<ItemExtent> located;
    for (std::uint64_t e = 0; e < extents && f.ok(); ++e) {
      f.take(index_size);
      const std::uint64_t offset = f.take(offset_size);
      const std::uint64_t length = f.take(length_size);
      if (offset > UINT64_MAX - base) return false;
      located.push_back({base + offset, length});
    }
    // Searched only after the extents are read, so that an entry for an unlisted id still leaves
    // the reader at the next entry.
    auto item = std::find_if(meta.items.begin(), meta.items.end(), [id](const AvifItem& i) { return i.id == id; });
    if (item == meta.items.end()) continue;  // a location of no item decides nothing
    item->construction = construction;
    item->extents = std::move(located);
  }
  return f.ok();
}

// Each inner box is one reference: its type is the kind, followed by the referring id, a count and
// the ids referred to.
bool read_iref(std::string_view p, AvifMeta& meta) {
  Fields f(p);
  const auto version = f.take(1);
  f.take(3);
  if (!f.ok()) return false;
  const std::size_t id_size = version == 0 ? 2 : 4;
  IsoBoxes refs(f.rest());
  while (auto box = refs.next()) {
    Fields r(box->payload);
    ItemReference ref{box->type, static_cast<std::uint32_t>(r.take(id_size)), {}};
    const std::uint64_t count = r.take(2);
    if (count > r.left()) return false;
    for (std::uint64_t n = 0; n < count; ++n) ref.to.push_back(static_cast<std::uint32_t>(r.take(id_size)));
    if (!r.ok()) return false;
    meta.references.push_back(std::move(ref));
  }
  // next() returns nothing both at the end and at a box that does not fit, so the loop ending does
  // not by itself show that the table was read through.
  return refs.whole();
}

bool read_iprp(std::string_view p, AvifMeta& meta) {
  const auto ipco = first_box(p, "ipco");
  if (!ipco) return false;
  // Properties of every type are kept, in file order, because the links name them by position.
  IsoBoxes properties(ipco->payload);
  while (auto box = properties.next()) meta.properties.push_back(*box);
  if (!properties.whole()) return false;
  IsoBoxes boxes(p);
  while (auto box = boxes.next()) {
    if (box->type != "ipma") continue;
    Fields f(box->payload);
    const auto version = f.take(1);
    const auto flags = f.take(3);
    const std::uint64_t count = f.take(4);
    for (std::uint64_t n = 0; n < count && f.ok(); ++n) {
      const auto id = static_cast<std::uint32_t>(f.take(version < 1 ? 2 : 4));
      const std::uint64_t links = f.take(1);
      std::vector<PropertyLink> linked;
      for (std::uint64_t l = 0; l < links && f.ok(); ++l) {
        const bool wide = (flags & 1) != 0;
        const std::uint64_t v = f.take(wide ? 2 : 1);
        const std::uint64_t high = wide ? 0x8000 : 0x80;
        // The top bit marks the property as essential and the rest is its index: 0x83, or 0x8003
        // in the wide form, is essential property 3.
        linked.push_back({static_cast<std::uint32_t>(v & (high - 1)), (v & high) != 0});
      }
      auto item = std::find_if(meta.items.begin(), meta.items.end(), [id](const AvifItem& i) { return i.id == id; });
      // Links are appended, so an item named in several entries keeps them all.
      if (item != meta.items.end()) item->properties.insert(item->properties.end(), linked.begin(), linked.end());
    }
    if (!f.ok()) return false;
  }
  return boxes.whole();
}

}  // namespace

const AvifItem* AvifMeta::item(std::uint32_t id) const noexcept {
  for (const auto& i : items)
    if (i.id == id) return &i;
  return nullptr;
}

// Link indexes count from 1; 0 and those past the list are passed over. The first link of the type
// wins.
const IsoBox* AvifMeta::property(const AvifItem& item, std::string_view type) const noexcept {
  for (const auto& link : item.properties)
    if (link.index >= 1 && link.index <= properties.size() && properties[link.index - 1].type == type)
      return &properties[link.index - 1];
  return nullptr;
}

// Only the first matching reference is used; lists of the same type and item are not merged.
std::vector<std::uint32_t> AvifMeta::referred(std::string_view type, std::uint32_t from) const {
  for (const auto& r : references)
    if (r.type == type && r.from == from) return r.to;
  return {};
}

std::optional<AvifMeta> read_avif_meta(std::string_view meta) {
  if (meta.size() < 4) return std::nullopt;
  const std::string_view boxes = meta.substr(4);
  AvifMeta out;
  const auto hdlr = first_box(boxes, "hdlr");
  const auto pitm = first_box(boxes, "pitm");
  const auto iinf = first_box(boxes, "iinf");
  // The handler type follows 4 bytes of version and flags and 4 more bytes, hence 12; a short
  // primary id ends at byte 6, a wide one at 8.
  if (!hdlr || hdlr->payload.size() < 12 || !pitm || pitm->payload.size() < 6 || !iinf) return std::nullopt;
  out.handler = hdlr->payload.substr(8, 4);
  const bool wide = pitm->payload[0] != 0;
  if (wide && pitm->payload.size() < 8) return std::nullopt;
  out.primary = static_cast<std::uint32_t>(iso_be(pitm->payload, 4, wide ? 4 : 2));
  if (!read_iinf(iinf->payload, out)) return std::nullopt;
  IsoBoxes all(boxes);
  while (auto box = all.next()) {
    if (box->type == "iloc" && !read_iloc(box->payload, out)) return std::nullopt;
    if (box->type == "iref" && !read_iref(box->payload, out)) return std::nullopt;
    if (box->type == "iprp" && !read_iprp(box->payload, out)) return std::nullopt;
    if (box->type == "idat") out.idat = box->payload;
  }
  // Callers may dereference the primary item without a test, as avif() does, because a meta box
  // that does not list it is refused here.
  if (!all.whole() || out.item(out.primary) == nullptr) return std::nullopt;
  return out;
}

// Joins the item's extents, read from the idat box for construction 1 and from the file otherwise.
// Past the limit, cut decides between a prefix and none: with a limit of 4096 and 4000 bytes held,
// an extent of 200 adds 96 or fails the call. An item without extents gives an empty string.
std::optional<std::string> item_data(const AvifMeta& meta, const AvifItem& item, std::string_view file,
                                     std::size_t limit, bool cut) {
  const std::string_view from = item.construction == 1 ? meta.idat.value_or(std::string_view()) : file;
  std::string out;
  for (const auto& e : item.extents) {
    // A length of 0 runs to the end of what it is read from.
    const std::uint64_t length = e.length == 0 && e.offset <= from.size() ? from.size() - e.offset : e.length;
    if (e.offset > from.size() || length > from.size() - e.offset) return std::nullopt;
    if (length > limit - out.size()) {
      if (!cut) return std::nullopt;
      out.append(from.substr(e.offset, limit - out.size()));
      break;
    }
    out.append(from.substr(e.offset, length));
  }
  return out;
}

// Rows and columns are stored less one, so each is 1 to 256. The bytes 00 00 01 02 04 00 03 00 are
// 2 rows of 3 columns making a 1024 by 768 picture.
std::optional<AvifGrid> read_avif_grid(std::string_view data) noexcept {
  Fields f(data);
  const auto version = f.take(1);
  const auto flags = f.take(1);
  const auto rows = f.take(1) + 1;
  const auto columns = f.take(1) + 1;
  const std::size_t size = (flags & 1) ? 4 : 2;
  const auto width = f.take(size);
  const auto height = f.take(size);
  if (!f.ok() || version != 0) return std::nullopt;
  return AvifGrid{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(columns),
                  static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::optional<ItemSize> read_ispe(const IsoBox& ispe) noexcept {
  // Four bytes of version and flags come before the width and height.
  if (ispe.payload.size() < 12) return std::nullopt;
  return ItemSize{static_cast<std::uint32_t>(iso_be(ispe.payload, 4, 4)),
                  static_cast<std::uint32_t>(iso_be(ispe.payload, 8, 4))};
}

}  // namespace vex::discover
