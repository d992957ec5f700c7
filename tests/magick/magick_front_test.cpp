// The magick front over ImageMagick 6, run as the service runs it, on files made by
// independent encoders, with its outputs checked by independent readers (identify, ffprobe,
// djxl).
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/media/media_fixtures.h"

namespace {

using vex::test_media::Fixtures;
using vex::test_media::quote;
using vex::test_media::shell;
using vex::test_media::ShellResult;
using vex::test_media::TempFolder;

class MagickFrontTest : public ::testing::Test {
 protected:
  // Runs the front in an empty working folder with its own MAGICK_TEMPORARY_PATH; the
  // output lands in out_.
  // A `prefix` runs first in the same shell (a resource limit, say).
  ShellResult front(const std::string& args, const std::string& prefix = "") {
    std::string cmd = prefix + "cd " + quote(cwd_.path().string()) +
                      " && MAGICK_TEMPORARY_PATH=" + quote(tmp_.path().string()) + " " +
                      quote(VEXILO_MAGICK_FRONT) + " " + args + " > " + quote(out_.string()) +
                      " 2>/dev/null";
    return shell(cmd);
  }
  std::string out() const { return quote(out_.string()); }

  // An animation as independent readers see it: its canvas ("W H"), frame count and frame
  // delays in hundredths (webpmux for WebP, ffprobe's own demuxer for the others).
  struct Animation {
    std::string geometry;
    int frames = 0;
    std::vector<int> delays;
  };
  static Animation animation_of(const std::string& path, const std::string& format) {
    Animation a;
    std::string listing, delays;
    if (format == "WEBP") {
      listing = shell("webpmux -info " + quote(path) +
                      " | sed -n 's/^Canvas size: \\([0-9]*\\) x \\([0-9]*\\)$/\\1 \\2/p;s/^Number of frames: //p'")
                    .out;
      delays = shell("webpmux -info " + quote(path) + " | awk '$1 ~ /^[0-9]+:$/ { print $7 / 10 }'").out;
    } else {
      const std::string demuxer = format == "AVIF" ? "-f mov " : format == "APNG" ? "-f apng " : "";
      listing = shell("ffprobe -v error " + demuxer + "-count_frames -select_streams v:0 -show_entries "
                      "stream=width,height,nb_read_frames -of csv=p=0 " + quote(path) + " | sed 's/,/ /;s/,/\\n/'")
                    .out;
      delays = shell("ffprobe -v error " + demuxer + "-select_streams v:0 -show_entries packet=duration_time -of csv=p=0 " +
                     quote(path) + " | awk '{ printf \"%d\\n\", $1 * 100 + 0.5 }'")
                   .out;
    }
    std::istringstream lines(listing);
    std::getline(lines, a.geometry);
    lines >> a.frames;
    std::istringstream ticks(delays);
    for (int t; ticks >> t;) a.delays.push_back(t);
    return a;
  }
  std::string in(const std::string& fixture) { return quote(Fixtures::get().path(fixture).string()); }

  void TearDown() override {
    // Nothing may be left behind: no intermediates, no stray output files.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
    EXPECT_TRUE(std::filesystem::is_empty(cwd_.path()));
  }

  TempFolder tmp_{"vexilo-magick-tmp"};
  TempFolder cwd_{"vexilo-magick-cwd"};
  TempFolder work_{"vexilo-magick-out"};
  std::filesystem::path out_ = work_.path() / "out";
};

TEST_F(MagickFrontTest, PassesSupportedShapesToImageMagick) {
  auto r = front("convert -strip -auto-orient JPEG:" + in("jpeg") + " -quality 80 Webp:-");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("identify -format '%m %w %h' " + out()).out, "WEBP 70 46");

  r = front("convert -ping " + in("gif-3") + " JSON:");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("grep -c '\"format\": \"GIF\"' " + out()).out, "3\n");

  r = front("convert -ping " + in("png") + " INFO:");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("wc -l < " + out()).out, "1\n");
}

TEST_F(MagickFrontTest, WritesJpegXl) {
  auto r = front("convert -strip -auto-orient PNG:" + in("png") + " -quality 80 JXL:-");
  ASSERT_EQ(r.status, 0);
  auto decoded = work_.path() / "decoded.png";
  ASSERT_EQ(shell("djxl " + out() + " " + quote(decoded.string()) + " >/dev/null 2>&1").status, 0);
  EXPECT_EQ(shell("identify -format '%m %w %h' " + quote(decoded.string())).out, "PNG 64 48");

  // From an animation, the still is its first frame.
  r = front("convert GIF:" + in("gif-3") + " -coalesce -quality 100 JXL:-");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(shell("djxl " + out() + " " + quote(decoded.string()) + " >/dev/null 2>&1").status, 0);
  EXPECT_EQ(shell("identify -format '%m %w %h %[pixel:p{0,0}]' " + quote(decoded.string())).out,
            "PNG 32 24 srgb(255,0,0)");
}

