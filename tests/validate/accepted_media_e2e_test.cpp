// Unusual media against the real binary: what an upload is answered and what its variants
// are, for sources crafted at test time; and no stored or served file of a tagged source
// keeps anything of its tags, whatever the format.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/upload_service.h"
#include "support/hostile_media.h"

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;

const char* const kServed[] = {"apng", "avif", "gif", "jpeg", "jxl", "png", "webp"};

std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// One service for the suite, with the project's magick front first on its search path.
class AcceptedMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* path = std::getenv("PATH");
    service_ = new Service(Env{{"PATH", std::string(VEXILO_MAGICK_DIR) + ":" + (path ? path : "/usr/bin:/bin")}});
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(service_->port(), 0) << service_->output(); }
  static inline Service* service_ = nullptr;

  // Runs `command` in the scratch folder (it writes $OUT) and gives the file's bytes.
  std::string make(const std::string& name, const std::string& command) {
    const fs::path out = scratch_.path() / name;
    const auto r = test_media::shell("cd " + quote(scratch_.path().string()) + " && OUT=" + quote(out.string()) +
                                     " && " + command + " 2>&1");
    EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    return test_media::read_file(out);
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path file = scratch_.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  Answer upload_bytes(const std::string& name, const std::string& bytes) {
    return service_->curl("-F " + quote("images[]=@" + write(name, bytes).string() + ";filename=" + name), "/image");
  }
  // The answer to a GET of `path`, its body saved as `name` in the scratch folder.
  Answer get(const std::string& path, const std::string& name) {
    const fs::path out = scratch_.path() / name;
    fs::remove(out);
    Answer a = service_->curl("-o " + quote(out.string()), path);
    a.body = test_media::read_file(out);
    return a;
  }
  static std::string run(const std::string& command) { return test_media::shell(command + " 2>&1").out; }

  // What the readers of the issue's checks find of `hidden` in `file`: its raw bytes,
  // ImageMagick's verbose description and every tag ExifTool reads (unknown ones too, and
  // those of every track); a JPEG XL, whose profile no tag reader reaches inside the
  // codestream, is decoded first. An ISO base media file is read by libheif and ffprobe as
  // well: one picture, no Exif or XMP item, and no stream but its pictures'.
  void expect_clean(const fs::path& file, const std::string& hidden, const std::string& what) {
    EXPECT_EQ(test_media::read_file(file).find(hidden), std::string::npos) << what;
    const std::string verbose = run("identify-im6.q16 -verbose " + quote(file.string()));
    EXPECT_EQ(verbose.find(hidden), std::string::npos) << what << ": " << verbose;
    fs::path tags = file;
    const std::string bytes = test_media::read_file(file);
    const bool jxl = bytes.starts_with(std::string("\0\0\0\x0CJXL ", 8)) || bytes.starts_with("\xFF\x0A");
    if (jxl) {  // the decoder writes the profile of the colours the codestream names
      tags = file.string() + ".decoded.png";
      EXPECT_EQ(run("djxl " + quote(file.string()) + " " + quote(tags.string()) + " >/dev/null; echo $?"), "0\n") << what;
      EXPECT_EQ(run("jxlinfo " + quote(file.string())).find("ICC"), std::string::npos) << what;
    }
    if (bytes.substr(4, 4) == "ftyp") {
      const std::string heif = run("heif-info " + quote(file.string()));
      const std::string probed = run("ffprobe -v error -show_format -show_streams " + quote(file.string()));
      for (const std::string& found : {heif, probed}) EXPECT_EQ(found.find(hidden), std::string::npos) << what << ": " << found;
      if (bytes.substr(8, 4) == "avif" || bytes.substr(8, 4) == "avis") {
        EXPECT_EQ(heif.find("\nimage:", heif.find("image:") + 1), std::string::npos) << what << ": " << heif;
        for (const char* item : {"Exif:", "XMP:"}) EXPECT_EQ(heif.find(item), std::string::npos) << what << ": " << heif;
      }
      for (const char* type : {"codec_type=audio", "codec_type=subtitle", "codec_type=data"})
        EXPECT_EQ(probed.find(type), std::string::npos) << what << ": " << probed;
    }
    const std::string exif = run("exiftool -a -G1 -u -ee " + quote(tags.string()));
    EXPECT_EQ(exif.find(hidden), std::string::npos) << what << ": " << exif;
    EXPECT_EQ(exif.find("GPS"), std::string::npos) << what << ": " << exif;
    if (!jxl) {
      EXPECT_EQ(exif.find("ICC_Profile"), std::string::npos) << what << ": " << exif;
    }
  }
  // The upload of `bytes`, its stored original and every variant kept clean of `hidden`; the
  // stored original's bytes, none when the upload failed.
  std::optional<std::string> expect_nothing_kept(const std::string& name, const std::string& bytes,
                                                 const std::string& hidden) {
    const Answer a = upload_bytes(name, bytes);
    EXPECT_EQ(a.status, 201u) << name << ": " << a.body;
    if (a.status != 201u) return std::nullopt;
    const std::string file = a.json()["files"][0]["file"];
    EXPECT_EQ(get("/image/original/" + file, "original").status, 200u) << name;
    expect_clean(scratch_.path() / "original", hidden, name + " stored");
    const std::string stored = test_media::read_file(scratch_.path() / "original");
    for (const std::string ext : kServed) {
      for (const std::string query : {"thumbnail=64", "identity=1"}) {
        const std::string what = name + " -> " + ext + "?" + query;
        const Answer v = get("/image/process." + ext + "?src=" + file + "&" + query, "variant." + ext);
        EXPECT_EQ(v.status, 200u) << what << ": " << v.body.substr(0, 300);
        if (v.status == 200u) expect_clean(scratch_.path() / ("variant." + ext), hidden, what);
      }
    }
    return stored;
  }

  test_media::TempFolder scratch_{"vex-accepted"};
};

