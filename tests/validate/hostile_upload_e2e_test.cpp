// Hostile uploads against the real binary on its default limits: pictures whose headers
// declare sizes that take gigabytes to decode, and files the media tools cannot read. Every
// one is the client's 400, nothing is stored, no temporary file stays, and no tool the
// service starts grows large while it answers. What is stored of an accepted upload is what
// was checked: no stream, frame, metadata box or chunk beyond it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/upload_service.h"
#include "support/child_watch.h"
#include "support/hostile_media.h"

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Regular files anywhere under `dir` (none when it does not exist).
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& p : test_media::regular_files_under(dir)) out.push_back(p.string());
  return out;
}

using testing::ChildWatch;
using testing::watched;

class HostileUploadTest : public SharedServiceTest {
 protected:
  // Writes `bytes` as `name` in a scratch folder and uploads it.
  Answer upload_bytes(const std::string& name, const std::string& bytes) {
    const fs::path file = scratch_.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return service_->curl("-F " + quote("images[]=@" + file.string() + ";filename=" + name), "/image");
  }

  void SetUp() override {
    SharedServiceTest::SetUp();
    stored_before_ = files_under(service_->root() / "files");
  }

  // Nothing new under the store, and (once background removal has run, bounded) nothing
  // left in the service's temporary directory.
  void expect_nothing_kept(const std::string& context) {
    EXPECT_EQ(files_under(service_->root() / "files"), stored_before_) << context;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!files_under(service_->tmp()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(files_under(service_->tmp()), std::vector<std::string>{}) << context;
  }

  test_media::TempFolder scratch_{"vex-hostile"};
  std::vector<std::string> stored_before_;
};

TEST_F(HostileUploadTest, DeclaredSizesAndFrameCountsMeetTheirLimits) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"wide.png", test_media::png_bomb(30000, 30000), "validate-width"},
      {"tiny.jpg", test_media::jpeg_bomb(65500, 65500), "validate-width"},
      {"endless.png", test_media::png_bomb(0x7FFFFFFF, 1), "validate-width"},
      {"canvas.gif", test_media::gif_bomb(65535, 65535, 20000), "validate-width"},
      // Inside the width and height limits, past the area (100 MP against 40 MP).
      {"square.png", test_media::png_bomb(10000, 10000), "validate-area"},
      // A small animation of more frames than an animation may have.
      {"frames.gif", test_media::gif_bomb(64, 64, 20000), "validate-frames"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.bytes.size(), 600u * 1024) << c.name;
    const Answer a = upload_bytes(c.name, c.bytes);
    expect_error(a, 400, c.code, c.name);
  }
  expect_nothing_kept("declared limits");
}

TEST_F(HostileUploadTest, DeepPngIsRefusedWithoutDecodingIt) {
  // 16000x16000 RGBA at 16 bits per sample: 2 GB of pixels in about 2 MB of file.
  const std::string bomb = test_media::png_bomb(16000, 16000, 16, 6);
  ASSERT_LT(bomb.size(), 4u << 20);
  const auto start = std::chrono::steady_clock::now();
  Answer a;
  const ChildWatch watch = watched(service_->pid(), [&] { a = upload_bytes("deep.png", bomb); });
  const auto took = std::chrono::steady_clock::now() - start;
  expect_error(a, 400, "validate-width", "deep png");
  EXPECT_LT(watch.peak_bytes, std::uint64_t{1} << 30);
  // No decoder ran: the header alone decided (the old path ran ffprobe -count_frames for
  // many seconds, long enough to be seen here).
  EXPECT_EQ(std::find(watch.names.begin(), watch.names.end(), "ffprobe"), watch.names.end());
  EXPECT_LT(took, 20s);
  expect_nothing_kept("deep png");
}

TEST_F(HostileUploadTest, UnreadableFilesAreInvalidMedia) {
  const std::string jpeg = test_media::Fixtures::get().bytes("jpeg");
  const std::string png = test_media::Fixtures::get().bytes("png");
  const fs::path dir = scratch_.path();
  auto audio = [&](const std::string& name, const std::string& codec) {
    const auto r = test_media::shell(
        "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=1 -c:a " + codec + " " +
        quote((dir / name).string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return test_media::read_file(dir / name);
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2)},
      {"cut.png", png.substr(0, png.size() / 2)},
      {"song.m4a", audio("song.m4a", "aac")},
      {"song.ogg", audio("song.ogg", "libvorbis")},
      {"song.mp3", audio("song.mp3", "libmp3lame")},
      {"words.png", "just some words\n"},
  };
  for (const auto& c : cases) {
    const Answer a = upload_bytes(c.name, c.bytes);
    expect_error(a, 400, "command-failure", c.name);
    EXPECT_NE(a.body.find("Invalid media file provided"), std::string::npos) << c.name << ": " << a.body;
  }
  expect_nothing_kept("unreadable files");
  // The intact files still pass.
  EXPECT_EQ(service_->upload("jpeg").status, 201u);
  EXPECT_EQ(service_->upload("png").status, 201u);
}

