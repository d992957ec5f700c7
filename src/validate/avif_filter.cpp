/*
 * Rebuilds an AVIF in two stages: the plan functions choose items, tracks and byte ranges from the
 * upload's boxes, then the box functions write new boxes from those plans. Both stages share
 * KeptRanges, which must have its ranges added, then be closed, before it can translate an old
 * offset into a new one. keep_avif_picture drives the order: read, plan, close, lay out once to
 * learn the size, lay out again with the real offsets, append the media data. Plans hold views and
 * pointers into the upload and its parsed meta box, so both must outlive them. An empty optional
 * from a plan or box function the driver calls ends the whole rebuild.
 */
#include "validate/avif_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "discover/iso_boxes.h"
#include "validate/av1_config.h"
#include "validate/filter_bytes.h"

namespace vex::validate {

namespace {

using discover::AvifItem;
using discover::AvifMeta;
using discover::IsoBox;
using discover::IsoBoxes;
using discover::iso_be;

constexpr std::string_view kAlpha = "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
constexpr std::string_view kHevcAlpha = "urn:mpeg:hevc:2015:auxid:1";

using filter::one_of;
using filter::put_be;

std::string box(std::string_view type, std::string_view payload) {
  std::string out;
  filter::put_box(out, type, payload);
  return out;
}

// A full box's version and flags.
std::string full(unsigned version, std::uint32_t flags = 0) {
  // One byte of version, then three of flags: full(2, 1) gives 02 00 00 01.
  std::string out(1, static_cast<char>(version));
  put_be(out, flags, 3);
  return out;
}

// The byte ranges of the upload the new media data is made of: added, then merged where they
// overlap or meet, each moved to its place in the new data. An item or a chunk lies in one
// range, whatever else lies in it too, so nothing is copied twice.
class KeptRanges {
 public:
  // Compares by subtraction, since offset + length could wrap around 64 bits. With 100 bytes in
  // all, offset 90 takes a length of up to 10, and 11 is refused. An empty range inside the bounds
  // is accepted but not stored.
  bool add(std::uint64_t offset, std::uint64_t length, std::uint64_t within) {
    if (offset > within || length > within - offset) return false;
    if (length > 0) ranges_.push_back({offset, offset + length, 0});
    return true;
  }
  // Must run after the last add() and before moved(), gather() or size(), which read what it
  // computes. Adding [50,60), [10,20) and [20,30) leaves [10,30) placed at 0 and [50,60) placed at
  // 20, with a size of 30.
  void close() {
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> merged;
    for (const Range& r : ranges_) {
      // Sorting by start means a range can join just the last merged one. The maximum matters when
      // a range lies inside that one: [0,100) followed by [10,20) must still end at 100.
      if (!merged.empty() && r.start <= merged.back().end) {
        merged.back().end = std::max(merged.back().end, r.end);
      } else {
        merged.push_back(r);
      }
    }
    std::uint64_t to = 0;
    for (Range& r : merged) {
      r.to = to;
      to += r.end - r.start;
    }
    ranges_ = std::move(merged);
    size_ = to;
  }
  // Where the byte at `offset` of the upload is in the new data (an empty extent anywhere: 0).
  std::uint64_t moved(std::uint64_t offset) const {
    // Finds the first range that starts after the offset, so the one before it is the sole
    // candidate to hold it. With [10,30) at 0 and [50,60) at 20, offset 55 moves to 20 + 5 = 25.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                               [](std::uint64_t o, const Range& r) { return o < r.start; });
    if (it == ranges_.begin()) return 0;
    --it;
    return offset < it->end ? it->to + (offset - it->start) : 0;
  }
  // Copies in the order close() gave out places, so each byte lands where moved() says. `from`
  // must be the same bytes the added offsets count from.
  std::string gather(std::string_view from) const {
    std::string out;
    out.reserve(size_);
    for (const Range& r : ranges_) out.append(from.substr(r.start, r.end - r.start));
    return out;
  }
  std::uint64_t size() const { return size_; }

