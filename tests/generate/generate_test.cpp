// Variant generation with the file store, the in-memory repository and the real tools:
// stored and related variants, the motion files of animations and videos made once, the
// lost race and the failed relation, dummy mode, and the command lines of the stills.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "discover/details.h"
#include "generate/generate.h"
#include "generate/not_found.h"
#include "generate/process.h"
#include "process/child_process.h"
#include "store/file_store/file_store.h"
#include "support/media/tool_test_env.h"
#include "support/mem_repo.h"
#include "sync/notify.h"

namespace vex::generate {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;
using concurrent_processor::ProcessMap;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(StillCommands, AnimationStill) {
  const ProcessableFormat gif = AnimationFormat(AnimationFormat::Gif);
  const ProcessableFormat apng = AnimationFormat(AnimationFormat::Apng);
  const ProcessableFormat webp = ImageFormat(ImageFormat::Webp);
  const ProcessableFormat jpeg = ImageFormat(ImageFormat::Jpeg);
  // The still is the first frame only; "-quality" follows the input directly.
  EXPECT_EQ(animation_still_args("/t/in", gif, webp, std::nullopt),
            (Strings{"convert", "GIF:/t/in[0]", "Webp:-"}));
  EXPECT_EQ(animation_still_args("/t/in", apng, jpeg, 100),
            (Strings{"convert", "APNG:/t/in[0]", "-quality", "100", "JPEG:-"}));
  EXPECT_EQ(animation_still_args("/t/in", gif, webp, 0),
            (Strings{"convert", "GIF:/t/in[0]", "-quality", "0", "Webp:-"}));
}

TEST(StillCommands, VideoFrame) {
  EXPECT_EQ(ffmpeg::thumbnail_args("/t/a.webm", "/t/b.webp", ThumbnailFormat::Webp),
            (Strings{"-hide_banner", "-v", "warning", "-i", "/t/a.webm", "-frames:v", "1", "-codec",
                     "webp", "-f", "webp", "/t/b.webp"}));
  EXPECT_EQ(ffmpeg::thumbnail_args("/t/a.mp4", "/t/b.jpeg", ThumbnailFormat::Jpeg),
            (Strings{"-hide_banner", "-v", "warning", "-i", "/t/a.mp4", "-frames:v", "1", "-codec",
                     "mjpeg", "-f", "image2", "/t/b.jpeg"}));
  EXPECT_EQ(ffmpeg::thumbnail_args("/t/a.mp4", "/t/b.png", ThumbnailFormat::Png),
            (Strings{"-hide_banner", "-v", "warning", "-i", "/t/a.mp4", "-frames:v", "1", "-codec",
                     "png", "-f", "image2", "/t/b.png"}));
}

// The estimate of an animated variant against the tools' time: what an idle machine makes
// in time passes, what runs past it even then is refused (the first three ran into the 30 s
// time-out when estimated at two thirds of these figures).
TEST(AnimationInTime, WhatCannotBeMadeInTimeIsRefused) {
  const AnimationFormat gif(AnimationFormat::Gif), apng(AnimationFormat::Apng), webp(AnimationFormat::Webp);
  const struct {
    AnimationFormat in;
    std::uint32_t frames;
    AnimationFormat out;
    Pairs ops;
    bool refused;
  } cases[] = {
      {gif, 900, apng, {{"resize", "lanczos.960"}}, true},
      {webp, 300, gif, {{"identity", "1"}}, true},
      {gif, 900, gif, {{"thumbnail", "1920"}}, true},
      // Made within it: a thumbnail of every frame, and a blur before one.
      {gif, 900, webp, {{"thumbnail", "200"}}, false},
      {gif, 900, gif, {{"blur", "5"}, {"thumbnail", "200"}}, false},
      {apng, 90, apng, {{"resize", "lanczos.960"}}, false},
  };
  for (const auto& c : cases) {
    const Details details = Details::from_parts(InternalFormat::animation(c.in), 1920, 1080, c.frames);
    auto chain = processor::build_chain(c.ops, c.out.name());
    ASSERT_TRUE(chain.has_value());
    const auto answer = animation_in_time(ProcessableFormat(c.in), ProcessableFormat(c.out), details, chain->args, 30);
    EXPECT_EQ(!answer.has_value(), c.refused) << c.frames << " " << c.in.name() << " -> " << chain->path;
    if (!answer) EXPECT_EQ(answer.error().error_code(), "validate-area");
  }
}

Hash hash_for(std::uint8_t b, std::size_t size, InternalFormat format) {
  Hash::Digest d{};
  d.fill(b);
  return Hash(d, size, format);
}

struct Original {
  Hash hash;
  repo::Identifier identifier;
  Details details;
};

class GenerateTest : public tool_test::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    repo_ = testing::MemRepo::make();
    auto built = set_.block_on(store::FileStore::build(store_root_.path(), repo_));
    ASSERT_TRUE(built.has_value());
    store_.emplace(std::move(*built));
    config_ = std::make_shared<config::ConfigFile>();
  }

  // A PATH whose `magick` is a shell stand-in running `body`, ahead of the real tools.
  std::string magick_stand_in(const std::string& name, const std::string& body) const {
    const auto dir = scratch_.path() / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "magick") << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(dir / "magick", std::filesystem::perms::owner_all);
    return dir.string() + ":" + std::getenv("PATH");
  }

  // Stores the fixture as an original with its hash and discovered details.
  Original store_original(const std::string& fixture_name, std::uint8_t tag) {
    return store_bytes(fixture(fixture_name), tag);
  }
  Original store_bytes(Bytes bytes, std::uint8_t tag) {
    return set_.block_on([&]() -> asio::awaitable<Original> {
      auto details = co_await discover::details_from_bytes(tmp_dir_, 30, bytes);
      if (!details) throw std::runtime_error(details.error().log_form());
      auto id = co_await store_->save_bytes(bytes, details->media_type());
      if (!id) throw std::runtime_error(id.error().log_form());
      Hash hash = hash_for(tag, bytes.size(), details->internal_format());
      auto created = co_await repo_->create_hash(hash, *id);
      if (!created) throw std::runtime_error(created.error().log_form());
      co_return Original{hash, *id, *details};
    }());
  }

  Result<ProcessResult, Error> run(const Original& o, const std::string& ext, Pairs ops) {
    config_->media.filters = {"blur", "crop", "identity", "resize", "thumbnail"};
    auto chain = processor::build_process_chain(*config_, std::move(ops), ext);
    if (!chain) return Err(chain.error());
    return set_.block_on(generate(tmp_dir_, repo_, *store_, map_, chain->format, chain->thumbnail_path,
                                  chain->thumbnail_args, o.details, config_, o.hash));
  }

  template <class T>
  T await(asio::awaitable<T> op) {
    return set_.block_on(std::move(op));
  }

  std::optional<repo::Identifier> variant(const Original& o, const std::string& key) {
    auto v = await(repo_->variant_identifier(o.hash, key));
    return v ? *v : std::nullopt;
  }
  std::optional<repo::Identifier> motion(const Original& o) {
    auto v = await(repo_->motion_identifier(o.hash));
    return v ? *v : std::nullopt;
  }
  std::size_t stored_files() const { return test_media::regular_files_under(store_root_.path()).size(); }
  std::string stored(const repo::Identifier& id) const {
    return test_media::read_file(store_root_.path() / id);
  }

  std::shared_ptr<testing::MemRepo> repo_;
  test_media::TempFolder store_root_{"vexilo-generate-store"};
  std::optional<store::FileStore> store_;
  std::shared_ptr<config::ConfigFile> config_;
  ProcessMap map_ = ProcessMap::make();
};

