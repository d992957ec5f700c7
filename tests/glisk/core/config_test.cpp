// Configuration validation, the database directory, "conf", the lock, the global
// error slot and the memory limit probe.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

#include "core/config.h"
#include "core/crc32.h"
#include "core/logging.h"
#include "support/temp_dir.h"

using namespace glisk;
using glisk::testing::TempDir;
namespace fs = std::filesystem;

namespace {
// Drives Config from its setters through validation to an opened directory, and checks both the
// results and the bytes left on disk. Tests plant a settings file with write_file and with_crc,
// open the directory, then read the file back to see whether it was kept, upgraded or rewritten. A
// directory stays locked while its RunningConfig lives, so many opens here are temporaries that
// end with their statement. LogCapture shows what an open reported even when it succeeded.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}
// Builds the content of a settings file: the text, then its CRC-32 with the low byte first. A
// checksum of 0x11223344 is appended as the bytes 44 33 22 11.
std::string with_crc(const std::string& text) {
  std::uint32_t c = crc32(text.data(), text.size());
  std::string s = text;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(c >> (8 * i));
  return s;
}
// Collects log messages while it lives. The sink and the level belong to the whole process and the
// sink holds this object's address, so keep one instance at a time, do not copy it, and unhook the
// sink before lines is destroyed.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    log::set_max_level(log::Level::Trace);
    log::set_sink([this](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::set_max_level(log::Level::Warn);
  }
  bool has(std::string_view s) const {
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};
}  // namespace

TEST(Config, DefaultsAndDebugForm) {
  Config c;
  EXPECT_EQ(c->cache_capacity, 1073741824u);
  EXPECT_EQ(c->flush_every_ms, std::optional<std::uint64_t>(500));
  EXPECT_EQ(c->segment_size, 524288u);
  EXPECT_EQ(c->path, fs::path("default.glisk"));
  EXPECT_EQ(c->version, std::make_pair(std::uint64_t{0}, std::uint64_t{36}));
  EXPECT_EQ(c->idgen_persist_interval, 1000000u);
  // rfind with position 0 tries just the start of the string, which makes it a prefix test; the
  // rest of the path differs between two Configs.
  EXPECT_EQ(c->tmp_path.string().rfind("/dev/shm/pagecache.tmp.", 0), 0u);
  EXPECT_NE(Config()->tmp_path, c->tmp_path);
  std::string d = to_debug(c);
  EXPECT_EQ(d.rfind("Config(Inner { cache_capacity: 1073741824, flush_every_ms: Some(500), segment_size: 524288, "
                    "path: \"default.glisk\", create_new: false, mode: LowSpace, temporary: false, use_compression: "
                    "false, compression_factor: 5, print_profile_on_drop: false, idgen_persist_interval: 1000000, "
                    "version: (0, 36), tmp_path: \"/dev/shm/pagecache.tmp.",
                    0),
            0u)
      << d;
}

TEST(Config, ValidationOrderAndMessages) {
  struct Case {
    std::function<void(Config&)> set;
    const char* want;  // nullptr: accepted
  };
  // Where a value breaks two rules, the message shows which is checked first: 0 is refused as no
  // power of two, not as too small, and compression with factor 0 gets the compression message.
  // 128 is a power of two and so reaches the 256 minimum; 33554432 is 2^25, above the 16 MiB limit
  // of 2^24.
  const Case cases[] = {
      {[](Config& c) { c.segment_size(256); }, nullptr},
      {[](Config& c) { c.segment_size(16777216); }, nullptr},
      {[](Config& c) { c.segment_size(0); }, "segment_size should be a power of 2"},
      {[](Config& c) { c.segment_size(300); }, "segment_size should be a power of 2"},
      {[](Config& c) { c.segment_size(128); },
       "segment_size should be hundreds of kb at minimum, and we won't start if below 256"},
      {[](Config& c) { c.segment_size(33554432); }, "segment_size should be <= 16mb"},
      {[](Config& c) { c.use_compression(true).compression_factor(0); }, "the 'compression' feature must be enabled"},
      {[](Config& c) { c.compression_factor(0); }, "compression_factor must be >= 1"},
      {[](Config& c) { c.compression_factor(23); }, "compression_factor must be <= 22"},
      {[](Config& c) { c.compression_factor(1); }, nullptr},
      {[](Config& c) { c.compression_factor(22); }, nullptr},
      {[](Config& c) { c.idgen_persist_interval(0); }, "idgen_persist_interval must be above 0"},
  };
  for (const auto& cs : cases) {
    Config c;
    cs.set(c);
    auto r = c.validate();
    if (cs.want == nullptr) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), std::string("Unsupported: ") + cs.want);
    }
  }
}