TEST_F(MagickFrontTest, ReadsJpegXl) {
  auto r = front("convert JXL:" + in("jxl") + " -resize 50% PNG:-");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("identify -format '%m %w %h' " + out()).out, "PNG 35 23");
}

// cjxl 0.7 writes a 16-bit RGBA picture with 8-bit alpha, which djxl 0.7 cannot decode: what
// the front writes decodes with djxl, and what cjxl wrote decodes through the front, both at
// 16 bits with their alpha.
TEST_F(MagickFrontTest, JpegXlWithAlphaAtSixteenBitsDecodesBothWays) {
  const std::string png = quote((work_.path() / "rgba16.png").string());
  const std::string by_cjxl = quote((work_.path() / "cjxl.jxl").string());
  const std::string decoded = quote((work_.path() / "decoded.png").string());
  ASSERT_EQ(shell("convert -size 64x48 gradient:red-blue -alpha set -channel A -fx 'i/w' -depth 16 "
                  "PNG64:" + png + " && cjxl " + png + " " + by_cjxl + " >/dev/null 2>&1")
                .status,
            0);
  ASSERT_NE(shell("djxl " + by_cjxl + " " + decoded + " >/dev/null 2>&1").status, 0);

  // And one of 16-bit RGB whose transparent colour is its "tRNS" chunk.
  const std::string keyed = quote((work_.path() / "keyed16.png").string());
  ASSERT_EQ(shell("convert -size 64x48 gradient:red-blue -depth 16 -transparent blue PNG:" + keyed).status, 0);
  for (const std::string source : {png, keyed}) {
    for (const std::string quality : {"80", "100"}) {
      auto r = front("convert -strip -auto-orient PNG:" + source + " -quality " + quality + " JXL:-");
      ASSERT_EQ(r.status, 0);
      ASSERT_EQ(shell("djxl " + out() + " " + decoded + " >/dev/null 2>&1").status, 0) << source << " " << quality;
      EXPECT_EQ(shell("identify -format '%m %w %h %z %A' " + decoded).out, "PNG 64 48 16 True") << source << " " << quality;
    }
  }
  auto r = front("convert JXL:" + by_cjxl + " PNG:-");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("identify -format '%m %w %h %z %A' " + out()).out, "PNG 64 48 16 True");
}

TEST_F(MagickFrontTest, ReadsOnlyTheFirstFrameOfAnAnimatedJpegXl) {
  // 300 frames of 1920x1080: every frame decoded takes gigabytes, the first alone does not.
  const std::string anim = quote((work_.path() / "anim.jxl").string());
  const std::string gif = quote((work_.path() / "anim.gif").string());
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=1920x1080:r=30:d=10 " + gif +
                  " && cjxl -e 1 -d 1 " + gif + " " + anim + " >/dev/null 2>&1")
                .status,
            0);
  // The data limit the service gives its tools, at 1 GiB.
  auto r = front("convert JXL:" + anim + " -thumbnail 64x64 PNG:-", "ulimit -d 1048576 && ");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("identify -format '%m %w %h' " + out()).out, "PNG 64 36");
}

TEST_F(MagickFrontTest, WritesApngWithTheFrameDelays) {
  auto r = front("convert -coalesce -strip -auto-orient GIF:" + in("gif-3") + " APNG:-");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames,width,height"
                  " -of csv=p=0 " + out()).out,
            "apng,32,24,3\n");
  EXPECT_EQ(shell("ffprobe -v error -show_entries packet=duration_time -of csv=p=0 " + out()).out,
            "0.200000\n0.500000\n1.000000\n");
}

TEST_F(MagickFrontTest, ReadsApngWithTheFrameDelays) {
  // The fixture plays at two frames a second: every delay is 50 hundredths.
  auto r = front("convert APNG:" + in("apng") + " -coalesce -sample '16x16>' GIF:-");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("identify -format '%m %w %h %T\\n' " + out()).out,
            "GIF 16 16 50\nGIF 16 16 50\nGIF 16 16 50\n");

  r = front("convert -coalesce -strip -auto-orient APNG:" + in("apng") + " APNG:-");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("ffprobe -v error -show_entries packet=duration_time -of csv=p=0 " + out()).out,
            "0.500000\n0.500000\n0.500000\n");
}