// The largest resident set any tool the service keeps running holds now.
std::uint64_t largest_kept_tool(pid_t service) {
  std::uint64_t largest = 0;
  for (pid_t child : testing::children_of(service))
    largest = std::max(largest, testing::status_bytes(child, "VmRSS"));
  return largest;
}

// Small PNGs whose compressed chunks inflate to hundreds of MiB where only ExifTool or ffprobe
// would read them: after the image's end, and in EXIF chunks ExifTool takes as compressed.
// Each is refused before any tool reads it, and no kept tool holds anything afterwards.
TEST_F(HostileUploadTest, CompressedChunksAnywhereAreBoundedBeforeAnyToolReads) {
  using test_media::hostile_detail::png_chunk;
  const std::string png = test_media::Fixtures::get().bytes("png");
  const std::size_t iend = png.size() - 12;
  const std::string stream = test_media::zlib_zeros(std::uint64_t{200} << 20);
  const std::string size(4, '\0');
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"after-iend.png", png + png_chunk("zTXt", std::string("Comment\0\0", 9) + stream)},
      {"exif.png", png.substr(0, iend) + png_chunk("eXIf", std::string(1, '\0') + size + stream) + png.substr(iend)},
      {"zxif.png", png.substr(0, iend) + png_chunk("zxIf", std::string(1, '\0') + size + stream) + png.substr(iend)},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.bytes.size(), 600u << 10) << c.name;
    Answer a;
    const auto start = std::chrono::steady_clock::now();
    const ChildWatch watch = watched(service_->pid(), [&] { a = upload_bytes(c.name, c.bytes); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    expect_error(a, 400, "command-failure", c.name);
    EXPECT_LT(watch.peak_bytes, std::uint64_t{256} << 20) << c.name;
    EXPECT_LT(largest_kept_tool(service_->pid()), std::uint64_t{64} << 20) << c.name;
  }
  expect_nothing_kept("compressed chunks");
}