TEST(Config, FreshDirectoryAndSecondOpenIsLocked) {
  TempDir dir;
  fs::path d = dir / "db1";
  Config c;
  c.path(d);
  auto rc = c.open_running();
  ASSERT_TRUE(rc) << rc.error().display();
  EXPECT_TRUE(fs::is_directory(d / "blobs"));
  EXPECT_EQ(fs::file_size(d / "db"), 0u);
  std::string conf = read_file(d / "conf");
  EXPECT_EQ(conf, with_crc("segment_size: 524288\nuse_compression: false\nversion: 0.36\n"));
  // The three lines take 21, 23 and 14 bytes, 58 in all, and the checksum adds 4. The file offsets
  // expected in later tests follow from these lengths.
  EXPECT_EQ(conf.size(), 62u);

  // rc still holds the lock, so this open must fail even though it comes from the same process.
  auto second = Config().path(d).open_running();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display().rfind("IO error: could not acquire lock on " + (d / "db").string() + ": ", 0), 0u)
      << second.error().display();

  // Released: the directory opens again.
  rc = Error::corruption();
  // Assigning an error to rc destroyed the RunningConfig in it, and the lock went with it.
  EXPECT_TRUE(Config().path(d).open_running());
}

TEST(Config, SettingsFileChecks) {
  TempDir dir;
  fs::path d = dir.path();
  // The result is dropped at the end of the statement and releases the lock; kept in a variable,
  // it would block the opens that follow.
  ASSERT_TRUE(Config().path(d).open_running());

  auto seg = Config().path(d).segment_size(1 << 20).open_running();
  ASSERT_FALSE(seg);
  // Each refusal of the stored settings names the file and the value's offset in it.
  const std::string conf_at = (d / "conf").string() + " at file offset ";
  EXPECT_EQ(seg.error().display(),
            "Unsupported: " + conf_at + "14: cannot change the io buffer size across restarts. please change it back to 524288");
  auto ver = Config().path(d).version(0, 33).open_running();
  ASSERT_FALSE(ver);
  // The first two lines take 44 bytes and "version: " takes 9, which puts the value at 53.
  EXPECT_EQ(ver.error().display(),
            "Unsupported: " + conf_at + "53: This database was created using pagecache version 0.36, but our pagecache version is 0.33. "
            "Please perform an upgrade using the glisk::Db::export and glisk::Db::import methods.");
  // The previous formats open and are upgraded in place, under the lock; older and newer ones
  // are refused and left as they are.
  struct VersionCase {
    const char* stored;
    bool opens;
    const char* after;
  } versions[] = {{"0.34", true, "0.36"}, {"0.35", true, "0.36"}, {"0.33", false, "0.33"},
                  {"0.37", false, "0.37"}, {"1.36", false, "1.36"}};
  for (auto& v : versions) {
    write_file(d / "conf", with_crc(std::string("segment_size: 524288\nuse_compression: false\nversion: ") + v.stored + "\n"));
    auto r = Config().path(d).open_running();
    EXPECT_EQ(r.is_ok(), v.opens) << v.stored;
    if (!v.opens) {
      EXPECT_EQ(r.error().display(), "Unsupported: " + conf_at + "53: This database was created using pagecache version " +
                                         v.stored + ", but our pagecache version is 0.36. Please perform an upgrade "
                                         "using the glisk::Db::export and glisk::Db::import methods.");
    }
    EXPECT_EQ(read_file(d / "conf"),
              with_crc(std::string("segment_size: 524288\nuse_compression: false\nversion: ") + v.after + "\n"))
        << v.stored;
    EXPECT_FALSE(fs::exists(d / "conf.upgrade"));
  }
  // The last case left 1.36 in the file, which the later opens would refuse.
  write_file(d / "conf", with_crc("segment_size: 524288\nuse_compression: false\nversion: 0.36\n"));
  // A label other than the engine's own is refused whatever the directory holds: the log is
  // written in this engine's format, which an engine of that label would misread.
  {
    TempDir fresh;
    auto labelled = Config().path(fresh.path()).version(0, 34).open_running();
    ASSERT_FALSE(labelled);
    EXPECT_EQ(labelled.error().display(),
              "Unsupported: this engine writes pagecache version 0.36 only and cannot open a database as version 0.34");
    EXPECT_FALSE(fs::exists(fresh.path() / "conf"));
    write_file(fresh.path() / "conf", with_crc("segment_size: 524288\nuse_compression: false\nversion: 0.34\n"));
    // The stored label matches the requested one here, and the open is refused all the same.
    EXPECT_FALSE(Config().path(fresh.path()).version(0, 34).open_running());
    EXPECT_EQ(read_file(fresh.path() / "conf"),
              with_crc("segment_size: 524288\nuse_compression: false\nversion: 0.34\n"));
  }

  {
    LogCapture logs;
    // A wrong checksum with matching text opens after the warning.
    std::string bad = read_file(d / "conf");
    // The last byte belongs to the checksum, and XOR with a value other than 0 is certain to
    // change it, while the text stays intact.
    bad.back() = static_cast<char>(bad.back() ^ 0x55);
    write_file(d / "conf", bad);
    EXPECT_TRUE(Config().path(d).open_running());
    EXPECT_TRUE(logs.has("crc for settings file " + (d / "conf").string() + " failed! can't verify that config is safe"));
    // A flipped bit in the text, under the checksum of what was written, is damage: the
    // refusal names the file and the checksum's offset, whatever the text then says, and
    // leaves the file as it is.
    const std::string good = with_crc("segment_size: 524288\nuse_compression: false\nversion: 0.36\n");
    struct Flip {
      std::size_t at;
      std::uint8_t bit;
      const char* then;  // what the text's refusal would say
    } flips[] = {{15, 0x80, "glisk version earlier than 0.29"},  // not UTF-8 any more
                 {19, 0x01, "cannot change the io buffer size"},  // 524289
                 {56, 0x01, "pagecache version 0.37"},
                 {42, 0x01, "expected true or false"},
                 {12, 0x20, "a line \"name: value\""}};
    for (const Flip& f : flips) {
      std::string flipped = good;
      // At 56 the digit 6 (0x36) becomes 7, so the text reads 0.37; at 42 "false" becomes "falsd";
      // at 12 the colon turns into a control character and the line loses its separator.
      flipped[f.at] = static_cast<char>(flipped[f.at] ^ f.bit);
      write_file(d / "conf", flipped);
      auto r = Config().path(d).open_running();
      ASSERT_FALSE(r) << f.at;
      // With a matching checksum, version 0.37 is refused as unsupported, as tested above. Here
      // the checksum fails too, which makes the refusal a corruption error.
      EXPECT_TRUE(r.error().is_corruption()) << r.error().display();
      EXPECT_NE(r.error().display().find((d / "conf").string() +
                                          " at file offset 58: expected the checksum of the 58 bytes before it"),
                std::string::npos)
          << r.error().display();
      EXPECT_NE(r.error().display().find(f.then), std::string::npos) << r.error().display();
      EXPECT_EQ(read_file(d / "conf"), flipped);
    }
    // A short file is reported and rewritten.
    write_file(d / "conf", "12345678");
    EXPECT_TRUE(Config().path(d).open_running());
    EXPECT_TRUE(logs.has("empty/corrupt configuration file found"));
    EXPECT_EQ(read_file(d / "conf").size(), 62u);
    // Stored compression differs.
    write_file(d / "conf", with_crc("segment_size: 524288\nuse_compression: true\nversion: 0.36\n"));
    // The checksum of this file is right, so the refusal comes from the value itself, at 21 + 17 =
    // 38.
    auto comp = Config().path(d).open_running();
    ASSERT_FALSE(comp);
    EXPECT_EQ(comp.error().display(),
              "Unsupported: " + conf_at + "38: cannot change compression values across restarts. old value of use_compression loaded "
              "from disk: true, currently set value: false.");
  }
}