// Every source carries "Secret" in the places its format hides data; none of it may reach
// the stored original or a variant in any served format.
TEST_F(AcceptedMediaTest, NoStoredOrServedFileKeepsWhatTheSourceHid) {
  const std::string tag_jpeg =
      "convert-im6.q16 rose: -resize 120x90! tagged.jpg && exiftool -q -overwrite_original "
      "-IPTC:By-line=SecretByline -XMP:Description=SecretXmp -Comment=SecretComment tagged.jpg";
  // A GIF as ImageMagick writes one from a JPEG with IPTC (its own "MGKIPTC0000" and
  // "MGK8BIM0000" blocks), then an unknown application block, a plain text, a comment and
  // bytes after the trailer.
  std::string gif = make("tagged.gif", tag_jpeg + " && convert-im6.q16 tagged.jpg -delay 10 \\( +clone -negate \\) gif:$OUT");
  ASSERT_NE(gif.find("MGKIPTC0000"), std::string::npos);
  ASSERT_EQ(gif.back(), ';');
  gif.pop_back();
  gif += std::string("\x21\xFF\x0BSECRETAPP01\x06Secret\x00", 22) +
         std::string("\x21\x01\x0C", 3) + std::string(12, '\x01') + std::string("\x06Secret\x00", 8) +
         std::string("\x21\xFE\x06Secret\x00", 10) + ";SecretTail";
  // A WebP with EXIF and XMP, then a chunk of no known kind inside the RIFF and bytes after it.
  std::string webp = make("tagged.webp", tag_jpeg + " && exiftool -q -b -XMP tagged.jpg > x.xmp"
                                                    " && printf 'II*\\0SecretExif' > e.exif"
                                                    " && cwebp -quiet tagged.jpg -o plain.webp"
                                                    " && webpmux -set xmp x.xmp plain.webp -o x.webp"
                                                    " && webpmux -set exif e.exif x.webp -o $OUT");
  ASSERT_GT(webp.size(), 12u);
  webp += std::string("SECR\x06\0\0\0Secret", 14);
  webp.replace(4, 4, le32(static_cast<std::uint32_t>(webp.size() - 8)));
  webp += "SecretTail";
  // An H.264 video whose stream carries user data in an SEI message.
  const std::string mp4 = make(
      "tagged.mp4", "ffmpeg -nostdin -v error -f lavfi -i testsrc=s=120x90:r=10:d=1 -c:v libx264 -preset ultrafast "
                    "-bsf:v 'h264_metadata=sei_user_data=086f3693-b7b3-4f2c-9653-21492feee5b8+SecretSei' $OUT");
  // An HEVC video whose encoder wrote its settings as user data, in the frames and in the
  // decoder configuration.
  const std::string hevc = make("tagged-hevc.mp4", "ffmpeg -nostdin -v error -f lavfi -i testsrc=s=120x90:r=10:d=1 "
                                                   "-c:v libx265 -x265-params log-level=none -pix_fmt yuv420p $OUT");
  const struct {
    std::string name, bytes, hidden = "Secret";
  } sources[] = {
      {"tagged.jpg", test_media::read_file(scratch_.path() / "tagged.jpg")},
      {"tagged.gif", gif},
      {"tagged.webp", webp},
      {"tagged.mp4", mp4},
      {"tagged-hevc.mp4", hevc, "x265 (build"},
  };
  for (const auto& s : sources) {
    ASSERT_NE(s.bytes.find(s.hidden), std::string::npos) << s.name;
    expect_nothing_kept(s.name, s.bytes, s.hidden);
  }
}

