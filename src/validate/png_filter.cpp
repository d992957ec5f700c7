#include "validate/png_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "discover/png_chunks.h"
#include "validate/filter_bytes.h"

namespace vex::validate {

using namespace filter;

namespace {

using discover::kPngSignature;
using discover::PngChunk;

// What the chunks before decide about the next one.
struct PngContext {
  unsigned colour_type = 0;
  unsigned bit_depth = 0;
  bool interlaced = false;
  std::uint32_t width = 0, height = 0;  // the picture's, from IHDR
  std::uint32_t frame_width = 0, frame_height = 0;  // the last kept frame control's
  bool keep_exif = false;  // one "eXIf" of a TIFF structure stays, for the orientation check
  std::size_t palette = 0;  // entries, once a palette was kept
  bool image_data = false;  // an IDAT run was seen
  bool animated = false;    // an "acTL" was kept before the image data
  bool frame_control = false;  // an "fcTL" waits for its data
  std::uint32_t sequence = 0;  // the next animation chunk's number
  std::vector<std::string_view> seen;  // the types kept that come once
};

void put_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be(out, data.size(), 4);
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  put_be(out, crc, 4);
}

// The data of an "fcTL" or "fdAT" with the next sequence number: numbers stay in a row when
// chunks between them go.
std::string png_numbered(std::string_view data, PngContext& context) {
  std::string numbered;
  put_be(numbered, context.sequence++, 4);
  numbered.append(data.substr(4));
  return numbered;
}

// Whether an ancillary or palette chunk is one that decides the pixels, of the length its
// type defines, where its type may stand (a chunk libpng would ignore as out of place or of
// the wrong size goes, as a second one of its type does). The colour profile ("iCCP") is not
// kept: no stored picture keeps one, whatever its format.
constexpr std::size_t kMaxKeptExif = 65533;

bool png_chunk_fits(const PngChunk& c, PngContext& context) {
  struct Rule {
    std::string_view type;
    std::size_t length;  // 0: checked below
    bool before_palette;
  };
  static constexpr std::array<Rule, 11> kRules = {{{"PLTE", 0, false}, {"tRNS", 0, false},
                                                   {"gAMA", 4, true},  {"cHRM", 32, true},
                                                   {"sRGB", 1, true},  {"sBIT", 0, true},
                                                   {"cICP", 4, true},  {"mDCv", 24, false},
                                                   {"cLLi", 8, false}, {"acTL", 8, false},
                                                   {"fcTL", 26, false}}};
  if (c.type == "eXIf") {
    const bool tiff = c.data.starts_with(std::string_view("II*\0", 4)) || c.data.starts_with(std::string_view("MM\0*", 4));
    // No bigger than a JPEG's EXIF segment can be: ExifTool reads a chunk whole, and one of
    // tens of megabytes grew it past a gigabyte for an orientation that takes a few bytes.
    if (!context.keep_exif || !tiff || c.data.size() > kMaxKeptExif) return false;
    context.keep_exif = false;
    return true;
  }
  const auto rule = std::find_if(kRules.begin(), kRules.end(),
                                 [&](const Rule& r) { return r.type == c.type; });
  if (rule == kRules.end() || (context.image_data && c.type != "fcTL")) return false;
  if (rule->before_palette && context.palette > 0) return false;
  const std::size_t n = c.data.size();
  const unsigned t = context.colour_type;
  static constexpr std::array<std::size_t, 7> kSignificantBits = {1, 0, 3, 3, 2, 0, 4};
  bool fits = rule->length == 0 || n == rule->length;
  if (c.type == "PLTE") {
    fits = (t == 2 || t == 3 || t == 6) && n > 0 && n % 3 == 0 && n <= 3 * 256;
  } else if (c.type == "tRNS") {
    fits = t == 0 ? n == 2 : t == 2 ? n == 6 : t == 3 && n > 0 && n <= context.palette;
  } else if (c.type == "sBIT") {
    fits = t < kSignificantBits.size() && kSignificantBits[t] != 0 && n == kSignificantBits[t];
  } else if (c.type == "fcTL") {
    return fits && context.animated;  // one a frame
  }
  if (!fits || std::find(context.seen.begin(), context.seen.end(), c.type) != context.seen.end())
    return false;
  context.seen.push_back(c.type);
  if (c.type == "PLTE") context.palette = n / 3;
  if (c.type == "acTL") context.animated = true;
  return true;
}

// A run of image data chunks ("IDAT", or a frame's "fdAT", each after its sequence number)
// written to `out` up to the end of the zlib stream they carry: the bytes after it are no
// pixel. The stream is inflated into a small scratch buffer to find that end, and no further
// than the `most` bytes of its rows. False when the stream does not read, would inflate past
// its rows (no encoder writes one: it only makes every decoder inflate what it then drops),
// or ends short of them or not at all (decoders differ on the rows it leaves out: ffmpeg
// shows them black, libpng refuses the picture).
bool png_zlib_run(std::span<const PngChunk> run, bool frame, std::uint64_t most,
                  PngContext& context, std::string& out) {
  const std::size_t skip = frame ? 4 : 0;
  // The zlib header, then raw deflate data (its end found without the checksum, which
  // decoders differ on), then the 4-byte checksum.
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::array<Bytef, 1 << 16> scratch;
  std::size_t header = 2;  // bytes of the zlib header still to skip
  std::size_t trailer = 4;  // bytes of the checksum still to keep
  std::uint64_t inflated = 0;
  bool ended = false;
  int status = Z_OK;
  for (const PngChunk& c : run) {
    if (c.data.size() < skip) {
      inflateEnd(&z);
      return false;
    }
    std::string_view data = c.data.substr(skip);
    std::size_t kept = 0;
    if (!ended) {
      const std::size_t h = std::min(header, data.size());
      header -= h;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + h));
      z.avail_in = static_cast<uInt>(data.size() - h);
      while (z.avail_in > 0 && status == Z_OK) {
        z.next_out = scratch.data();
        z.avail_out = scratch.size();
        status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR) status = Z_OK;  // no progress: the next chunk continues
        inflated += scratch.size() - z.avail_out;
        if ((status != Z_OK && status != Z_STREAM_END) || inflated > most) {
          inflateEnd(&z);
          return false;
        }
      }
      kept = data.size() - z.avail_in;
      if (status == Z_STREAM_END) {
        ended = true;
        const std::size_t t = std::min<std::size_t>(trailer, z.avail_in);
        trailer -= t;
        kept += t;
      }
    } else if (trailer > 0) {
      kept = std::min(trailer, data.size());
      trailer -= kept;
    }
    if (kept == 0) continue;
    if (frame) {
      put_png_chunk(out, c.type, png_numbered(c.data.substr(0, skip + kept), context));
    } else if (kept == data.size()) {
      out.append(c.whole);
    } else {
      put_png_chunk(out, c.type, data.substr(0, kept));
    }
  }
  inflateEnd(&z);
  return ended && inflated == most;
}