TEST(Config, SettingsParser) {
  // Shows what the parser tolerates: lines in another order, a carriage return, an unknown name, a
  // plus sign, and further text after the value. Of "0.34.9" the first two numbers count, and of
  // "false: junk" the part before the second colon.
  auto s = read_settings_file("version: 0.34.9\r\nextra: x\nsegment_size: +1024\nuse_compression: false: junk\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->segment_size, 1024u);
  EXPECT_FALSE(s->use_compression);
  EXPECT_EQ(s->major, 0u);
  EXPECT_EQ(s->minor, 34u);

  LogCapture logs;
  struct Case { const char* text; const char* logged; };
  // Each text spoils one thing and keeps the rest well formed, so the logged message can be tied
  // to it. "False" fails because the value is case-sensitive, and 18446744073709551616 is 2^64,
  // one more than 64 bits can hold.
  const Case cases[] = {
      {"segment_size 524288\nuse_compression: false\nversion: 0.34\n", "failed to parse persisted config line: segment_size 524288"},
      {"segment_size: 524288\nuse_compression: False\nversion: 0.34\n", "failed to parse use_compression value: False"},
      {"use_compression: false\nversion: 0.34\n", "failed to retrieve required configuration parameter: segment_size"},
      {"segment_size: 5x\nuse_compression: false\nversion: 0.34\n", "failed to parse segment_size value: 5x"},
      {"segment_size: 1\nuse_compression: false\nversion: .34\n", "failed to parse major version value from line: .34"},
      {"segment_size: 1\nuse_compression: false\nversion: 0\n", "failed to parse minor version value: 0"},
      {"segment_size: 1\nuse_compression: false\nversion: 0.x\n", "failed to parse minor version value from line: 0.x"},
      {"segment_size: 18446744073709551616\nuse_compression: false\nversion: 0.1\n", "failed to parse segment_size value"},
  };
  for (const auto& c : cases) {
    auto r = read_settings_file(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().is_corruption());
    EXPECT_NE(r.error().message().find("at offset "), std::string::npos) << r.error().display();
    EXPECT_TRUE(logs.has(c.logged)) << c.logged;
  }
  // Opening a database whose settings do not parse names the file and the offset.
  {
    TempDir dir;
    fs::path d = dir.path();
    write_file(d / "conf", with_crc("segment_size: 524288\nuse_compression: false\nversion: 0.x\n"));
    auto r = Config().path(d).open_running();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find((d / "conf").string() + " at offset 53: expected a version MAJOR.MINOR, not \"0.x\""),
              std::string::npos)
        << r.error().display();
  }
  // The byte 0xff cannot occur in UTF-8. Such text is reported as unsupported, not as corruption
  // like the cases above.
  auto utf = read_settings_file("segment_size: \xff\n");
  ASSERT_FALSE(utf);
  EXPECT_EQ(utf.error().display(),
            "Unsupported: failed to open database that may have been created using a glisk version earlier than 0.29");
}