TEST_F(GenerateTest, ThumbnailOfAPngIsStoredAndRelated) {
  const Original o = store_original("png", 1);
  auto got = run(o, "webp", {{"thumbnail", "16"}});
  ASSERT_TRUE(got.has_value()) << got.error().log_form();
  EXPECT_EQ(identify(got->bytes), "WEBP 16x12");
  EXPECT_EQ(got->details.media_type().to_string(), "image/webp");
  EXPECT_EQ(got->details.inner.width, 16);

  auto id = variant(o, "thumbnail/16/webp");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(stored(*id), got->bytes.view());
  auto recorded = await(repo_->details(*id));
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ(**recorded, got->details);
  EXPECT_FALSE(motion(o).has_value());
  EXPECT_EQ(stored_files(), 2u);
  EXPECT_EQ(map_.size(), 0u);
}

TEST_F(GenerateTest, ConcurrentRequestsShareOneGeneration) {
  const Original o = store_original("jpeg", 12);
  config_->media.filters = {"thumbnail"};
  auto chain = processor::build_process_chain(*config_, {{"thumbnail", "20"}}, "png");
  ASSERT_TRUE(chain.has_value());
  auto results = set_.block_on([&]() -> asio::awaitable<std::vector<Result<ProcessResult, Error>>> {
    std::vector<sync::JoinHandle<Result<ProcessResult, Error>>> calls;
    for (int i = 0; i < 20; ++i)
      calls.push_back(sync::spawn("process-worker",
                                  generate(tmp_dir_, repo_, *store_, map_, chain->format,
                                           chain->thumbnail_path, chain->thumbnail_args, o.details,
                                           config_, o.hash)));
    std::vector<Result<ProcessResult, Error>> out;
    for (auto& c : calls) {
      auto joined = co_await c.join();
      if (!joined) throw std::runtime_error("generation task failed");
      out.push_back(std::move(*joined));
    }
    co_return out;
  }());
  ASSERT_EQ(results.size(), 20u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().log_form();
    EXPECT_TRUE(r->bytes.shares_block_with(results.front()->bytes));
  }
  EXPECT_EQ(repo_->calls("relate_variant_identifier"), 1u);
  EXPECT_EQ(stored_files(), 2u);
  EXPECT_EQ(map_.size(), 0u);
}