// Text planted where each format hides it beside what decodes its pixels and timing (after
// and between a progressive JPEG's scans, in sub-blocks past a GIF's loop and control blocks
// and its image data's end code, in PNG chunks of the keep list padded past their length or
// out of their context and after an IDAT's zlib stream, in an ALPH beside a lossless WebP,
// in NAL units or OBUs no H.264, HEVC or AV1 picture is decoded from, in colour profiles of
// every format, an MP4's sample entry among them; in an AVIF's Exif and XMP items inside its
// meta box, in boxes of no kind a picture needs, a description property, handler and item
// names, media data no item uses, a second picture, and in the subtitle and sound tracks and
// handler names of sequences): none of it is in the stored original or any variant, and the
// stored original shows the pixels and timing of the file the text was planted in.
TEST_F(AcceptedMediaTest, PlantedBytesReachNoStoredOrServedFile) {
  const fs::path folder = scratch_.path() / "planted";
  fs::create_directories(folder);
  ASSERT_EQ(run("python3 " + quote(std::string(VEXILO_PLANTED_MEDIA)) + " " + quote(folder.string()) + "; echo $?"), "0\n");
  // The pixels of every frame, and the frame delays (ImageMagick's, and ffprobe's packets for
  // a video).
  auto decoded = [&](const fs::path& file) {
    const std::string f = quote(file.string());
    if (test_media::read_file(file).substr(4, 4) == "ftyp")
      return run("ffmpeg -v error -i " + f + " -map 0:v -f framemd5 - | grep -v '^#'");
    std::string in = f;
    const std::string bytes = test_media::read_file(file);
    if (bytes.starts_with(std::string("\0\0\0\x0CJXL ", 8)) || bytes.starts_with("\xFF\x0A")) {
      run("djxl " + f + " " + quote(file.string() + ".png"));
      in = quote(file.string() + ".png");
    }
    return run("identify-im6.q16 -format '%T %w %h,' " + in) +
           run("convert-im6.q16 " + in + " -coalesce -depth 8 rgba:- | md5sum");
  };
  for (const char* name : {"progressive-after-scan.jpg", "progressive-between-scans.jpg",
                           "gif-loop-sub-block.gif", "gif-control-sub-block.gif",
                           "gif-control-255.gif", "gif-second-loop.gif", "gif-after-end-code.gif",
                           "png-gAMA.png", "png-cLLi.png", "png-mDCv.png", "png-sBIT.png",
                           "png-frames-without-actl.png", "png-after-zlib.png", "png-profile.png",
                           "webp-alph-vp8l.webp", "webp-profile.webp", "jxl-profile.jxl",
                           "h264-units.mp4", "hevc-units.mp4", "av1-units.mp4", "mp4-profile.mp4",
                           "avif-idat-items.avif", "avif-boxes.avif", "avif-second-picture.avif",
                           "avis-tracks.avif", "avif-sequence.avif"}) {
    const std::string bytes = test_media::read_file(folder / name);
    const std::string source = std::string(name).substr(std::string(name).rfind('.'));
    const auto kept = expect_nothing_kept(std::string("planted") + source, bytes, "Planted");
    if (!kept || !fs::exists(folder / (std::string(name) + ".clean"))) continue;
    const fs::path stored = write(std::string("stored") + source, *kept);
    EXPECT_EQ(decoded(stored), decoded(folder / (std::string(name) + ".clean"))) << name;
  }
}