TEST(Config, TemporaryDirectoriesAreRemovedWithTheirLastHandle) {
  fs::path a_path, b_path;
  {
    Config a, b;
    a.temporary(true);
    b.temporary(true);
    a_path = a.get_path();
    b_path = b.get_path();
    EXPECT_NE(a_path, b_path);
    EXPECT_EQ(a_path.string().rfind("/dev/shm/pagecache.tmp.", 0), 0u);
    auto ra = a.open_running();
    auto rb = b.open_running();
    ASSERT_TRUE(ra && rb);
    EXPECT_TRUE(fs::exists(a_path / "db"));
    {
      Config released = a;  // the caller's handle goes first; the database keeps the directory
    }
  }
  EXPECT_FALSE(fs::exists(a_path));
  EXPECT_FALSE(fs::exists(b_path));

  TempDir dir;
  fs::path explicit_path = dir / "tmpdb";
  {
    Config c;
    c.temporary(true).path(explicit_path);
    EXPECT_EQ(c.get_path(), explicit_path);
    ASSERT_TRUE(c.open_running());
  }
  // A temporary config removes a directory that the caller named as well, so the flag must not be
  // set for data that has to stay.
  EXPECT_FALSE(fs::exists(explicit_path));
}

TEST(Config, GetPathComparesComponents) {
  Config c;
  c.temporary(true);
  fs::path tmp = c.get_path();
  // std::filesystem compares this path as unequal to the default because of the trailing slash,
  // yet it must still count as the default and give the temporary path.
  c.path("default.glisk/");
  EXPECT_EQ(c.get_path(), tmp);
  // The leading dot is a component of its own, so this counts as a path the caller chose.
  c.path("./default.glisk");
  EXPECT_EQ(c.get_path(), fs::path("./default.glisk"));
  EXPECT_EQ(Config().path("d").blob_path(-7), fs::path("d/blobs/-7"));
}