// An XMP packet of about `size` bytes: a subject of that many one-letter items.
std::string xmp_packet(std::size_t size) {
  std::string packet = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                       "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:subject><rdf:Bag>";
  while (packet.size() < size) packet += "<rdf:li>a</rdf:li>";
  return packet + "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// A JPEG with `size` bytes of extended XMP after its start: ExifTool would read the whole
// packet into memory to find the orientation.
std::string with_extended_xmp(const std::string& jpeg, std::size_t size) {
  using test_media::hostile_detail::put_be16;
  using test_media::hostile_detail::put_be32;
  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  auto app1 = [](const std::string& data) {
    std::string out = "\xFF\xE1";
    put_be16(out, static_cast<std::uint32_t>(data.size() + 2));
    return out + data;
  };
  std::string segments = app1(std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" +
                              "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
                              "<rdf:Description xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" xmpNote:HasExtendedXMP=\"" +
                              guid + "\"/></rdf:RDF></x:xmpmeta>");
  const std::string packet = xmp_packet(size);
  for (std::size_t at = 0; at < packet.size(); at += 65000) {
    std::string data = std::string("http://ns.adobe.com/xmp/extension/\0", 35) + guid;
    put_be32(data, static_cast<std::uint32_t>(packet.size()));
    put_be32(data, static_cast<std::uint32_t>(at));
    segments += app1(data + packet.substr(at, 65000));
  }
  return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

// A JPEG XL container of the bare codestream `jxl` with an XMP box of about `size` bytes.
std::string with_xmp_box(const std::string& jxl, std::size_t size) {
  using test_media::hostile_detail::put_be32;
  auto box = [](const std::string& type, const std::string& data) {
    std::string out;
    put_be32(out, static_cast<std::uint32_t>(data.size() + 8));
    return out + type + data;
  };
  return std::string("\0\0\0\x0CJXL \r\n\x87\n", 12) + box("ftyp", std::string("jxl \0\0\0\0jxl ", 12)) +
         box("xml ", xmp_packet(size)) + box("jxlc", jxl);
}

// ExifTool keeps what a large file made it allocate: a kept tool that grew past its bound is
// ended after its command, not kept for the next. A JPEG's XMP no longer reaches it, as no
// segment of a JPEG's metadata but its EXIF does.
TEST_F(HostileUploadTest, AKeptToolThatGrewIsEnded) {
  const std::string jpeg = with_extended_xmp(test_media::Fixtures::get().bytes("jpeg"), 30 << 20);
  Answer a;
  ChildWatch watch = watched(service_->pid(), [&] { a = upload_bytes("xmp.jpg", jpeg); });
  EXPECT_EQ(a.status, 201u) << a.body;
  EXPECT_LT(watch.peak_bytes, std::uint64_t{64} << 20);

  const std::string jxl = with_xmp_box(test_media::Fixtures::get().bytes("jxl"), 30 << 20);
  watch = watched(service_->pid(), [&] { a = upload_bytes("xmp.jxl", jxl); });
  EXPECT_EQ(a.status, 201u) << a.body;
  std::printf("largest tool while the upload ran: %llu MiB\n",
              static_cast<unsigned long long>(watch.peak_bytes >> 20));
  EXPECT_GT(watch.peak_bytes, std::uint64_t{64} << 20);  // the tool did grow
  EXPECT_LT(largest_kept_tool(service_->pid()), std::uint64_t{64} << 20);
}

// A PNG of 8x8 whose image data inflates to 4,000 MiB: its rows are 72 bytes, and nothing
// past them is inflated, by the filter or by any tool.
TEST_F(HostileUploadTest, ImageDataPastItsRowsIsRefusedAtOnce) {
  using test_media::hostile_detail::png_chunk;
  using test_media::hostile_detail::put_be32;
  std::string ihdr;
  put_be32(ihdr, 8);
  put_be32(ihdr, 8);
  ihdr += std::string("\x08\0\0\0\0", 5);
  const std::string bomb = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
                           png_chunk("IDAT", test_media::zlib_zeros(std::uint64_t{4000} << 20)) + png_chunk("IEND", "");
  const auto start = std::chrono::steady_clock::now();
  Answer a;
  const ChildWatch watch = watched(service_->pid(), [&] { a = upload_bytes("rows.png", bomb); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  expect_error(a, 400, "command-failure", "image data past its rows");
  EXPECT_EQ(std::find(watch.names.begin(), watch.names.end(), "ffprobe"), watch.names.end());
  expect_nothing_kept("image data past its rows");
}

// APNGs of 1920x1080 RGBA inside every limit of a frame: 900 frames inflate to 7.5 GB at 8
// bits and 15 GB at 16, which every tool reading them decodes (73 s to a 201, and a 500 after
// 64 s, once). Past the budget of image data they are refused before any tool runs; at it,
// the upload is inflated once, its frames counted once, and its variant is made, each within
// the bound.
TEST_F(HostileUploadTest, AnApngMeetsItsImageDataBudget) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned frames;
    std::string code;  // none: accepted
    std::chrono::seconds bound;
  };
  const std::vector<Case> cases = {
      {"limits-8.png", test_media::apng_frames(1920, 1080, 900, 900, 8, 6), 900, "validate-frames", 5s},
      {"limits-16.png", test_media::apng_frames(1920, 1080, 900, 900, 16, 6), 900, "validate-frames", 5s},
      {"past-budget-8.png", test_media::apng_frames(1920, 1080, 259, 259, 8, 6), 259, "validate-frames", 5s},
      {"budget-8.png", test_media::apng_frames(1920, 1080, 258, 258, 8, 6), 258, "", 30s},
      {"budget-16.png", test_media::apng_frames(1920, 1080, 129, 129, 16, 6), 129, "", 30s},
  };
  for (const auto& c : cases) {
    Answer a;
    auto start = std::chrono::steady_clock::now();
    ChildWatch watch = watched(service_->pid(), [&] { a = upload_bytes(c.name, c.bytes); });
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("%s: %u after %.1f s, largest tool %llu MiB\n", c.name.c_str(), a.status,
                std::chrono::duration<double>(took).count(),
                static_cast<unsigned long long>(watch.peak_bytes >> 20));
    EXPECT_LT(took, c.bound) << c.name;
    EXPECT_LT(watch.peak_bytes, std::uint64_t{256} << 20) << c.name;
    if (!c.code.empty()) {
      expect_error(a, 400, c.code, c.name);
      EXPECT_EQ(std::find(watch.names.begin(), watch.names.end(), "ffprobe"), watch.names.end()) << c.name;
      continue;
    }
    ASSERT_EQ(a.status, 201u) << c.name << ": " << a.body;
    EXPECT_EQ(a.json()["files"][0]["details"]["frames"], c.frames) << c.name;
    const std::string file = a.json()["files"][0]["file"];
    start = std::chrono::steady_clock::now();
    watch = watched(service_->pid(), [&] { a = service_->curl("-o /dev/null", "/image/process.webp?thumbnail=64&src=" + file); });
    EXPECT_EQ(a.status, 200u) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound) << c.name;
    EXPECT_LT(watch.peak_bytes, std::uint64_t{256} << 20) << c.name;
  }
}

// One byte between a table and the next scan hides no scan: the header counts what the
// filter would keep.
TEST_F(HostileUploadTest, AStrayByteHidesNoScan) {
  const std::string twin = test_media::jpeg_scans(64, 64, 1100);
  std::string stray = twin;
  stray.insert(stray.find("\xFF\xDA"), 1, '\0');
  expect_error(upload_bytes("twin.jpg", twin), 400, "command-failure", "1,100 scans");
  expect_error(upload_bytes("stray.jpg", stray), 400, "command-failure", "1,100 scans after a stray byte");
  expect_nothing_kept("stray bytes");
  std::string few = test_media::jpeg_scans(64, 64, 10);  // a stray byte alone passes, as libjpeg reads it
  few.insert(few.find("\xFF\xDA"), 1, '\0');
  EXPECT_EQ(upload_bytes("few.jpg", few).status, 201u);
}

// Media made by the tools at test time, in a scratch folder: `command` writes $OUT.
class StoredMediaTest : public HostileUploadTest {
 protected:
  std::string make(const std::string& name, const std::string& command) {
    const fs::path out = scratch_.path() / name;
    const auto r = test_media::shell("cd " + quote(scratch_.path().string()) + " && OUT=" +
                                     quote(out.string()) + " && " + command + " 2>&1");
    EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    return test_media::read_file(out);
  }
  // The stored bytes of an accepted upload, as a file in the scratch folder.
  fs::path stored(const Answer& a, const std::string& name) {
    const fs::path out = scratch_.path() / name;
    const std::string file = a.json()["files"][0]["file"];
    EXPECT_EQ(service_->curl("-o " + quote(out.string()), "/image/original/" + file).status, 200u);
    return out;
  }
  static std::string run(const std::string& command) { return test_media::shell(command + " 2>&1").out; }
  // "codec,type,width,height" of every stream of a stored file, one a line.
  static std::string streams(const fs::path& file) {
    return run("ffprobe -v error -show_entries stream=codec_name,codec_type,width,height -of csv=p=0 " +
               quote(file.string()));
  }
  static std::string ffmpeg_in(const std::string& rest) { return "ffmpeg -nostdin -v error -y " + rest; }
};

// A JPEG segment of `marker` holding `data`.
std::string jpeg_segment(char marker, const std::string& data) {
  std::string out = std::string("\xFF", 1) + marker;
  test_media::hostile_detail::put_be16(out, static_cast<std::uint32_t>(data.size() + 2));
  return out + data;
}

// A JPEG reaches the tools as the service's walk keeps it. Scans hidden inside segments the
// walk steps over (ffmpeg reads none of these by its length: it searches their data for
// markers and decodes the scans it finds), scans after a start marker no marker follows, and
// runs of fill bytes (ExifTool reads them one at a time) each held an upload for ten seconds
// to a minute. Each is answered within its bound with no tool grown large, and what is stored
// of an accepted one is its picture alone.
TEST_F(StoredMediaTest, AJpegReachesTheToolsAsItsWalkKeepsIt) {
  // 8000x5000 progressive grey: each scan costs ffmpeg a pass over 40 megapixels, so 2,500
  // more copies of its last scan hold ffprobe for ten seconds or more.
  const std::string base =
      make("flat.jpg", ffmpeg_in("-f lavfi -i color=gray:s=8000x5000 -frames:v 1 -pix_fmt gray flat.pgm") +
                           " && cjpeg -progressive -grayscale -quality 50 flat.pgm > $OUT");
  const std::size_t last = base.rfind("\xFF\xDA");
  ASSERT_NE(last, std::string::npos);
  const std::string scan = base.substr(last, base.size() - 2 - last);
  auto scans_of = [](const std::string& jpeg) {
    std::size_t n = 0;
    for (std::size_t at = jpeg.find("\xFF\xDA"); at != std::string::npos; at = jpeg.find("\xFF\xDA", at + 2)) ++n;
    return n;
  };
  // 2,500 copies of the last scan inside segments of `marker`, before the end marker.
  auto hidden = [&](char marker) {
    std::string out = base.substr(0, base.size() - 2);
    const std::size_t per = 65533 / scan.size();
    for (std::size_t done = 0; done < 2500; done += per) {
      std::string data;
      for (std::size_t i = 0; i < per && done + i < 2500; ++i) data += scan;
      out += jpeg_segment(marker, data);
    }
    return out + "\xFF\xD9";
  };
  // As many copies as fit in the EXIF or XMP segment kept for the orientation, after the start.
  auto kept_for_orientation = [&](const std::string& signature) {
    std::string data = signature;
    while (data.size() + scan.size() <= 65533) data += scan;
    return base.substr(0, 2) + jpeg_segment('\xE1', data) + base.substr(2);
  };
  std::string unmarked = base.substr(0, base.size() - 2);
  for (int i = 0; i < 15000; ++i) unmarked += scan;
  unmarked = std::string("\xFF\xD8\0", 3) + unmarked.substr(2) + "\xFF\xD9";
  const std::string small = test_media::Fixtures::get().bytes("jpeg");
  std::string fill = small;
  fill.insert(fill.find("\xFF\xDA"), std::string(std::size_t{39} << 20, '\xFF'));
  struct Case {
    std::string name, bytes;
    unsigned status;
    std::string code;  // of a refusal; an accepted picture is the base's, or else the small one's
    std::chrono::seconds bound;
  };
  const std::vector<Case> cases = {
      {"reserved.jpg", hidden('\x02'), 201, "", 5s},
      {"jpg0.jpg", hidden('\xF0'), 201, "", 5s},
      {"jpg13.jpg", hidden('\xFD'), 201, "", 5s},
      {"lines.jpg", hidden('\xDC'), 201, "", 5s},
      {"conditioning.jpg", hidden('\xCC'), 201, "", 5s},
      {"hierarchical.jpg", hidden('\xDE'), 201, "", 5s},
      {"expand.jpg", hidden('\xDF'), 201, "", 5s},
      {"jpg.jpg", hidden('\xC8'), 201, "", 5s},
      // Read by their length, by every tool.
      {"exif.jpg", kept_for_orientation(std::string("Exif\0\0MM\0\x2A\0\0\0\x08", 14)), 201, "", 5s},
      {"xmp.jpg", kept_for_orientation(std::string("http://ns.adobe.com/xap/1.0/\0", 29)), 201, "", 5s},
      // A second frame header: the variants' decoder reads none.
      {"second-frame.jpg", hidden('\xC5'), 400, "command-failure", 5s},
      {"unmarked.jpg", unmarked, 400, "command-failure", 5s},
      {"fill.jpg", fill, 201, "", 10s},
  };
  for (const auto& c : cases) {
    Answer a;
    const auto start = std::chrono::steady_clock::now();
    const ChildWatch watch = watched(service_->pid(), [&] { a = upload_bytes(c.name, c.bytes); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, c.bound) << c.name;
    EXPECT_LT(watch.peak_bytes, std::uint64_t{256} << 20) << c.name;
    if (c.status != 201u) {
      expect_error(a, c.status, c.code, c.name);
      continue;
    }
    ASSERT_EQ(a.status, 201u) << c.name << ": " << a.body;
    const bool filled = c.name == "fill.jpg";
    const std::string& source = filled ? small : base;
    EXPECT_EQ(a.json()["files"][0]["details"]["width"], filled ? 70 : 8000) << c.name;
    const std::string kept = test_media::read_file(stored(a, "stored-" + c.name));
    EXPECT_EQ(scans_of(kept), scans_of(source)) << c.name;
    EXPECT_LT(kept.size(), source.size() + 4096) << c.name;
  }
}

TEST_F(StoredMediaTest, OnlyTheMeasuredVideoStreamIsStored) {
  // A small first track and a second one past the limits, in MP4 and WebM.
  const std::string small = "-f lavfi -i testsrc=s=64x64:r=10:d=0.2 ";
  struct Case {
    std::string name;
    std::string command;
    std::string stream;
    unsigned frames;
  };
  const std::vector<Case> cases = {
      {"wide.mp4", ffmpeg_in(small + "-f lavfi -i testsrc=s=4096x4096:r=1:d=1 -map 0 -map 1 -c:v libx264 -preset ultrafast $OUT"),
       "h264,video,64,64", 2},
      {"wide.webm", ffmpeg_in(small + "-f lavfi -i testsrc=s=4096x4096:r=1:d=1 -map 0 -map 1 -c:v libvpx -deadline realtime -cpu-used 8 $OUT"),
       "vp8,video,64,64", 2},
      {"long.mp4", ffmpeg_in(small + "-f lavfi -i color=s=16x16:r=100:d=50 -map 0 -map 1 -c:v libx264 -preset ultrafast $OUT"),
       "h264,video,64,64", 2},
  };
  for (const auto& c : cases) {
    const Answer a = upload_bytes(c.name, make(c.name, c.command));
    ASSERT_EQ(a.status, 201u) << c.name << ": " << a.body;
    const auto details = a.json()["files"][0]["details"];
    EXPECT_EQ(details["width"], 64) << c.name;
    EXPECT_EQ(details["frames"], c.frames) << c.name;
    const fs::path file = stored(a, "stored-" + c.name);
    EXPECT_EQ(streams(file), c.stream + "\n") << c.name;
    EXPECT_EQ(run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                  quote(file.string())),
              std::to_string(c.frames) + "\n")
        << c.name;
  }
}

TEST_F(StoredMediaTest, AFrameLargerThanTheFirstMeetsTheLimits) {
  // 16x16 frames, then 4096x4096 ones in the same stream.
  const std::string bytes = make(
      "resized.mp4",
      ffmpeg_in("-f lavfi -i testsrc=s=16x16:r=10:d=1 -c:v libx264 -preset ultrafast -f h264 a.h264") + " && " +
          ffmpeg_in("-f lavfi -i testsrc=s=4096x4096:r=10:d=0.5 -c:v libx264 -preset ultrafast -f h264 b.h264") +
          " && cat a.h264 b.h264 > ab.h264 && " + ffmpeg_in("-r 10 -i ab.h264 -c copy $OUT"));
  expect_error(upload_bytes("resized.mp4", bytes), 400, "validate-width", "resolution change");
  expect_nothing_kept("resolution change");
}

TEST_F(StoredMediaTest, APictureInAVideoContainerIsNeverStoredAsAPicture) {
  const std::string h264 = "-f lavfi -i testsrc=s=256x256:r=10:d=2 ";
  struct Case {
    std::string name;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"mjpeg.mp4", ffmpeg_in("-f lavfi -i testsrc=s=64x64:r=1:d=1 " + h264 + "-map 0 -map 1 -c:v:0 mjpeg -c:v:1 libx264 -preset ultrafast $OUT")},
      {"png.mp4", ffmpeg_in("-f lavfi -i testsrc=s=64x64:r=1:d=1 " + h264 + "-map 0 -map 1 -c:v:0 png -c:v:1 libx264 -preset ultrafast $OUT")},
      {"mjpeg.mkv", ffmpeg_in("-f lavfi -i testsrc=s=64x64:r=1:d=1 " + h264 + "-map 0 -map 1 -c:v:0 mjpeg -c:v:1 libx264 -preset ultrafast -f matroska $OUT")},
  };
  Service disabled(Env{{"VEXILO__MEDIA__VIDEO__ENABLE", "false"}});
  ASSERT_NE(disabled.port(), 0) << disabled.output();
  for (const auto& c : cases) {
    const std::string bytes = make(c.name, c.command);
    expect_error(upload_bytes(c.name, bytes), 400, "command-failure", c.name);
    const fs::path file = scratch_.path() / c.name;
    const Answer off = disabled.curl("-F " + quote("images[]=@" + file.string()), "/image");
    expect_error(off, 400, "video-disabled", c.name + " with videos off");
  }
  expect_nothing_kept("pictures in video containers");
}