TEST_F(MagickFrontTest, WritesAnimatedWebpWithTheFrameDelays) {
  auto r = front("convert -coalesce -strip -auto-orient GIF:" + in("gif-3") + " -quality 80 WEBP:-");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("webpmux -info " + out() + " | awk '$1 ~ /^[0-9]+:$/ { print $2, $3, $7 }'").out,
            "32 24 200\n32 24 500\n32 24 1000\n");
}

TEST_F(MagickFrontTest, WritesAnimatedAvif) {
  auto r = front("convert -coalesce -strip -auto-orient GIF:" + in("gif-3") + " -quality 60 AVIF:-");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames,width,height"
                  " -of csv=p=0 " + out()).out,
            "av1,32,24,3\n");
}

TEST_F(MagickFrontTest, RefusesWhatItCannotDoCorrectly) {
  const std::vector<std::string> refused = {
      "identify " + in("png"),
      "convert PNG:" + in("png") + " TIFF:-",
      "convert PNG:" + in("png") + " JXL:" + quote((work_.path() / "x.jxl").string()),
      "convert MVG:" + in("text") + " PNG:-",
      "convert TEXT:" + in("text") + " PNG:-",
      "convert -ping " + in("text") + " INFO:",
      "convert",
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args);
    auto r = front(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(shell("wc -c < " + out()).out, "0\n");
  }
}

TEST_F(MagickFrontTest, NamesTheTypeOfARefusedUpload) {
  // The policy refuses the SVG reader; discovery still learns what the file was.
  auto r = front("convert -ping " + in("svg") + " JSON:");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(vex::test_media::read_file(out_),
            "[{\"image\":{\"format\":\"SVG\",\"geometry\":{\"width\":0,\"height\":0}}}]\n");
}

}  // namespace

TEST_F(MagickFrontTest, ReadsAnimatedAvifFrameByFrame) {
  // ImageMagick alone would see the primary image only; the fixture plays at five frames a
  // second.
  auto r = front("convert AVIF:" + in("fmt-avif-anim") + " -coalesce -sample '60x60>' GIF:-");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("identify -format '%m %w %h %T\\n' " + out()).out,
            "GIF 60 45 20\nGIF 60 45 20\nGIF 60 45 20\n");
}

TEST_F(MagickFrontTest, DecodesAJpegAtTheSmallestScaleThatCoversTheFirstScaling) {
  // ImageMagick replaced by a script that records its arguments and reads every header as
  // the case's source size.
  const auto log = work_.path() / "im6.log";
  const auto fake = work_.path() / "im6";
  std::ofstream(fake) << "#!/bin/sh\nif [ \"$1\" = -ping ]; then echo \"$SOURCE_SIZE\"; exit 0; fi\n"
                      << "printf '%s\\n' \"$*\" > " << quote(log.string()) << "\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  struct Case {
    std::string input, ops, hint, source = "4000 3000";
  };
  const Case cases[] = {
      {"JPEG", "-sample '256x256>'", "256x256"},
      {"JPEG", "-filter Lanczos -resize '100x100>'", "100x100"},
      {"JPEG", "-resize '10000@>'", "100x100"},
      {"JPEG", "-resize '10001@>'", "101x101"},
      {"JPEG", "-blur 0x2 -sample '64x64>'", ""},  // a blur sees every source pixel
      {"JPEG", "-gravity center -crop 1:1+0+0 -sample '64x64>'", ""},
      {"PNG", "-sample '64x64>'", ""},
      // A box the source does not cover in both sides has no scale to decode at.
      {"JPEG", "-sample '256x256>'", "", "256 255"},
      {"JPEG", "-filter Lanczos -resize '100x100>'", "", "99 4000"},
      {"JPEG", "-resize '10000@>'", "", "640 99"},
      {"JPEG", "-sample '256x256>'", "256x256", "256 256"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log);
    auto r = shell("SOURCE_SIZE=" + quote(c.source) + " VEXILO_IM6_CONVERT=" + quote(fake.string()) +
                   " " + quote(VEXILO_MAGICK_FRONT) + " convert " + c.input + ":" + in("jpeg") + " " +
                   c.ops + " WEBP:-");
    ASSERT_EQ(r.status, 0) << c.ops;
    const std::string args = vex::test_media::read_file(log);
    if (c.hint.empty())
      EXPECT_EQ(args.find("jpeg:size"), std::string::npos) << c.ops << ": " << args;
    else
      EXPECT_EQ(args.rfind("-define jpeg:size=" + c.hint + " " + c.input + ":", 0), 0u) << c.ops << ": " << args;
  }

  // With the real ImageMagick the result has the geometry of a full decode; a box larger
  // than the source, in one side or both, leaves it at its own size.
  const auto big = work_.path() / "big.jpg";
  ASSERT_EQ(shell("convert-im6.q16 -size 1999x1001 gradient:red-blue jpg:" + quote(big.string())).status, 0);
  const struct {
    std::string ops, expected;
  } real[] = {
      {"-sample '256x256>'", ""},
      {"-resize '20000@>'", ""},
      {"-sample '1500x1500>'", ""},
      {"-sample '2000x2000>'", "1999 1001"},
      {"-sample '4000x4000>'", "1999 1001"},
      {"-filter Lanczos2 -resize '1500x1500>'", ""},
      {"-filter Mitchell -resize '2000x2000>'", "1999 1001"},
      {"-filter Lanczos -resize '4000x4000>'", "1999 1001"},
      {"-resize '1500000@>'", ""},
      {"-resize '2001000@>'", "1999 1001"},
      {"-resize '16000000@>'", "1999 1001"},
  };
  for (const auto& c : real) {
    auto r = front("convert JPEG:" + quote(big.string()) + " " + c.ops + " PNG:-");
    ASSERT_EQ(r.status, 0);
    auto full = shell("convert-im6.q16 JPEG:" + quote(big.string()) + " " + c.ops + " -format '%w %h' info:");
    const std::string got = shell("identify -format '%w %h' " + out()).out;
    EXPECT_EQ(got, full.out) << c.ops;
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected) << c.ops;
    }
  }
}