TEST(Config, SnapshotListing) {
  TempDir dir;
  auto rc = Config().path(dir.path()).open_running();
  ASSERT_TRUE(rc);
  for (const char* n : {"snap.00000000000000AB", "snap.00000000000000AB.generating", "snap.00000000000000AC.in___motion",
                        "snap.", "snap.other", "xsnap.1", "my-snap.2"})
    write_file(dir / n, "");
  auto files = rc->get_snapshot_files();
  ASSERT_TRUE(files);
  std::set<std::string> names;
  for (const auto& f : *files) {
    EXPECT_TRUE(f.is_absolute());
    names.insert(f.filename().string());
  }
  // A name must begin with "snap." and must not carry the .generating or .in___motion suffix. The
  // part after the prefix need not be a number, so "snap." alone is listed.
  EXPECT_EQ(names, (std::set<std::string>{"snap.00000000000000AB", "snap.", "snap.other"}));
}

TEST(Config, GlobalErrorFirstWinsAndCopiesDisplayAlike) {
  TempDir dir;
  auto rc = Config().path(dir.path()).open_running();
  ASSERT_TRUE(rc);
  EXPECT_TRUE(rc->global_error());
  rc->set_global_error(Error::io(IoError::from_errno(EIO)));
  rc->set_global_error(Error::unsupported("second"));
  auto e = rc->global_error();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), Error::io(IoError::from_errno(EIO)).display());
  // The stored error keeps the text of EIO but not its number, so callers cannot tell the cause of
  // a global error by errno.
  EXPECT_EQ(e.error().io_error().raw_os_error(), 0);
  // Copies of the record share the slot.
  Config copy = rc->config();
  // The setter gives copy a record of its own, but the error slot stays common to both, so the
  // error set through rc shows here.
  copy.cache_capacity(1 << 20);
  EXPECT_TRUE(copy->global_error->has_error());
  {
    Guard g = pin();
    rc->reset_global_error(g);
  }
  EXPECT_TRUE(rc->global_error());
}

TEST(Config, MemoryLimitProbe) {
  TempDir dir;
  long pages = sysconf(_SC_PHYS_PAGES), psize = sysconf(_SC_PAGESIZE);
  std::uint64_t phys = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(psize);
  struct rlimit rl;
  getrlimit(RLIMIT_AS, &rl);
  // Without an address space limit, rlim_cur is RLIM_INFINITY, the largest value, and the minimum
  // is the physical memory.
  std::uint64_t want = std::min<std::uint64_t>(phys, rl.rlim_cur);
  EXPECT_EQ(sys_limits::memory_limit_from(dir / "missing"), want);
  // This is 2^63 - 4096, which a cgroup v1 memory limit file shows when no limit is set. The probe
  // answers 0 for it, not the physical memory.
  write_file(dir / "nolimit", "9223372036854771712\n");
  EXPECT_EQ(sys_limits::memory_limit_from(dir / "nolimit"), 0u);
  write_file(dir / "small", "  4096\n");
  EXPECT_EQ(sys_limits::memory_limit_from(dir / "small"), 4096u);
  write_file(dir / "junk", "lots");
  EXPECT_EQ(sys_limits::memory_limit_from(dir / "junk"), want);
}

TEST(Config, OpenHandsTheRunningConfigToTheStartAndSharedSettersCopy) {
  TempDir dir;
  Config c;
  c.path(dir.path());
  auto started = c.open([](RunningConfig rc) -> Result<std::uint64_t> { return rc->segment_size; });
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, 524288u);
  auto refused = Config().segment_size(3).open([](RunningConfig) -> Result<int> { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Unsupported: segment_size should be a power of 2");

  LogCapture logs;
  Config shared = c;
  // shared and c refer to one record at this point. The setter warns and writes to a new copy, so
  // c keeps 1073741824.
  shared.cache_capacity(4096);
  EXPECT_TRUE(logs.has("config has already been used to start the system and probably should not be mutated"));
  EXPECT_EQ(shared->cache_capacity, 4096u);
  EXPECT_EQ(c->cache_capacity, 1073741824u);
  // Both configs still use one error slot after the split, so an error set through one is seen
  // through the other.
  EXPECT_EQ(shared->global_error, c->global_error);
}