TEST_F(StoredMediaTest, VideosLoseTheirMetadataSubtitlesAndSound) {
  // Sound is not allowed on the defaults, and no codec is configured.
  const std::string sources =
      "printf 'WEBVTT\\n\\n00:00.000 --> 00:01.000\\nSecretSubtitle\\n' > s.vtt && " +
      ffmpeg_in("-f lavfi -i testsrc=s=64x64:r=10:d=1 -f lavfi -i sine=d=1 -i s.vtt -map 0 -map 1 -map 2 "
                "-metadata title=SecretTitle -metadata artist=SecretArtist -metadata comment=SecretComment "
                "-metadata location=+48.8577+002.2950/ -metadata:s:v handler_name=SecretHandler "
                "-metadata:s:v title=SecretStream ");
  struct Case {
    std::string name;
    std::string command;
    std::string stream;
  };
  const std::vector<Case> cases = {
      {"tagged.mp4", sources + "-c:v libx264 -preset ultrafast -c:a aac -c:s mov_text $OUT", "h264,video,64,64"},
      {"tagged.webm", sources + "-c:v libvpx -deadline realtime -c:a libopus -c:s webvtt $OUT", "vp8,video,64,64"},
  };
  for (const auto& c : cases) {
    const std::string bytes = make(c.name, c.command);
    ASSERT_NE(bytes.find("SecretTitle"), std::string::npos) << c.name;
    const Answer a = upload_bytes(c.name, bytes);
    ASSERT_EQ(a.status, 201u) << c.name << ": " << a.body;
    const fs::path file = stored(a, "stored-" + c.name);
    EXPECT_EQ(streams(file), c.stream + "\n") << c.name;
    const std::string kept = test_media::read_file(file);
    EXPECT_EQ(kept.find("Secret"), std::string::npos) << c.name;
    const std::string exif = run("exiftool -a -G1 " + quote(file.string()));
    for (const char* tag : {"Secret", "GPS", "Location"})
      EXPECT_EQ(exif.find(tag), std::string::npos) << c.name << ": " << exif;
    const std::string tags = run("ffprobe -v error -show_entries format_tags:stream_tags -of flat " + quote(file.string()));
    EXPECT_EQ(tags.find("Secret"), std::string::npos) << c.name << ": " << tags;
  }
}

