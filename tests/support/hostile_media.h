// Hostile pictures made at test time: small files whose headers declare sizes or frame
// counts that take gigabytes to decode. Each is a well-formed file of its format (the pixel
// data is real compressed data where the format has any), so a decoder given one does the
// damage an attacker would get.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vex::test_media {

namespace hostile_detail {

inline void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
inline void put_be16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
inline void put_le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

inline std::string png_chunk(const char* type, const std::string& data) {
  std::string out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(
                    ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

}  // namespace hostile_detail

// A zlib stream of `size` zero bytes, made in milliseconds whatever the size: after a full
// flush deflate forgets its history, so every further MiB of zeros compresses to the same
// block, which is repeated; a final empty block and the Adler-32 of the whole end it.
inline std::string zlib_zeros(std::uint64_t size) {
  constexpr std::uint64_t kChunk = 1 << 20;
  const std::string zeros(kChunk, '\0');
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  auto run = [&](std::size_t n) {
    std::string out(kChunk, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FULL_FLUSH) != Z_OK || z.avail_in != 0 || z.avail_out > kChunk)
      throw std::runtime_error("deflate");
    out.erase(kChunk - z.avail_out);
    return out;
  };
  const std::uint64_t whole = size / kChunk;
  const std::uint64_t rest = size % kChunk;
  std::string out = run(0);  // the zlib header
  if (whole > 0) {
    const std::string first = run(kChunk);
    const std::string block = run(kChunk);  // a fresh state again: every later MiB is this
    out += first;
    for (std::uint64_t i = 1; i < whole; ++i) out += block;
  }
  if (rest > 0) out += run(static_cast<std::size_t>(rest));
  deflateEnd(&z);
  out += std::string("\x03\x00", 2);  // final fixed-Huffman block holding only its end code
  uLong adler = ::adler32(0, nullptr, 0);
  const uLong chunk_adler = ::adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), kChunk);
  for (std::uint64_t i = 0; i < whole; ++i) adler = ::adler32_combine(adler, chunk_adler, kChunk);
  if (rest > 0)
    adler = ::adler32_combine(
        adler, ::adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(rest)),
        static_cast<z_off_t>(rest));
  hostile_detail::put_be32(out, static_cast<std::uint32_t>(adler));
  return out;
}

// A black PNG of `width` x `height`, `bit_depth` bits per sample, colour type `color_type`
// (0 grey, 6 RGBA), with all of its image data.
inline std::string png_bomb(std::uint32_t width, std::uint32_t height, int bit_depth = 1,
                            int color_type = 0) {
  using namespace hostile_detail;
  const int channels = color_type == 6 ? 4 : color_type == 2 ? 3 : 1;
  const std::uint64_t row = (std::uint64_t{width} * channels * bit_depth + 7) / 8 + 1;
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += static_cast<char>(bit_depth);
  ihdr += static_cast<char>(color_type);
  ihdr += std::string(3, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
         png_chunk("IDAT", zlib_zeros(row * height)) + png_chunk("IEND", "");
}

// A baseline greyscale JPEG declaring `width` x `height` whose one scan is a single block:
// a few hundred bytes.
inline std::string jpeg_bomb(std::uint32_t width, std::uint32_t height) {
  using namespace hostile_detail;
  std::string out("\xFF\xD8", 2);
  out += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');  // DQT, all ones
  out += std::string("\xFF\xC0\x00\x0B\x08", 5);                          // SOF0, 8 bits
  put_be16(out, height);
  put_be16(out, width);
  out += std::string("\x01\x01\x11\x00", 4);  // one component, 1x1, table 0
  // DHT: DC table 0 and AC table 0, each with one code of length 1 (category 0 / end of block).
  out += std::string("\xFF\xC4\x00\x14\x00\x01", 6) + std::string(15, '\0') + std::string(1, '\0');
  out += std::string("\xFF\xC4\x00\x14\x10\x01", 6) + std::string(15, '\0') + std::string(1, '\0');
  out += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);  // SOS
  out += std::string(200, '\0');                                        // DC 0, EOB, ...
  out += std::string("\xFF\xD9", 2);
  return out;
}