// Crafted sources, the request made of each, and its answer. A source accepted makes every
// variant asked of it, and an animation stays one; a source whose variants could not be
// made is refused at upload.
TEST_F(AcceptedMediaTest, WhatIsAcceptedMakesItsVariants) {
  // 40 frames of 1280x720: made one frame at a time by the variant tools.
  const std::string long_gif =
      make("long.gif", "ffmpeg -nostdin -v error -f lavfi -i testsrc=s=1280x720:r=10 -frames:v 40 $OUT");
  // A lossless JPEG (SOF3): ffprobe reads it, the variants' decoder does not.
  const std::string lossless = make(
      "lossless.jpg", "ffmpeg -nostdin -v error -f lavfi -i testsrc=s=64x48 -frames:v 1 -c:v ljpeg -pix_fmt yuvj420p -f image2 $OUT");
  // An animated WebP of 40x30 frames whose canvas says 20 wide: its frames run past it.
  const std::string anim = test_media::Fixtures::get().bytes("webp-anim");
  ASSERT_EQ(anim.substr(12, 4), "VP8X");
  std::string past = anim;
  past.replace(24, 3, std::string("\x13\0\0", 3));
  // The same, its last frame cut short, with a RIFF size that says so and one that does not.
  std::string cut = anim.substr(0, anim.size() - 40);
  std::string cut_sized = cut;
  cut_sized.replace(4, 4, le32(static_cast<std::uint32_t>(cut.size() - 8)));
  // 1,700 frames in one group of pictures behind an edit list that shows the last 10.
  const std::string edited = make(
      "edited.mp4", "ffmpeg -nostdin -v error -f lavfi -i color=c=gray:s=16x16:r=30 -frames:v 1700 -c:v libx264 "
                    "-preset ultrafast -g 100000 seg.mp4 && ffmpeg -nostdin -v error -ss 56.33 -i seg.mp4 -c copy $OUT");
  // Frames that differ only in pixels a thumbnail samples away.
  const std::string alike = make("alike.gif", "convert-im6.q16 -size 64x64 -delay 20 xc:red \\( xc:red -fill blue -draw 'point 1,1' \\) "
                                              "\\( xc:red -fill blue -draw 'point 3,3' \\) gif:$OUT");
  // Red, 40 % opaque throughout.
  const std::string translucent = make("translucent.png", "convert-im6.q16 -size 64x64 'xc:rgba(255,0,0,0.4)' png:$OUT");
  // 64x16, shown turned by a quarter.
  const std::string turned = make("turned.mp4", "ffmpeg -nostdin -v error -f lavfi -i testsrc=s=64x16:r=10:d=1 -c:v libx264 "
                                                "-preset ultrafast flat.mp4 && ffmpeg -nostdin -v error -i flat.mp4 -c copy "
                                                "-metadata:s:v:0 rotate=90 $OUT");
  // JPEGs: progressive (10 scans), the same with its last scan repeated to 1,100 scans (past
  // what ImageMagick reads), one whose frame header says 12 bits a sample, and one followed
  // by a second picture, as cameras store a preview.
  const std::string progressive =
      make("progressive.jpg", "convert-im6.q16 rose: -resize 120x90! -interlace JPEG $OUT");
  const std::size_t last_scan = progressive.rfind("\xFF\xDA");
  ASSERT_NE(last_scan, std::string::npos);
  std::string scans = progressive.substr(0, last_scan);
  for (int i = 0; i < 1091; ++i) scans += progressive.substr(last_scan, progressive.size() - 2 - last_scan);
  scans += "\xFF\xD9";
  std::string twelve = progressive;
  twelve[twelve.find("\xFF\xC2") + 4] = '\x0C';
  // Arithmetic-coded, which ImageMagick's libjpeg reads and ffmpeg does not.
  const std::string arithmetic = make("arithmetic.jpg", "convert-im6.q16 rose: -resize 120x90! plain.jpg && "
                                                        "jpegtran -arithmetic plain.jpg > $OUT");
  const std::string preview = progressive + make("small.jpg", "convert-im6.q16 rose: -resize 32x24! $OUT");
  // A start marker followed by a byte that begins no marker: ffprobe reads it, ExifTool not.
  std::string unmarked = progressive;
  unmarked[2] = '\xDF';
  // GIFs of two frames: one whose first frame is 0 pixels wide, one whose LZW codes would
  // start 13 bits wide.
  std::string empty_frame = alike;
  const std::size_t descriptor = empty_frame.find("\x2C\x00\x00\x00\x00");
  ASSERT_NE(descriptor, std::string::npos);
  std::string codes = empty_frame;
  empty_frame.replace(descriptor + 5, 2, std::string(2, '\0'));
  const unsigned char flags = static_cast<unsigned char>(codes[descriptor + 9]);
  codes[descriptor + 10 + ((flags & 0x80) ? 3 * (2u << (flags & 7)) : 0)] = '\x0C';
  // GIFs of two 64x64 frames whose LZW data ends after one pixel, and whose first code is
  // none the table holds.
  const std::string short_data = test_media::gif_frames(64, 64, 2, 64, 64, false);
  std::string junk_data = short_data;
  junk_data[junk_data.find('\x2C') + 12] = '\x07';
  // An animated WebP whose second frame's bitstream is cut short inside intact chunk sizes:
  // its frame tag gives a first partition longer than the chunk.
  std::string broken = anim;
  const std::size_t second = broken.find("VP8 ", broken.find("ANMF", broken.find("ANMF") + 4));
  ASSERT_NE(second, std::string::npos);
  broken.replace(second + 8, 3, std::string("\xE0\xFF\xFF", 3));
  // Video codecs in the other container than the one they are stored in.
  const std::string vp9_mp4 = make("vp9.mp4", "ffmpeg -nostdin -v error -f lavfi -i testsrc=s=64x48:r=10:d=1 -c:v libvpx-vp9 "
                                              "-deadline realtime -cpu-used 8 -f mp4 $OUT");
  const std::string h264_mkv = make("h264.mkv", "ffmpeg -nostdin -v error -f lavfi -i testsrc=s=64x48:r=10:d=1 -c:v libx264 "
                                                "-preset ultrafast -f matroska $OUT");
  // A grid of 16x16 tiles, as avifenc writes one: ffprobe reads it as 0x0.
  const std::string grid = make("grid.avif", "convert-im6.q16 -size 1024x1024 gradient:red-blue grid.png && "
                                             "avifenc -s 10 --grid 16x16 grid.png $OUT >/dev/null");
  // Two frames, each half transparent.
  const std::string halves = make("halves.gif", "convert-im6.q16 -size 64x64 xc:none -fill red -draw 'rectangle 0,0 31,63' "
                                                "-delay 10 \\( +clone -flop \\) -loop 0 gif:$OUT");
  const struct {
    std::string name, bytes, process;  // no process: the upload's answer alone
    unsigned status;
    std::string code;
    unsigned frames = 0;   // of a variant that must be an animation
    std::string size = "";  // the details' "W H", which the variant shows
    int opaque_percent = -1;  // of the variant's pixels, to within ten
  } cases[] = {
      {"translucent.png", translucent, "process.gif?", 200, "", 0, "", 40},
      // Every AVIF written keeps its source's alpha, still or animated.
      {"translucent.png", translucent, "process.avif?", 200, "", 0, "64 64", 0},
      {"halves.gif", halves, "process.avif?", 200, "", 2, "64 64", 50},
      {"grid.avif", grid, "process.png?", 200, "", 0, "1024 1024"},
      {"grid.avif", grid, "process.avif?thumbnail=64", 200, ""},
      {"turned.mp4", turned, "process.png?", 200, "", 0, "16 64"},
      {"long.gif", long_gif, "process.webp?", 200, "", 40},
      {"long.gif", long_gif, "process.webp?identity=1", 200, "", 40},
      {"long.gif", long_gif, "process.apng?", 200, "", 40},
      {"alike.gif", alike, "process.webp?thumbnail=4", 200, "", 3},
      {"alike.gif", alike, "process.gif?thumbnail=4", 200, "", 3},
      {"lossless.jpg", lossless, "", 400, "command-failure"},
      {"progressive.jpg", progressive, "process.webp?identity=1", 200, "", 0, "120 90"},
      {"scans.jpg", scans, "", 400, "command-failure"},
      {"twelve.jpg", twelve, "", 400, "command-failure"},
      {"unmarked.jpg", unmarked, "", 400, "command-failure"},
      // At once: ffprobe would spin on it until the time-out.
      {"cut.jxl", std::string("\0\0\0\x0CJXL \r\n\x87\n\0\0\0\x14ftypjxl \0\0\0\0jxl \0\0\0\x50jxlc\xFF\x0A", 42),
       "", 400, "command-failure"},
      {"arithmetic.jpg", arithmetic, "process.png?identity=1", 200, "", 0, "120 90"},
      // The trailing picture is dropped, the first kept.
      {"preview.jpg", preview, "process.png?identity=1", 200, "", 0, "120 90"},
      {"empty-frame.gif", empty_frame, "", 400, "command-failure"},
      {"codes.gif", codes, "", 400, "command-failure"},
      {"short-data.gif", short_data, "", 400, "command-failure"},
      {"junk-data.gif", junk_data, "", 400, "command-failure"},
      {"broken-frame.webp", broken, "", 400, "command-failure"},
      {"vp9.mp4", vp9_mp4, "process.png?", 200, "", 0, "64 48"},
      {"h264.mkv", h264_mkv, "process.png?", 200, "", 0, "64 48"},
      {"past.webp", past, "", 400, "command-failure"},
      {"cut.webp", cut, "", 400, "command-failure"},
      {"cut-sized.webp", cut_sized, "", 400, "command-failure"},
      {"edited.mp4", edited, "", 400, "validate-frames"},
  };
  for (const auto& c : cases) {
    const std::string what = c.name + " " + c.process;
    const Answer a = upload_bytes(c.name, c.bytes);
    if (c.process.empty()) {
      expect_error(a, c.status, c.code, what);
      continue;
    }
    ASSERT_EQ(a.status, 201u) << what << ": " << a.body;
    const std::string file = a.json()["files"][0]["file"];
    const auto details = a.json()["files"][0]["details"];
    const std::string size = std::to_string(details["width"].get<unsigned>()) + " " +
                             std::to_string(details["height"].get<unsigned>());
    if (!c.size.empty()) EXPECT_EQ(size, c.size) << what;
    const std::string ext = c.process.substr(8, c.process.find('?') - 8);
    const Answer v = get("/image/" + c.process + "&src=" + file, "case." + ext);
    ASSERT_EQ(v.status, c.status) << what << ": " << v.body.substr(0, 300);
    if (c.status != 200u) {
      EXPECT_EQ(nlohmann::json::parse(v.body).value("code", ""), c.code) << what;
      continue;
    }
    const fs::path out = scratch_.path() / ("case." + ext);
    if (!c.size.empty()) EXPECT_EQ(run("identify-im6.q16 -format '%w %h' " + quote(out.string())), c.size) << what;
    if (c.opaque_percent >= 0) {
      // ImageMagick 6 reads no AVIF alpha; avifdec does (an animation's first frame).
      const std::string pixels = ext == "avif" ? out.string() + ".png" : out.string();
      if (ext == "avif") run("avifdec " + quote(out.string()) + " " + quote(pixels) + " >/dev/null");
      const std::string rgba = run("convert-im6.q16 " + quote(pixels) + " -depth 8 rgba:-");
      ASSERT_FALSE(rgba.empty()) << what;
      std::size_t opaque = 0;
      for (std::size_t i = 3; i < rgba.size(); i += 4) opaque += static_cast<unsigned char>(rgba[i]) == 255;
      EXPECT_NEAR(100.0 * static_cast<double>(opaque) / static_cast<double>(rgba.size() / 4), c.opaque_percent, 10) << what;
    }
    if (c.frames == 0) continue;
    const std::string frames =
        ext == "webp" ? run("webpmux -info " + quote(out.string()) + " | sed -n 's/^Number of frames: //p'")
                      : run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                            quote(out.string()));
    EXPECT_EQ(frames, std::to_string(c.frames) + "\n") << what;
  }
}