// With sound allowed the audio track is copied, and with it the codec's own comment header
// (Vorbis keeps its encoder's vendor and its tags there, out of reach of -map_metadata): it
// is written back with no vendor and no comment.
TEST_F(StoredMediaTest, AKeptVorbisTrackKeepsNoComment) {
  std::string bytes = make("tagged.webm", ffmpeg_in("-f lavfi -i testsrc=s=64x64:r=10:d=1 -f lavfi -i sine=d=1 "
                                                    "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libvorbis "
                                                    "-write_crc32 0 $OUT"));
  // libvorbis names itself as the vendor and writes one comment, "encoder=...": that comment
  // becomes a place, in the same number of bytes.
  const std::size_t comment = bytes.find("encoder=Lavc");
  ASSERT_NE(comment, std::string::npos);
  ASSERT_NE(bytes.find("Xiph.Org"), std::string::npos);
  const std::size_t length = static_cast<unsigned char>(bytes[comment - 4]);
  bytes.replace(comment, length, (std::string("GPS=+48.8577+002.2950/") + std::string(length, 'S')).substr(0, length));
  Service sound(Env{{"VEXILO__MEDIA__VIDEO__ALLOW_AUDIO", "true"}});
  ASSERT_NE(sound.port(), 0) << sound.output();
  const fs::path file = scratch_.path() / "tagged.webm";
  std::ofstream(file, std::ios::binary) << bytes;
  const Answer a = sound.curl("-F " + quote("images[]=@" + file.string()), "/image");
  ASSERT_EQ(a.status, 201u) << a.body;
  const fs::path out = scratch_.path() / "stored-tagged.webm";
  const std::string name = a.json()["files"][0]["file"];
  ASSERT_EQ(sound.curl("-o " + quote(out.string()), "/image/original/" + name).status, 200u);
  EXPECT_EQ(streams(out), "vp8,video,64,64\nvorbis,audio\n");
  const std::string kept = test_media::read_file(out);
  for (const char* secret : {"GPS", "Xiph", "encoder="}) EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
  // The sound still decodes.
  EXPECT_EQ(test_media::shell("ffmpeg -nostdin -v error -i " + quote(out.string()) + " -f null - 2>&1").out, "");
}