// A crop's result is an image of its own: no page left from the source's canvas, for stills
// and for every frame of an animation.
TEST_F(MagickFrontTest, ACropLeavesNoCanvasOfTheSource) {
  const struct {
    std::string input, output;
  } cases[] = {{"PNG:" + in("png"), "PNG:-"}, {"GIF:" + in("gif-3"), "GIF:-"}, {"GIF:" + in("gif-3"), "APNG:-"}};
  for (const auto& c : cases) {
    auto r = front("convert " + c.input + (c.input.rfind("GIF", 0) == 0 ? " -coalesce" : "") +
                   " -gravity center -crop 1:1+0+0 " + c.output);
    ASSERT_EQ(r.status, 0) << c.input << " -> " << c.output;
    auto page = shell("identify -format '%w %h %W %H %X %Y\\n' " + out());
    ASSERT_EQ(page.status, 0);
    std::istringstream lines(page.out);
    for (std::string line; std::getline(lines, line);) {
      int w, h, pw, ph, x, y;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %d %d %d", &w, &h, &pw, &ph, &x, &y), 6) << line;
      EXPECT_EQ(w, h) << c.output << ": " << line;
      EXPECT_EQ(pw, w) << c.output << ": " << line;
      EXPECT_EQ(ph, h) << c.output << ": " << line;
      EXPECT_EQ(x, 0) << c.output << ": " << line;
      EXPECT_EQ(y, 0) << c.output << ": " << line;
    }
  }
}

