#include "config/config_file.h"

#include <algorithm>

#include "config/convert.h"
#include "config/source_writer.h"

namespace vex::config {

namespace {

using Status = SourceWriter::Status;

template <class T, class F>
Result<std::optional<T>, ConfigError> optional_field(const RecordView& r, size_t i, F f) {
  if (!r.get(i)) return std::optional<T>();
  VEX_TRY_ASSIGN(T t, f(*r.get(i), r.path(i)));
  return std::optional<T>(std::move(t));
}

// ---- value readers shared by the sections ----

Result<SocketAddress, ConfigError> read_socket(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(std::string text, to_text(v, at));
  auto a = SocketAddress::parse(text);
  if (!a)
    return Err(ConfigError(ConfigErrorKind::InvalidValue,
                           "invalid socket address syntax: " + describe(v, at.secret), at.path));
  return *a;
}

Result<Url, ConfigError> parse_url(const std::string& text, const Value& v, const KeyPath& at) {
  auto u = Url::parse(text);
  if (!u)
    return Err(ConfigError(ConfigErrorKind::InvalidValue,
                           "invalid value: " + describe(v, at.secret) + ", expected an absolute URL (" +
                               u.error() + ")",
                           at.path));
  return std::move(u).value();
}

Result<Url, ConfigError> read_url(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(std::string text, to_text(v, at));
  return parse_url(text, v, at);
}

Result<Url, ConfigError> strict_url(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(std::string text, strict_text(v, at));
  return parse_url(text, v, at);
}

Result<std::filesystem::path, ConfigError> read_path(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(std::string text, to_text(v, at));
  return std::filesystem::path(text);
}

Result<std::filesystem::path, ConfigError> strict_path(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(std::string text, strict_text(v, at));
  return std::filesystem::path(text);
}

Result<Targets, ConfigError> read_targets(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(std::string text, to_text(v, at));
  auto t = Targets::from_str(text);
  if (!t) return Err(ConfigError(ConfigErrorKind::Custom, t.error().message(), at.path));
  return std::move(t).value();
}

Result<RetentionValue, ConfigError> read_retention(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(std::string text, to_text(v, at));
  auto r = RetentionValue::from_str(text);
  if (!r) return Err(ConfigError(ConfigErrorKind::Custom, r.error().message(), at.path));
  return *r;
}

Result<PreprocessSteps, ConfigError> read_steps(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(std::string text, to_text(v, at));
  return PreprocessSteps::parse(text);
}

Result<std::set<std::string>, ConfigError> read_filters(const Value& v, const KeyPath& at) {
  if (!v.is_array()) return Err(invalid_type(v, "a sequence", at));
  std::set<std::string> out;
  const Array& a = v.as_array();
  for (size_t i = 0; i < a.size(); ++i) {
    VEX_TRY_ASSIGN(std::string s, to_text(a[i], at.child(std::to_string(i))));
    out.insert(std::move(s));
  }
  return out;
}

template <class E>
Result<E, ConfigError> read_enum(const Value& v, const KeyPath& at) {
  return to_enum<E>(v, at);
}

// ---- sections ----

Result<Server, ConfigError> read_server(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(auto r, RecordView::open(v, "Server",
                                          {{"address"}, {"api_key", true, true}, {"read_only"},
                                           {"danger_dummy_mode"}, {"max_file_count"}},
                                          at));
  Server s;
  VEX_TRY_ASSIGN(s.address, read_socket(r.required(0), r.path(0)));
  VEX_TRY_ASSIGN(s.api_key, optional_field<std::string>(r, 1, to_text));
  VEX_TRY_ASSIGN(s.read_only, to_bool(r.required(2), r.path(2)));
  VEX_TRY_ASSIGN(s.danger_dummy_mode, to_bool(r.required(3), r.path(3)));
  VEX_TRY_ASSIGN(s.max_file_count, to_uint<uint32_t>(r.required(4), r.path(4)));
  return s;
}

Result<Client, ConfigError> read_client(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(auto r, RecordView::open(v, "Client", {{"timeout"}}, at));
  Client c;
  VEX_TRY_ASSIGN(c.timeout, to_u64(r.required(0), r.path(0)));
  return c;
}

Result<Upgrade, ConfigError> read_upgrade(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(auto r, RecordView::open(v, "Upgrade", {{"concurrency"}}, at));
  Upgrade u;
  VEX_TRY_ASSIGN(u.concurrency, to_u64(r.required(0), r.path(0)));
  return u;
}

Result<Tracing, ConfigError> read_tracing(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(auto r, RecordView::open(v, "Tracing", {{"logging"}, {"console"}, {"opentelemetry"}}, at));
  Tracing t;
  {
    VEX_TRY_ASSIGN(auto l, RecordView::open(r.required(0), "Logging", {{"format"}, {"targets"}}, r.path(0)));
    VEX_TRY_ASSIGN(t.logging.format, to_enum<LogFormat>(l.required(0), l.path(0)));
    VEX_TRY_ASSIGN(t.logging.targets, read_targets(l.required(1), l.path(1)));
  }
  {
    VEX_TRY_ASSIGN(auto c, RecordView::open(r.required(1), "Console",
                                            {{"address", true}, {"buffer_capacity"}}, r.path(1)));
    VEX_TRY_ASSIGN(t.console.address, optional_field<SocketAddress>(c, 0, read_socket));
    VEX_TRY_ASSIGN(t.console.buffer_capacity, to_u64(c.required(1), c.path(1)));
  }
  {
    VEX_TRY_ASSIGN(auto o, RecordView::open(r.required(2), "OpenTelemetry",
                                            {{"url", true}, {"service_name"}, {"targets"}}, r.path(2)));
    VEX_TRY_ASSIGN(t.opentelemetry.url, optional_field<Url>(o, 0, read_url));
    VEX_TRY_ASSIGN(t.opentelemetry.service_name, to_text(o.required(1), o.path(1)));
    VEX_TRY_ASSIGN(t.opentelemetry.targets, read_targets(o.required(2), o.path(2)));
  }
  return t;
}

Result<Metrics, ConfigError> read_metrics(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(auto r, RecordView::open(v, "Metrics", {{"prometheus_address", true}}, at));
  Metrics m;
  VEX_TRY_ASSIGN(m.prometheus_address, optional_field<SocketAddress>(r, 0, read_socket));
  return m;
}

Result<OldRepo, ConfigError> read_old_repo(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(auto r, RecordView::open(v, "OldRepo", {{"path", true}}, at));
  OldRepo o;
  VEX_TRY_ASSIGN(o.path, optional_field<std::filesystem::path>(r, 0, read_path));
  return o;
}

Result<Image, ConfigError> read_image(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(auto r, RecordView::open(v, "Image",
                                          {{"max_width"}, {"max_height"}, {"max_area"},
                                           {"max_file_size"}, {"format", true}, {"quality", true}},
                                          at));
  Image i;
  VEX_TRY_ASSIGN(i.max_width, to_uint<uint16_t>(r.required(0), r.path(0)));
  VEX_TRY_ASSIGN(i.max_height, to_uint<uint16_t>(r.required(1), r.path(1)));
  VEX_TRY_ASSIGN(i.max_area, to_uint<uint32_t>(r.required(2), r.path(2)));
  VEX_TRY_ASSIGN(i.max_file_size, to_u64(r.required(3), r.path(3)));
  VEX_TRY_ASSIGN(i.format, optional_field<ImageFormat>(r, 4, read_enum<ImageFormat>));
  if (const Value* q = r.get(5)) {
    VEX_TRY_ASSIGN(auto qr, RecordView::open(*q, "ImageQuality",
                                             {{"avif", true}, {"png", true}, {"jpeg", true},
                                              {"jxl", true}, {"webp", true}},
                                             r.path(5)));
    ImageQuality iq;
    VEX_TRY_ASSIGN(iq.avif, optional_field<uint8_t>(qr, 0, to_uint<uint8_t>));
    VEX_TRY_ASSIGN(iq.png, optional_field<uint8_t>(qr, 1, to_uint<uint8_t>));
    VEX_TRY_ASSIGN(iq.jpeg, optional_field<uint8_t>(qr, 2, to_uint<uint8_t>));
    VEX_TRY_ASSIGN(iq.jxl, optional_field<uint8_t>(qr, 3, to_uint<uint8_t>));
    VEX_TRY_ASSIGN(iq.webp, optional_field<uint8_t>(qr, 4, to_uint<uint8_t>));
    i.quality = iq;
  }
  return i;
}

Result<Animation, ConfigError> read_animation(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(auto r, RecordView::open(v, "Animation",
                                          {{"max_width"}, {"max_height"}, {"max_area"},
                                           {"max_file_size"}, {"max_frame_count"}, {"format", true},
                                           {"quality", true}},
                                          at));
  Animation a;
  VEX_TRY_ASSIGN(a.max_width, to_uint<uint16_t>(r.required(0), r.path(0)));
  VEX_TRY_ASSIGN(a.max_height, to_uint<uint16_t>(r.required(1), r.path(1)));
  VEX_TRY_ASSIGN(a.max_area, to_uint<uint32_t>(r.required(2), r.path(2)));
  VEX_TRY_ASSIGN(a.max_file_size, to_u64(r.required(3), r.path(3)));
  VEX_TRY_ASSIGN(a.max_frame_count, to_uint<uint32_t>(r.required(4), r.path(4)));
  VEX_TRY_ASSIGN(a.format, optional_field<AnimationFormat>(r, 5, read_enum<AnimationFormat>));
  if (const Value* q = r.get(6)) {
    VEX_TRY_ASSIGN(auto qr, RecordView::open(*q, "AnimationQuality",
                                             {{"apng", true}, {"avif", true}, {"webp", true}},
                                             r.path(6)));
    AnimationQuality aq;
    VEX_TRY_ASSIGN(aq.apng, optional_field<uint8_t>(qr, 0, to_uint<uint8_t>));
    VEX_TRY_ASSIGN(aq.avif, optional_field<uint8_t>(qr, 1, to_uint<uint8_t>));
    VEX_TRY_ASSIGN(aq.webp, optional_field<uint8_t>(qr, 2, to_uint<uint8_t>));
    a.quality = aq;
  }
  return a;
}

Result<Video, ConfigError> read_video(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(auto r, RecordView::open(v, "Video",
                                          {{"enable"}, {"allow_audio"}, {"max_width"}, {"max_height"},
                                           {"max_area"}, {"max_file_size"}, {"max_frame_count"},
                                           {"video_codec", true}, {"quality"}, {"audio_codec", true}},
                                          at));
  Video o;
  VEX_TRY_ASSIGN(o.enable, to_bool(r.required(0), r.path(0)));
  VEX_TRY_ASSIGN(o.allow_audio, to_bool(r.required(1), r.path(1)));
  VEX_TRY_ASSIGN(o.max_width, to_uint<uint16_t>(r.required(2), r.path(2)));
  VEX_TRY_ASSIGN(o.max_height, to_uint<uint16_t>(r.required(3), r.path(3)));
  VEX_TRY_ASSIGN(o.max_area, to_uint<uint32_t>(r.required(4), r.path(4)));
  VEX_TRY_ASSIGN(o.max_file_size, to_u64(r.required(5), r.path(5)));
  VEX_TRY_ASSIGN(o.max_frame_count, to_uint<uint32_t>(r.required(6), r.path(6)));
  VEX_TRY_ASSIGN(o.video_codec, optional_field<VideoCodec>(r, 7, read_enum<VideoCodec>));
  {
    VEX_TRY_ASSIGN(auto q, RecordView::open(r.required(8), "VideoQuality",
                                            {{"crf_240", true}, {"crf_360", true}, {"crf_480", true},
                                             {"crf_720", true}, {"crf_1080", true}, {"crf_1440", true},
                                             {"crf_2160", true}, {"crf_max"}},
                                            r.path(8)));
    std::optional<uint8_t>* brackets[] = {&o.quality.crf_240,  &o.quality.crf_360,  &o.quality.crf_480,
                                          &o.quality.crf_720,  &o.quality.crf_1080, &o.quality.crf_1440,
                                          &o.quality.crf_2160};
    for (size_t i = 0; i < 7; ++i) {
      VEX_TRY_ASSIGN(*brackets[i], optional_field<uint8_t>(q, i, to_uint<uint8_t>));
    }
    VEX_TRY_ASSIGN(o.quality.crf_max, to_uint<uint8_t>(q.required(7), q.path(7)));
  }
  VEX_TRY_ASSIGN(o.audio_codec, optional_field<AudioCodec>(r, 9, read_enum<AudioCodec>));
  return o;
}

Result<Media, ConfigError> read_media(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(auto r, RecordView::open(v, "Media",
                                          {{"external_validation", true}, {"external_validation_timeout"},
                                           {"max_file_size"}, {"process_timeout"},
                                           {"preprocess_steps", true}, {"filters"}, {"retention"},
                                           {"image"}, {"animation"}, {"video"}},
                                          at));
  Media m;
  VEX_TRY_ASSIGN(m.external_validation, optional_field<Url>(r, 0, read_url));
  VEX_TRY_ASSIGN(m.external_validation_timeout, to_u64(r.required(1), r.path(1)));
  VEX_TRY_ASSIGN(m.max_file_size, to_u64(r.required(2), r.path(2)));
  VEX_TRY_ASSIGN(m.process_timeout, to_u64(r.required(3), r.path(3)));
  VEX_TRY_ASSIGN(m.preprocess_steps, optional_field<PreprocessSteps>(r, 4, read_steps));
  VEX_TRY_ASSIGN(m.filters, read_filters(r.required(5), r.path(5)));
  {
    VEX_TRY_ASSIGN(auto rr, RecordView::open(r.required(6), "Retention", {{"variants"}, {"proxy"}}, r.path(6)));
    VEX_TRY_ASSIGN(m.retention.variants, read_retention(rr.required(0), rr.path(0)));
    VEX_TRY_ASSIGN(m.retention.proxy, read_retention(rr.required(1), rr.path(1)));
  }
  VEX_TRY_ASSIGN(m.image, read_image(r.required(7), r.path(7)));
  VEX_TRY_ASSIGN(m.animation, read_animation(r.required(8), r.path(8)));
  VEX_TRY_ASSIGN(m.video, read_video(r.required(9), r.path(9)));
  return m;
}

// The store and repository sections take every value in its own kind only.
Result<Store, ConfigError> read_store(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(TaggedView t, open_tagged(v, "Store", "filesystem", "object_storage", at));
  if (t.tag == 0) {
    VEX_TRY_ASSIGN(auto r, RecordView::open(t.body, "Filesystem", {{"path"}}, at, true));
    Filesystem f;
    VEX_TRY_ASSIGN(f.path, strict_path(r.required(0), r.path(0)));
    return Store(std::move(f));
  }
  VEX_TRY_ASSIGN(auto r, RecordView::open(t.body, "ObjectStorage",
                                          {{"endpoint"}, {"use_path_style"}, {"bucket_name"},
                                           {"region"}, {"access_key", false, true},
                                           {"secret_key", false, true}, {"session_token", true, true},
                                           {"signature_duration"}, {"client_timeout"},
                                           {"public_endpoint", true}},
                                          at, true));
  ObjectStorage o;
  VEX_TRY_ASSIGN(o.endpoint, strict_url(r.required(0), r.path(0)));
  VEX_TRY_ASSIGN(o.use_path_style, strict_bool(r.required(1), r.path(1)));
  VEX_TRY_ASSIGN(o.bucket_name, strict_text(r.required(2), r.path(2)));
  VEX_TRY_ASSIGN(o.region, strict_text(r.required(3), r.path(3)));
  VEX_TRY_ASSIGN(o.access_key, strict_text(r.required(4), r.path(4)));
  VEX_TRY_ASSIGN(o.secret_key, strict_text(r.required(5), r.path(5)));
  VEX_TRY_ASSIGN(o.session_token, optional_field<std::string>(r, 6, strict_text));
  VEX_TRY_ASSIGN(o.signature_duration, strict_u64(r.required(7), r.path(7)));
  VEX_TRY_ASSIGN(o.client_timeout, strict_u64(r.required(8), r.path(8)));
  VEX_TRY_ASSIGN(o.public_endpoint, optional_field<Url>(r, 9, strict_url));
  return Store(std::move(o));
}

Result<Repo, ConfigError> read_repo(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(TaggedView t, open_tagged(v, "Repo", "glisk", "postgres", at));
  if (t.tag == 0) {
    VEX_TRY_ASSIGN(auto r, RecordView::open(t.body, "Glisk", {{"path"}, {"cache_capacity"}, {"export_path"}},
                                            at, true));
    Glisk g;
    VEX_TRY_ASSIGN(g.path, strict_path(r.required(0), r.path(0)));
    VEX_TRY_ASSIGN(g.cache_capacity, strict_u64(r.required(1), r.path(1)));
    VEX_TRY_ASSIGN(g.export_path, strict_path(r.required(2), r.path(2)));
    return Repo(std::move(g));
  }
  VEX_TRY_ASSIGN(auto r, RecordView::open(t.body, "Postgres", {{"url", false, true}}, at, true));
  Postgres p;
  VEX_TRY_ASSIGN(p.url, strict_url(r.required(0), r.path(0)));
  return Repo(std::move(p));
}

// ---- debug text ----

std::string dquote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class Dbg {
 public:
  explicit Dbg(std::string_view name) : out_(name) { out_ += " { "; }
  Dbg& f(std::string_view key, const std::string& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += std::string(key) + ": " + value;
    return *this;
  }
  std::string done() { return out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

template <class T, class F>
std::string opt(const std::optional<T>& v, F f) {
  return v ? "Some(" + f(*v) + ")" : std::string("None");
}
std::string num(uint64_t v) { return std::to_string(v); }
std::string flag(bool b) { return b ? "true" : "false"; }
template <class T>
std::string secret(const std::optional<T>& v) {
  return v ? "Some(<redacted>)" : "None";
}
std::string text(const std::string& s) { return dquote(s); }
std::string path_text(const std::filesystem::path& p) { return dquote(p.native()); }
std::string addr(const SocketAddress& a) { return a.to_string(); }
std::string url(const Url& u) { return dquote(u.without_password()); }
std::string targets(const Targets& t) { return "Targets(" + dquote(t.to_string()) + ")"; }
template <class E>
std::string en(E e) {
  return std::string(debug_name(e));
}
std::string u8(uint8_t v) { return std::to_string(v); }

std::string debug_server(const Server& s) {
  return Dbg("Server")
      .f("address", addr(s.address))
      .f("api_key", secret(s.api_key))
      .f("read_only", flag(s.read_only))
      .f("danger_dummy_mode", flag(s.danger_dummy_mode))
      .f("max_file_count", num(s.max_file_count))
      .done();
}

std::string debug_tracing(const Tracing& t) {
  return Dbg("Tracing")
      .f("logging", Dbg("Logging").f("format", en(t.logging.format)).f("targets", targets(t.logging.targets)).done())
      .f("console", Dbg("Console")
                        .f("address", opt(t.console.address, addr))
                        .f("buffer_capacity", num(t.console.buffer_capacity))
                        .done())
      .f("opentelemetry", Dbg("OpenTelemetry")
                              .f("url", opt(t.opentelemetry.url, url))
                              .f("service_name", text(t.opentelemetry.service_name))
                              .f("targets", targets(t.opentelemetry.targets))
                              .done())
      .done();
}

std::string debug_media(const Media& m) {
  std::string filters = "{";
  for (const auto& f : m.filters) filters += (filters.size() > 1 ? ", " : "") + dquote(f);
  filters += "}";
  const Image& i = m.image;
  const Animation& a = m.animation;
  const Video& v = m.video;
  auto steps = [](const PreprocessSteps& s) { return "PreprocessSteps(" + dquote(s.to_string()) + ")"; };
  auto image_quality = [](const ImageQuality& q) {
    return Dbg("ImageQuality")
        .f("avif", opt(q.avif, u8))
        .f("png", opt(q.png, u8))
        .f("jpeg", opt(q.jpeg, u8))
        .f("jxl", opt(q.jxl, u8))
        .f("webp", opt(q.webp, u8))
        .done();
  };
  auto animation_quality = [](const AnimationQuality& q) {
    return Dbg("AnimationQuality").f("apng", opt(q.apng, u8)).f("avif", opt(q.avif, u8)).f("webp", opt(q.webp, u8)).done();
  };
  const VideoQuality& q = v.quality;
  std::string video_quality = Dbg("VideoQuality")
                                  .f("crf_240", opt(q.crf_240, u8))
                                  .f("crf_360", opt(q.crf_360, u8))
                                  .f("crf_480", opt(q.crf_480, u8))
                                  .f("crf_720", opt(q.crf_720, u8))
                                  .f("crf_1080", opt(q.crf_1080, u8))
                                  .f("crf_1440", opt(q.crf_1440, u8))
                                  .f("crf_2160", opt(q.crf_2160, u8))
                                  .f("crf_max", u8(q.crf_max))
                                  .done();
  return Dbg("Media")
      .f("external_validation", opt(m.external_validation, url))
      .f("external_validation_timeout", num(m.external_validation_timeout))
      .f("max_file_size", num(m.max_file_size))
      .f("process_timeout", num(m.process_timeout))
      .f("preprocess_steps", opt(m.preprocess_steps, steps))
      .f("filters", filters)
      .f("retention", Dbg("Retention")
                          .f("variants", m.retention.variants.debug_text())
                          .f("proxy", m.retention.proxy.debug_text())
                          .done())
      .f("image", Dbg("Image")
                      .f("max_width", num(i.max_width))
                      .f("max_height", num(i.max_height))
                      .f("max_area", num(i.max_area))
                      .f("max_file_size", num(i.max_file_size))
                      .f("format", opt(i.format, en<ImageFormat>))
                      .f("quality", opt(i.quality, image_quality))
                      .done())
      .f("animation", Dbg("Animation")
                          .f("max_width", num(a.max_width))
                          .f("max_height", num(a.max_height))
                          .f("max_area", num(a.max_area))
                          .f("max_file_size", num(a.max_file_size))
                          .f("max_frame_count", num(a.max_frame_count))
                          .f("format", opt(a.format, en<AnimationFormat>))
                          .f("quality", opt(a.quality, animation_quality))
                          .done())
      .f("video", Dbg("Video")
                      .f("enable", flag(v.enable))
                      .f("allow_audio", flag(v.allow_audio))
                      .f("max_width", num(v.max_width))
                      .f("max_height", num(v.max_height))
                      .f("max_area", num(v.max_area))
                      .f("max_file_size", num(v.max_file_size))
                      .f("max_frame_count", num(v.max_frame_count))
                      .f("video_codec", opt(v.video_codec, en<VideoCodec>))
                      .f("quality", video_quality)
                      .f("audio_codec", opt(v.audio_codec, en<AudioCodec>))
                      .done())
      .done();
}

// ---- writing (saving) ----

Status write_media(SourceWriter& w, const Media& m) {
  VEX_TRY(w.field("external_validation", m.external_validation));
  VEX_TRY(w.field("external_validation_timeout", m.external_validation_timeout));
  VEX_TRY(w.field("max_file_size", m.max_file_size));
  VEX_TRY(w.field("process_timeout", m.process_timeout));
  VEX_TRY(w.field("preprocess_steps", m.preprocess_steps));
  VEX_TRY(w.field("filters", m.filters));
  VEX_TRY(w.section("retention", [&]() -> Status {
    VEX_TRY(w.field("variants", m.retention.variants));
    return w.field("proxy", m.retention.proxy);
  }));
  VEX_TRY(w.section("image", [&]() -> Status {
    const Image& i = m.image;
    VEX_TRY(w.field("max_width", i.max_width));
    VEX_TRY(w.field("max_height", i.max_height));
    VEX_TRY(w.field("max_area", i.max_area));
    VEX_TRY(w.field("max_file_size", i.max_file_size));
    VEX_TRY(w.field("format", i.format));
    if (!i.quality) return {};
    return w.section("quality", [&]() -> Status {
      w.ensure_table();
      VEX_TRY(w.field("avif", i.quality->avif));
      VEX_TRY(w.field("png", i.quality->png));
      VEX_TRY(w.field("jpeg", i.quality->jpeg));
      VEX_TRY(w.field("jxl", i.quality->jxl));
      return w.field("webp", i.quality->webp);
    });
  }));
  VEX_TRY(w.section("animation", [&]() -> Status {
    const Animation& a = m.animation;
    VEX_TRY(w.field("max_width", a.max_width));
    VEX_TRY(w.field("max_height", a.max_height));
    VEX_TRY(w.field("max_area", a.max_area));
    VEX_TRY(w.field("max_file_size", a.max_file_size));
    VEX_TRY(w.field("max_frame_count", a.max_frame_count));
    VEX_TRY(w.field("format", a.format));
    if (!a.quality) return {};
    return w.section("quality", [&]() -> Status {
      w.ensure_table();
      VEX_TRY(w.field("apng", a.quality->apng));
      VEX_TRY(w.field("avif", a.quality->avif));
      return w.field("webp", a.quality->webp);
    });
  }));
  return w.section("video", [&]() -> Status {
    const Video& v = m.video;
    VEX_TRY(w.field("enable", v.enable));
    VEX_TRY(w.field("allow_audio", v.allow_audio));
    VEX_TRY(w.field("max_width", v.max_width));
    VEX_TRY(w.field("max_height", v.max_height));
    VEX_TRY(w.field("max_area", v.max_area));
    VEX_TRY(w.field("max_file_size", v.max_file_size));
    VEX_TRY(w.field("max_frame_count", v.max_frame_count));
    VEX_TRY(w.field("video_codec", v.video_codec));
    VEX_TRY(w.section("quality", [&]() -> Status {
      const VideoQuality& q = v.quality;
      VEX_TRY(w.field("crf_240", q.crf_240));
      VEX_TRY(w.field("crf_360", q.crf_360));
      VEX_TRY(w.field("crf_480", q.crf_480));
      VEX_TRY(w.field("crf_720", q.crf_720));
      VEX_TRY(w.field("crf_1080", q.crf_1080));
      VEX_TRY(w.field("crf_1440", q.crf_1440));
      VEX_TRY(w.field("crf_2160", q.crf_2160));
      return w.field("crf_max", q.crf_max);
    }));
    return w.field("audio_codec", v.audio_codec);
  });
}

Status write_store(SourceWriter& w, const Store& store) {
  VEX_TRY(w.field("type", type_tag(store)));
  if (const auto* f = std::get_if<Filesystem>(&store)) return w.field("path", f->path);
  const auto& o = std::get<ObjectStorage>(store);
  VEX_TRY(w.field("endpoint", o.endpoint));
  VEX_TRY(w.field("use_path_style", o.use_path_style));
  VEX_TRY(w.field("bucket_name", o.bucket_name));
  VEX_TRY(w.field("region", o.region));
  VEX_TRY(w.field("access_key", o.access_key));
  VEX_TRY(w.field("secret_key", o.secret_key));
  VEX_TRY(w.field("session_token", o.session_token));
  VEX_TRY(w.field("signature_duration", o.signature_duration));
  VEX_TRY(w.field("client_timeout", o.client_timeout));
  return w.field("public_endpoint", o.public_endpoint);
}

Status write_repo(SourceWriter& w, const Repo& repo) {
  VEX_TRY(w.field("type", type_tag(repo)));
  if (const auto* g = std::get_if<Glisk>(&repo)) {
    VEX_TRY(w.field("path", g->path));
    VEX_TRY(w.field("cache_capacity", g->cache_capacity));
    return w.field("export_path", g->export_path);
  }
  return w.field("url", std::get<Postgres>(repo).url);
}

}  // namespace

// ---- accessors ----

std::optional<uint8_t> ImageQuality::quality_for(const Image& image, ImageFormat format) {
  if (!image.quality) return std::nullopt;
  const ImageQuality& q = *image.quality;
  std::optional<uint8_t> v;
  switch (format) {
    case ImageFormat::Avif: v = q.avif; break;
    case ImageFormat::Png: v = q.png; break;
    case ImageFormat::Jpeg: v = q.jpeg; break;
    case ImageFormat::Jxl: v = q.jxl; break;
    case ImageFormat::Webp: v = q.webp; break;
  }
  if (!v) return std::nullopt;
  return std::min<uint8_t>(*v, 100);
}

std::optional<uint8_t> AnimationQuality::quality_for(const Animation& animation, AnimationFormat format) {
  if (!animation.quality) return std::nullopt;
  const AnimationQuality& q = *animation.quality;
  std::optional<uint8_t> v;
  switch (format) {
    case AnimationFormat::Apng: v = q.apng; break;
    case AnimationFormat::Avif: v = q.avif; break;
    case AnimationFormat::Gif: return std::nullopt;
    case AnimationFormat::Webp: v = q.webp; break;
  }
  if (!v) return std::nullopt;
  return std::min<uint8_t>(*v, 100);
}

uint8_t VideoQuality::crf_for(const Video& video, uint16_t width, uint16_t height) {
  const VideoQuality& q = video.quality;
  const uint16_t m = std::min(width, height);
  static constexpr uint16_t kBounds[] = {240, 360, 480, 720, 1080, 1440, 2160};
  const std::optional<uint8_t>* brackets[] = {&q.crf_240, &q.crf_360, &q.crf_480, &q.crf_720,
                                              &q.crf_1080, &q.crf_1440, &q.crf_2160};
  uint8_t value = q.crf_max;
  for (size_t i = 0; i < 7; ++i) {
    if (kBounds[i] < m) continue;
    // From the starting bracket upward, the first that is set.
    for (size_t j = i; j < 7; ++j) {
      if (*brackets[j]) {
        value = **brackets[j];
        break;
      }
    }
    break;
  }
  return std::min<uint8_t>(value, 63);
}

std::optional<std::span<const std::pair<std::string, std::string>>> Media::preprocess_steps_view() const {
  if (!preprocess_steps) return std::nullopt;
  return std::span<const std::pair<std::string, std::string>>(preprocess_steps->inner);
}

const std::filesystem::path* ConfigFile::old_repo_path() const {
  if (old_repo.path) return &*old_repo.path;
  if (const auto* g = std::get_if<Glisk>(&repo)) return &g->path;
  return nullptr;
}

const char* type_tag(const Store& store) {
  return std::holds_alternative<Filesystem>(store) ? "filesystem" : "object_storage";
}
const char* type_tag(const Repo& repo) { return std::holds_alternative<Glisk>(repo) ? "glisk" : "postgres"; }

Result<ConfigFile, ConfigError> read_config_file(const Value& tree) {
  const KeyPath root;
  VEX_TRY_ASSIGN(auto r, RecordView::open(tree, "ConfigFile",
                                          {{"server"}, {"client"}, {"upgrade"}, {"tracing"},
                                           {"metrics", true}, {"old_repo", true}, {"media"},
                                           {"repo"}, {"store"}},
                                          root));
  ConfigFile c;
  VEX_TRY_ASSIGN(c.server, read_server(r.required(0), r.path(0)));
  VEX_TRY_ASSIGN(c.client, read_client(r.required(1), r.path(1)));
  VEX_TRY_ASSIGN(c.upgrade, read_upgrade(r.required(2), r.path(2)));
  VEX_TRY_ASSIGN(c.tracing, read_tracing(r.required(3), r.path(3)));
  if (r.get(4)) {
    VEX_TRY_ASSIGN(c.metrics, read_metrics(*r.get(4), r.path(4)));
  }
  if (r.get(5)) {
    VEX_TRY_ASSIGN(c.old_repo, read_old_repo(*r.get(5), r.path(5)));
  }
  VEX_TRY_ASSIGN(c.media, read_media(r.required(6), r.path(6)));
  VEX_TRY_ASSIGN(c.repo, read_repo(r.required(7), r.path(7)));
  VEX_TRY_ASSIGN(c.store, read_store(r.required(8), r.path(8)));
  return c;
}

Result<Value, ConfigError> write_config_file(const ConfigFile& c) {
  SourceWriter w;
  VEX_TRY(write_common_sections(w, c));
  VEX_TRY(write_tracing_and_metrics(w, c));
  VEX_TRY(w.section("old_repo", [&] { return w.field("path", c.old_repo.path); }));
  VEX_TRY(w.section("media", [&] { return write_media(w, c.media); }));
  VEX_TRY(w.section("repo", [&] { return write_repo(w, c.repo); }));
  VEX_TRY(w.section("store", [&] { return write_store(w, c.store); }));
  return std::move(w).take();
}

std::string debug_text(const Store& store) {
  if (const auto* f = std::get_if<Filesystem>(&store)) return Dbg("Filesystem").f("path", path_text(f->path)).done();
  const auto& o = std::get<ObjectStorage>(store);
  return Dbg("ObjectStorage")
      .f("endpoint", url(o.endpoint))
      .f("use_path_style", flag(o.use_path_style))
      .f("bucket_name", text(o.bucket_name))
      .f("region", text(o.region))
      .f("access_key", "<redacted>")
      .f("secret_key", "<redacted>")
      .f("session_token", secret(o.session_token))
      .f("signature_duration", num(o.signature_duration))
      .f("client_timeout", num(o.client_timeout))
      .f("public_endpoint", opt(o.public_endpoint, url))
      .done();
}

std::string debug_text(const Repo& repo) {
  if (const auto* g = std::get_if<Glisk>(&repo))
    return Dbg("Glisk")
        .f("path", path_text(g->path))
        .f("cache_capacity", num(g->cache_capacity))
        .f("export_path", path_text(g->export_path))
        .done();
  return Dbg("Postgres").f("url", url(std::get<Postgres>(repo).url)).done();
}

std::string debug_text(const ConfigFile& c) {
  return Dbg("ConfigFile")
      .f("server", debug_server(c.server))
      .f("client", Dbg("Client").f("timeout", num(c.client.timeout)).done())
      .f("upgrade", Dbg("Upgrade").f("concurrency", num(c.upgrade.concurrency)).done())
      .f("tracing", debug_tracing(c.tracing))
      .f("metrics", Dbg("Metrics").f("prometheus_address", opt(c.metrics.prometheus_address, addr)).done())
      .f("old_repo", Dbg("OldRepo").f("path", opt(c.old_repo.path, path_text)).done())
      .f("media", debug_media(c.media))
      .f("repo", debug_text(c.repo))
      .f("store", debug_text(c.store))
      .done();
}

}  // namespace vex::config