TEST_F(StoredMediaTest, PicturesKeepNoMetadataInAnyEncoding) {
  // A JPEG with GPS, IPTC, a comment and XMP, recompressed losslessly by cjxl: its
  // reconstruction data would give all of them back.
  const std::string jxl = make(
      "tagged.jxl",
      "convert-im6.q16 rose: -resize 64x48! tagged.jpg && exiftool -q -overwrite_original "
      "-GPSLatitude=48.8577 -GPSLatitudeRef=N -GPSLongitude=2.295 -GPSLongitudeRef=E "
      "-IPTC:City=SecretCity -IPTC:By-line=SecretByline -Comment=SecretComment "
      "-XMP:Description=SecretXmp tagged.jpg && cjxl tagged.jpg $OUT");
  const Answer a = upload_bytes("tagged.jxl", jxl);
  ASSERT_EQ(a.status, 201u) << a.body;
  const fs::path file = stored(a, "stored.jxl");
  const fs::path back = scratch_.path() / "back.jpg";
  ASSERT_EQ(test_media::shell("djxl --quiet " + quote(file.string()) + " " + quote(back.string()) + " 2>&1").status, 0);
  const std::string restored = run("exiftool -a -G1 " + quote(back.string()));
  for (const char* tag : {"Secret", "GPS", "XMP"})
    EXPECT_EQ(restored.find(tag), std::string::npos) << restored;
  const std::string kept = test_media::read_file(file);
  for (const char* box : {"brob", "jbrd", "Exif", "xml ", "jumb"})
    EXPECT_EQ(kept.find(box), std::string::npos) << box;

  // A PNG with a content-credentials chunk, a signature and private chunks.
  using test_media::hostile_detail::png_chunk;
  std::string png = test_media::Fixtures::get().bytes("png");
  const std::size_t after_ihdr = 8 + 25;
  png.insert(after_ihdr, png_chunk("caBX", "SecretC2pa") + png_chunk("dSIG", "SecretSig") +
                             png_chunk("prVt", "SecretPrivate") + png_chunk("tEXt", std::string("Comment\0SecretText", 18)));
  const Answer p = upload_bytes("tagged.png", png);
  ASSERT_EQ(p.status, 201u) << p.body;
  const fs::path kept_png = stored(p, "stored.png");
  const std::string kept_bytes = test_media::read_file(kept_png);
  for (const char* chunk : {"Secret", "caBX", "dSIG", "prVt", "tEXt"})
    EXPECT_EQ(kept_bytes.find(chunk), std::string::npos) << chunk;
  EXPECT_EQ(run("identify-im6.q16 -format '%m %wx%h' " + quote(kept_png.string())), "PNG 64x48");
}