// The chunks of a PNG, in their order: type and data.
std::vector<std::pair<std::string, std::string>> png_chunks(const std::string& png) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t n = (std::size_t{static_cast<unsigned char>(png[at])} << 24) |
                          (static_cast<unsigned char>(png[at + 1]) << 16) |
                          (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    out.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, n));
    at += 12 + n;
  }
  return out;
}

// PNGs whose structure the decoders read apart: image data split by text chunks (ffmpeg joins
// it, libpng stops at the first), an end that holds data (libpng only warns), image data cut
// short of its rows, and APNG frames of no pixels or past the canvas. Each is stored whole,
// with the pixels ffmpeg reads from the upload and variants made of it, or refused at once.
TEST_F(AcceptedMediaTest, PngStructuresAreStoredWholeOrRefused) {
  using test_media::hostile_detail::png_chunk;
  using test_media::hostile_detail::put_be32;
  const std::string source = make("plasma.png", "convert-im6.q16 -size 96x64 -seed 1 plasma:fractal PNG24:$OUT");
  std::string ihdr, data;
  for (const auto& [type, bytes] : png_chunks(source)) {
    if (type == "IHDR") ihdr = png_chunk("IHDR", bytes);
    if (type == "IDAT") data += bytes;
  }
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  const std::size_t third = data.size() / 3;
  const std::string interleaved = sig + ihdr + png_chunk("IDAT", data.substr(0, third)) +
                                  png_chunk("tEXt", std::string("Comment\0between", 15)) +
                                  png_chunk("IDAT", data.substr(third, third)) +
                                  png_chunk("tEXt", std::string("Comment\0again", 13)) +
                                  png_chunk("IDAT", data.substr(2 * third)) + png_chunk("IEND", "");
  const std::string full_end = sig + ihdr + png_chunk("IDAT", data) + png_chunk("IEND", "abcd");
  // Half of its rows (of 1 + 96 x 3 bytes), in a whole zlib stream.
  const std::string short_rows =
      sig + ihdr + png_chunk("IDAT", test_media::zlib_zeros((1 + 96 * 3) * 64 / 2)) + png_chunk("IEND", "");
  // A 32x32 APNG whose second frame control is 0x0, or 32x32 at x 16.
  auto second_frame = [&](std::uint32_t w, std::uint32_t h, std::uint32_t x) {
    const std::string apng = test_media::apng_frames(32, 32, 2, 2);
    const std::size_t type = apng.find("fcTL", apng.find("IDAT"));
    std::string fctl = apng.substr(type + 4, 26);
    std::string sizes;
    put_be32(sizes, w);
    put_be32(sizes, h);
    put_be32(sizes, x);
    fctl.replace(4, 12, sizes);
    return apng.substr(0, type - 4) + png_chunk("fcTL", fctl) + apng.substr(type + 4 + 26 + 4);
  };
  const struct {
    std::string name, bytes;
    unsigned status;
  } cases[] = {
      {"interleaved.png", interleaved, 201},
      {"full-end.png", full_end, 201},
      {"short-rows.png", short_rows, 400},
      {"empty-frame.png", second_frame(0, 0, 0), 400},
      {"off-canvas.png", second_frame(32, 32, 16), 400},
  };
  for (const auto& c : cases) {
    const Answer a = upload_bytes(c.name, c.bytes);
    if (c.status != 201u) {
      expect_error(a, c.status, "command-failure", c.name);
      continue;
    }
    ASSERT_EQ(a.status, 201u) << c.name << ": " << a.body;
    const std::string file = a.json()["files"][0]["file"];
    ASSERT_EQ(get("/image/original/" + file, "stored.png").status, 200u) << c.name;
    const std::string stored = quote((scratch_.path() / "stored.png").string());
    EXPECT_EQ(run("ffmpeg -v error -i " + stored + " -f framemd5 - | grep -v '^#'"),
              run("ffmpeg -v error -i " + quote((scratch_.path() / "plasma.png").string()) + " -f framemd5 - | grep -v '^#'"))
        << c.name;
    for (const std::string process : {"process.webp?thumbnail=64", "process.png?identity=1"})
      EXPECT_EQ(get("/image/" + process + "&src=" + file, "variant").status, 200u) << c.name << " " << process;
  }
}