TEST_F(GenerateTest, AnAnimationBecomesAStillThroughItsMotionFileMadeOnce) {
  const Original o = store_original("gif-3", 2);
  auto png = run(o, "png", {});
  ASSERT_TRUE(png.has_value()) << png.error().log_form();
  EXPECT_EQ(identify(png->bytes), "PNG 32x24");
  auto still = motion(o);
  ASSERT_TRUE(still.has_value());
  // The motion file is a single WebP frame, with its details recorded for later use.
  Bytes still_bytes = Bytes::copy_from(stored(*still));
  EXPECT_EQ(identify(still_bytes), "WEBP 32x24");
  EXPECT_EQ(probe_streams(still_bytes), "webp,video,32,24");
  auto still_details = await(repo_->details(*still));
  ASSERT_TRUE(still_details && *still_details);
  EXPECT_EQ((*still_details)->internal_format(), InternalFormat(ImageFormat::Webp));

  auto second = run(o, "jpeg", {{"thumbnail", "8"}});
  ASSERT_TRUE(second.has_value()) << second.error().log_form();
  EXPECT_EQ(identify(second->bytes), "JPEG 8x6");
  EXPECT_EQ(motion(o), still);
  EXPECT_EQ(repo_->calls("relate_motion_identifier"), 1u);

  // An animated output converts the original itself, every frame.
  auto gif = run(o, "gif", {{"thumbnail", "8"}});
  ASSERT_TRUE(gif.has_value()) << gif.error().log_form();
  EXPECT_EQ(identify(gif->bytes), "GIF 8x6\nGIF 8x6\nGIF 8x6");
  // The original, the motion file and three variants.
  EXPECT_EQ(stored_files(), 5u);
}

TEST_F(GenerateTest, AVideoBecomesAJpegStillReusedByTheNextVariant) {
  const Original o = store_original("mp4-h264-aac", 3);
  counter_->take();
  auto first = run(o, "webp", {{"thumbnail", "32"}});
  ASSERT_TRUE(first.has_value()) << first.error().log_form();
  EXPECT_EQ(identify(first->bytes), "WEBP 32x24");
  auto still = motion(o);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(identify(Bytes::copy_from(stored(*still))), "JPEG 64x48");
  EXPECT_EQ(counter_->take()["ffmpeg"], 1u);

  auto second = run(o, "png", {{"crop", "1x1"}});
  ASSERT_TRUE(second.has_value()) << second.error().log_form();
  EXPECT_EQ(identify(second->bytes), "PNG 48x48");
  EXPECT_EQ(counter_->take()["ffmpeg"], 0u);
  EXPECT_EQ(motion(o), still);
}

