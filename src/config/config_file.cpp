/*
 * Moves the effective configuration between its tree and its records, and answers lookups that
 * depend on more than one key. Reading, saving, debug text and tags are handed to the generic
 * functions in the record namespace, which work on the record descriptions in the header. The
 * quality and path lookups run on a filled ConfigFile and change nothing in it.
 */
#include "config/config_file.h"

#include <algorithm>

namespace vex::config {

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
  // The field can hold up to 255, so the limit is applied here: a configured 150 comes out as 100.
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
  // Using the smaller side makes portrait and landscape equal: 1920x1080 and 1080x1920 both give
  // 1080 and start at crf_1080. If that is unset and crf_1440 is 31, the result is 31.
  const uint16_t m = std::min(width, height);
  static constexpr uint16_t kBounds[] = {240, 360, 480, 720, 1080, 1440, 2160};
  const std::optional<uint8_t>* brackets[] = {&q.crf_240, &q.crf_360, &q.crf_480, &q.crf_720,
                                              &q.crf_1080, &q.crf_1440, &q.crf_2160};
  // Stays in force when no bracket from the starting one upward is set, and when the smaller side
  // exceeds 2160.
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
    // The inner loop has already tried the larger brackets, so the outer one ends here even if
    // none was set.
    break;
  }
  return std::min<uint8_t>(value, 63);
}

std::optional<std::span<const std::pair<std::string, std::string>>> Media::preprocess_steps_view() const {
  if (!preprocess_steps) return std::nullopt;
  return std::span<const std::pair<std::string, std::string>>(preprocess_steps->inner);
}

const std::filesystem::path* ConfigFile::old_repo_path() const {
  // An explicit path wins even when the repository is a glisk one. The pointer refers into this
  // ConfigFile and must not outlive it.
  if (old_repo.path) return &*old_repo.path;
  if (const auto* g = std::get_if<Glisk>(&repo)) return &g->path;
  return nullptr;
}

const char* type_tag(const Store& store) { return record::tag_of(store); }
const char* type_tag(const Repo& repo) { return record::tag_of(repo); }

Result<ConfigFile, ConfigError> read_config_file(const Value& tree) {
  // With an empty starting path, KeyPath::child names top-level keys without a leading dot, as in
  // "server".
  return record::read_record<ConfigFile>(tree, KeyPath{}, false);
}

Result<Value, ConfigError> write_config_file(const ConfigFile& config) {
  SourceWriter w;
  VEX_TRY(record::write_members(w, config));
  return std::move(w).take();
}

std::string debug_text(const ConfigFile& config) { return record::debug_record(config); }
std::string debug_text(const Store& store) { return record::debug_value(store, false); }
std::string debug_text(const Repo& repo) { return record::debug_value(repo, false); }

}  // namespace vex::config
