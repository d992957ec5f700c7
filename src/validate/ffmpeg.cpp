#include "validate/ffmpeg.h"

#include <utility>
#include <variant>

#include "discover/tmp_input.h"
#include "process/child_process.h"
#include "sync/blocking_io.h"
#include "trace/instrument.h"
#include "trace/trace.h"
#include "discover/tool_exit.h"
#include "validate/metadata_chunks.h"
#include "validate/read.h"
#include "validate/limits.h"

namespace vex::validate {

namespace asio = boost::asio;

namespace {

using Mp4 = VideoStreamFormat::Mp4;
using Webm = VideoStreamFormat::Webm;

VideoCodec video_codec_of(const VideoStreamFormat& f) {
  if (auto* m = std::get_if<Mp4>(&f.value)) {
    switch (m->video_codec) {
      case Mp4VideoCodec::Av1: return VideoCodec::Av1;
      case Mp4VideoCodec::H264: return VideoCodec::H264;
      case Mp4VideoCodec::H265: return VideoCodec::H265;
    }
  }
  const auto& w = std::get<Webm>(f.value);
  if (auto* a = std::get_if<AlphaCodec>(&w.video_codec.value))
    return a->codec == WebmAlphaCodec::Vp8 ? VideoCodec::Vp8 : VideoCodec::Vp9;
  return VideoCodec::Av1;
}

std::optional<AudioCodec> audio_codec_of(const VideoStreamFormat& f) {
  if (auto* m = std::get_if<Mp4>(&f.value)) {
    if (m->audio_codec) return AudioCodec::Aac;
    return std::nullopt;
  }
  const auto& w = std::get<Webm>(f.value);
  if (!w.audio_codec) return std::nullopt;
  return *w.audio_codec == WebmAudioCodec::Opus ? AudioCodec::Opus : AudioCodec::Vorbis;
}

std::optional<WebmAudioCodec> webm_audio(std::optional<AudioCodec> c) {
  if (c == AudioCodec::Opus) return WebmAudioCodec::Opus;
  if (c == AudioCodec::Vorbis) return WebmAudioCodec::Vorbis;
  return std::nullopt;
}

// The alpha flag of a VP8 or VP9 stream in WebM (false for every other format).
bool webm_alpha(const VideoStreamFormat& f) {
  if (auto* w = std::get_if<Webm>(&f.value)) {
    if (auto* a = std::get_if<AlphaCodec>(&w->video_codec.value)) return a->alpha;
  }
  return false;
}

// The encoder ffmpeg runs for `output`'s video, with the options it needs to be usable.
std::vector<std::string> video_encoder_args(const VideoStreamFormat& output) {
  std::string_view name = output.video_encoder();
  if (name == "av1") return {"-c:v", "libaom-av1", "-cpu-used", "8", "-row-mt", "1"};
  return {"-c:v", std::string(name)};
}

// The units of the output's video codec that decode its pictures, the only ones a stored
// video keeps: every other type may carry data beside the pictures (SEI, user data, filler,
// extensions, types no standard names), which a stream copy would keep and an encoder may
// write (x264 puts its settings in an SEI). H.264: slices and their partitions (1-5), sequence
// and picture parameter sets (7, 8). HEVC: slices (0-9, 16-21) and the video, sequence and
// picture parameter sets (32-34). AV1: sequence header, temporal delimiter, frame header,
// tile group and frame OBUs (1-4, 6). VP8 and VP9 have no such units.
std::optional<std::string_view> picture_units(const VideoStreamFormat& output) {
  switch (video_codec_of(output)) {
    case VideoCodec::H264: return "1-5|7-8";
    case VideoCodec::H265: return "0-9|16-21|32-34";
    case VideoCodec::Av1: return "1-4|6";
    default: return std::nullopt;
  }
}

std::string_view audio_encoder_name(std::string_view name) {
  return name == "vorbis" ? std::string_view("libvorbis") : name;
}

// The MP4 or WebM at `path` rewritten in place without the units its decoder configuration
// should not keep (nothing is written when it has none).
asio::awaitable<Result<void, FfMpegError>> keep_decoder_configuration_in(const std::filesystem::path& path,
                                                                         bool webm) {
  auto written = co_await read_whole_file(path);
  if (!written) co_return Err(FfMpegError(FfMpegError::Read{std::move(written).error()}));
  const std::byte* before = written->data();  // a filter hands back what needs no change
  auto filter = [webm, bytes = std::move(*written)]() mutable {
    return webm ? keep_webm_decoder_configuration(std::move(bytes))
                : keep_mp4_decoder_configuration(std::move(bytes));
  };
  std::optional<std::optional<Bytes>> filtered = co_await sync::blocking_call(std::move(filter));
  if (!filtered) co_return Err(FfMpegError(FfMpegError::Read{sync::lost_background_task()}));
  std::optional<Bytes> kept = std::move(*filtered);
  if (!kept) co_return Err(discover::invalid_media<FfMpegError>("ffmpeg"));
  if (kept->data() == before) co_return Result<void, FfMpegError>();
  auto created = co_await File::create(path);
  if (!created) co_return Err(FfMpegError(FfMpegError::Write{std::move(created).error()}));
  auto put = co_await created->write_from_bytes(std::move(*kept));
  if (!put) co_return Err(FfMpegError(FfMpegError::Write{std::move(put).error()}));
  auto closed = co_await std::move(*created).close();
  if (!closed) co_return Err(FfMpegError(FfMpegError::Write{std::move(closed).error()}));
  co_return Result<void, FfMpegError>();
}

}  // namespace

TranscodePlan plan_transcode(const VideoStreamFormat& input,
                             std::optional<VideoCodec> video_codec,
                             std::optional<AudioCodec> audio_codec, bool allow_audio) {
  if (!video_codec) {
    // The input stays as it is, except for sound that is not allowed.
    if (allow_audio || !audio_codec_of(input)) return TranscodePlan{false, false, input};
    VideoStreamFormat silent = input;
    if (auto* m = std::get_if<Mp4>(&silent.value)) m->audio_codec.reset();
    if (auto* w = std::get_if<Webm>(&silent.value)) w->audio_codec.reset();
    return TranscodePlan{false, true, std::move(silent)};
  }
  const std::optional<AudioCodec> in_audio = allow_audio ? audio_codec_of(input) : std::nullopt;

  auto output = [&]() -> VideoStreamFormat {
    if (video_codec->container() == VideoFormat::Mp4) {
      std::optional<Mp4AudioCodec> audio;
      if (in_audio && (audio_codec == AudioCodec::Aac || in_audio == AudioCodec::Aac))
        audio = Mp4AudioCodec::Aac;
      Mp4VideoCodec codec = *video_codec == VideoCodec::H264   ? Mp4VideoCodec::H264
                            : *video_codec == VideoCodec::H265 ? Mp4VideoCodec::H265
                                                               : Mp4VideoCodec::Av1;
      return Mp4{codec, audio};
    }
    std::optional<WebmAudioCodec> audio;
    if (in_audio) audio = webm_audio(audio_codec) ? webm_audio(audio_codec) : webm_audio(in_audio);
    if (*video_codec == VideoCodec::Av1) return Webm{WebmVideoCodec::Av1{}, audio};
    AlphaCodec alpha{webm_alpha(input),
                     *video_codec == VideoCodec::Vp8 ? WebmAlphaCodec::Vp8 : WebmAlphaCodec::Vp9};
    return Webm{alpha, audio};
  }();

  const bool reencode_video = video_codec_of(output) != video_codec_of(input);
  const bool reencode_audio = audio_codec_of(output) != audio_codec_of(input);
  return TranscodePlan{reencode_video, reencode_audio, std::move(output)};
}

std::string_view input_demuxer(std::string_view bytes) noexcept {
  return bytes.starts_with("\x1A\x45\xDF\xA3") ? "webm" : "mp4";
}

std::vector<std::string> ffmpeg_transcode_args(const std::filesystem::path& input_path,
                                               const VideoStreamFormat& input,
                                               const std::filesystem::path& output_path,
                                               const TranscodePlan& plan, std::uint8_t crf,
                                               std::string_view demuxer) {
  std::vector<std::string> args = {"-hide_banner", "-v", "warning", "-f",
                                   std::string(demuxer.empty() ? input.ffmpeg_format() : demuxer),
                                   "-i", input_path.string()};
  // Exactly the streams that were measured: the first video stream and, when the output keeps
  // sound, the first audio stream. Subtitles, data streams, attachments, chapters and every
  // tag (location, titles, handler names) stay behind.
  args.insert(args.end(), {"-map", "0:v:0"});
  if (plan.output.audio_encoder()) args.insert(args.end(), {"-map", "0:a:0"});
  args.insert(args.end(), {"-map_metadata", "-1", "-map_chapters", "-1", "-sn", "-dn"});
  // The one tag that is no metadata: WebM announces VP8 and VP9 alpha by it.
  if (webm_alpha(plan.output)) args.insert(args.end(), {"-metadata:s:v:0", "alpha_mode=1"});
  if (plan.reencode_video) {
    args.insert(args.end(), {"-pix_fmt", std::string(plan.output.pix_fmt()), "-vf",
                             "scale=trunc(iw/2)*2:trunc(ih/2)*2"});
    auto encoder = video_encoder_args(plan.output);
    args.insert(args.end(), encoder.begin(), encoder.end());
    args.insert(args.end(), {"-crf", std::to_string(static_cast<unsigned>(crf))});
    if (plan.output.zero_video_bitrate()) args.insert(args.end(), {"-b:v", "0"});
  } else {
    args.insert(args.end(), {"-c:v", "copy"});
  }
  if (auto units = picture_units(plan.output))
    args.insert(args.end(), {"-bsf:v", "filter_units=pass_types=" + std::string(*units)});
  if (!plan.reencode_audio) {
    args.insert(args.end(), {"-c:a", "copy"});
  } else if (auto audio = plan.output.audio_encoder()) {
    args.insert(args.end(), {"-c:a", std::string(audio_encoder_name(*audio))});
  } else {
    args.emplace_back("-an");
  }
  args.insert(args.end(), {"-f", std::string(plan.output.ffmpeg_format()), output_path.string()});
  return args;
}

asio::awaitable<Result<std::size_t, IoError>> TranscodedRead::read_some(std::span<std::byte> buf) {
  while (chunk_.empty()) {
    if (done_) co_return std::size_t{0};
    auto item = co_await stream_->next();
    if (!item) {
      done_ = true;
      co_return std::size_t{0};
    }
    if (!item->has_value()) co_return Err(std::move(*item).error());
    chunk_ = std::move(*item).value();
  }
  const std::size_t n = std::min(buf.size(), chunk_.size());
  std::copy_n(chunk_.data(), n, buf.data());
  chunk_.advance(n);
  co_return n;
}

asio::awaitable<Result<void, FfMpegError>> run_ffmpeg_transcode(
    std::filesystem::path input_path, VideoStreamFormat input, std::string_view demuxer,
    std::filesystem::path output_path, TranscodePlan plan, std::uint8_t crf, std::uint64_t timeout) {
  const auto args = ffmpeg_transcode_args(input_path, input, output_path, plan, crf, demuxer);
  auto child = process::ChildProcess::run("ffmpeg", args, {}, timeout);
  if (!child) co_return Err(FfMpegError::from_process_error(std::move(child).error()));
  auto waited = co_await std::move(*child).wait();
  if (!waited) co_return Err(FfMpegError::from_process_error(std::move(waited).error()));
  co_return Result<void, FfMpegError>();
}

asio::awaitable<Result<TranscodedRead, FfMpegError>> transcode_bytes(
    std::shared_ptr<TmpDir> tmp_dir, VideoStreamFormat input, TranscodePlan plan,
    std::uint8_t crf, std::uint64_t timeout, Bytes buffer) {
  const std::string_view demuxer = input_demuxer(buffer.view());
  auto written = co_await discover::write_tmp_input(tmp_dir, std::move(buffer));
  if (!written) co_return Err(discover::tool_error<FfMpegError>(std::move(written).error()));
  TmpFile in_file = std::move(*written);
  TmpFile out_file = tmp_dir->tmp_file();

  // The configurations that can carry such units: AV1's in a WebM, and a Vorbis track's
  // headers, whose comment header a copy keeps and an encoder writes; every MP4, whose
  // sample entry may carry a colour profile (the copy keeps the source's) beside HEVC's and
  // AV1's configuration.
  const bool webm = plan.output.video_format() != VideoFormat::Mp4;
  const bool configured_units = !webm || video_codec_of(plan.output) == VideoCodec::Av1 ||
                                audio_codec_of(plan.output) == AudioCodec::Vorbis;
  auto ran = co_await run_ffmpeg_transcode(in_file.path(), std::move(input), demuxer, out_file.path(),
                                           std::move(plan), crf, timeout);
  if (!ran) co_return Err(std::move(ran).error());
  if (configured_units) {
    // The decoder configuration keeps what the bitstream filter cannot reach.
    auto kept = co_await keep_decoder_configuration_in(out_file.path(), webm);
    if (!kept) co_return Err(std::move(kept).error());
  }

  auto opened = co_await File::open(out_file.path());
  if (!opened) co_return Err(FfMpegError(FfMpegError::OpenFile{std::move(opened).error()}));
  auto stream = co_await std::move(*opened).read_to_stream(std::nullopt, std::nullopt);
  if (!stream) co_return Err(FfMpegError(FfMpegError::ReadFile{std::move(stream).error()}));
  co_return TranscodedRead(std::move(*stream), std::move(out_file));
}

namespace {

asio::awaitable<Result<VideoOutput, Error>> process_video_inner(
    std::shared_ptr<TmpDir> tmp_dir, Bytes buffer, VideoStreamFormat input, std::uint16_t width,
    std::uint16_t height, std::uint32_t frames, const config::Video& video,
    std::uint64_t timeout) {
  if (auto limits = validate_video_limits(buffer.size(), width, height, frames, video); !limits)
    co_return Err(Error(std::move(limits).error()));
  TranscodePlan plan = plan_transcode(input, video.video_codec, video.audio_codec, video.allow_audio);
  const std::uint8_t crf = config::VideoQuality::crf_for(video, width, height);
  const InternalFormat format = InternalFormat::video(plan.output.video_format());
  auto read = co_await transcode_bytes(std::move(tmp_dir), std::move(input), std::move(plan), crf,
                                       timeout, std::move(buffer));
  if (!read) co_return Err(Error(std::move(read).error()));
  co_return VideoOutput{format, std::move(*read)};
}

}  // namespace

asio::awaitable<Result<VideoOutput, Error>> process_video(
    std::shared_ptr<TmpDir> tmp_dir, Bytes buffer, VideoStreamFormat input, std::uint16_t width,
    std::uint16_t height, std::uint32_t frames, const config::Video& video,
    std::uint64_t timeout) {
  auto span = VEX_SPAN(trace::Level::Info, "vexilo::validate", "process_video",
                       {"input", input.log_form()}, {"width", width}, {"height", height},
                       {"frames", frames}, {"timeout", timeout});
  return trace::instrument(span, process_video_inner(std::move(tmp_dir), std::move(buffer),
                                                     std::move(input), width, height, frames,
                                                     video, timeout));
}

}  // namespace vex::validate