TEST_F(GenerateTest, AVariantRelatedMeanwhileKeepsItsFileAndThisRunStillAnswers) {
  const Original o = store_original("png", 4);
  ASSERT_TRUE(await(repo_->relate_variant_identifier(o.hash, "thumbnail/8/png", "elsewhere")));
  repo_->reset_calls();
  auto got = run(o, "png", {{"thumbnail", "8"}});
  ASSERT_TRUE(got.has_value()) << got.error().log_form();
  EXPECT_EQ(identify(got->bytes), "PNG 8x6");
  EXPECT_EQ(variant(o, "thumbnail/8/png"), "elsewhere");
  EXPECT_EQ(stored_files(), 1u) << "the new file is removed";
  // The new file's details were recorded before its relation was refused, and go with it.
  EXPECT_EQ(repo_->calls("relate_details"), 2u);
  EXPECT_EQ(repo_->calls("cleanup_details"), 1u);
}

// A relation that failed may have landed all the same: the new file is not removed under it,
// but queued for the identifier job, which removes it only while no record names it.
TEST_F(GenerateTest, AFailedRelationQueuesTheNewFilesRemoval) {
  const Original o = store_original("png", 5);
  repo_->fail("relate_variant_identifier", RepoError(RepoError::Canceled{}));
  auto got = run(o, "png", {{"thumbnail", "8"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().error_code(), "panic");
  EXPECT_EQ(stored_files(), 2u);
  EXPECT_EQ(map_.size(), 0u);
  auto job = await(repo_->pop("cleanup", Uuid::new_v4()));
  ASSERT_TRUE(job.has_value());
  const nlohmann::json& payload = job->second;
  ASSERT_TRUE(payload.contains("Identifier")) << payload.dump();
  EXPECT_NE(payload["Identifier"]["identifier"], o.identifier);
}

TEST_F(GenerateTest, FailuresOfTheToolsAndTheRepository) {
  // No original: lost-file, nothing stored.
  const Original o = store_original("png", 6);
  Original lost{hash_for(7, 10, InternalFormat(ImageFormat::Png)), "", o.details};
  auto missing = run(lost, "png", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), "lost-file");

  // A variant magick refuses (a stand-in that fails every run): the tool could not make the
  // variant of a file it accepted, which is the service's failure, not the client's bad
  // upload. An area of one pixel, which leaves a picture's short side none in the tool, is
  // raised to keep it one pixel and is made.
  {
    const std::string path = magick_stand_in("failing-magick", "echo 'magick: refused' >&2\nexit 1");
    tool_test::ScopedPath failing(path.c_str());
    auto refused = run(o, "png", {{"blur", "1"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), "command-failure");
    EXPECT_EQ(refused.error().status_code(), 500u);
    EXPECT_EQ(stored_files(), 1u);
  }
  auto small = run(o, "png", {{"resize", ".a1"}});
  ASSERT_TRUE(small.has_value()) << small.error().log_form();

  // An AVIF still of more pixels than one AV1 picture holds, at the size of its input: refused
  // before any tool runs, as too many pixels.
  {
    const auto big = scratch_.path() / "big.png";
    const auto made = test_media::shell("ffmpeg -nostdin -v error -f lavfi -i color=c=gray:s=6000x6000 -frames:v 1 " +
                                        test_media::quote(big.string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const Original large = store_bytes(Bytes::from_string(test_media::read_file(big)), 21);
    const std::size_t before = stored_files();
    counter_->take();
    auto refused_avif = run(large, "avif", {{"blur", "1"}});
    ASSERT_FALSE(refused_avif.has_value());
    EXPECT_EQ(refused_avif.error().error_code(), "validate-area") << refused_avif.error().log_form();
    EXPECT_EQ(refused_avif.error().status_code(), 400u);
    EXPECT_EQ(counter_->take()["magick"], 0u);
    EXPECT_EQ(stored_files(), before);
    // A JPEG XL still the encoder could not hold within the tools' memory bound, likewise;
    // with no bound it is made.
    const process::ChildLimits unbounded = process::child_limits();
    process::set_child_limits(process::ChildLimits{std::uint64_t{1} << 30});
    auto refused_jxl = run(large, "jxl", {{"blur", "1"}});
    process::set_child_limits(unbounded);
    ASSERT_FALSE(refused_jxl.has_value());
    EXPECT_EQ(refused_jxl.error().error_code(), "validate-area") << refused_jxl.error().log_form();
    EXPECT_EQ(counter_->take()["magick"], 0u);
    EXPECT_EQ(stored_files(), before);
    // A resize that still leaves the output past either bound is refused the same way.
    for (const auto& [ext, ops] : std::vector<std::pair<std::string, Pairs>>{
             {"avif", {{"resize", ".a40000000"}}}, {"avif", {{"crop", "1x1"}, {"thumbnail", "6000"}}}}) {
      auto past = run(large, ext, ops);
      ASSERT_FALSE(past.has_value()) << ext;
      EXPECT_EQ(past.error().error_code(), "validate-area") << ext;
    }
    process::set_child_limits(process::ChildLimits{std::uint64_t{1} << 30});
    auto past_jxl = run(large, "jxl", {{"thumbnail", "5000"}});
    process::set_child_limits(unbounded);
    ASSERT_FALSE(past_jxl.has_value());
    EXPECT_EQ(past_jxl.error().error_code(), "validate-area");
    EXPECT_EQ(counter_->take()["magick"], 0u);
    EXPECT_EQ(stored_files(), before);
  }
  // The JPEG XL bound is what cjxl takes of a busy picture (about 220 bytes a pixel): within
  // 1 GiB a 3 MP one is made, a 5 MP one is refused before cjxl runs out of its bound.
  {
    const process::ChildLimits unbounded = process::child_limits();
    process::set_child_limits(process::ChildLimits{std::uint64_t{1} << 30});
    std::uint8_t tag = 40;
    for (const auto& [size, made] : std::vector<std::pair<std::string, bool>>{{"2000x1500", true}, {"2600x1950", false}}) {
      const auto busy = scratch_.path() / ("busy-" + size + ".png");
      const auto drawn = test_media::shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=" + size + " -frames:v 1 " +
                                           test_media::quote(busy.string()) + " 2>&1");
      ASSERT_EQ(drawn.status, 0) << drawn.out;
      const Original picture = store_bytes(Bytes::from_string(test_media::read_file(busy)), tag++);
      auto out = run(picture, "jxl", {});
      EXPECT_EQ(out.has_value(), made) << size << ": " << (out ? "made" : out.error().log_form());
      if (!made && !out) {
        EXPECT_EQ(out.error().error_code(), "validate-area") << size;
      }
    }
    process::set_child_limits(unbounded);
  }

  // A conversion past its time: the request's time-out, 400, not the service's failure.
  {
    const std::string path = magick_stand_in("slow-magick", "exec /bin/sleep 60");
    tool_test::ScopedPath slow(path.c_str());
    config_->media.process_timeout = 1;
    const std::size_t before = stored_files();
    auto late = run(o, "png", {{"blur", "2"}});
    config_->media.process_timeout = 30;
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().error_code(), "command-timeout") << late.error().log_form();
    EXPECT_EQ(late.error().status_code(), 400u);
    EXPECT_EQ(stored_files(), before);
  }

  // Read-only without recorded input details: read-only before any conversion.
  const Original fresh = store_original("jpeg", 11);
  config_->server.read_only = true;
  counter_->take();
  auto read_only = run(fresh, "webp", {});
  ASSERT_FALSE(read_only.has_value());
  EXPECT_EQ(read_only.error().error_code(), "read-only");
  EXPECT_EQ(counter_->take().count("magick"), 0u);
}

// A long animation that stays one is made a frame at a time; a variant whose frames cost
// more than the tools' time allows is refused before any tool runs, the rest are made.
TEST_F(GenerateTest, AnimatedVariantsThatCannotBeMadeInTimeAreRefusedAtOnce) {
  const auto gif = scratch_.path() / "long.gif";
  const auto made = test_media::shell(
      "ffmpeg -nostdin -v error -f lavfi -i 'color=c=navy:s=1920x1080:r=25[bg];color=c=yellow:s=64x64:r=25[fg];"
      "[bg][fg]overlay=x=mod(t*400\\,1800):y=100:shortest=1' -frames:v 60 " +
      test_media::quote(gif.string()) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const Original long_gif = store_bytes(Bytes::from_string(test_media::read_file(gif)), 31);
  ASSERT_EQ(long_gif.details.inner.frames, std::optional<std::uint32_t>(60));
  const std::size_t before = stored_files();
  // 60 frames of 1080p: at least 4 s to GIF at full size, 7 s to AVIF; a blur of every frame
  // at full size at least 1 s before the encoder's share.
  config_->media.process_timeout = 2;
  const struct {
    std::string ext;
    Pairs ops;
  } refused[] = {
      {"gif", {{"thumbnail", "1920"}}},
      {"gif", {}},
      {"webp", {{"crop", "1x1"}}},
      {"avif", {{"blur", "1"}, {"thumbnail", "1000"}}},
  };
  counter_->take();
  for (const auto& r : refused) {
    auto out = run(long_gif, r.ext, r.ops);
    ASSERT_FALSE(out.has_value()) << r.ext;
    EXPECT_EQ(out.error().error_code(), "validate-area") << r.ext << ": " << out.error().log_form();
    EXPECT_EQ(out.error().status_code(), 400u);
  }
  EXPECT_EQ(counter_->take()["magick"], 0u);
  EXPECT_EQ(stored_files(), before);
  // Within the time: made, every frame kept.
  config_->media.process_timeout = 30;
  auto small = run(long_gif, "gif", {{"blur", "1"}, {"thumbnail", "120"}});
  ASSERT_TRUE(small.has_value()) << small.error().log_form();
  EXPECT_EQ(small->details.inner.frames, std::optional<std::uint32_t>(60));
  EXPECT_EQ(small->details.inner.width, 120u);
  auto full = run(long_gif, "gif", {{"thumbnail", "1920"}});
  EXPECT_TRUE(full.has_value()) << full.error().log_form();
}

TEST_F(GenerateTest, DummyModeServesTheOriginalAndStoresNothing) {
  const Original o = store_original("png", 8);
  config_->server.danger_dummy_mode = true;
  counter_->take();
  auto got = run(o, "webp", {{"thumbnail", "8"}});
  ASSERT_TRUE(got.has_value()) << got.error().log_form();
  EXPECT_EQ(got->bytes, fixture("png"));
  EXPECT_EQ(got->details, o.details);
  EXPECT_FALSE(variant(o, "thumbnail/8/webp").has_value());
  EXPECT_EQ(stored_files(), 1u);
  EXPECT_TRUE(counter_->take().empty());

  Original lost{hash_for(9, 10, InternalFormat(ImageFormat::Png)), "", o.details};
  auto missing = run(lost, "webp", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), "lost-file");
}

TEST_F(GenerateTest, VideoFrameFailures) {
  auto frame = [&](const repo::Identifier& id) {
    return set_.block_on([&]() -> asio::awaitable<Result<std::size_t, FfMpegError>> {
      auto read = co_await ffmpeg::thumbnail(tmp_dir_, *store_, id, VideoFormat::Mp4,
                                             ThumbnailFormat::Png, 30);
      if (!read) co_return Err(std::move(read).error());
      co_return std::size_t{1};
    }());
  };
  // Not in the store: the store's not-found error, 404.
  auto missing = frame("000/000/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().get_if<FfMpegError::Store>(), nullptr);
  EXPECT_EQ(Error(missing.error()).status_code(), 404u);

  // Not a video ffmpeg can read: command-failure, 400.
  auto text = await(store_->save_bytes(Bytes::from_static("not a video at all"), MediaType::from_static("video/mp4")));
  ASSERT_TRUE(text.has_value());
  auto broken = frame(*text);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(Error(broken.error()).error_code(), "command-failure");
  EXPECT_EQ(Error(broken.error()).status_code(), 400u);

  // No ffmpeg on the search path.
  const Original o = store_original("mp4-h264-aac", 13);
  {
    tool_test::ScopedPath no_tools("/nonexistent");
    auto absent = frame(o.identifier);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(Error(absent.error()).error_code(), "command-not-found");
  }
}

TEST_F(GenerateTest, VideoFrameOfAnFfmpegThatMisbehaves) {
  const Original o = store_original("mp4-h264-aac", 17);
  auto fake = [&](const std::string& name, const std::string& body) {
    auto dir = scratch_.path() / name;
    std::filesystem::create_directories(dir);
    {
      std::ofstream out(dir / "ffmpeg");
      out << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(dir / "ffmpeg", std::filesystem::perms::owner_all);
    return dir.string();
  };
  auto frame = [&](std::uint64_t timeout) {
    return set_.block_on([&]() -> asio::awaitable<Result<std::size_t, FfMpegError>> {
      auto read = co_await ffmpeg::thumbnail(tmp_dir_, *store_, o.identifier, VideoFormat::Mp4,
                                             ThumbnailFormat::Jpeg, timeout);
      if (!read) co_return Err(std::move(read).error());
      co_return std::size_t{1};
    }());
  };
  {
    // Success without an output file.
    tool_test::ScopedPath path(fake("silent", "exit 0").c_str());
    auto got = frame(30);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().get_if<FfMpegError::OpenFile>(), nullptr) << got.error().log_form();
    EXPECT_EQ(Error(got.error()).error_code(), "command-error");
  }
  {
    // Past its time: killed, command-timeout, 400.
    tool_test::ScopedPath path(fake("slow", "exec /bin/sleep 60").c_str());
    auto got = frame(1);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Error(got.error()).error_code(), "command-timeout");
    EXPECT_EQ(Error(got.error()).status_code(), 400u);
  }
}

TEST_F(GenerateTest, AMissingStoredFileStartsNothing) {
  auto got = set_.block_on([&]() -> asio::awaitable<std::pair<Result<int, MagickError>, Result<int, MagickError>>> {
    auto conv = co_await process_image_store_read(tmp_dir_, *store_, "000/000/none", Strings{},
                                                  ProcessableFormat(ImageFormat(ImageFormat::Png)),
                                                  ProcessableFormat(ImageFormat(ImageFormat::Png)),
                                                  std::nullopt, 30);
    auto still = co_await animation_still(tmp_dir_, *store_, "000/000/none",
                                          ProcessableFormat(AnimationFormat(AnimationFormat::Gif)),
                                          ProcessableFormat(ImageFormat(ImageFormat::Webp)),
                                          std::nullopt, 30);
    auto outcome = [](auto& r) -> Result<int, MagickError> {
      if (!r) return Err(std::move(r).error());
      return 1;
    };
    co_return std::make_pair(outcome(conv), outcome(still));
  }());
  for (auto* r : {&got.first, &got.second}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_NE(r->error().get_if<MagickError::Store>(), nullptr) << r->error().log_form();
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp_dir_->path()));
  EXPECT_TRUE(counter_->take().empty());
}

TEST_F(GenerateTest, AGenerationWaitsForAPermitBeforeItTouchesAnything) {
  const Original o = store_original("png", 14);
  const sync::Semaphore& semaphore = process_semaphore();
  const std::size_t all = semaphore.available_permits();
  auto held = semaphore.try_acquire(all);
  ASSERT_TRUE(held.has_value());
  repo_->reset_calls();

  config_->media.filters = {"thumbnail"};
  auto chain = processor::build_process_chain(*config_, {{"thumbnail", "4"}}, "png");
  ASSERT_TRUE(chain.has_value());
  std::optional<Result<ProcessResult, Error>> done;
  auto finished = std::make_shared<sync::Notify>();
  auto wrapped = [](ProcessFuture op) -> asio::awaitable<std::optional<Result<ProcessResult, Error>>> {
    co_return co_await std::move(op);
  };
  asio::co_spawn(set_.executor(),
                 wrapped(generate(tmp_dir_, repo_, *store_, map_, chain->format, chain->thumbnail_path,
                                  chain->thumbnail_args, o.details, config_, o.hash)),
                 [&](std::exception_ptr, std::optional<Result<ProcessResult, Error>> r) {
                   done = std::move(r);
                   finished->notify_one();
                 });
  // The generation runs to the semaphore within its first steps (the set runs for a moment).
  set_.block_on([]() -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }());
  EXPECT_FALSE(done.has_value());
  EXPECT_EQ(repo_->calls("identifier"), 0u);
  EXPECT_EQ(repo_->calls("motion_identifier"), 0u);
  EXPECT_EQ(map_.size(), 1u);

  held.reset();
  set_.block_on(finished->notified());
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error().log_form();
  EXPECT_EQ(identify((*done)->bytes), "PNG 4x3");
  EXPECT_EQ(semaphore.available_permits(), all);
}