// An APNG of `frames` frames of `width` x `height` (all black; greyscale unless another
// `color_type` and `bit_depth` are given) whose "acTL" declares `declared` frames: decoders
// show every frame control's frame whatever it declares.
inline std::string apng_frames(std::uint32_t width, std::uint32_t height, std::uint32_t declared,
                               std::uint32_t frames, int bit_depth = 8, int color_type = 0) {
  using namespace hostile_detail;
  const int channels = color_type == 6 ? 4 : color_type == 2 ? 3 : 1;
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += static_cast<char>(bit_depth);
  ihdr += static_cast<char>(color_type);
  ihdr += std::string(3, '\0');
  std::string actl;
  put_be32(actl, declared);
  put_be32(actl, 0);
  const std::string pixels =
      zlib_zeros(((std::uint64_t{width} * channels * bit_depth + 7) / 8 + 1) * height);
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("acTL", actl);
  std::uint32_t sequence = 0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    std::string fctl;
    put_be32(fctl, sequence++);
    put_be32(fctl, width);
    put_be32(fctl, height);
    put_be32(fctl, 0);
    put_be32(fctl, 0);
    fctl += std::string("\x00\x01\x00\x0a\x00\x00", 6);  // 1/10 s, no disposal, source
    out += png_chunk("fcTL", fctl);
    if (i == 0) {
      out += png_chunk("IDAT", pixels);
    } else {
      std::string fdat;
      put_be32(fdat, sequence++);
      out += png_chunk("fdAT", fdat + pixels);
    }
  }
  return out + png_chunk("IEND", "");
}

// A PNG of `png` with a chunk of `type` ("zTXt" or "iCCP") after its header whose zlib
// stream inflates to `size` zero bytes.
inline std::string png_with_compressed_chunk(const std::string& png, const char* type, std::uint64_t size) {
  const std::string chunk = hostile_detail::png_chunk(type, std::string("Comment\0\0", 9) + zlib_zeros(size));
  return png.substr(0, 33) + chunk + png.substr(33);
}

// The greyscale JPEG of jpeg_bomb with its one scan repeated to make `scans` scans.
inline std::string jpeg_scans(std::uint32_t width, std::uint32_t height, std::uint32_t scans) {
  const std::string one = jpeg_bomb(width, height);
  const std::size_t sos = one.find("\xFF\xDA");
  const std::string scan = std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) + std::string(8, '\0');
  std::string out = one.substr(0, sos);
  for (std::uint32_t i = 0; i < scans; ++i) out += scan;
  return out + "\xFF\xD9";
}

// A GIF of `frames` frames of `frame_width`x`frame_height` at the origin of a
// `width`x`height` screen (the pixel data is one LZW-coded pixel), with a stray byte after
// the first frame when `stray` holds.
inline std::string gif_frames(std::uint32_t width, std::uint32_t height, std::uint32_t frames,
                              std::uint32_t frame_width, std::uint32_t frame_height, bool stray) {
  using namespace hostile_detail;
  std::string out("GIF89a", 6);
  put_le16(out, width);
  put_le16(out, height);
  out += std::string("\x80\x00\x00", 3);            // a global table of two colours
  out += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);
  out += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);  // loop forever
  for (std::uint32_t i = 0; i < frames; ++i) {
    out += std::string("\x21\xF9\x04\x00\x01\x00\x00\x00", 8);  // 10 ms
    out += std::string("\x2C\x00\x00\x00\x00", 5);
    put_le16(out, frame_width);
    put_le16(out, frame_height);
    out.push_back('\0');
    // LZW with 2-bit codes: clear, index 0, end of information.
    out += std::string("\x02\x02\x44\x01\x00", 5);
    if (stray && i == 0) out.push_back('\x01');
  }
  out += ';';
  return out;
}

// A GIF with a `width` x `height` logical screen and `frames` frames of one pixel each.
inline std::string gif_bomb(std::uint32_t width, std::uint32_t height, std::uint32_t frames) {
  return gif_frames(width, height, frames, 1, 1, false);
}

// An animated 1x1 WebP of 1 + `nested` frames, all but the first inside the first frame's
// ANMF chunk, whose declared size covers them: a walk of the top-level chunks sees one frame
// where libwebp's demuxer (and so ImageMagick) decodes every one.
inline std::string webp_nested_frames(std::uint32_t nested) {
  using hostile_detail::put_le16;
  auto le32 = [](std::string& out, std::uint32_t v) {
    put_le16(out, v & 0xFFFF);
    put_le16(out, v >> 16);
  };
  auto chunk = [&](const char* type, const std::string& data) {
    std::string out(type, 4);
    le32(out, static_cast<std::uint32_t>(data.size()));
    out += data;
    if (data.size() & 1) out.push_back('\0');
    return out;
  };
  // One lossless 1x1 pixel.
  const std::string vp8l = chunk("VP8L", std::string("\x2f\x00\x00\x00\x10\x07\x10\x11\x11\x88\x88\xfe\x07", 13));
  // x, y, width-1, height-1 (24 bits each), a 100 ms duration, no blending.
  const std::string frame_header("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x64\x00\x00\x02", 16);
  std::string inner;
  for (std::uint32_t i = 0; i < nested; ++i) inner += chunk("ANMF", frame_header + vp8l);
  std::string body = "WEBP";
  // Animation flag; a 1x1 canvas.
  body += chunk("VP8X", std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10));
  body += chunk("ANIM", std::string("\x00\x00\x00\x00\x00\x00", 6));
  body += chunk("ANMF", frame_header + vp8l + inner);
  std::string out = "RIFF";
  le32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

}  // namespace vex::test_media