// A PNG's EXIF orientation turns its picture as a JPEG's does: 96x64 tagged "Rotate 90 CW"
// is stored 64x96, untagged, its top left corner at the top right.
TEST_F(AcceptedMediaTest, APngIsTurnedByItsExifOrientation) {
  const std::string png = make("turned.png", "convert-im6.q16 -size 96x64 xc:white -fill red -draw 'rectangle 0,0 9,9' "
                                             "PNG24:$OUT && exiftool -q -overwrite_original -n -Orientation=6 $OUT");
  ASSERT_NE(png.find("eXIf"), std::string::npos);
  const Answer a = upload_bytes("turned.png", png);
  ASSERT_EQ(a.status, 201u) << a.body;
  const auto details = a.json()["files"][0]["details"];
  EXPECT_EQ(details["width"], 64);
  EXPECT_EQ(details["height"], 96);
  const std::string file = a.json()["files"][0]["file"];
  ASSERT_EQ(get("/image/original/" + file, "stored.png").status, 200u);
  const std::string stored = quote((scratch_.path() / "stored.png").string());
  EXPECT_EQ(run("identify-im6.q16 -format '%w %h %[pixel:p{60,2}] %[pixel:p{2,2}]' " + stored),
            "64 96 srgb(255,0,0) srgb(255,255,255)");
  EXPECT_EQ(run("exiftool -s3 -Orientation " + stored), "");
}