// An animation whose frames do not fit ImageMagick's memory as a whole is made one frame at
// a time; each operation keeps ImageMagick's geometry and every frame comes out (WebP's
// encoder merges frames that came out alike).
TEST_F(MagickFrontTest, MakesALargeAnimationFrameByFrameWithImageMagicksGeometry) {
  const int frames = 17;  // of 1920x1080: beyond the 256 MiB held whole, at 8 bytes a pixel
  const auto gif = work_.path() / "large.gif";
  const auto webp = work_.path() / "large.webp";
  const std::string graph =
      "color=c=navy:s=1920x1080:r=25[bg];color=c=yellow:s=24x24:r=25[fg];"
      "[bg][fg]overlay=x=n*40:y=500:shortest=1";
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -filter_complex " + quote(graph) + " -frames:v " + std::to_string(frames) +
                  " -y " + quote(gif.string()))
                .status,
            0);
  const auto bg = work_.path() / "bg.webp", fg = work_.path() / "fg.webp";
  ASSERT_EQ(shell("convert-im6.q16 -size 1920x1080 xc:navy png:- | cwebp -quiet -m 0 -o " + quote(bg.string()) +
                  " -- - && convert-im6.q16 -size 24x24 xc:yellow png:- | cwebp -quiet -m 0 -o " + quote(fg.string()) + " -- -")
                .status,
            0);
  std::string mux = "webpmux -frame " + quote(bg.string()) + " +40+0+0+0-b";
  for (int k = 1; k < frames; ++k) mux += " -frame " + quote(fg.string()) + " +40+" + std::to_string(k * 40) + "+500+1+b";
  ASSERT_EQ(shell(mux + " -loop 0 -o " + quote(webp.string()) + " >/dev/null 2>&1").status, 0);

  const struct {
    std::string input, ops, output;
  } cases[] = {
      {"GIF:" + quote(gif.string()), "-sample '200x200>'", "GIF"},
      {"GIF:" + quote(gif.string()), "-filter Mitchell -resize '300x300>' -gravity center -crop 1:1+0+0 -blur 0x2", "AVIF"},
      {"WEBP:" + quote(webp.string()), "-sample '4000x4000>' -gravity center -crop 4:3+0+0 -sample '99x99>'", "WEBP"},
      {"WEBP:" + quote(webp.string()), "-filter Lanczos2 -resize '40000@>'", "APNG"},
      {"WEBP:" + quote(webp.string()), "-sample '200x200>' -blur 0x1", "GIF"},
      // A chain with no step: the composed frames as they are.
      {"GIF:" + quote(gif.string()), "", "WEBP"},
      {"WEBP:" + quote(webp.string()), "", "APNG"},
  };
  for (const auto& c : cases) {
    auto r = front("convert " + c.input + " -coalesce " + c.ops + " -quality 60 " + c.output + ":-");
    ASSERT_EQ(r.status, 0) << c.ops;
    auto whole = shell("convert-im6.q16 " + c.input + " -coalesce " + c.ops + " +repage -format '%w %h\\n' info: | head -n1");
    const Animation got = animation_of(out_.string(), c.output);
    EXPECT_EQ(got.geometry + "\n", whole.out) << c.ops << " -> " << c.output;
    if (c.output == "WEBP") {
      EXPECT_GE(got.frames, 2) << c.ops << " -> " << c.output;
    } else {
      EXPECT_EQ(got.frames, frames) << c.ops << " -> " << c.output;
    }
  }
  // ImageMagick never holds every frame, not even to measure the chain's geometry: with a
  // pixel cache of about one frame, an animation of full-size frames is still made.
  const auto full = work_.path() / "full.webp";
  std::string full_mux = "webpmux";
  for (int k = 0; k < frames; ++k) full_mux += " -frame " + quote(bg.string()) + " +40+0+0+0-b";
  ASSERT_EQ(shell(full_mux + " -loop 0 -o " + quote(full.string()) + " >/dev/null 2>&1").status, 0);
  auto r = front("convert WEBP:" + quote(full.string()) + " -coalesce -gravity center -crop 1:1+0+0 -sample '100x100>' GIF:-",
                 "export MAGICK_MEMORY_LIMIT=20MiB MAGICK_MAP_LIMIT=20MiB MAGICK_DISK_LIMIT=20MiB; ");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(shell("convert-im6.q16 " + out() + " -coalesce -format '%w %h\\n' info: | sort | uniq -c | awk '{print $1, $2, $3}'").out,
            std::to_string(frames) + " 100 100\n");
}