TEST_F(StoredMediaTest, AnimatedJpegXlIsNoStillPicture) {
  // 300 frames of 1920x1080: decoding all of them takes gigabytes.
  const std::string jxl = make("anim.jxl", ffmpeg_in("-f lavfi -i color=c=red:s=1920x1080:r=30:d=10 anim.gif") +
                                               " && cjxl -e 1 -d 1 anim.gif $OUT");
  ASSERT_LT(jxl.size(), 1u << 20);
  Answer a;
  const ChildWatch watch = watched(service_->pid(), [&] {
    a = upload_bytes("anim.jxl", jxl);
    // Had it been taken, a variant of it decodes only its first frame.
    if (a.status == 201u)
      service_->curl("", "/image/process.webp?thumbnail=64&src=" + std::string(a.json()["files"][0]["file"]));
  });
  expect_error(a, 400, "validate-frames", "animated jxl");
  EXPECT_LT(watch.peak_bytes, std::uint64_t{1} << 30);
  expect_nothing_kept("animated jxl");
}

// AVIFs whose item properties declare sizes past the limits, over pictures of a few
// kilobytes, or whose coded pictures are larger than their properties say: each is refused
// at once, before any tool decodes it.
TEST_F(StoredMediaTest, AvifDeclaredSizesMeetTheLimits) {
  using test_media::hostile_detail::put_be32;
  const std::string still = make("still.avif", "convert-im6.q16 -size 1024x1024 gradient:red-blue p.png && "
                                               "avifenc -s 10 p.png $OUT >/dev/null");
  const std::string grid = make("grid.avif", "avifenc -s 10 --grid 16x16 p.png $OUT >/dev/null");
  const std::string wide = make("wide.avif", "convert-im6.q16 -size 12000x64 gradient: w.png && "
                                             "avifenc -s 10 w.png $OUT >/dev/null");
  // `bytes` with the "ispe" property declaring `size` (the first one, or the tiles', 64x64).
  auto declaring = [](std::string bytes, std::uint32_t width, std::uint32_t height, bool tiles) {
    std::size_t at = bytes.find("ispe");
    while (tiles && at != std::string::npos && bytes.substr(at + 8, 4) != std::string("\0\0\0\x40", 4))
      at = bytes.find("ispe", at + 4);
    EXPECT_NE(at, std::string::npos);
    std::string size;
    put_be32(size, width);
    put_be32(size, height);
    return bytes.replace(at + 8, 8, size);
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"ispe-wide.avif", declaring(still, 30000, 30000, false), "validate-width"},
      {"ispe-area.avif", declaring(still, 10000, 4001, false), "validate-area"},
      {"grid-output.avif", declaring(grid, 30000, 30000, false), "validate-width"},
      {"grid-tile.avif", declaring(grid, 30000, 30000, true), "validate-width"},
      // Tiles that do not make the grid's picture.
      {"grid-small-tile.avif", declaring(grid, 16, 16, true), "command-failure"},
      // A small declared size over a larger coded picture: its sequence header sizes it too.
      {"coded-wide.avif", declaring(wide, 64, 64, false), "validate-width"},
      {"coded-larger.avif", declaring(still, 64, 64, false), "command-failure"},
  };
  for (const auto& c : cases) {
    Answer a;
    const auto start = std::chrono::steady_clock::now();
    const ChildWatch watch = watched(service_->pid(), [&] { a = upload_bytes(c.name, c.bytes); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    expect_error(a, 400, c.code, c.name);
    EXPECT_EQ(std::find(watch.names.begin(), watch.names.end(), "ffprobe"), watch.names.end()) << c.name;
    EXPECT_EQ(std::find(watch.names.begin(), watch.names.end(), "magick"), watch.names.end()) << c.name;
  }
  expect_nothing_kept("avif declared sizes");
  // The picture itself is stored with its declared size.
  const Answer a = upload_bytes("still.avif", still);
  ASSERT_EQ(a.status, 201u) << a.body;
  EXPECT_EQ(a.json()["files"][0]["details"]["width"], 1024);
}

// A QuickTime movie whose movie box is compressed ("cmov"), inflating to 1,500 MiB: refused
// before any tool reads it.
TEST_F(StoredMediaTest, ACompressedMovieHeaderIsRefused) {
  using test_media::hostile_detail::put_be32;
  auto box = [](const std::string& type, const std::string& payload) {
    std::string out;
    put_be32(out, static_cast<std::uint32_t>(8 + payload.size()));
    return out + type + payload;
  };
  const std::uint32_t inflated = 1500u << 20;
  std::string cmvd;
  put_be32(cmvd, inflated);
  cmvd += test_media::zlib_zeros(inflated);
  const std::string mov = box("ftyp", std::string("qt  \0\0\0\0qt  ", 12)) +
                          box("moov", box("cmov", box("dcom", "zlib") + box("cmvd", cmvd))) + box("mdat", "");
  ASSERT_LT(mov.size(), 2u << 20);
  Answer a;
  const auto start = std::chrono::steady_clock::now();
  const ChildWatch watch = watched(service_->pid(), [&] { a = upload_bytes("compressed.mov", mov); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  expect_error(a, 400, "command-failure", "cmov");
  EXPECT_LT(watch.peak_bytes, std::uint64_t{256} << 20);
  EXPECT_EQ(std::find(watch.names.begin(), watch.names.end(), "ffprobe"), watch.names.end());
  expect_nothing_kept("cmov");
}

TEST_F(StoredMediaTest, DeclaredFramesAreRefusedBeforeTheyAreCounted) {
  // 16x16 for over five hours at 50 frames a second: seconds of decoding to count.
  const std::string bytes =
      make("long.mp4", ffmpeg_in("-f lavfi -i color=c=gray:s=16x16:r=50:d=20 -c:v libx264 -preset ultrafast "
                                 "-g 100000 seg.mp4") +
                           " && " + ffmpeg_in("-stream_loop 1000 -i seg.mp4 -c copy $OUT"));
  const auto start = std::chrono::steady_clock::now();
  const Answer a = upload_bytes("long.mp4", bytes);
  const auto took = std::chrono::steady_clock::now() - start;
  expect_error(a, 400, "validate-frames", "long video");
  EXPECT_LT(took, 5s);  // counting every frame takes eight seconds or more
  expect_nothing_kept("long video");
}

}  // namespace
}  // namespace vex::handlers