TEST_F(GenerateTest, GenerationMetricsTellCompletedRuns) {
  auto registry = std::make_shared<metrics::Registry>();
  metrics::set_recorder(registry);
  const Original o = store_original("png", 15);
  ASSERT_TRUE(run(o, "png", {{"thumbnail", "4"}}).has_value());
  Original lost{hash_for(16, 10, InternalFormat(ImageFormat::Png)), "", o.details};
  ASSERT_FALSE(run(lost, "png", {}).has_value());
  metrics::set_recorder(counter_);
  std::map<std::string, std::uint64_t> ends;
  std::uint64_t starts = 0, durations = 0;
  for (const auto& x : registry->snapshot()) {
    if (x.name == "vexilo.generate.start") starts += x.counter;
    if (x.name == "vexilo.generate.duration") durations += x.count;
    if (x.name == "vexilo.generate.end")
      for (const auto& l : x.labels)
        if (l.key == "completed") ends[l.value] += x.counter;
  }
  EXPECT_EQ(starts, 2u);
  EXPECT_EQ(durations, 2u);
  EXPECT_EQ(ends, (std::map<std::string, std::uint64_t>{{"false", 1}, {"true", 1}}));
}

TEST_F(GenerateTest, NotFoundImage) {
  const Original o = store_original("png", 10);
  EXPECT_EQ(await(not_found_hash(repo_)).value(), std::nullopt);
  const Alias alias = Alias::generate(".png");
  ASSERT_TRUE(await(repo_->set(repo::kNotFoundAliasKey, Bytes::from_vector(alias.to_bytes()))));
  EXPECT_EQ(await(not_found_hash(repo_)).value(), std::nullopt) << "the alias names no hash";
  ASSERT_TRUE(await(repo_->create_alias(alias, DeleteToken::generate(), o.hash)));
  auto found = await(not_found_hash(repo_));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->first, alias);
  EXPECT_EQ((*found)->second, o.hash);
}