// ImageMagick 6 reads one image of an APNG and the primary image of an AVIF, so both are
// decoded by ffmpeg; long ones are made frame by frame like a GIF, within the address space the
// tools get (a thread per core of full-size frames is past it even for a short animation).
// Every frame comes out with its delay, the play count is kept, and the geometry is
// ImageMagick's on the first frame.
TEST_F(MagickFrontTest, MakesALongApngOrAvifFrameByFrameWithinTheMemoryBound) {
  const auto dir = work_.path();
  auto at = [&](const std::string& name) { return (dir / name).string(); };
  // A box moving on navy, with delays of 8 and 20 hundredths in turn (on the source's 1/25 s).
  auto graph = [](const std::string& size) {
    return "color=c=navy:s=" + size + ":r=25[bg];color=c=yellow:s=100x100:r=25[fg];"
           "[bg][fg]overlay=x=n*20:y=n*10:shortest=1,settb=1/100,setpts=N*14-6*mod(N\\,2)";
  };
  auto make = [&](const std::string& size, int frames) {
    return "ffmpeg -nostdin -v error -filter_complex " + quote(graph(size)) + " -frames:v " + std::to_string(frames) +
           " -fps_mode passthrough ";
  };
  // 44 frames of 1024x768 are just past the 256 MiB held whole; 16 of 1920x1080 just below.
  ASSERT_EQ(shell(make("1024x768", 44) + "-plays 3 -f apng -y " + quote(at("long.apng")) + " && " + make("1024x768", 44) +
                  "-c:v libaom-av1 -cpu-used 8 -row-mt 1 -crf 50 -b:v 0 -pix_fmt yuv420p -f avif -y " +
                  quote(at("long.avif")) + " && " + make("1920x1080", 16) + "-plays 3 -f apng -y " +
                  quote(at("short.apng")))
                .status,
            0);
  const struct {
    std::string input, ops, output;
  } cases[] = {
      {"long.apng", "-sample '300x300>'", "GIF"},
      {"long.apng", "-blur 0x2", "WEBP"},
      {"long.apng", "-filter Lanczos -resize '200x200>' -gravity center -crop 1:1+0+0", "APNG"},
      {"long.avif", "-sample '300x300>'", "AVIF"},
      {"long.avif", "-sample '200x200>' -blur 0x1", "GIF"},
      {"long.avif", "", "APNG"},
      {"short.apng", "-sample '100x100>'", "GIF"},  // held whole by ImageMagick, as before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.ops + " -> " + c.output);
    const bool apng = c.input.ends_with(".apng");
    const Animation in = animation_of(at(c.input), apng ? "APNG" : "AVIF");
    ASSERT_GT(in.frames, 1);
    ASSERT_EQ(in.delays.size(), static_cast<std::size_t>(in.frames));
    // The address space the service gives each tool; for a long animation, ImageMagick's pixel
    // cache is bounded below the whole animation (277 MB) as well: it never holds more than a frame.
    const bool held = c.input == "short.apng";
    auto r = front("convert " + std::string(apng ? "APNG:" : "AVIF:") + quote(at(c.input)) + " -coalesce " + c.ops +
                       " -quality 60 " + c.output + ":-",
                   std::string("ulimit -v 1800000 && ") +
                       (held ? "" : "export MAGICK_MEMORY_LIMIT=64MiB MAGICK_MAP_LIMIT=64MiB MAGICK_DISK_LIMIT=64MiB && "));
    ASSERT_EQ(r.status, 0);
    Animation got = animation_of(out_.string(), c.output);
    ASSERT_EQ(shell("ffmpeg -nostdin -v error -f " + std::string(apng ? "apng" : "mov") + " -i " + quote(at(c.input)) +
                    " -frames:v 1 -y " + quote(at("first.png")))
                  .status,
              0);
    EXPECT_EQ(got.geometry + "\n",
              shell("convert-im6.q16 " + quote(at("first.png")) + " " + c.ops + " +repage -format '%w %h\\n' info:").out);
    EXPECT_EQ(got.frames, in.frames);
    // The last frame's delay is the encoder's own in AVIF (a millisecond), on every route
    // through ffmpeg's encoders.
    std::vector<int> delays = in.delays;
    if (c.output == "AVIF") {
      delays.pop_back();
      if (!got.delays.empty()) got.delays.pop_back();
    }
    EXPECT_EQ(got.delays, delays);
    if (apng && (c.output == "APNG" || c.output == "WEBP")) {
      const std::string bytes = vex::test_media::read_file(out_);
      const auto chunk = bytes.find(c.output == "APNG" ? "acTL" : "ANIM");
      ASSERT_NE(chunk, std::string::npos);
      // acTL's play count is big-endian after its frame count; ANIM's little-endian after the
      // chunk's size and the background colour.
      const std::size_t at_plays = chunk + (c.output == "APNG" ? 8 : 12);
      ASSERT_GT(bytes.size(), at_plays + 4);
      const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at_plays + k]); };
      const unsigned plays = c.output == "APNG" ? (byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3))
                                                : (byte(0) | byte(1) << 8);
      EXPECT_EQ(plays, 3u);
    }
  }
}