// The bytes from the first chunk of `run` to the end of its last, when they follow one
// another in the file; none when other chunks stand between them.
std::optional<std::string_view> png_run_bytes(std::span<const PngChunk> run) {
  std::size_t size = 0;
  for (const PngChunk& c : run) {
    if (c.whole.data() != run.front().whole.data() + size) return std::nullopt;
    size += c.whole.size();
  }
  return std::string_view(run.front().whole.data(), size);
}

// The runs of image data chunks of a PNG this filter kept, in their order.
std::vector<std::string_view> png_kept_runs(std::string_view kept) {
  std::vector<std::string_view> runs;
  std::string_view type;
  for (std::size_t at = kPngSignature.size();;) {
    // g++ 12 ends a for condition's variable before the increment runs: the step is taken here.
    const auto c = discover::png_chunk_at(kept, at);
    if (!c) break;
    at += c->whole.size();
    const bool data = c->type == "IDAT" || c->type == "fdAT";
    if (data && c->type == type && !runs.empty() &&
        runs.back().data() + runs.back().size() == c->whole.data()) {
      runs.back() = std::string_view(runs.back().data(), runs.back().size() + c->whole.size());
    } else if (data) {
      runs.push_back(c->whole);
    }
    type = data ? c->type : std::string_view();
  }
  return runs;
}

// Whether the frame data chunks of `run` carry the numbers the context gives next.
bool png_numbered_in_row(std::span<const PngChunk> run, const PngContext& context) {
  std::uint32_t next = context.sequence;
  for (const PngChunk& c : run)
    if (c.data.size() < 4 || be(c.data, 0, 4) != next++) return false;
  return true;
}

}  // namespace