// The details stored with a new variant are what discovery finds in its bytes, for every
// output format from still and animated sources alike; the formats whose header settles
// them (PNG, APNG, JPEG, GIF, still WebP) start no ffprobe for it.
TEST_F(GenerateTest, StoredVariantDetailsAreWhatDiscoveryFindsInTheirBytes) {
  struct Source {
    std::string name;
    std::string recipe;  // a fixture's name when empty
  };
  const std::vector<Source> sources = {
      {"jpeg", ""},
      {"png", ""},
      {"png-alpha", "convert-im6.q16 -size 40x30 xc:none -fill red -draw 'circle 20 15 20 4' png:$OUT"},
      {"gif-3", ""},
      // Frames that change only in part: encoders may write such frames as smaller rectangles.
      {"gif-parts", "convert-im6.q16 -size 40x30 xc:white \\( +clone -fill red -draw 'rectangle 5 5 10 10' \\) "
                    "\\( +clone -fill blue -draw 'rectangle 20 12 30 20' \\) -layers optimize gif:$OUT"},
      {"webp-anim", ""},
      {"apng", ""},
      {"fmt-avif-anim", ""},
  };
  const std::vector<std::string> outputs = {"webp", "png", "jpg", "gif", "avif", "jxl", "apng"};
  std::uint8_t tag = 100;
  for (const Source& source : sources) {
    const Original o = store_bytes(source.recipe.empty() ? fixture(source.name) : make(source.recipe), ++tag);
    // As an upload has them: the input is not discovered again.
    ASSERT_TRUE(await(repo_->relate_details(o.identifier, o.details)));
    for (const std::string& ext : outputs) {
      {
        const Pairs ops = {{"thumbnail", "15"}};
        SCOPED_TRACE(source.name + " to " + ext);
        const bool had_motion = motion(o).has_value();
        counter_->take();
        auto got = run(o, ext, ops);
        ASSERT_TRUE(got.has_value()) << got.error().log_form();
        const std::map<std::string, std::uint64_t> starts = counter_->take();
        auto id = variant(o, processor::variant_key(
                                 processor::build_process_chain(*config_, ops, ext)->thumbnail_path));
        ASSERT_TRUE(id.has_value());
        auto recorded = await(repo_->details(*id));
        ASSERT_TRUE(recorded && *recorded);
        auto discovered = await(discover::details_from_bytes(tmp_dir_, 30, got->bytes));
        ASSERT_TRUE(discovered.has_value()) << discovered.error().log_form();
        discovered->inner.created_at = (*recorded)->inner.created_at;
        EXPECT_EQ(**recorded, *discovered);
        const bool settled_by_header =
            ext == "png" || ext == "jpg" || ext == "gif" || ext == "apng" ||
            (ext == "webp" && !(*recorded)->inner.frames);
        // (A still of an animation made on the way is discovered as an input.)
        if (settled_by_header && had_motion == motion(o).has_value()) {
          EXPECT_EQ(starts.count("ffprobe"), 0u) << "ffprobe ran";
        }
      }
    }
  }
}

}  // namespace
}  // namespace vex::generate