// webp-frames draws a frame straight onto its canvas when nothing in it blends with what is
// below, and leaves the rest to libwebp's compositor. Either way each frame must come out as
// ImageMagick composes the animation, to rounding (pixels transparent in both may differ in
// colour): opaque frames disposed to the background, a full frame, a lossless one, a
// transparent first frame, and a converted GIF whose transparent frames blend. A lossless
// frame whose header says it has no alpha may still be translucent (ImageMagick believes the
// header): blended over an opaque frame, every pixel stays opaque.
TEST_F(MagickFrontTest, WebpFramesComposesEveryFrameAsImageMagickDoes) {
  const auto dir = work_.path();
  auto at = [&](const std::string& name) { return quote((dir / name).string()); };
  ASSERT_EQ(shell("cd " + quote(dir.string()) +
                  " && convert-im6.q16 -size 64x48 xc:navy bg.png && convert-im6.q16 -size 16x16 xc:yellow fg.png"
                  " && convert-im6.q16 -size 16x16 xc:none -fill red -draw 'circle 8,8 8,2' dot.png"
                  " && convert-im6.q16 -size 64x48 gradient:red-blue full.png"
                  " && for f in bg fg dot full; do cwebp -quiet -q 50 $f.png -o $f.webp"
                  " && cwebp -quiet -lossless $f.png -o $f-lossless.webp || exit 1; done"
                  " && ffmpeg -nostdin -v error -f lavfi -i testsrc=s=64x48:r=10 -frames:v 12 -y t.gif"
                  " && gif2webp -quiet t.gif -o gif2webp.webp")
                .status,
            0);
  const std::string disposed = "webpmux -frame " + at("bg.webp") + " +50+0+0+0-b -frame " + at("fg.webp") +
                               " +50+10+10+1+b -frame " + at("fg.webp") + " +50+20+12+0+b -frame " + at("full.webp") +
                               " +50+0+0+1-b -frame " + at("fg-lossless.webp") + " +50+4+4+0-b -o " + at("disposed.webp");
  const std::string transparent_first = "webpmux -frame " + at("dot.webp") + " +50+0+0+1+b -frame " + at("fg.webp") +
                                        " +50+20+12+0+b -frame " + at("dot-lossless.webp") + " +50+40+30+0-b -o " +
                                        at("first.webp");
  ASSERT_EQ(shell(disposed + " >/dev/null && " + transparent_first + " >/dev/null").status, 0);
  {
    // Half-transparent red, lossless, with the alpha bit of its header cleared.
    ASSERT_EQ(shell("cd " + quote(dir.string()) +
                    " && convert-im6.q16 -size 16x16 'xc:rgba(255,0,0,0.5)' half.png && cwebp -quiet -lossless half.png -o "
                    "half.webp")
                  .status,
              0);
    std::string half = vex::test_media::read_file(dir / "half.webp");
    ASSERT_GT(half.size(), 25u);
    ASSERT_EQ(half.substr(12, 4), "VP8L");
    half[24] = static_cast<char>(half[24] & ~0x10);
    std::ofstream(dir / "unflagged.webp", std::ios::binary) << half;
    ASSERT_EQ(shell("webpmux -frame " + at("bg.webp") + " +50+0+0+0-b -frame " + at("unflagged.webp") + " +50+10+10+0+b -o " +
                    at("unflagged-over.webp") + " >/dev/null")
                  .status,
              0);
  }
  const std::string frames_tool = quote((std::filesystem::path(VEXILO_MAGICK_FRONT).parent_path() / "webp-frames").string());
  ASSERT_EQ(shell(frames_tool + " " + at("unflagged-over.webp") + " " + at("times.txt") + " > " + at("drawn.rgba")).status, 0);
  const std::string over = vex::test_media::read_file(dir / "drawn.rgba");
  ASSERT_EQ(over.size(), 2u * 64 * 48 * 4);
  for (std::size_t i = 3; i < over.size(); i += 4)
    ASSERT_EQ(static_cast<unsigned char>(over[i]), 255u) << "a translucent frame was not blended, pixel " << i / 4;
  for (const std::string name : {"disposed.webp", "first.webp", "gif2webp.webp"}) {
    ASSERT_EQ(shell(frames_tool + " " + at(name) + " " + at("times.txt") + " > " + at("drawn.rgba")).status, 0) << name;
    ASSERT_EQ(shell("convert-im6.q16 " + at(name) + " -coalesce -depth 8 RGBA:" + at("composed.rgba")).status, 0) << name;
    const std::string drawn = vex::test_media::read_file(dir / "drawn.rgba");
    const std::string composed = vex::test_media::read_file(dir / "composed.rgba");
    ASSERT_EQ(drawn.size(), composed.size()) << name;
    ASSERT_FALSE(drawn.empty()) << name;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < drawn.size(); i += 4) {
      auto px = [](const std::string& s, std::size_t k) { return static_cast<int>(static_cast<unsigned char>(s[k])); };
      if (px(drawn, i + 3) == 0 && px(composed, i + 3) == 0) continue;
      for (std::size_t c = 0; c < 4; ++c)
        if (std::abs(px(drawn, i + c) - px(composed, i + c)) > 1) {
          ++differ;
          break;
        }
    }
    EXPECT_EQ(differ, 0u) << name << ": pixels unlike ImageMagick's, of " << drawn.size() / 4;
  }
}