// With JPEG XL as the stored format, a 16-bit RGBA PNG (which cjxl 0.7 writes with 8-bit
// alpha, and djxl 0.7 then cannot decode) is stored as a JPEG XL that djxl decodes, and makes
// its variants, the JPEG XL one decoding as well.
TEST_F(AcceptedMediaTest, ASixteenBitRgbaPngStoredAsJpegXlMakesItsVariants) {
  const char* path = std::getenv("PATH");
  Service jxl(Env{{"PATH", std::string(VEXILO_MAGICK_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
                  {"VEXILO__MEDIA__IMAGE__FORMAT", "jxl"}});
  ASSERT_NE(jxl.port(), 0) << jxl.output();
  const fs::path png = scratch_.path() / "rgba16.png";
  make("rgba16.png", "convert-im6.q16 -size 64x48 gradient:red-blue -alpha set -channel A -fx 'i/w' -depth 16 PNG64:$OUT");
  const Answer a = jxl.curl("-F " + quote("images[]=@" + png.string()), "/image");
  ASSERT_EQ(a.status, 201u) << a.body;
  EXPECT_EQ(a.json()["files"][0]["details"]["format"], "Image");
  EXPECT_EQ(a.json()["files"][0]["details"]["content_type"], "image/jxl");
  const std::string file = a.json()["files"][0]["file"];
  auto decodes = [&](const std::string& request, const std::string& name) {
    const fs::path out = scratch_.path() / name;
    EXPECT_EQ(jxl.curl("-o " + quote(out.string()), request).status, 200u) << request;
    return run("djxl " + quote(out.string()) + " " + quote(out.string() + ".png") + " >/dev/null 2>&1; echo $?") == "0\n";
  };
  EXPECT_TRUE(decodes("/image/original/" + file, "stored.jxl"));
  for (const std::string ext : {"webp", "png", "avif"})
    EXPECT_EQ(jxl.curl("-o /dev/null", "/image/process." + ext + "?thumbnail=32&src=" + file).status, 200u) << ext;
  EXPECT_TRUE(decodes("/image/process.jxl?identity=1&src=" + file, "variant.jxl"));
}

// Pictures stored as AVIF keep their alpha, and so do the AVIF variants made of them: a still
// (read back by libheif's converter, as ImageMagick 6 reads no AVIF alpha) and an animation
// (its alpha track merged into the frames FFmpeg decodes).
TEST_F(AcceptedMediaTest, StoredAvifKeepsItsAlpha) {
  const char* path = std::getenv("PATH");
  Service avif(Env{{"PATH", std::string(VEXILO_MAGICK_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
                   {"VEXILO__MEDIA__IMAGE__FORMAT", "avif"},
                   {"VEXILO__MEDIA__ANIMATION__FORMAT", "avif"}});
  ASSERT_NE(avif.port(), 0) << avif.output();
  // The share of fully opaque pixels of an AVIF's first frame, as avifdec decodes it.
  auto opaque_percent = [&](const fs::path& file) {
    run("avifdec " + quote(file.string()) + " " + quote(file.string() + ".png") + " >/dev/null");
    const std::string rgba = run("convert-im6.q16 " + quote(file.string() + ".png") + " -depth 8 rgba:-");
    std::size_t opaque = 0;
    for (std::size_t i = 3; i < rgba.size(); i += 4) opaque += static_cast<unsigned char>(rgba[i]) == 255;
    return rgba.empty() ? -1.0 : 100.0 * static_cast<double>(opaque) / static_cast<double>(rgba.size() / 4);
  };
  const struct {
    std::string name, command;
    double opaque;
  } sources[] = {
      {"quarter.png", "convert-im6.q16 -size 64x64 xc:none -fill red -draw 'rectangle 0,0 31,31' png:$OUT", 25},
      {"halves.gif", "convert-im6.q16 -size 64x64 xc:none -fill red -draw 'rectangle 0,0 31,63' -delay 10 "
                     "\\( +clone -flop \\) -loop 0 gif:$OUT", 50},
  };
  for (const auto& s : sources) {
    const fs::path file = write(s.name, make(s.name, s.command));
    const Answer a = avif.curl("-F " + quote("images[]=@" + file.string()), "/image");
    ASSERT_EQ(a.status, 201u) << s.name << ": " << a.body;
    const std::string name = a.json()["files"][0]["file"];
    const fs::path stored = scratch_.path() / ("stored-" + s.name + ".avif");
    ASSERT_EQ(avif.curl("-o " + quote(stored.string()), "/image/original/" + name).status, 200u);
    EXPECT_NEAR(opaque_percent(stored), s.opaque, 5) << s.name << " stored";
    const fs::path variant = scratch_.path() / ("variant-" + s.name + ".avif");
    ASSERT_EQ(avif.curl("-o " + quote(variant.string()), "/image/process.avif?src=" + name + "&thumbnail=32").status, 200u);
    EXPECT_NEAR(opaque_percent(variant), s.opaque, 10) << s.name << " variant";
  }
}

}  // namespace
}  // namespace vex::handlers