 private:
  // A half-open stretch of the source, from `start` up to but not including `end`; `to` stays 0
  // until close() sets it.
  struct Range {
    std::uint64_t start, end, to;
  };
  std::vector<Range> ranges_;
  std::uint64_t size_ = 0;
};

// ---- the still picture: the meta box

struct KeptItem {
  const AvifItem* item;
  std::vector<std::pair<std::uint32_t, bool>> properties;  // new index, essential
  std::vector<discover::ItemExtent> extents;               // resolved lengths
};

// What meta_box needs to write the new box. A property's index in the file is its position in
// `properties` plus one, as index 0 means no property. The `idat` ranges are empty when plan_still
// returns: the caller adds the extents and closes them.
struct StillPlan {
  std::string_view handler;
  std::uint32_t primary = 0;
  std::vector<KeptItem> items;
  std::vector<discover::ItemReference> references;
  std::vector<std::string> properties;  // whole boxes
  std::string_view idat_source;
  KeptRanges idat;
};

// A property as it is kept: the whole box, or none when it decides no pixel.
std::optional<std::string> kept_property(const IsoBox& p) {
  constexpr std::array<std::string_view, 8> kAsIs = {"ispe", "pixi", "irot", "imir", "clap",
                                                    "a1op", "a1lx", "lsel"};
  if (one_of(p.type, kAsIs)) return box(p.type, p.payload);
  if (p.type == "av1C") {
    auto kept = av1c_sequence_headers(p.payload);
    if (!kept) return std::nullopt;
    return box("av1C", *kept);
  }
  // The size is that of a code point profile: four bytes of type, three two-byte codes and one
  // byte of range flag, 4 + 6 + 1 = 11. An embedded ICC profile has another type and falls through
  // to none.
  if (p.type == "colr" && p.payload.starts_with("nclx") && p.payload.size() == 11) return box("colr", p.payload);
  if (p.type == "auxC" && p.payload.size() > 4) {
    // The name follows four bytes of version and flags and ends at a zero byte. Without one,
    // find() gives npos, and the count is still large enough for substr to take the rest.
    const std::string_view urn = p.payload.substr(4, p.payload.find('\0', 4) - 4);
    // Written anew instead of copied, so bytes after the name's terminating zero are left out.
    if (urn == kAlpha || urn == kHevcAlpha) return box("auxC", full(0) + std::string(urn) + '\0');
  }
  return std::nullopt;
}

// Applies the same test of the name as kept_property, so the "auxC" that marks an item as alpha
// here is one that is also kept.
bool alpha_of(const AvifMeta& m, const AvifItem& item) {
  const IsoBox* auxc = m.property(item, "auxC");
  if (auxc == nullptr || auxc->payload.size() <= 4) return false;
  const std::string_view urn = auxc->payload.substr(4, auxc->payload.find('\0', 4) - 4);
  return urn == kAlpha || urn == kHevcAlpha;
}

std::optional<StillPlan> plan_still(const AvifMeta& m, std::string_view file) {
  const AvifItem* primary = m.item(m.primary);
  if (m.handler != "pict" || (primary->type != "av01" && primary->type != "grid")) return std::nullopt;
  StillPlan plan;
  plan.handler = m.handler;
  plan.primary = primary->id;
  // Ids of the items to keep: the primary, its tiles, then the alpha image and its tiles. An item
  // absent from this list is not written.
  std::vector<std::uint32_t> kept{primary->id};
  // Adds a grid's tiles to `kept` and records the reference to them; an item that is no grid needs
  // nothing more. A grid without tiles, or with a tile that is missing or is itself a grid, fails
  // the plan.
  auto with_tiles = [&](const AvifItem& item) {
    if (item.type != "grid") return true;
    const auto tiles = m.referred("dimg", item.id);
    if (tiles.empty()) return false;
    for (const std::uint32_t id : tiles) {
      const AvifItem* tile = m.item(id);
      if (tile == nullptr || tile->type != "av01") return false;
      kept.push_back(id);
    }
    // The tile ids stay in their order, because a grid places its tiles by their position in this
    // reference.
    plan.references.push_back({"dimg", item.id, tiles});
    return true;
  };
  if (!with_tiles(*primary)) return std::nullopt;
  const AvifItem* alpha = nullptr;
  // The first item that is an AV1 image or grid, has an alpha "auxC" and refers to the primary by
  // "auxl" is the alpha image. Thumbnails and auxiliary images of other kinds do not match.
  for (const auto& item : m.items) {
    const auto auxl = m.referred("auxl", item.id);
    if ((item.type == "av01" || item.type == "grid") && alpha_of(m, item) &&
        std::find(auxl.begin(), auxl.end(), primary->id) != auxl.end()) {
      alpha = &item;
      break;
    }
  }
  if (alpha != nullptr) {
    kept.push_back(alpha->id);
    if (!with_tiles(*alpha)) return std::nullopt;
    plan.references.push_back({"auxl", alpha->id, {primary->id}});
    // "prem" says the primary's colours are premultiplied by that alpha, so it is kept just when
    // it names the alpha image chosen above.
    const auto prem = m.referred("prem", primary->id);
    if (std::find(prem.begin(), prem.end(), alpha->id) != prem.end())
      plan.references.push_back({"prem", primary->id, {alpha->id}});
  }
  // Every property once, in the order first linked; the item's links in their order.
  std::vector<std::uint32_t> moved(m.properties.size() + 1, 0);
  const std::string_view idat = m.idat.value_or(std::string_view());
  plan.idat_source = idat;
  // Walks the source's items, not `kept`, so items stay in file order and a tile id listed twice
  // in `kept` adds no second entry.
  for (const auto& item : m.items) {
    if (std::find(kept.begin(), kept.end(), item.id) == kept.end()) continue;
    KeptItem k{&item, {}, {}};
    for (const auto& link : item.properties) {
      // A link to no existing property can be dropped, unless it is marked essential: a reader may
      // not ignore those, so the file is refused.
      if (link.index == 0 || link.index > m.properties.size()) {
        if (link.essential) return std::nullopt;
        continue;
      }
      // `moved` maps an old index to its new one, with 0 for not kept so far. If items link 4,
      // then 2, then 4 again, and both are kept, 4 becomes 1, 2 becomes 2, and the last link
      // reuses 1.
      if (moved[link.index] == 0) {
        auto p = kept_property(m.properties[link.index - 1]);
        if (!p) continue;
        plan.properties.push_back(std::move(*p));
        moved[link.index] = static_cast<std::uint32_t>(plan.properties.size());
      }
      k.properties.emplace_back(moved[link.index], link.essential);
    }
    // Construction method 1 counts its offsets from the start of the "idat" data, not from the
    // start of the file.
    const std::string_view from = item.construction == 1 ? idat : file;
    for (const auto& e : item.extents) {
      // A length of 0 means up to the end of the source: offset 100 in 400 bytes becomes 300. An
      // offset past the end is left with length 0, and KeptRanges::add refuses it later.
      const std::uint64_t length = e.length == 0 && e.offset <= from.size() ? from.size() - e.offset : e.length;
      k.extents.push_back({e.offset, length});
    }
    plan.items.push_back(std::move(k));
  }
  return plan;
}

// The choice of versions and field widths rests on the plan and `wide_offsets`, not on `base`, so
// calls that differ in `base` alone give boxes of equal size. The two layout passes rely on this.
std::string meta_box(const StillPlan& plan, const KeptRanges& data, std::uint64_t base, bool wide_offsets) {
  // One id above 0xFFFF moves every box that holds ids to its version with four-byte ids, so `id`
  // is the width in all of them.
  const bool wide_ids =
      std::any_of(plan.items.begin(), plan.items.end(), [](const KeptItem& k) { return k.item->id > 0xFFFF; });
  const std::size_t id = wide_ids ? 4 : 2;
  std::string hdlr = full(0);
  put_be(hdlr, 0, 4);
  hdlr.append(plan.handler);
  hdlr.append(12, '\0');
  hdlr.push_back('\0');
  std::string pitm = full(wide_ids ? 1 : 0);
  put_be(pitm, plan.primary, id);

  // Version 0 of "iloc" has no field for the construction method, so an item in "idat" calls for
  // version 1. Version 2 has the field in any case, hence the combined test in the loop below.
  const bool in_idat =
      std::any_of(plan.items.begin(), plan.items.end(), [](const KeptItem& k) { return k.item->construction == 1; });
  const std::size_t size = wide_offsets ? 8 : 4;
  std::string iloc = full(wide_ids ? 2 : (in_idat ? 1 : 0));
  // Four half-bytes: the widths of offsets, lengths, base offsets and extent indexes. The last two
  // are 0, which leaves those fields out, so the result is 0x4400 or 0x8800.
  put_be(iloc, (size << 12) | (size << 8), 2);
  put_be(iloc, plan.items.size(), wide_ids ? 4 : 2);
  std::string iinf = full(plan.items.size() > 0xFFFF ? 1 : 0);
  put_be(iinf, plan.items.size(), plan.items.size() > 0xFFFF ? 4 : 2);
  // Flag 1 makes each link two bytes wide. A one-byte link has seven bits for the index, which
  // reach 127.
  std::string ipma = full(wide_ids ? 1 : 0, plan.properties.size() > 127 ? 1 : 0);
  put_be(ipma, plan.items.size(), 4);
  for (const KeptItem& k : plan.items) {
    put_be(iloc, k.item->id, id);
    if (wide_ids || in_idat) put_be(iloc, k.item->construction, 2);
    // Data reference 0: the item's bytes are in this same file.
    put_be(iloc, 0, 2);
    put_be(iloc, k.extents.size(), 2);
    for (const auto& e : k.extents) {
      // Offsets into "idat" are relative to that box's data and need no base. The others count
      // from the start of the file, so the place within the new media data is added to `base`.
      const std::uint64_t at = k.item->construction == 1 ? plan.idat.moved(e.offset) : base + data.moved(e.offset);
      put_be(iloc, at, size);
      put_be(iloc, e.length, size);
    }
    // Flag 1 marks the item as hidden. After the id come a protection index of 0, the type and a
    // lone zero byte as the empty name.
    std::string infe = full(wide_ids ? 3 : 2, k.item->hidden ? 1 : 0);
    put_be(infe, k.item->id, id);
    put_be(infe, 0, 2);
    infe.append(k.item->type);
    infe.push_back('\0');
    iinf += box("infe", infe);
    put_be(ipma, k.item->id, id);
    put_be(ipma, k.properties.size(), 1);
    for (const auto& [index, essential] : k.properties) {
      if (plan.properties.size() > 127) {
        // The top bit says essential and the rest is the new index: essential property 5 is 0x8005
        // here and 0x85 in the short form.
        put_be(ipma, (essential ? 0x8000u : 0) | index, 2);
      } else {
        put_be(ipma, (essential ? 0x80u : 0) | index, 1);
      }
    }
  }
  std::string ipco;
  for (const auto& p : plan.properties) ipco += p;
  std::string iref;
  for (const auto& r : plan.references) {
    std::string refs;
    put_be(refs, r.from, id);
    put_be(refs, r.to.size(), 2);
    for (const std::uint32_t to : r.to) put_be(refs, to, id);
    iref += box(r.type, refs);
  }
  std::string out = full(0) + box("hdlr", hdlr) + box("pitm", pitm) + box("iloc", iloc) + box("iinf", iinf);
  if (!iref.empty()) out += box("iref", full(wide_ids ? 1 : 0) + iref);
  out += box("iprp", box("ipco", ipco) + box("ipma", ipma));
  if (plan.idat.size() > 0) out += box("idat", plan.idat.gather(plan.idat_source));
  return box("meta", out);
}


// ---- the sequence: the movie box

// A track as the filter reads it before keeping it or not.
struct Track {
  IsoBox trak;
  std::uint32_t id = 0;
  std::string_view handler;
  std::string_view entry;  // the first sample entry's type
  std::vector<std::uint32_t> auxiliary_of;  // "tref"/"auxl"
};

std::optional<IsoBox> child(std::string_view payload, std::string_view type) {
  return discover::first_box(payload, type);
}

// Fails on a track without a readable id or handler, but leaves `entry` empty when the sample
// table is missing. Such a track is then passed over by plan_sequence and does not by itself
// refuse the file.
std::optional<Track> read_track(const IsoBox& trak) {
  Track t{trak, 0, {}, {}, {}};
  const auto tkhd = child(trak.payload, "tkhd");
  const auto mdia = child(trak.payload, "mdia");
  if (!tkhd || tkhd->payload.empty() || !mdia) return std::nullopt;
  // Version 1 has eight-byte creation and modification times ahead of the id, version 0 four-byte
  // ones: 4 + 8 + 8 = 20 against 4 + 4 + 4 = 12.
  const std::size_t id_at = tkhd->payload[0] == 1 ? 20 : 12;
  if (tkhd->payload.size() < id_at + 4) return std::nullopt;
  t.id = static_cast<std::uint32_t>(iso_be(tkhd->payload, id_at, 4));
  const auto hdlr = child(mdia->payload, "hdlr");
  if (!hdlr || hdlr->payload.size() < 12) return std::nullopt;
  t.handler = hdlr->payload.substr(8, 4);
  const auto minf = child(mdia->payload, "minf");
  const auto stbl = minf ? child(minf->payload, "stbl") : std::nullopt;
  const auto stsd = stbl ? child(stbl->payload, "stsd") : std::nullopt;
  // Four bytes of version and flags, four of entry count and four of the first entry's size come
  // before its type.
  if (stsd && stsd->payload.size() >= 16) t.entry = stsd->payload.substr(12, 4);
  if (const auto tref = child(trak.payload, "tref")) {
    if (const auto auxl = child(tref->payload, "auxl"))
      for (std::size_t at = 0; at + 4 <= auxl->payload.size(); at += 4)
        t.auxiliary_of.push_back(static_cast<std::uint32_t>(iso_be(auxl->payload, at, 4)));
  }
  return t;
}

// The sample entry of an AV1 track as it is kept: its fixed fields with the compressor name
// blank, and of its boxes those that decide how its pictures decode and show.
std::optional<std::string> kept_av1_entry(const IsoBox& entry) {
  // The fixed fields are 8 bytes common to sample entries and 70 of a visual one; child boxes
  // start after them. The compressor name takes bytes 42 to 73, and the depth after it is left as
  // it was.
  constexpr std::size_t kFields = 78, kCompressor = 42;
  if (entry.type != "av01" || entry.payload.size() < kFields) return std::nullopt;
  std::string out(entry.payload.substr(0, kFields));
  std::fill(out.begin() + kCompressor, out.begin() + kCompressor + 32, '\0');
  constexpr std::array<std::string_view, 6> kAsIs = {"pasp", "clli", "mdcv", "ccst", "auxi", "btrt"};
  IsoBoxes boxes(entry.payload.substr(kFields));
  while (auto b = boxes.next()) {
    if (b->type == "av1C") {
      auto kept = av1c_sequence_headers(b->payload);
      if (!kept) return std::nullopt;
      out += box("av1C", *kept);
    } else if ((b->type == "colr" && !discover::icc_colour(b->payload)) || one_of(b->type, kAsIs)) {
      out += box(b->type, b->payload);
    }
  }
  // Boxes that do not fill the entry exactly refuse it, as what follows the break could not be
  // judged.
  if (!boxes.whole()) return std::nullopt;
  return box("av01", out);
}

// The byte ranges of a track's chunks, from its sample-to-chunk, sample size and chunk
// offset tables: each chunk is its samples' sizes from its offset.
struct Chunks {
  std::vector<discover::ItemExtent> chunks;
  std::string_view offsets_type;  // "stco" or "co64"
};

// Every count read from the tables is checked against the bytes present before it is used to index
// them, and every chunk against the file's size.
std::optional<Chunks> read_chunks(std::string_view stbl, std::uint64_t file_size) {
  const auto stsc = child(stbl, "stsc");
  const auto stsz = child(stbl, "stsz");
  auto stco = child(stbl, "stco");
  // "stco" is preferred when both offset tables exist. Its type goes into the result so that
  // kept_stbl rewrites the same table; the other one is then dropped.
  const std::size_t width = stco ? 4 : 8;
  if (!stco) stco = child(stbl, "co64");
  if (!stsc || !stsz || !stco || stsc->payload.size() < 8 || stsz->payload.size() < 12 || stco->payload.size() < 8)
    return std::nullopt;
  const std::uint64_t entries = iso_be(stsc->payload, 4, 4);
  const std::uint64_t constant = iso_be(stsz->payload, 4, 4);
  const std::uint64_t samples = iso_be(stsz->payload, 8, 4);
  const std::uint64_t count = iso_be(stco->payload, 4, 4);
  // Dividing the space left by the entry size bounds the counts: an "stsc" payload of 32 bytes
  // holds at most (32 - 8) / 12 = 2 entries. With a constant sample size there is no table of
  // sizes, so the sample count is not checked against one.
  if (entries > (stsc->payload.size() - 8) / 12 || count > (stco->payload.size() - 8) / width ||
      (constant == 0 && samples > (stsz->payload.size() - 12) / 4))
    return std::nullopt;
  Chunks out{{}, stco->type};
  std::uint64_t sample = 0;
  // An "stsc" entry applies from its first chunk until the next entry's. With entries for chunk 1
  // (5 samples) and chunk 3 (2 samples), four chunks hold 5, 5, 2 and 2.
  std::size_t entry = 0;
  for (std::uint64_t chunk = 1; chunk <= count; ++chunk) {
    while (entry + 1 < entries && iso_be(stsc->payload, 8 + (entry + 1) * 12, 4) <= chunk) ++entry;
    const std::uint64_t in_chunk = entries == 0 ? 0 : iso_be(stsc->payload, 8 + entry * 12 + 4, 4);
    // `sample` does not exceed `samples` at this point, so the subtraction cannot wrap. The check
    // also keeps the loop over sizes below inside the table.
    if (in_chunk > samples - sample) return std::nullopt;
    std::uint64_t size = 0;
    if (constant != 0) {
      if (in_chunk > file_size / constant) return std::nullopt;
      size = in_chunk * constant;
    } else {
      for (std::uint64_t s = sample; s < sample + in_chunk; ++s) size += iso_be(stsz->payload, 12 + s * 4, 4);
    }
    sample += in_chunk;
    const std::uint64_t offset = iso_be(stco->payload, 8 + (chunk - 1) * width, width);
    // The same bounds as KeptRanges::add applies with the file's size, which is why
    // keep_avif_picture can leave that call's result unread for chunks.
    if (offset > file_size || size > file_size - offset) return std::nullopt;
    out.chunks.push_back({offset, size});
  }
  return out;
}

// `alpha_of` holds the picture track's id when this is the alpha track, and is empty for the
// picture track itself.
struct KeptTrack {
  Track track;
  Chunks chunks;
  std::optional<std::uint32_t> alpha_of;
};

// The boxes of a track's sample table as they are kept, the chunk offsets moved into the new
// media data at `base`.
std::optional<std::string> kept_stbl(std::string_view stbl, const KeptTrack& t, const KeptRanges& data,
                                     std::uint64_t base) {
  // These tables speak of samples and chunks by number, not by place in the file. They stay true
  // unchanged because the chunks keep their number, order and contents.
  constexpr std::array<std::string_view, 6> kAsIs = {"stts", "ctts", "cslg", "stss", "stsc", "stsz"};
  std::string out;
  IsoBoxes boxes(stbl);
  while (auto b = boxes.next()) {
    if (b->type == "stsd") {
      if (b->payload.size() < 8) return std::nullopt;
      std::string entries;
      IsoBoxes list(b->payload.substr(8));
      std::uint64_t n = 0;
      while (auto e = list.next()) {
        auto kept = kept_av1_entry(*e);
        if (!kept) return std::nullopt;
        entries += *kept;
        ++n;
      }
      // The entries must fill the box and agree with its declared count, since "stsc" refers to
      // them by position.
      if (!list.whole() || n != iso_be(b->payload, 4, 4)) return std::nullopt;
      std::string stsd = full(0);
      put_be(stsd, n, 4);
      out += box("stsd", stsd + entries);
    } else if (b->type == t.chunks.offsets_type) {
      const std::size_t width = b->type == "stco" ? 4 : 8;
      std::string offsets = full(0);
      put_be(offsets, t.chunks.chunks.size(), 4);
      // Each chunk is written, empty ones too, as dropping one would shift the chunk numbers
      // "stsc" uses.
      for (const auto& c : t.chunks.chunks) {
        const std::uint64_t at = base + data.moved(c.offset);
        // The table keeps its width, so an offset beyond 32 bits refuses the file instead of being
        // cut short. This can pass in the first layout, at base 0, and fail in the second.
        if (width == 4 && at > 0xFFFFFFFFu) return std::nullopt;
        put_be(offsets, at, width);
      }
      out += box(b->type, offsets);
    } else if (one_of(b->type, kAsIs)) {
      out += box(b->type, b->payload);
    }
  }
  return box("stbl", out);
}

std::optional<std::string> kept_trak(const KeptTrack& t, const KeptRanges& data, std::uint64_t base) {
  const std::string_view trak = t.track.trak.payload;
  // Read without a check, like "mdia" below, because read_track has already refused a track that
  // lacks either.
  std::string out = box("tkhd", child(trak, "tkhd")->payload);
  // The references are written anew with just the alpha's link to its picture, so none is left
  // pointing at a dropped track.
  if (t.alpha_of) {
    std::string auxl;
    put_be(auxl, *t.alpha_of, 4);
    out += box("tref", box("auxl", auxl));
  }
  // The edit list is kept because it decides which part of the track is shown and when.
  if (const auto edts = child(trak, "edts")) {
    if (const auto elst = child(edts->payload, "elst")) out += box("edts", box("elst", elst->payload));
  }
  const auto mdia = child(trak, "mdia");
  const auto mdhd = child(mdia->payload, "mdhd");
  const auto minf = child(mdia->payload, "minf");
  const auto stbl = minf ? child(minf->payload, "stbl") : std::nullopt;
  if (!mdhd || !stbl) return std::nullopt;
  std::string hdlr = full(0);
  put_be(hdlr, 0, 4);
  hdlr.append(t.track.handler);
  hdlr.append(12, '\0');
  hdlr.push_back('\0');
  // The media's data is in this file: one self-contained reference, of no location.
  std::string dref = full(0);
  put_be(dref, 1, 4);
  dref += box("url ", full(0, 1));
  std::string minf_out;
  if (const auto vmhd = child(minf->payload, "vmhd")) minf_out += box("vmhd", vmhd->payload);
  minf_out += box("dinf", box("dref", dref));
  auto table = kept_stbl(stbl->payload, t, data, base);
  if (!table) return std::nullopt;
  minf_out += *table;
  out += box("mdia", box("mdhd", mdhd->payload) + box("hdlr", hdlr) + box("minf", minf_out));
  return box("trak", out);
}

// The picture track and its alpha track of a movie box; none when the movie has no AV1
// picture track, is fragmented or its tables do not read.
std::optional<std::vector<KeptTrack>> plan_sequence(const IsoBox& moov, std::uint64_t file_size) {
  std::vector<Track> tracks;
  IsoBoxes boxes(moov.payload);
  while (auto b = boxes.next()) {
    if (b->type == "mvex") return std::nullopt;
    if (b->type != "trak") continue;
    auto t = read_track(*b);
    // One unreadable track refuses the whole movie, even if it would have been dropped: its role
    // cannot be told.
    if (!t) return std::nullopt;
    tracks.push_back(std::move(*t));
  }
  if (!boxes.whole()) return std::nullopt;
  // A track that refers to another by "auxl" is skipped here, so an alpha track placed first is
  // not taken for the picture.
  auto picture = std::find_if(tracks.begin(), tracks.end(), [](const Track& t) {
    return (t.handler == "pict" || t.handler == "vide") && t.entry == "av01" && t.auxiliary_of.empty();
  });
  if (picture == tracks.end()) return std::nullopt;
  std::vector<KeptTrack> kept;
  kept.push_back({*picture, {}, std::nullopt});
  const std::uint32_t id = picture->id;
  auto alpha = std::find_if(tracks.begin(), tracks.end(), [id](const Track& t) {
    return t.entry == "av01" && std::find(t.auxiliary_of.begin(), t.auxiliary_of.end(), id) != t.auxiliary_of.end();
  });
  if (alpha != tracks.end()) kept.push_back({*alpha, {}, id});
  // Chunks are read for kept tracks alone, so a damaged table in a dropped track does not matter.
  for (KeptTrack& k : kept) {
    const auto mdia = child(k.track.trak.payload, "mdia");
    const auto minf = child(mdia->payload, "minf");
    const auto stbl = minf ? child(minf->payload, "stbl") : std::nullopt;
    auto chunks = stbl ? read_chunks(stbl->payload, file_size) : std::nullopt;
    if (!chunks) return std::nullopt;
    k.chunks = std::move(*chunks);
  }
  return kept;
}

std::optional<std::string> moov_box(const IsoBox& moov, const std::vector<KeptTrack>& tracks,
                                    const KeptRanges& data, std::uint64_t base) {
  const auto mvhd = child(moov.payload, "mvhd");
  if (!mvhd) return std::nullopt;
  // Besides this header just the kept tracks are written, which is how user data and metadata at
  // movie level fall away.
  std::string out = box("mvhd", mvhd->payload);
  for (const auto& t : tracks) {
    auto trak = kept_trak(t, data, base);
    if (!trak) return std::nullopt;
    out += *trak;
  }
  return box("moov", out);
}

// The brands a reader of the kept file may go by; of the others (a writer's own, or words
// written as brands) none is kept.
std::optional<std::string> ftyp_box(std::string_view payload) {
  constexpr std::array<std::string_view, 16> kBrands = {"avif", "avis", "avio", "mif1", "mif2", "msf1",
                                                       "miaf", "MA1A", "MA1B", "iso8", "isom", "iso2",
                                                       "iso4", "iso6", "mp41", "mp42"};
  // An unknown major brand refuses the file, while an unknown compatible brand is merely left out.
  // "avif" with compatible "mif1" and "abcd" comes out as "avif", a minor version of 0 and "mif1".
  if (payload.size() < 8 || !one_of(payload.substr(0, 4), kBrands)) return std::nullopt;
  std::string out(payload.substr(0, 4));
  put_be(out, 0, 4);
  for (std::size_t at = 8; at + 4 <= payload.size(); at += 4)
    if (one_of(payload.substr(at, 4), kBrands)) out.append(payload.substr(at, 4));
  return box("ftyp", out);
}

}  // namespace

std::optional<Bytes> keep_avif_picture(Bytes bytes) {
  const std::string_view b = bytes.view();
  std::optional<IsoBox> ftyp, meta, moov;
  IsoBoxes boxes(b);
  while (auto box = boxes.next()) {
    if (box->type == "moof") return std::nullopt;
    std::optional<IsoBox>* slot = box->type == "ftyp"   ? &ftyp
                                  : box->type == "meta" ? &meta
                                  : box->type == "moov" ? &moov
                                                        : nullptr;
    if (slot == nullptr) continue;  // the media data is rebuilt; anything else goes
    // Readers could differ on which of two boxes counts, so a repeated one refuses the file.
    if (*slot) return std::nullopt;  // a second of a kind
    *slot = box;
  }
  if (!boxes.whole() || !ftyp || ftyp->at != 0 || (!meta && !moov)) return std::nullopt;
  auto ftyp_out = ftyp_box(ftyp->payload);
  if (!ftyp_out) return std::nullopt;

  KeptRanges data;
  std::optional<AvifMeta> m;  // the plan points into its items
  std::optional<StillPlan> still;
  if (meta) {
    m = discover::read_avif_meta(meta->payload);
    if (!m) return std::nullopt;
    still = plan_still(*m, b);
    if (!still) return std::nullopt;
    for (const KeptItem& k : still->items) {
      for (const auto& e : k.extents) {
        // Extents in "idat" and extents in the file are collected apart, each checked against the
        // size of its own source, because their offsets count from different starts.
        const bool in_idat = k.item->construction == 1;
        if (in_idat ? !still->idat.add(e.offset, e.length, still->idat_source.size())
                    : !data.add(e.offset, e.length, b.size()))
          return std::nullopt;
      }
    }
    still->idat.close();
  }
  std::optional<std::vector<KeptTrack>> tracks;
  if (moov) {
    tracks = plan_sequence(*moov, b.size());
    if (!tracks) return std::nullopt;
    // Chunks go into the same ranges as the items' extents, so a picture that serves as both still
    // and sample is stored once.
    for (const auto& t : *tracks)
      for (const auto& c : t.chunks.chunks) data.add(c.offset, c.length, b.size());
  }
  // Comes after both the items and the chunks are added and before the first layout, which asks
  // for moved offsets.
  data.close();

  // The boxes before the media data do not change size with the offsets they hold, which
  // are all as wide as the upload needs: laid out once at 0, then at their place.
  const bool wide = b.size() > 0xFFFFFFFFu - 0x10000;
  // Everything ahead of the media data, with offsets that assume this data starts at `base`.
  // `wide` turns on 65,536 bytes before the upload's size reaches the 32-bit limit, as the new
  // boxes can shift offsets upwards; it governs the meta box, while chunk offset tables keep their
  // own width.
  auto layout = [&](std::uint64_t base) -> std::optional<std::string> {
    std::string out = *ftyp_out;
    if (still) out += meta_box(*still, data, base, wide);
    if (tracks) {
      auto movie = moov_box(*moov, *tracks, data, base);
      if (!movie) return std::nullopt;
      out += *movie;
    }
    return out;
  };
  const auto first = layout(0);
  if (!first) return std::nullopt;
  // Must equal the header length box() writes for "mdat": a size beyond 32 bits needs eight more
  // bytes. Any difference would put every file offset off by as much.
  const std::size_t mdat_head = 8 + data.size() > 0xFFFFFFFFu ? 16 : 8;
  // With 600 bytes of boxes and a header of 8, the base is 608, and a byte that moved() places at
  // 25 is found at 633.
  auto out = layout(first->size() + mdat_head);
  if (!out) return std::nullopt;
  *out += box("mdat", data.gather(b));
  return Bytes::from_string(std::move(*out));
}

}  // namespace vex::validate