// GIF has no partial transparency: a long animation made frame by frame dithers its alpha, as
// ImageMagick's GIFs do, so that as many pixels show as the opacity says; opaque pixels stay
// opaque and transparent ones transparent. Frames of a red column, a transparent one and a
// half 40 % opaque, read back as composed by ffmpeg's GIF decoder.
TEST_F(MagickFrontTest, DithersPartialOpacityOfALongAnimationToGif) {
  const int frames = 40, side = 1024;  // beyond the frames held whole
  const auto dir = work_.path();
  auto at = [&](const std::string& name) { return quote((dir / name).string()); };
  ASSERT_EQ(shell("cd " + quote(dir.string()) +
                  " && convert-im6.q16 -size 256x1024 xc:red -size 256x1024 xc:none -size 512x1024 'xc:rgba(0,0,255,0.4)'"
                  " +append png:- | cwebp -quiet -lossless -z 0 -o columns.webp -- -"
                  " && convert-im6.q16 -size 1024x1024 xc:navy png:- | cwebp -quiet -lossless -z 0 -o navy.webp -- -"
                  " && ffmpeg -nostdin -v error -f lavfi -i color=c=navy:s=1024x1024:r=10 -frames:v 40 -y navy.gif")
                .status,
            0);
  for (const std::string name : {"columns", "navy"}) {
    std::string mux = "webpmux";
    for (int k = 0; k < frames; ++k) mux += " -frame " + at(name + ".webp") + " +100+0+0+0-b";
    ASSERT_EQ(shell(mux + " -loop 0 -o " + at(name + "-anim.webp") + " >/dev/null 2>&1").status, 0) << name;
  }
  const struct {
    std::string input, ops;
    double shown[3];  // of the left quarter, the next quarter and the right half
  } cases[] = {
      {"WEBP:" + at("columns-anim.webp"), "", {1, 0, 0.4}},
      {"WEBP:" + at("navy-anim.webp"), "", {1, 1, 1}},
      // A resize blends the alpha of neighbours, so the frames are dithered: opaque ones stay so.
      {"GIF:" + at("navy.gif"), "-filter Lanczos -resize '500x500>'", {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.ops);
    auto r = front("convert " + c.input + " -coalesce " + c.ops + " GIF:-");
    ASSERT_EQ(r.status, 0);
    auto size = shell("ffprobe -v error -count_frames -show_entries stream=width,height,nb_read_frames -of csv=p=0 " + out());
    int w = 0, h = 0, n = 0;
    ASSERT_EQ(std::sscanf(size.out.c_str(), "%d,%d,%d", &w, &h, &n), 3) << size.out;
    EXPECT_EQ(n, frames);
    EXPECT_LE(w, side);
    ASSERT_EQ(shell("ffmpeg -nostdin -v error -i " + out() + " -vf alphaextract -f rawvideo -pix_fmt gray -y " + at("alpha")).status, 0);
    const std::string alpha = vex::test_media::read_file(dir / "alpha");
    ASSERT_EQ(alpha.size(), static_cast<std::size_t>(w) * h * n);
    const int edges[] = {0, w / 4, w / 2, w};
    for (int f = 0; f < n; ++f) {
      for (int col = 0; col < 3; ++col) {
        std::size_t opaque = 0, partial = 0;
        for (int y = 0; y < h; ++y)
          for (int x = edges[col]; x < edges[col + 1]; ++x) {
            const auto a = static_cast<unsigned char>(alpha[(static_cast<std::size_t>(f) * h + y) * w + x]);
            opaque += a == 255;
            partial += a != 0 && a != 255;
          }
        const double shown = static_cast<double>(opaque) / (static_cast<double>(edges[col + 1] - edges[col]) * h);
        ASSERT_EQ(partial, 0u) << "frame " << f;
        if (c.shown[col] == 0 || c.shown[col] == 1)
          ASSERT_EQ(shown, c.shown[col]) << "frame " << f << ", column " << col;
        else
          ASSERT_NEAR(shown, c.shown[col], 0.03) << "frame " << f << ", column " << col;
      }
    }
  }
}
