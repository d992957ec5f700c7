#include "validate/jxl_filter.h"

#include <array>
#include <cstdint>
#include <string>

#include "validate/filter_bytes.h"

namespace vex::validate {

using namespace filter;

namespace {

constexpr std::string_view kJxlSignature("\0\0\0\x0CJXL \r\n\x87\n", 12);
constexpr std::array<std::string_view, 6> kJxlBoxes = {"JXL ", "ftyp", "jxll",
                                                       "jxlc", "jxlp", "jxli"};

// The bits of a JPEG XL codestream, least significant first, and its field encodings.
class JxlBits {
 public:
  explicit JxlBits(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  // The next `n` bits; of more than 32 (a field skipped whole), the first 32.
  std::uint32_t bits(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++at_) {
      if (at_ / 8 >= b_.size()) {
        ok_ = false;
        return 0;
      }
      if (i < 32) v |= ((static_cast<unsigned char>(b_[at_ / 8]) >> (at_ % 8)) & 1u) << i;
    }
    return v;
  }
  bool flag() { return bits(1) != 0; }
  // U32: a 2-bit selector, then the chosen distribution (an offset and a bit count).
  struct Dist {
    std::uint32_t offset;
    unsigned bits;
  };
  std::uint32_t u32(Dist d0, Dist d1, Dist d2, Dist d3) {
    const Dist d = std::array<Dist, 4>{d0, d1, d2, d3}[bits(2)];
    return d.offset + bits(d.bits);
  }
  void skip_size() {  // SizeHeader
    if (flag()) {
      bits(5);
      if (bits(3) == 0) bits(5);
      return;
    }
    const Dist d[] = {{1, 9}, {1, 13}, {1, 18}, {1, 30}};
    u32(d[0], d[1], d[2], d[3]);
    if (bits(3) == 0) u32(d[0], d[1], d[2], d[3]);
  }
  void skip_bit_depth() {
    if (flag()) {
      u32({32, 0}, {16, 0}, {24, 0}, {1, 6});
      bits(4);
    } else {
      u32({8, 0}, {10, 0}, {12, 0}, {1, 6});
    }
  }

 private:
  std::string_view b_;
  std::uint64_t at_ = 0;
  bool ok_ = true;
};

// The start of the codestream of a bare file or of a container's codestream boxes.
std::string jxl_codestream_start(std::string_view b) {
  if (!b.starts_with(kJxlSignature)) return std::string(b.substr(0, 1 << 16));
  std::string code;
  for (std::size_t at = 0; at < b.size() && code.size() < (1 << 16);) {
    const auto head = box_at(b, at);
    if (!head) break;
    const std::string_view type = b.substr(at + 4, 4);
    const std::string_view payload = b.substr(at + head->header, head->size - head->header);
    if (type == "jxlc") code.append(payload);
    if (type == "jxlp" && payload.size() >= 4) code.append(payload.substr(4));
    at += head->size;
  }
  return code;
}

}  // namespace

bool jxl_has_icc_profile(std::string_view b) {
  const std::string code = jxl_codestream_start(b);
  if (!code.starts_with("\xFF\x0A")) return false;
  JxlBits r(std::string_view(code).substr(2));
  r.skip_size();
  // ImageMetadata: all its fields at their defaults say sRGB.
  if (r.flag()) return false;
  if (r.flag()) {  // extra fields
    r.bits(3);     // orientation
    if (r.flag()) r.skip_size();  // intrinsic size
    if (r.flag()) {               // preview: its height, a ratio, or its width
      const bool div8 = r.flag();
      auto side = [&] {
        if (div8) return r.u32({16, 0}, {32, 0}, {1, 5}, {33, 9});
        return r.u32({1, 6}, {65, 8}, {321, 10}, {1345, 12});
      };
      side();
      if (r.bits(3) == 0) side();
    }
    if (r.flag()) {  // animation
      r.u32({100, 0}, {1000, 0}, {1, 10}, {1, 30});
      r.u32({1, 0}, {1001, 0}, {1, 8}, {1, 10});
      r.u32({0, 0}, {0, 3}, {0, 16}, {0, 32});
      r.flag();
    }
  }
  r.skip_bit_depth();
  r.flag();  // 16-bit buffers
  const std::uint32_t extra = r.u32({0, 0}, {1, 0}, {2, 4}, {1, 12});
  for (std::uint32_t i = 0; i < extra && r.ok(); ++i) {
    std::uint32_t type = 0;  // alpha
    if (!r.flag()) {
      type = r.u32({0, 0}, {1, 0}, {2, 4}, {18, 6});
      r.skip_bit_depth();
      r.u32({0, 0}, {3, 0}, {4, 0}, {1, 3});  // dimension shift
      const std::uint32_t name = r.u32({0, 0}, {0, 4}, {16, 5}, {48, 10});
      for (std::uint32_t k = 0; k < name && r.ok(); ++k) r.bits(8);
      if (type == 0) r.flag();  // alpha associated
      if (type == 2) r.bits(64);  // spot colour: four 16-bit floats
      if (type == 5) r.u32({1, 0}, {0, 2}, {3, 4}, {19, 8});  // colour filter array channel
    }
  }
  r.flag();  // XYB encoded
  // ColourEncoding: at its defaults sRGB, else an ICC profile when it wants one.
  if (r.flag()) return false;
  const bool icc = r.flag();
  return r.ok() && icc;
}

bool jxl_container_whole(std::string_view b) {
  // The start of the signature alone: ffprobe reads such a file as a container for ever.
  if (b.size() < kJxlSignature.size()) return b.size() < 4 || !kJxlSignature.starts_with(b);
  if (!b.starts_with(kJxlSignature)) return true;
  for (std::size_t at = 0; at < b.size();) {
    const auto head = box_at(b, at);
    if (!head) return false;
    at += head->size;
  }
  return jxl_codestream_start(b).starts_with("\xFF\x0A");
}

std::optional<Bytes> keep_jxl_codestream(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (!b.starts_with(kJxlSignature)) return bytes;
  std::string out;
  out.reserve(b.size());
  for (std::size_t at = 0; at < b.size();) {
    const auto head = box_at(b, at);
    if (!head) return std::nullopt;
    const std::uint64_t size = head->size;
    if (one_of(b.substr(at + 4, 4), kJxlBoxes)) out.append(b.substr(at, size));
    at += size;
  }
  return Bytes::from_string(std::move(out));
}

}  // namespace vex::validate
