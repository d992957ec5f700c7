/*
 * Turns ffprobe's JSON into typed streams, and those into one classified media description,
 * without running a tool itself. parse_ffmpeg_output reads the streams, the decoded frame sizes
 * and the container's fields; parse_discovery then takes the first stream of each type, corrects
 * the video size and maps codec and container to an input format. A separate parser reads the
 * pixel format listing, whose result can be kept in a process-wide atomic pointer. A missing
 * stream list or format object is an error, while a stream with an unfamiliar codec is kept as an
 * unknown one.
 */
#include "discover/ffmpeg_output.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/errors/variant_error.h"
#include "discover/tool_json.h"
#include "trace/trace.h"

namespace vex::discover::ffmpeg {

namespace {

using json_read::Json;
using json_read::JsonError;
using json_read::JsonResult;

constexpr const char* kTarget = "vexilo::discover::ffmpeg";

// Names are matched exactly. A codec that is not listed makes read_audio give up, and the stream
// usually ends as an unknown one that still counts as the first audio stream.
constexpr std::array<std::pair<std::string_view, FfMpegAudioCodec>, 3> kAudio{{
    {"aac", FfMpegAudioCodec::Aac},
    {"opus", FfMpegAudioCodec::Opus},
    {"vorbis", FfMpegAudioCodec::Vorbis},
}};

// A new codec needs an entry here with a larger array size, an enumerator, a name in variant_name
// and a case in parse_discovery; picture_codec needs it too if it is a picture codec.
constexpr std::array<std::pair<std::string_view, FfMpegVideoCodec>, 11> kVideo{{
    {"apng", FfMpegVideoCodec::Apng},
    {"av1", FfMpegVideoCodec::Av1},
    {"gif", FfMpegVideoCodec::Gif},
    {"h264", FfMpegVideoCodec::H264},
    {"hevc", FfMpegVideoCodec::Hevc},
    {"mjpeg", FfMpegVideoCodec::Mjpeg},
    {"jpegxl", FfMpegVideoCodec::Jpegxl},
    {"png", FfMpegVideoCodec::Png},
    {"vp8", FfMpegVideoCodec::Vp8},
    {"vp9", FfMpegVideoCodec::Vp9},
    {"webp", FfMpegVideoCodec::Webp},
}};

// The result type follows the second member of the table's pairs, so one function serves both
// codec tables.
template <class Table>
auto lookup(const Table& table, std::string_view name) -> std::optional<decltype(table[0].second)> {
  for (const auto& [n, v] : table)
    if (n == name) return v;
  return std::nullopt;
}

// A member that is absent or JSON null.
const Json* optional_member(const json_read::Record& r, std::size_t i) {
  // `i` is the position in the name list given to Record::open, so reordering such a list means
  // renumbering every index that reads from it.
  const Json* v = r.get(i);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// None means "not a known audio stream", not a failure of the parse: read_stream then tries the
// other kinds. The codec name alone decides; codec_type is not consulted.
std::optional<FfMpegAudioStream> read_audio(const Json& v) {
  auto r = json_read::Record::open(v, "FfMpegAudioStream", {"codec_name"});
  if (!r) return std::nullopt;
  auto name = r->require(0);
  if (!name) return std::nullopt;
  auto text = json_read::read_string(**name);
  if (!text) return std::nullopt;
  auto codec = lookup(kAudio, *text);
  if (!codec) return std::nullopt;
  return FfMpegAudioStream{*codec};
}

// A decimal number ffprobe prints as text ("12.500000"); none for "N/A" and anything else.
std::optional<double> number_text(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string& t = v->get_ref<const std::string&>();
  // strtod would also take leading spaces, a sign, "inf" or "nan"; requiring a digit first shuts
  // these out, and also refuses ".5".
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t.front())) != 0)) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // The whole text must have been consumed, so "12.5s" gives none rather than 12.5, and a number
  // too large for a double is dropped as infinite.
  if (end != t.c_str() + t.size() || !std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// "N/D" as a rate; none for 0/0 and anything unreadable.
std::optional<double> rate_text(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string& t = v->get_ref<const std::string&>();
  const auto slash = t.find('/');
  if (slash == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double n = std::strtod(t.c_str(), &end);
  // The numerator must end exactly at the slash, and the denominator at the end of the text:
  // "30000/1001" gives about 29.97, "30/1x" gives none. Zero on either side is refused before the
  // division.
  if (end != t.c_str() + slash) return std::nullopt;
  const double d = std::strtod(t.c_str() + slash + 1, &end);
  if (end != t.c_str() + t.size() || !std::isfinite(n) || !std::isfinite(d) || n <= 0 || d <= 0)
    return std::nullopt;
  return n / d;
}

// A negative number, a string or a value above 32 bits gives none. A stream without an index
// simply keeps its declared size, since parse_discovery cannot match it to its frames.
std::optional<std::uint32_t> index_of(const Json* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  const auto n = v->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// None sends the stream on to read_unknown, which keeps its codec_type, so a video stream that
// cannot be read here can still take the place of the first video stream.
std::optional<FfMpegVideoStream> read_video(const Json& v) {
  auto r = json_read::Record::open(
      v, "FfMpegVideoStream",
      {"width", "height", "codec_name", "pix_fmt", "nb_read_frames", "tags", "index", "nb_frames",
       "duration", "avg_frame_rate", "side_data_list"});
  if (!r) return std::nullopt;
  FfMpegVideoStream s;
  auto width = r->require(0);
  auto height = r->require(1);
  auto name = r->require(2);
  if (!width || !height || !name) return std::nullopt;
  auto w = json_read::read_uint<std::uint16_t>(**width, "u16");
  auto h = json_read::read_uint<std::uint16_t>(**height, "u16");
  auto text = json_read::read_string(**name);
  if (!w || !h || !text) return std::nullopt;
  auto codec = lookup(kVideo, *text);
  if (!codec) return std::nullopt;
  s.width = *w;
  s.height = *h;
  s.codec_name = *codec;
  // Optional here means "may be absent": a pix_fmt or nb_read_frames that is present but
  // unreadable rejects the whole stream. The members read after these two are lenient and are just
  // left unset when unreadable.
  if (const Json* pix = optional_member(*r, 3)) {
    auto p = json_read::read_string(*pix);
    if (!p) return std::nullopt;
    s.pix_fmt = std::move(*p);
  }
  if (const Json* frames = optional_member(*r, 4)) {
    auto t = json_read::read_string(*frames);
    if (!t) return std::nullopt;
    auto n = parse_frames_string(*t);
    if (!n) return std::nullopt;
    s.nb_read_frames = *n;
  }
  if (const Json* tags = optional_member(*r, 5); tags && tags->is_object()) {
    auto it = tags->find("alpha_mode");
    // Only the string "1" counts; a JSON number 1 or any other text leaves alpha_mode false.
    s.alpha_mode = it != tags->end() && it->is_string() && it->get<std::string>() == "1";
  }
  s.index = index_of(optional_member(*r, 6));
  // The cap is applied while the value is still a double, because converting one beyond the
  // integer's range is undefined; 1e18 fits into 64 bits.
  if (auto n = number_text(optional_member(*r, 7)))
    s.declared.nb_frames = static_cast<std::uint64_t>(std::min(*n, 1e18));
  s.declared.duration = number_text(optional_member(*r, 8));
  s.declared.frame_rate = rate_text(optional_member(*r, 9));
  if (const Json* side = optional_member(*r, 10); side && side->is_array()) {
    for (const Json& entry : *side) {
      auto rotation = entry.is_object() ? entry.find("rotation") : entry.end();
      if (entry.is_object() && rotation != entry.end() && rotation->is_number()) {
        // Rounded to the nearest quarter turn: -90 gives -1 and 88 gives 1, both odd, so the sides
        // are swapped later, while 180 gives 2 and changes nothing. The remainder of -1 is -1,
        // hence the test against 0 rather than 1. If several entries carry a rotation, the last
        // one counts.
        const long turns = std::lround(rotation->get<double>() / 90.0);
        s.quarter_turn = (turns % 2) != 0;
      }
    }
  }
  return s;
}

// The fallback for anything with a string codec_name, including audio and video in codecs the
// tables do not list. codec_type is kept when it is a string, because parse_discovery needs it to
// know which type the stream occupies.
std::optional<FfMpegUnknownStream> read_unknown(const Json& v) {
  auto r = json_read::Record::open(v, "FfMpegUnknownStream", {"codec_name", "codec_type"});
  if (!r) return std::nullopt;
  auto name = r->require(0);
  if (!name) return std::nullopt;
  auto text = json_read::read_string(**name);
  if (!text) return std::nullopt;
  FfMpegUnknownStream u{std::move(*text), std::nullopt};
  if (const Json* type = optional_member(*r, 1); type && type->is_string())
    u.codec_type = type->get<std::string>();
  return u;
}

// Each decoded frame's "stream_index", "width" and "height": the largest size per stream.
void read_frames(const Json& frames, FfMpegDiscovery& out) {
  if (!frames.is_array()) return;
  for (const Json& f : frames) {
    if (!f.is_object()) continue;
    auto index = f.find("stream_index");
    auto width = f.find("width");
    auto height = f.find("height");
    // Entries without a size, such as audio frames, are skipped, as are malformed ones; none of
    // them fails the parse.
    if (index == f.end() || width == f.end() || height == f.end()) continue;
    auto i = index_of(&*index);
    if (!i || !width->is_number_unsigned() || !height->is_number_unsigned()) continue;
    auto clamp = [](const Json& n) {
      return static_cast<std::uint32_t>(
          std::min<std::uint64_t>(n.get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
    };
    // The first frame of a stream creates the entry as 0x0, so the maximum works from the start.
    // Width and height grow independently: frames of 640x480 and 480x640 give 640x640, a size no
    // single frame has.
    auto& largest = out.largest_frames[*i];
    largest.first = std::max(largest.first, clamp(*width));
    largest.second = std::max(largest.second, clamp(*height));
  }
}

// The picture codecs, which are pictures only in their own containers.
bool picture_codec(FfMpegVideoCodec c) {
  switch (c) {
    case FfMpegVideoCodec::Apng:
    case FfMpegVideoCodec::Gif:
    case FfMpegVideoCodec::Png:
    case FfMpegVideoCodec::Mjpeg:
    case FfMpegVideoCodec::Jpegxl:
    case FfMpegVideoCodec::Webp: return true;
    default: return false;
  }
}

// ffprobe names a demuxer by a comma-separated list such as "mov,mp4,m4a,3gp,3g2,mj2", so the name
// is searched for within the text and not compared with the whole.
bool video_container(std::string_view format_name) {
  return format_name.find("mp4") != std::string_view::npos ||
         format_name.find("matroska") != std::string_view::npos ||
         format_name.find("webm") != std::string_view::npos;
}

// None for a stream object that is no audio, video or named stream (a data stream).
JsonResult<std::optional<FfMpegStream>> read_stream(const Json& v) {
  // The order matters: read_unknown accepts every object with a string codec_name and would
  // swallow audio and video streams if it came earlier. An object that fits none of the three is
  // dropped by the caller, while an element that is no object fails the whole parse.
  if (auto a = read_audio(v)) return std::optional<FfMpegStream>(*a);
  if (auto s = read_video(v)) return std::optional<FfMpegStream>(std::move(*s));
  if (auto u = read_unknown(v)) return std::optional<FfMpegStream>(std::move(*u));
  if (v.is_object()) return std::optional<FfMpegStream>();
  return Err(JsonError("data did not match any variant of untagged enum FfMpegStream"));
}

// An audio codec other than AAC gives none, the same as no audio at all, so the resulting Mp4
// value does not show that such a stream existed.
std::optional<Mp4AudioCodec> mp4_audio(std::optional<FfMpegAudioCodec> a) {
  if (a == FfMpegAudioCodec::Aac) return Mp4AudioCodec::Aac;
  return std::nullopt;
}

// The counterpart for WebM: Opus and Vorbis pass, while AAC and an absent stream both give none.
std::optional<WebmAudioCodec> webm_audio(std::optional<FfMpegAudioCodec> a) {
  if (a == FfMpegAudioCodec::Opus) return WebmAudioCodec::Opus;
  if (a == FfMpegAudioCodec::Vorbis) return WebmAudioCodec::Vorbis;
  return std::nullopt;
}

// Null until the first store and not replaced afterwards. Readers get their own shared reference,
// so a set stays valid for as long as they hold it.
std::atomic<std::shared_ptr<const PixelFormatSet>> g_alpha_formats;

}  // namespace

// The switch has no default, which lets a compiler warn about an enumerator without a name; the
// empty string is left for values outside the enum.
std::string_view variant_name(FfMpegAudioCodec c) noexcept {
  switch (c) {
    case FfMpegAudioCodec::Aac: return "Aac";
    case FfMpegAudioCodec::Opus: return "Opus";
    case FfMpegAudioCodec::Vorbis: return "Vorbis";
  }
  return "";
}

std::string_view variant_name(FfMpegVideoCodec c) noexcept {
  switch (c) {
    case FfMpegVideoCodec::Apng: return "Apng";
    case FfMpegVideoCodec::Av1: return "Av1";
    case FfMpegVideoCodec::Gif: return "Gif";
    case FfMpegVideoCodec::H264: return "H264";
    case FfMpegVideoCodec::Hevc: return "Hevc";
    case FfMpegVideoCodec::Mjpeg: return "Mjpeg";
    case FfMpegVideoCodec::Jpegxl: return "Jpegxl";
    case FfMpegVideoCodec::Png: return "Png";
    case FfMpegVideoCodec::Vp8: return "Vp8";
    case FfMpegVideoCodec::Vp9: return "Vp9";
    case FfMpegVideoCodec::Webp: return "Webp";
  }
  return "";
}

// Accepts digits with at most one leading plus sign: "+12" gives 12, while "", "+", "++1", "-1"
// and "N/A" are errors.
Result<std::uint32_t, std::string> parse_frames_string(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Err(std::string("Invalid frames string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Err(std::string("Invalid frames string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps `value` within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow however long the text is. "4294967295" passes and
    // "4294967296" fails on its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max())
      return Err(std::string("Invalid frames string"));
  }
  return static_cast<std::uint32_t>(value);
}

// Takes the larger of the stored count and the duration times the rate, so an understated
// nb_frames does not win: 100 declared frames beside 10 s at 25 gives 250. The stream's own
// duration goes before the container's. Without a usable rate or duration the declared count
// stands alone, and without that there is none.
std::optional<std::uint64_t> declared_frame_count(const DeclaredFrames& stream,
                                                  std::optional<double> container_duration) {
  std::optional<std::uint64_t> count = stream.nb_frames;
  const std::optional<double> duration = stream.duration ? stream.duration : container_duration;
  if (duration && stream.frame_rate) {
    // Capped before the conversion, which then drops the fraction: 2.5 s at 25 is 62.5 and counts
    // as 62.
    const double estimate = std::min(*duration * *stream.frame_rate, 1e18);
    count = std::max(count.value_or(0), static_cast<std::uint64_t>(estimate));
  }
  return count;
}

JsonResult<FfMpegDiscovery> parse_ffmpeg_output(std::string_view text) {
  VEX_TRY_ASSIGN(Json root, parse_tool_json(text));
  VEX_TRY_ASSIGN(auto rec, json_read::Record::open(root, "FfMpegDiscovery",
                                                   {"streams", "format", "frames"}));
  VEX_TRY_ASSIGN(const Json* streams, rec.require(0));
  VEX_TRY_ASSIGN(const Json* format, rec.require(1));
  if (!streams->is_array()) return Err(json_read::invalid_type(*streams, "a sequence"));

  FfMpegDiscovery out;
  for (const Json& element : *streams) {
    VEX_TRY_ASSIGN(auto stream, read_stream(element));
    if (stream) out.streams.push_back(std::move(*stream));
  }
  // Absent when ffprobe was not asked for frame entries, as in declared_discovery; the map then
  // stays empty and the stream's declared size stands.
  if (const Json* frames = optional_member(rec, 2)) read_frames(*frames, out);
  VEX_TRY_ASSIGN(auto frec, json_read::Record::open(*format, "FfMpegFormat",
                                                    {"format_name", "tags", "duration"}));
  VEX_TRY_ASSIGN(const Json* name, frec.require(0));
  VEX_TRY_ASSIGN(out.format_name, json_read::read_string(*name));
  out.duration = number_text(optional_member(frec, 2));
  if (const Json* tags = optional_member(frec, 1); tags && tags->is_object()) {
    auto it = tags->find("major_brand");
    if (it != tags->end() && it->is_string()) out.major_brand = it->get<std::string>();
  }
  return out;
}

ParsedDiscovery parse_discovery(FfMpegDiscovery discovery) {
  std::optional<FfMpegAudioCodec> audio;
  std::optional<FfMpegVideoStream> video;
  // Set by the first stream of each type, of a known codec or not: only that one is the
  // stream the rewrite keeps, so no later one of the type may stand in for it.
  bool audio_taken = false;
  bool video_taken = false;
  // Visited by mutable reference because the chosen video stream is moved out of the list;
  // `discovery.streams` should not be read for it afterwards.
  for (auto& stream : discovery.streams) {
    std::visit(Overloaded{
                   [&](const FfMpegAudioStream& a) {
                     if (!audio && !audio_taken)
                       audio = a.codec_name;
                     else
                       VEX_EVENT(trace::Level::Info, kTarget, "Encountered duplicate audio stream {}",
                                 variant_name(a.codec_name));
                     audio_taken = true;
                   },
                   [&](FfMpegVideoStream& v) {
                     if (!video && !video_taken)
                       video = std::move(v);
                     else
                       VEX_EVENT(trace::Level::Info, kTarget, "Encountered duplicate video stream {}",
                                 variant_name(v.codec_name));
                     video_taken = true;
                   },
                   [&](const FfMpegUnknownStream& u) {
                     VEX_EVENT(trace::Level::Info, kTarget, "Encountered unknown stream {}",
                               u.codec_name);
                     if (u.codec_type == "audio") audio_taken = true;
                     // With an unlisted video codec first and H.264 second, this makes the H.264
                     // stream count as a duplicate, so the file ends up without a video stream.
                     if (u.codec_type == "video") video_taken = true;
                   },
               },
               stream);
  }

  // Must be settled before the codec switch, which would otherwise turn MJPEG in an MP4 into a
  // plain JPEG. AV1 is not a picture codec here, so AVIF, which shares the MP4 demuxer, gets past
  // this test.
  if (video && picture_codec(video->codec_name) && video_container(discovery.format_name)) {
    VEX_EVENT(trace::Level::Info, kTarget, "Picture stream {} in video container {}",
              variant_name(video->codec_name), discovery.format_name);
    ParsedDiscovery out;
    out.picture_in_video_container = true;
    return out;
  }

  if (video && video->index) {
    // A frame larger than the stream's first size is as large as the stream is.
    if (auto it = discovery.largest_frames.find(*video->index); it != discovery.largest_frames.end()) {
      // The stored sides are 16 bits wide, so a frame side of 70000 counts as 65535. The merge can
      // only enlarge the declared size.
      constexpr std::uint32_t kMax = std::numeric_limits<std::uint16_t>::max();
      video->width = static_cast<std::uint16_t>(
          std::max<std::uint32_t>(video->width, std::min(it->second.first, kMax)));
      video->height = static_cast<std::uint16_t>(
          std::max<std::uint32_t>(video->height, std::min(it->second.second, kMax)));
    }
  }

  // Comes after the merge, because the frame sizes are compared with the stream's sides as stored,
  // before rotation. A stream of 1920x1080 with a quarter turn is reported as 1080x1920.
  if (video && video->quarter_turn) std::swap(video->width, video->height);

  if (!video) {
    VEX_EVENT(trace::Level::Info, kTarget, "No matching format mapping for {}",
              discovery.format_name);
    return {};
  }

  const auto frames = video->nb_read_frames;
  // Builds the result for every branch of the switch. A provisional one carries just the format
  // and size: count, pixel format and alpha mode are withheld because the format itself is not
  // settled yet.
  auto make = [&](InputFile input, bool provisional) {
    ParsedDiscovery out;
    std::optional<std::uint32_t> kept;
    // A set frame count therefore means at least two frames; a GIF with one counted frame has
    // none.
    if (!provisional && frames && *frames >= 2) kept = frames;
    out.discovery = Discovery{std::move(input), video->width, video->height, kept};
    if (!provisional) {
      out.pix_fmt = video->pix_fmt;
      out.alpha_mode = video->alpha_mode;
    }
    return out;
  };

  switch (video->codec_name) {
    case FfMpegVideoCodec::Apng: return make(InputFile(AnimationFormat::Apng), false);
    case FfMpegVideoCodec::Gif: return make(InputFile(AnimationFormat::Gif), false);
    case FfMpegVideoCodec::Png: return make(InputFile(ImageInput{ImageFormat::Png, false}), false);
    case FfMpegVideoCodec::Mjpeg:
      return make(InputFile(ImageInput{ImageFormat::Jpeg, false}), false);
    case FfMpegVideoCodec::Jpegxl:
      return make(InputFile(ImageInput{ImageFormat::Jxl, false}), false);
    case FfMpegVideoCodec::Webp: {
      // FFmpeg's WebP decoder cannot read animations: it reports an animated WebP as one
      // frame of its real size. Any counted frame therefore leaves the decision between a
      // still and an animation to ImageMagick; true stills come out the same.
      const bool provisional =
          !frames || *frames >= 1 || video->width == 0 || video->height == 0;
      // Only a count of exactly 0 together with a non-zero size gets past this line as a still; a
      // missing count, or 1 frame of 640x480, returns here as a provisional animation.
      if (provisional) return make(InputFile(AnimationFormat::Webp), true);
      return make(InputFile(ImageInput{ImageFormat::Webp, false}), false);
    }
    case FfMpegVideoCodec::H264:
      return make(InputFile(VideoStreamFormat(VideoStreamFormat::Mp4{Mp4VideoCodec::H264,
                                                                     mp4_audio(audio)})),
                  false);
    case FfMpegVideoCodec::Hevc:
      return make(InputFile(VideoStreamFormat(VideoStreamFormat::Mp4{Mp4VideoCodec::H265,
                                                                     mp4_audio(audio)})),
                  false);
    // Alpha starts as false for VP8 and VP9; discover_file sets it afterwards from the alpha_mode
    // and pix_fmt that `make` passes along.
    case FfMpegVideoCodec::Vp8:
      return make(InputFile(VideoStreamFormat(VideoStreamFormat::Webm{
                      WebmVideoCodec(AlphaCodec{false, WebmAlphaCodec::Vp8}), webm_audio(audio)})),
                  false);
    case FfMpegVideoCodec::Vp9:
      return make(InputFile(VideoStreamFormat(VideoStreamFormat::Webm{
                      WebmVideoCodec(AlphaCodec{false, WebmAlphaCodec::Vp9}), webm_audio(audio)})),
                  false);
    case FfMpegVideoCodec::Av1:
      // An absent count does not equal 1 and falls through. The single-frame test goes first,
      // whatever the container, and the brand test precedes the container test because AVIF also
      // reports a format name with "mp4" in it and would be taken for a video.
      if (frames == 1u) return make(InputFile(AnimationFormat::Avif), true);
      // An AVIF image sequence (the service's own output for animated AVIF among them).
      if (discovery.major_brand == "avis" || discovery.major_brand == "avif")
        return make(InputFile(AnimationFormat::Avif), false);
      if (discovery.format_name.find("mp4") != std::string::npos)
        return make(InputFile(VideoStreamFormat(
                        VideoStreamFormat::Mp4{Mp4VideoCodec::Av1, mp4_audio(audio)})),
                    false);
      return make(InputFile(VideoStreamFormat(VideoStreamFormat::Webm{
                      WebmVideoCodec(WebmVideoCodec::Av1{}), webm_audio(audio)})),
                  false);
  }
  return {};
}

// All or nothing: one malformed entry fails the parse, so a returned set covers the whole listing.
// Only formats with a non-zero alpha flag go in, which means that a name missing from the set is
// either without alpha or unknown to ffprobe.
json_read::JsonResult<PixelFormatSet> parse_pixel_formats(std::string_view text) {
  VEX_TRY_ASSIGN(Json root, parse_tool_json(text));
  VEX_TRY_ASSIGN(auto rec, json_read::Record::open(root, "PixelFormatOutput", {"pixel_formats"}));
  VEX_TRY_ASSIGN(const Json* list, rec.require(0));
  if (!list->is_array()) return Err(json_read::invalid_type(*list, "a sequence"));
  PixelFormatSet out;
  for (const Json& element : *list) {
    VEX_TRY_ASSIGN(auto pf, json_read::Record::open(element, "PixelFormat", {"name", "flags"}));
    VEX_TRY_ASSIGN(const Json* name, pf.require(0));
    VEX_TRY_ASSIGN(const Json* flags, pf.require(1));
    VEX_TRY_ASSIGN(std::string n, json_read::read_string(*name));
    VEX_TRY_ASSIGN(auto fl, json_read::Record::open(*flags, "Flags", {"alpha"}));
    VEX_TRY_ASSIGN(const Json* alpha, fl.require(0));
    VEX_TRY_ASSIGN(std::uint64_t a, json_read::read_uint<std::uint64_t>(*alpha, "u64"));
    if (a != 0) out.insert(std::move(n));
  }
  return out;
}

// Returns null until a set has been stored, which callers must test for. The acquire load pairs
// with the release in the store, so a reader that sees the pointer also sees the finished set.
std::shared_ptr<const PixelFormatSet> alpha_pixel_formats() noexcept {
  return g_alpha_formats.load(std::memory_order_acquire);
}

std::shared_ptr<const PixelFormatSet> store_alpha_pixel_formats(
    std::shared_ptr<const PixelFormatSet> fresh) noexcept {
  std::shared_ptr<const PixelFormatSet> expected;
  // The first store wins: the exchange succeeds only while the pointer is still null, and
  // otherwise loads the stored set into `expected`, which is returned in place of `fresh`. The
  // strong form matters, since a spurious failure would leave `expected` null.
  if (g_alpha_formats.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
    return fresh;
  return expected;
}

}  // namespace vex::discover::ffmpeg
