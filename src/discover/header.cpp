#include "discover/header.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "discover/av1_obus.h"
#include "discover/coded_data.h"
#include "discover/iso_boxes.h"
#include "discover/jpeg_segments.h"
#include "discover/png_chunks.h"

namespace vex::discover {

namespace {

using Bytes = std::span<const std::byte>;

std::uint32_t u8(Bytes b, std::size_t at) { return std::to_integer<std::uint32_t>(b[at]); }
std::uint32_t be16(Bytes b, std::size_t at) { return (u8(b, at) << 8) | u8(b, at + 1); }
std::uint32_t le16(Bytes b, std::size_t at) { return u8(b, at) | (u8(b, at + 1) << 8); }
std::uint32_t le24(Bytes b, std::size_t at) { return le16(b, at) | (u8(b, at + 2) << 16); }
std::uint32_t be32(Bytes b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le32(Bytes b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

bool has(Bytes b, std::size_t at, std::string_view tag) {
  return at <= b.size() && b.size() - at >= tag.size() &&
         std::memcmp(b.data() + at, tag.data(), tag.size()) == 0;
}

std::string_view chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Chunks run from byte 8: length, type, data, CRC. The size is IHDR's; an "acTL" before the
// first "IDAT" makes the file an APNG. Its frames are its frame controls ("fcTL"), which is
// what the decoders show whatever "acTL" declares; a declared count past them still counts.
std::optional<PictureHeader> png(Bytes b) {
  if (b.size() < 33 || !has(b, 12, "IHDR")) return std::nullopt;
  PictureHeader h{be32(b, 16), be32(b, 20), 1, false};
  std::uint32_t declared = 0, controls = 0;
  bool image_data = false;
  const std::string_view s = chars(b);
  std::size_t at = 8;
  while (const auto c = png_chunk_at(s, at)) {
    const std::size_t data = at + 8;
    at += c->whole.size();
    if (c->type == "IEND") break;
    if (c->type == "IDAT") {
      image_data = true;
    } else if (c->type == "acTL" && !image_data && !h.animation && c->data.size() >= 8) {
      h.animation = true;
      declared = be32(b, data);
    } else if (c->type == "fcTL") {
      ++controls;
    }
  }
  if (h.animation) h.frames = std::max({declared, controls, 1u});
  return h;
}

// The segments as the filter walks them: the first start of frame gives the size and the
// sample precision, every start of scan is counted, and the end-of-image marker ends the
// picture. A file whose segments go wrong before the frame header gives none; after it,
// what was read.
std::optional<PictureHeader> jpeg(Bytes b) {
  std::optional<PictureHeader> h;
  JpegSegments segments(b);
  while (const auto s = segments.next()) {
    if (s->marker == 0xD9) {
      if (h && b.size() > s->next) h->end = s->next;
      break;
    }
    if (jpeg_frame_marker(s->marker) && !h) {
      if (s->length < 5) return std::nullopt;
      h = PictureHeader{be16(b, s->data + 3), be16(b, s->data + 1), 1, false};
      h->undecodable = u8(b, s->data) != 8;
      h->arithmetic = s->marker >= 0xC9;
    }
    if (s->marker == 0xDA) {
      if (!h) break;
      ++h->scans;
    }
  }
  if (h && h->scans > kMaxJpegScans) h->undecodable = true;
  return h;
}

// Whether the LZW data of a GIF frame, from its code size at `at` through the sub-blocks
// after it (all within `b`), decodes to at least `pixels` pixels: ffmpeg and ImageMagick
// refuse a frame that ends short, and codes that are no entry of the table (junk) end it.
// Only the length of each table entry is kept, so nothing is decoded but the count.
bool lzw_fills(Bytes b, std::size_t at, std::uint64_t pixels) {
  GifLzwCodes codes(u8(b, at), b.subspan(at + 1));
  const std::uint32_t clear = codes.clear();
  std::uint32_t lengths[4096];
  std::uint32_t previous = 0;  // the length of the previous code's entry
  std::uint64_t filled = 0;
  while (const auto c = codes.next()) {
    if (c->value == clear) continue;
    if (c->value == codes.end()) break;
    std::uint32_t length;
    if (c->value < clear) {
      length = 1;
    } else if (!c->first && c->value < c->entries) {
      length = lengths[c->value];
    } else if (!c->first && c->value == c->entries) {
      length = previous + 1;
    } else {
      break;  // no entry of the table: the decoders stop here
    }
    if (!c->first && c->entries < 4096) lengths[c->entries] = previous + 1;
    filled += length;
    if (filled >= pixels) return true;
    previous = length;
  }
  return filled >= pixels;
}

// The logical screen, then every block: extensions and image data are runs of sub-blocks,
// each image descriptor is a frame whose extent may reach past the screen. Between blocks,
// ImageMagick skips any byte that starts none, where ffmpeg stops; the walk goes on as
// ImageMagick does, so every frame either may decode is counted.
std::optional<PictureHeader> gif(Bytes b) {
  if (b.size() < 13) return std::nullopt;
  const std::uint32_t screen_width = le16(b, 6), screen_height = le16(b, 8);
  PictureHeader h{screen_width, screen_height, 0, true};
  std::size_t at = 13;
  if (u8(b, 10) & 0x80) at += 3u << ((u8(b, 10) & 0x07) + 1);
  auto skip_sub_blocks = [&](std::size_t from) -> std::optional<std::size_t> {
    while (from < b.size()) {
      const std::size_t n = u8(b, from);
      if (n == 0) return from + 1;
      from += 1 + n;
    }
    return std::nullopt;
  };
  bool stray = false;  // a byte that starts no block was skipped
  while (at < b.size()) {
    const std::uint32_t block = u8(b, at);
    if (block == 0x3B) break;  // trailer
    if (block == 0x21) {
      if (b.size() - at < 2) break;
      auto next = skip_sub_blocks(at + 2);
      if (!next) break;
      at = *next;
    } else if (block == 0x2C) {
      if (b.size() - at < 10) break;
      ++h.frames;
      const std::uint64_t pixels = std::uint64_t{le16(b, at + 5)} * le16(b, at + 7);
      if (pixels == 0) h.undecodable = true;
      const std::uint32_t right = le16(b, at + 1) + le16(b, at + 5);
      const std::uint32_t bottom = le16(b, at + 3) + le16(b, at + 7);
      if (stray || right > screen_width || bottom > screen_height) h.tools_disagree = true;
      h.width = std::max(h.width, right);
      h.height = std::max(h.height, bottom);
      const std::uint32_t flags = u8(b, at + 9);
      at += 10;
      if (flags & 0x80) at += 3u << ((flags & 0x07) + 1);
      if (at >= b.size()) break;
      auto next = skip_sub_blocks(at + 1);  // after the LZW code size
      if (!next) break;
      // Codes of up to 12 bits start one wider than the code size: past 11 no decoder reads.
      if (u8(b, at) == 0 || u8(b, at) > 11 || !lzw_fills(b, at, pixels)) h.undecodable = true;
      at = *next;
    } else {
      stray = true;
      ++at;
    }
  }
  h.frames = std::max<std::uint32_t>(h.frames, 1);
  return h;
}

// Whether the "VP8 " chunk at `at`, whole in `b`, is shorter than its bitstream's frame
// header and first partition, whose size the frame tag gives: libwebp decodes no such frame.
bool vp8_cut_short(Bytes b, std::size_t at) {
  const std::uint64_t length = le32(b, at + 4);
  if (b.size() - at - 8 < length) return false;  // the chunk itself is cut: read elsewhere
  if (length < 10) return true;
  return (le24(b, at + 8) >> 5) > length - 10;
}

// RIFF chunks from byte 12. VP8X gives the canvas and the animation flag, and its frames are
// the ANMF chunks; a plain file is one VP8 or VP8L bitstream. The frames are counted as
// libwebp's demuxer (ImageMagick's reader) walks them: an ANMF chunk is its 16-byte frame
// header and at most one ALPH and one image chunk, and the chunks after those are read as
// the next top-level chunks whatever size the ANMF chunk declares, so frames nested inside
// one ANMF chunk are frames too.
std::optional<PictureHeader> webp(Bytes b) {
  if (b.size() < 30) return std::nullopt;
  if (has(b, 12, "VP8X")) {
    PictureHeader h{le24(b, 24) + 1, le24(b, 27) + 1, 0, (u8(b, 20) & 0x02) != 0};
    auto padded = [&](std::size_t at) -> std::uint64_t {
      const std::uint64_t length = le32(b, at + 4);
      return 8 + length + (length & 1);
    };
    std::size_t at = 12;
    while (b.size() - at >= 8) {
      if (has(b, at, "ANMF")) {
        ++h.frames;
        if (b.size() - at < 24) break;
        at += 24;
        bool alpha = false;
        while (b.size() - at >= 8) {
          const bool alph = has(b, at, "ALPH");
          if ((alph && alpha) || (!alph && !has(b, at, "VP8 ") && !has(b, at, "VP8L"))) break;
          if (padded(at) > b.size() - at) break;
          if (has(b, at, "VP8 ") && vp8_cut_short(b, at)) h.undecodable = true;
          at += padded(at);
          if (!alph) break;
          alpha = true;
        }
        continue;
      }
      const std::uint64_t step = padded(at);
      if (step > b.size() - at) break;
      at += step;
    }
    h.frames = std::max<std::uint32_t>(h.frames, 1);
    return h;
  }
  if (has(b, 12, "VP8 ") && u8(b, 23) == 0x9D && u8(b, 24) == 0x01 && u8(b, 25) == 0x2A) {
    PictureHeader h{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF, 1, false};
    h.undecodable = vp8_cut_short(b, 12);
    return h;
  }
  if (has(b, 12, "VP8L") && u8(b, 20) == 0x2F) {
    const std::uint32_t bits = le32(b, 21);
    return PictureHeader{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, 1, false};
  }
  return std::nullopt;
}


// An AVIF still (branded "avif" or "avis"): a "meta" box of the picture handler whose primary
// item is an AV1 image or a grid of them (a file with a movie box is a sequence, which its
// track sizes, as ffprobe reads it).
// Its size is the primary item's "ispe", or the grid's output; cut to its clean aperture and
// turned by a quarter as "clap" and "irot" say, as every decoder shows it. The parts it is
// made of (tiles, the alpha image) declare sizes of their own, and each AV1 image the largest
// frame of its sequence header, which its decoder allocates: each is measured with it, and one
// larger than the picture, or a grid whose tiles do not make the picture, is undecodable.
std::optional<PictureHeader> avif(std::string_view b) {
  IsoBoxes boxes(b);
  std::optional<IsoBox> meta;
  while (auto box = boxes.next()) {
    if (box->type == "moov") return std::nullopt;
    if (box->type == "meta" && !meta) meta = box;
  }
  if (!meta) return std::nullopt;
  const auto m = read_avif_meta(meta->payload);
  if (!m || m->handler != "pict") return std::nullopt;
  const AvifItem& primary = *m->item(m->primary);
  if (primary.type != "av01" && primary.type != "grid") return std::nullopt;
  PictureHeader h{0, 0, 1, false};
  auto size_of = [&](const AvifItem& item) -> std::optional<ItemSize> {
    const IsoBox* ispe = m->property(item, "ispe");
    return ispe ? read_ispe(*ispe) : std::nullopt;
  };
  // An AV1 item's largest frame, as its sequence header declares it (in its configuration,
  // else at the start of its data): the size its decoder allocates, whatever "ispe" says.
  auto coded_size = [&](const AvifItem& item) -> std::optional<Av1FrameSize> {
    const IsoBox* av1c = m->property(item, "av1C");
    std::string data(av1c && av1c->payload.size() > 4 ? av1c->payload.substr(4) : std::string_view());
    if (data.empty()) data = item_data(*m, item, b, 4096, true).value_or(std::string());
    Av1Obus obus(data);
    while (auto obu = obus.next())
      if (obu->type == 1) return av1_max_frame_size(obu->payload);
    return std::nullopt;
  };
  std::vector<ItemSize> parts;
  std::optional<ItemSize> size;
  auto measured = [&](const AvifItem& item) {
    if (item.type != "av01") return;
    if (const auto coded = coded_size(item)) parts.push_back({coded->width, coded->height});
  };
  if (primary.type == "av01") {
    size = size_of(primary);
    measured(primary);
  } else {
    const auto data = item_data(*m, primary, b, 16);
    const auto grid = data ? read_avif_grid(*data) : std::nullopt;
    const auto tiles = m->referred("dimg", primary.id);
    if (grid && tiles.size() == std::uint64_t{grid->rows} * grid->columns) {
      size = ItemSize{grid->width, grid->height};
      // The grid's own "ispe" is its output's size; one that says otherwise is measured too.
      if (const auto declared = size_of(primary); declared && (declared->width != grid->width ||
                                                                 declared->height != grid->height)) {
        h.undecodable = true;
        parts.push_back(*declared);
      }
      for (const std::uint32_t id : tiles) {
        const AvifItem* tile = m->item(id);
        const auto tile_size = tile && tile->type == "av01" ? size_of(*tile) : std::nullopt;
        if (!tile_size) {
          h.undecodable = true;
          continue;
        }
        // The tiles, all of one size, cover the output, and none lies wholly outside it.
        if (std::uint64_t{tile_size->width} * grid->columns < grid->width ||
            std::uint64_t{tile_size->height} * grid->rows < grid->height ||
            std::uint64_t{tile_size->width} * (grid->columns - 1) >= grid->width ||
            std::uint64_t{tile_size->height} * (grid->rows - 1) >= grid->height)
          h.undecodable = true;
        parts.push_back(*tile_size);
        measured(*tile);
      }
    }
  }
  if (!size || size->width == 0 || size->height == 0) {
    h.undecodable = true;
    return h;
  }
  for (const auto& item : m->items) {
    const auto auxl = m->referred("auxl", item.id);
    if (std::find(auxl.begin(), auxl.end(), primary.id) == auxl.end()) continue;
    if (const auto alpha = size_of(item)) parts.push_back(*alpha);
    measured(item);
  }
  h.width = size->width;
  h.height = size->height;
  for (const auto& part : parts) {
    if (part.width > size->width || part.height > size->height) h.undecodable = true;
    h.width = std::max(h.width, part.width);
    h.height = std::max(h.height, part.height);
  }
  if (const IsoBox* clap = m->property(primary, "clap"); clap && clap->payload.size() >= 16) {
    const auto wn = iso_be(clap->payload, 0, 4), wd = iso_be(clap->payload, 4, 4);
    const auto hn = iso_be(clap->payload, 8, 4), hd = iso_be(clap->payload, 12, 4);
    if (wd == 0 || hd == 0 || wn / wd == 0 || hn / hd == 0 || wn / wd > size->width || hn / hd > size->height) {
      h.undecodable = true;
    } else if (!h.undecodable) {
      h.width = static_cast<std::uint32_t>(wn / wd);
      h.height = static_cast<std::uint32_t>(hn / hd);
    }
  }
  if (const IsoBox* irot = m->property(primary, "irot"); irot && !irot->payload.empty() && (irot->payload[0] & 1))
    std::swap(h.width, h.height);
  h.boxes_sized = true;
  return h;
}

}  // namespace

std::optional<PictureHeader> read_picture_header(std::span<const std::byte> bytes) noexcept {
  if (has(bytes, 0, "\x89PNG\r\n\x1a\n")) return png(bytes);
  if (has(bytes, 0, "\xFF\xD8\xFF")) return jpeg(bytes);
  if (has(bytes, 0, "GIF87a") || has(bytes, 0, "GIF89a")) return gif(bytes);
  if (has(bytes, 0, "RIFF") && has(bytes, 8, "WEBP")) return webp(bytes);
  if (avif_brand(chars(bytes))) {
    // The item tables are copied, a few vectors as long as their boxes; a file whose tables
    // cannot be held is none of the pictures read here.
    try {
      return avif(chars(bytes));
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace vex::discover