std::optional<Bytes> keep_png_image_chunks(Bytes bytes, bool keep_exif, std::string_view kept_before) {
  const std::string_view b = bytes.view();
  if (!b.starts_with(kPngSignature)) return std::nullopt;
  std::vector<PngChunk> chunks;
  for (std::size_t at = kPngSignature.size();;) {
    const auto c = discover::png_chunk_at(b, at);
    if (!c) return std::nullopt;
    chunks.push_back(*c);
    at += c->whole.size();
    if (c->type == "IEND") break;  // anything after the image is not part of it
  }
  if (chunks.front().type != "IHDR" || chunks.front().data.size() != 13) return std::nullopt;
  const std::string_view ihdr = chunks.front().data;
  PngContext context;
  context.width = static_cast<std::uint32_t>(be(ihdr, 0, 4));
  context.height = static_cast<std::uint32_t>(be(ihdr, 4, 4));
  context.bit_depth = static_cast<unsigned char>(ihdr[8]);
  context.colour_type = static_cast<unsigned char>(ihdr[9]);
  context.interlaced = ihdr[12] != 0;
  context.keep_exif = keep_exif;
  const std::vector<std::string_view> checked = png_kept_runs(kept_before);
  std::size_t next_checked = 0;
  std::string out(kPngSignature);
  out.reserve(b.size());
  out.append(chunks.front().whole);
  for (std::size_t i = 1; i < chunks.size();) {
    const PngChunk& c = chunks[i];
    // The image data, and each frame's: the chunks of one type up to the next frame or the
    // end, which keep only their zlib stream. Chunks between them (text between two "IDAT"s,
    // as some writers leave it) go, as after the image data, and the data is joined: ffmpeg
    // reads it as one stream, libpng stops at the first.
    if (c.type == "IDAT" || c.type == "fdAT") {
      std::vector<PngChunk> run;
      std::vector<PngChunk> between;
      std::size_t next = i;
      for (; next < chunks.size(); ++next) {
        const std::string_view t = chunks[next].type;
        if (t == c.type) {
          run.push_back(chunks[next]);
        } else if (t == "fcTL" || t == "IDAT" || t == "fdAT" || t == "IEND") {
          break;
        } else {
          between.push_back(chunks[next]);
        }
      }
      while (!between.empty() && between.back().whole.data() > run.back().whole.data()) {
        between.pop_back();  // after the run's last chunk: walked in its own turn
        --next;
      }
      const bool frame = c.type == "fdAT";
      const bool kept = frame ? context.animated && context.image_data
                              : !context.image_data;
      if (kept && (!frame || context.frame_control)) {  // frame data needs its frame
        // A run this filter kept already, as it kept it, was inflated then: it is kept again
        // without inflating it a second time.
        const auto whole = png_run_bytes(run);
        if (next_checked < checked.size() && whole && *whole == checked[next_checked] &&
            (!frame || png_numbered_in_row(run, context))) {
          out.append(*whole);
          if (frame) context.sequence += static_cast<std::uint32_t>(run.size());
        } else {
          const std::uint64_t most = discover::png_image_data_size(
              frame ? context.frame_width : context.width, frame ? context.frame_height : context.height,
              context.bit_depth, context.colour_type, context.interlaced);
          if (!png_zlib_run(run, frame, most, context, out)) return std::nullopt;
        }
        ++next_checked;
        context.frame_control = false;
      }
      if (!frame) context.image_data = true;
      for (const PngChunk& other : between)
        if (png_chunk_fits(other, context)) out.append(other.whole);
      i = next;
      continue;
    }
    // The end, whatever it carries (libpng only warns of data in it).
    if (c.type == "IEND") {
      put_png_chunk(out, c.type, "");
      break;
    }
    if (png_chunk_fits(c, context)) {
      if (c.type == "fcTL") {
        context.frame_control = true;
        // A frame of no pixels, or one reaching past the picture, is one the decoders read
        // apart: ffmpeg drops the animation's later frames, ImageMagick fails.
        context.frame_width = static_cast<std::uint32_t>(be(c.data, 4, 4));
        context.frame_height = static_cast<std::uint32_t>(be(c.data, 8, 4));
        const std::uint64_t x = be(c.data, 12, 4), y = be(c.data, 16, 4);
        if (context.frame_width == 0 || context.frame_height == 0 ||
            x + context.frame_width > context.width || y + context.frame_height > context.height)
          return std::nullopt;
        put_png_chunk(out, c.type, png_numbered(c.data, context));
      } else {
        out.append(c.whole);
      }
    }
    ++i;
  }
  return Bytes::from_string(std::move(out));
}

}  // namespace vex::validate
