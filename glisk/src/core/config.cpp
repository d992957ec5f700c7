/*
 * Turns a set of options into an open, locked database folder and keeps the rules for what that
 * folder must look like. Options live in a record shared between handles, and every setter but
 * `path` copies it first when another handle holds it. Opening has a fixed order: check the
 * options, cap the cache, look for held data, compare the settings file, open and lock the log,
 * and only then relabel older settings. In a folder that already holds data, missing pieces are
 * only noted in a DeferredDirectoryWork, which the caller later completes or, for an upgrade,
 * reverses. The error slot is separate from this path and relies on epoch guards to free errors
 * that readers may still be copying.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/crc32.h"
#include "core/logging.h"

namespace glisk {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view TARGET = "glisk::config";

// One or more digits, optionally preceded by '+', at most 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Just one sign is dropped, so "+7" gives 7, while "+", "++7", "-7" and " 7" give none. Callers
  // must trim the text themselves.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `v` is at most 2^64 - 1 before the next multiplication and the
    // 128-bit value cannot overflow, however long the input. 18446744073709551615 passes and
    // 18446744073709551616 is refused.
    if (v > UINT64_MAX) return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

// Decodes each sequence to its code point instead of only matching bit patterns, because some
// well-formed patterns are still not valid UTF-8. The bytes C3 A9 give n = 1 and cp = 3, then (3
// << 6) | 0x29 = 0xE9. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // `i + n` is the index of the last continuation byte, so a sequence cut off by the end of the
    // text is refused before the loop reads past it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, which fits in one byte), values above the
    // Unicode range, and the surrogates D800 to DFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Path equality component by component.
bool same_components(const fs::path& a, const fs::path& b) {
  // A path iterator yields an empty component for a trailing slash, so "default.glisk/" equals
  // "default.glisk" once empties are skipped. Nothing is resolved on disk: "./default.glisk" has
  // an extra "." component and differs.
  auto ia = a.begin(), ib = b.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}


}  // namespace

// ---- global error slot ----

Result<void> GlobalErrorSlot::get() const {
  // Acquire pairs with the exchange in `set`, so a reader that sees the pointer also sees the
  // finished Error behind it. The caller's epoch guard keeps `reset` from freeing the object while
  // it is copied.
  Error* e = slot_.load(std::memory_order_acquire);
  if (e == nullptr) return ok();
  return Error(*e);  // copy: an Io keeps its kind and text
}

void GlobalErrorSlot::set(Error e) {
  auto* boxed = new Error(std::move(e));
  Error* expected = nullptr;
  // Only the first caller finds the slot null. A loser may delete its box at once, since no other
  // thread has ever seen that pointer.
  if (!slot_.compare_exchange_strong(expected, boxed)) delete boxed;
}

void GlobalErrorSlot::reset(const Guard& guard) {
  Error* old = slot_.exchange(nullptr);
  // The old error is unlinked first and freed through the guard, because another thread may have
  // loaded the pointer in `get` just before the exchange. Deleting it here would pull it from
  // under that copy.
  if (old != nullptr) guard.defer_delete(old);
}

TemporaryDir::~TemporaryDir() {
  GLISK_DEBUG(TARGET, "removing temporary storage file {}", path_);
  std::error_code ec;
  // The error_code overload is used because a destructor must not throw; a failed removal goes
  // unreported.
  fs::remove_all(path_, ec);
}

// ---- the record ----

std::pair<std::uint64_t, std::uint64_t> engine_version() {
  // For "0.36.0" the dots are at 1 and 4, so the parts are "0" and "36"; the patch number is
  // ignored. Both results are dereferenced unchecked, so the constant must keep a numeric major
  // and minor.
  std::string_view t = ENGINE_VERSION_TEXT;
  auto d1 = t.find('.');
  auto d2 = t.find('.', d1 + 1);
  return {*parse_u64(t.substr(0, d1)), *parse_u64(t.substr(d1 + 1, d2 - d1 - 1))};
}

fs::path make_tmp_path() {
  static std::atomic<std::uint64_t> counter{0};
  unsigned __int128 pid = static_cast<std::uint32_t>(::getpid());
  auto ns = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  unsigned __int128 c = counter.fetch_add(1);
  // The counter starts at bit 0, the process id at bit 16 and the clock at bit 48. With pid 1 and
  // counter 2 the low part is 65536 + 2 = 65538. The counter keeps two calls in one process apart
  // even when the clock returns the same value.
  unsigned __int128 salt = (pid << 16) + (ns << 48) + c;  // wraps modulo 2^128
  return fs::path(format("/dev/shm/pagecache.tmp.{}", salt));
}

// The temporary path is chosen once per record, so repeated `get_path` calls agree. Copying a
// record copies that path and shares the same error slot; only a newly built record gets its own.
Inner::Inner() : version(engine_version()), tmp_path(make_tmp_path()), global_error(std::make_shared<GlobalErrorSlot>()) {}

void Inner::fmt_debug(std::string& out) const {
  out += format(
      "Inner {{ cache_capacity: {}, flush_every_ms: {:?}, segment_size: {}, path: {:?}, create_new: {}, mode: {}, "
      "temporary: {}, use_compression: {}, compression_factor: {}, print_profile_on_drop: {}, "
      "idgen_persist_interval: {}, version: {:?}, tmp_path: {:?}, global_error: {} }}",
      cache_capacity, flush_every_ms, segment_size, path, create_new,
      mode == Mode::LowSpace ? "LowSpace" : "HighThroughput", temporary, use_compression, compression_factor,
      print_profile_on_drop, idgen_persist_interval, version, tmp_path, global_error ? global_error->raw() : nullptr);
}

Config::Config() : inner_(std::make_shared<Inner>()) {}

Inner& Config::make_mut() {
  // Copy on write: a record held by another handle is cloned, and this handle moves to the clone,
  // so the other holder keeps its values. The clone still shares `global_error` and `temp_dir`,
  // which are shared pointers.
  if (inner_.use_count() != 1) inner_ = std::make_shared<Inner>(*inner_);
  GLISK_ASSERT(inner_.use_count() == 1, "assertion failed: Arc::make_mut saw another holder");
  return *inner_;
}

Config& Config::path(fs::path p) {
  // The record is changed in place, as the builder owns it alone.
  inner_->path = std::move(p);
  return *this;
}

Config& Config::cache_capacity(std::uint64_t bytes) {
  // The count has to be read before `make_mut`, which leaves this handle as the sole holder and
  // would hide that the record was shared.
  if (inner_.use_count() != 1) {
    GLISK_ERROR(TARGET, "config has already been used to start the system and probably should not be mutated");
  }
  make_mut().cache_capacity = bytes;
  return *this;
}

Config& Config::flush_every_ms(std::optional<std::uint64_t> ms) { make_mut().flush_every_ms = ms; return *this; }
Config& Config::segment_size(std::uint64_t bytes) { make_mut().segment_size = bytes; return *this; }
Config& Config::create_new(bool v) { make_mut().create_new = v; return *this; }
Config& Config::temporary(bool v) { make_mut().temporary = v; return *this; }
Config& Config::use_compression(bool v) { make_mut().use_compression = v; return *this; }
Config& Config::compression_factor(std::int32_t v) { make_mut().compression_factor = v; return *this; }
Config& Config::idgen_persist_interval(std::uint64_t v) { make_mut().idgen_persist_interval = v; return *this; }
Config& Config::mode(Mode m) { make_mut().mode = m; return *this; }
Config& Config::version(std::uint64_t major, std::uint64_t minor) {
  make_mut().version = {major, minor};
  return *this;
}

void Config::fmt_debug(std::string& out) const {
  out += "Config(";
  inner_->fmt_debug(out);
  out += ")";
}

Result<void> Config::validate() const {
  const Inner& i = *inner_;
  // A power of two has a single bit set, so clearing the lowest one leaves zero: 512 & 511 is 0,
  // but 768 & 767 is 512. Zero would pass that test and is refused separately.
  if (i.segment_size == 0 || (i.segment_size & (i.segment_size - 1)) != 0)
    return Error::unsupported("segment_size should be a power of 2");
  if (i.segment_size < 256)
    return Error::unsupported("segment_size should be hundreds of kb at minimum, and we won't start if below 256");
  if (i.segment_size > (1u << 24)) return Error::unsupported("segment_size should be <= 16mb");
  if (i.use_compression) return Error::unsupported("the 'compression' feature must be enabled");
  if (i.compression_factor <= 0) return Error::unsupported("compression_factor must be >= 1");
  if (i.compression_factor > 22) return Error::unsupported("compression_factor must be <= 22");
  if (i.idgen_persist_interval == 0) return Error::unsupported("idgen_persist_interval must be above 0");
  return ok();
}

fs::path Config::get_path() const {
  // Only the default path is redirected. A temporary database with a path set by the caller stays
  // there, and that folder is the one TemporaryDir removes.
  if (inner_->temporary && same_components(inner_->path, "default.glisk")) return inner_->tmp_path;
  return inner_->path;
}

// `held_data` recognises blob files by names made of decimal digits alone, so a change to this
// naming must be matched there.
fs::path Config::blob_path(std::int64_t id) const { return get_path() / "blobs" / std::to_string(id); }

Result<RunningConfig> Config::open_running() const {
  GLISK_TRY(validate());
  // Stored in the record before `second` is made, so a clone taken for the capped cache size also
  // keeps the directory alive. A later open of the same record reuses this owner instead of
  // creating another that would remove the folder early.
  if (inner_->temporary && !inner_->temp_dir) inner_->temp_dir = std::make_shared<TemporaryDir>(get_path());
  Config second = *this;
  std::uint64_t limit = sys_limits::memory_limit();
  if (limit != 0 && limit < second->cache_capacity) {
    // `second` still shares its record with this Config, so `make_mut` clones it and the caller's
    // own cache_capacity stays as set. A limit of 0 means none was found and caps nothing.
    second.make_mut().cache_capacity = limit;
    GLISK_ERROR(TARGET, "cache capacity is limited to the cgroup memory limit: {} bytes", limit);
  }
  auto work = std::make_shared<DeferredDirectoryWork>();
  GLISK_TRY_ASSIGN(File file, second.open_file(work.get()));
  return RunningConfig(std::move(second), std::make_shared<File>(std::move(file)), std::move(work));
}

// ---- settings file and lock ----

std::string settings_text(const Inner& inner) {
  // `read_settings_file` splits lines at the first ": " and looks these three names up, so the two
  // functions must change together. The checksum covers exactly these bytes.
  return format("segment_size: {}\nuse_compression: {}\nversion: {}.{}\n", inner.segment_size, inner.use_compression,
                inner.version.first, inner.version.second);
}

// Lines may come in any order, unknown names are ignored, and the last of several lines with one
// name wins. A blank line is refused, but a final newline adds no line. Range checks are left to
// the caller, which compares the values with its own record.
Result<Settings> read_settings_file(std::string_view text) {
  // Each refusal says where in the file and what was expected there; the caller adds the path.
  auto bad = [](std::size_t at, std::string expected) {
    return Error::corruption_found(format("at offset {}: expected {}", at, expected));
  };
  std::map<std::string, std::string> kv;
  std::map<std::string, std::size_t> at;  // key -> offset of its value
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t line_at = pos;
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) {
      GLISK_ERROR(TARGET, "failed to parse persisted config as UTF-8. This changed in glisk version 0.29");
      return Error::unsupported("failed to open database that may have been created using a glisk version earlier than 0.29");
    }
    auto sep = line.find(": ");
    if (sep == std::string_view::npos) {
      GLISK_ERROR(TARGET, "failed to parse persisted config line: {}", line);
      return bad(line_at, "a line \"name: value\"");
    }
    std::string_view value = line.substr(sep + 2);
    // The value ends at a second ": ", so "a: b: c" stores "b" under "a".
    auto second = value.find(": ");
    if (second != std::string_view::npos) value = value.substr(0, second);
    kv[std::string(line.substr(0, sep))] = std::string(value);
    // Offsets count from the start of the text. For "segment_size: 512" on the first line the
    // separator is at 12, so the value is at 0 + 12 + 2 = 14.
    at[std::string(line.substr(0, sep))] = line_at + sep + 2;
  }
  Settings s{};
  auto it = kv.find("segment_size");
  if (it == kv.end()) {
    GLISK_ERROR(TARGET, "failed to retrieve required configuration parameter: segment_size");
    return bad(text.size(), "a line \"segment_size: N\"");
  }
  auto seg = parse_u64(it->second);
  if (!seg) {
    GLISK_ERROR(TARGET, "failed to parse segment_size value: {}", it->second);
    return bad(at["segment_size"], "a segment size in decimal digits");
  }
  s.segment_size = *seg;
  s.segment_size_at = at["segment_size"];
  it = kv.find("use_compression");
  if (it == kv.end()) {
    GLISK_ERROR(TARGET, "failed to retrieve required configuration parameter: use_compression");
    return bad(text.size(), "a line \"use_compression: true|false\"");
  }
  s.use_compression_at = at["use_compression"];
  if (it->second == "true") {
    s.use_compression = true;
  } else if (it->second == "false") {
    s.use_compression = false;
  } else {
    GLISK_ERROR(TARGET, "failed to parse use_compression value: {}", it->second);
    return bad(at["use_compression"], "true or false");
  }
  it = kv.find("version");
  if (it == kv.end()) {
    GLISK_ERROR(TARGET, "failed to retrieve required configuration parameter: version");
    return bad(text.size(), "a line \"version: MAJOR.MINOR\"");
  }
  const std::string& v = it->second;
  auto dot = v.find('.');
  // With no dot the whole value is parsed as the major number, so "x" fails here and "7" fails at
  // the dot test below.
  auto major = parse_u64(std::string_view(v).substr(0, dot));
  if (!major) {
    GLISK_ERROR(TARGET, "failed to parse major version value from line: {}", v);
    return bad(at["version"], format("a version MAJOR.MINOR, not \"{}\"", v));
  }
  // Must come before the substr below: npos + 1 wraps to 0, and the major number would be read
  // again as the minor.
  if (dot == std::string::npos) {
    GLISK_ERROR(TARGET, "failed to parse minor version value: {}", v);
    return bad(at["version"], format("a version MAJOR.MINOR, not \"{}\"", v));
  }
  // Anything after a second dot is ignored, so "0.34.2" reads as major 0, minor 34.
  std::string_view rest = std::string_view(v).substr(dot + 1);
  auto dot2 = rest.find('.');
  auto minor = parse_u64(rest.substr(0, dot2));
  if (!minor) {
    GLISK_ERROR(TARGET, "failed to parse minor version value from line: {}", v);
    return bad(at["version"], format("a version MAJOR.MINOR, not \"{}\"", v));
  }
  s.major = *major;
  s.minor = *minor;
  s.version_at = at["version"];
  return s;
}

namespace {
// The "conf" bytes for a record: its text, then the text's checksum.
std::vector<std::uint8_t> settings_bytes(const Inner& inner) {
  std::string text = settings_text(inner);
  std::uint32_t crc = crc32(text.data(), text.size());
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // Lowest byte first, whatever the machine's byte order; `open_file` puts the four bytes together
  // the same way.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return bytes;
}
}  // namespace

Result<void> write_settings_file(const Inner& inner, const fs::path& conf) {
  std::vector<std::uint8_t> bytes = settings_bytes(inner);
  GLISK_TRY_ASSIGN(File f, File::open_rw(conf, true));
  GLISK_TRY(f.write_all_at(bytes, 0));
  return ok();
}

namespace {

// Swaps in a settings file whole: written beside, synced, renamed over the old file, and the
// directory synced, so a crash leaves either the old settings or the new ones.
Result<void> replace_settings_bytes(const std::vector<std::uint8_t>& bytes, const fs::path& conf) {
  fs::path next = conf;
  next += ".upgrade";
  std::error_code ec;
  // Clears what an interrupted earlier replacement may have left, so the new bytes do not go into
  // an old file. A missing file is no error here.
  fs::remove(next, ec);
  {
    GLISK_TRY_ASSIGN(File f, File::open_rw(next, true));
    GLISK_TRY(f.write_all_at(bytes, 0));
    // The contents must be on disk before the rename. Otherwise a crash could leave the name
    // "conf" pointing at a file whose data never arrived.
    GLISK_TRY(f.sync_all());
  }
  fs::rename(next, conf, ec);
  if (ec) return Error::io(IoError::from_errno(ec.value()));
  int dir = ::open(conf.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error::io(IoError::last_os_error());
  int rc = ::fsync(dir);
  // Taken before `close`, which may overwrite errno. It is used only when fsync failed.
  IoError cause = IoError::last_os_error();
  ::close(dir);
  if (rc != 0) return Error::io(cause);
  return ok();
}

Result<void> replace_settings_file(const Inner& inner, const fs::path& conf) {
  return replace_settings_bytes(settings_bytes(inner), conf);
}

// The file that shows the folder `d` holds a database, if one does: a log with bytes, a
// snapshot or a blob file.
std::optional<fs::path> held_data(const fs::path& d) {
  std::error_code ec;
  fs::path db = d / "db";
  // On failure `file_size` returns the largest value, which is above 0, so `ec` has to be tested
  // after the call as well.
  if (fs::is_regular_file(db, ec) && fs::file_size(db, ec) > 0 && !ec) return db;
  for (const fs::path& dir : {d, d / "blobs"}) {
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      // A name ending in ".generating" does not count as held data, and `get_snapshot_files` skips
      // it too.
      const bool snapshot = dir == d && name.rfind("snap.", 0) == 0 && !name.ends_with(".generating");
      const bool blob = dir != d && !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (snapshot || blob) return it->path();
    }
  }
  return std::nullopt;
}

// Safe to repeat after a partial failure: creating a directory that already exists is not an
// error, and the settings are written anew from the record.
Result<void> complete_directory_work(const Inner& inner, const fs::path& d, const DeferredDirectoryWork& work) {
  std::error_code ec;
  if (work.blobs) {
    fs::create_directories(d / "blobs", ec);
    if (ec) return Error::io(IoError::from_errno(ec.value()));
  }
  if (work.conf) GLISK_TRY(write_settings_file(inner, d / "conf"));
  return ok();
}

}  // namespace

// Whether the folder holds data decides nearly every step. A fresh folder gets its pieces at once
// and may have its log created; otherwise gaps are noted in `work` and a missing log is refused.
// The settings are checked before the log is opened, and rewritten for an upgrade only after it is
// locked.
Result<File> Config::open_file(DeferredDirectoryWork* later) const {
  const Inner& inner = *inner_;
  fs::path d = get_path();
  std::error_code ec;
  fs::path blobs = d / "blobs";
  fs::path db = d / "db";
  // What shows that the folder holds a database: a log with bytes, a snapshot, a blob. A
  // "conf" alone does not (a first open may have stopped right after writing it).
  const std::optional<fs::path> held = held_data(d);
  const bool fresh = !held;
  DeferredDirectoryWork work;
  // symlink_status looks at the link itself, so a "blobs" link whose target is absent counts as
  // present and is not replaced by a directory.
  if (!fs::exists(fs::symlink_status(blobs, ec))) {
    if (fresh) {
      fs::create_directories(blobs, ec);
      if (ec) return Error::io(IoError::from_errno(ec.value()));
    } else {
      work.blobs = true;
    }
  }
  fs::path conf = d / "conf";
  bool write = false;
  bool upgrade = false;
  std::vector<std::uint8_t> found;  // the settings file as it is
  {
    auto f = File::open_read(conf);
    if (!f) {
      if (f.error().io_error().kind() != IoKind::NotFound) return std::move(f).error();
      write = true;
    } else {
      GLISK_TRY_ASSIGN(std::uint64_t len, f->len());
      // So short a file is handled like a missing one. This also keeps the size arithmetic below
      // in range: the shortest file that gets there has 9 bytes, 5 of text and 4 of checksum.
      if (len <= 8) {
        GLISK_WARN(TARGET, "empty/corrupt configuration file found");
        write = true;
      } else {
        std::vector<std::uint8_t>& all = found;
        all.resize(static_cast<std::size_t>(len));
        GLISK_TRY(f->read_exact_at(all, 0));
        std::uint32_t stored = 0;
        for (int i = 0; i < 4; ++i) stored |= std::uint32_t{all[all.size() - 4 + static_cast<std::size_t>(i)]} << (8 * i);
        std::string_view text(reinterpret_cast<const char*>(all.data()), all.size() - 4);
        // A mismatch only warns at this point. If the text still parses and agrees with the
        // record, the open goes on; otherwise `refuse` turns the failure into a corruption error.
        const bool checksum_ok = crc32(text.data(), text.size()) == stored;
        if (!checksum_ok) {
          GLISK_WARN(TARGET, "crc for settings file {} failed! can't verify that config is safe", conf);
        }
        // What a file whose checksum fails makes us refuse comes of damage, not of another
        // version or other settings: the refusal says so, naming the checksum's place.
        auto refuse = [&](Error e) {
          if (checksum_ok) return e;
          return Error::corruption_found(format("{} at file offset {}: expected the checksum of the {} bytes before it ({})",
                                                conf.string(), text.size(), text.size(), e.display()));
        };
        auto read = read_settings_file(text);
        if (!read && read.error().is_corruption())
          return refuse(Error::corruption_found(format("{} {}", conf.string(), read.error().message())));
        if (!read) return refuse(std::move(read).error());
        Settings s = std::move(read).value();
        // A refusal of the stored settings names the file and the value's place in it.
        auto mismatch = [&](std::size_t at, std::string why) {
          return refuse(Error::unsupported(format("{} at file offset {}: {}", conf.string(), at, why)));
        };
        if (s.use_compression != inner.use_compression) {
          return mismatch(s.use_compression_at,
                        format("cannot change compression values across restarts. old value of use_compression loaded "
                               "from disk: {}, currently set value: {}.",
                               s.use_compression, inner.use_compression));
        }
        if (s.segment_size != inner.segment_size) {
          return mismatch(s.segment_size_at,
                        format("cannot change the io buffer size across restarts. please change it back to {}", s.segment_size));
        }
        // With this engine at 0.36 and the oldest readable minor at 34, stored versions 0.34 and
        // 0.35 are upgraded, 0.36 passes both branches untouched, and 0.33, 0.37 or another major
        // is refused.
        bool readable = s.major == inner.version.first && s.minor < inner.version.second &&
                        s.minor >= OLDEST_READABLE_MINOR;
        if (readable) {
          GLISK_INFO(TARGET, "upgrading database format {}.{} to {}.{}", s.major, s.minor, inner.version.first,
                     inner.version.second);
          upgrade = true;
        } else if (s.major != inner.version.first || s.minor != inner.version.second) {
          return mismatch(s.version_at,
                        format("This database was created using pagecache version {}.{}, but our pagecache version is "
                               "{}.{}. Please perform an upgrade using the glisk::Db::export and glisk::Db::import methods.",
                               s.major, s.minor, inner.version.first, inner.version.second));
        }
      }
    }
  }
  // The log is always written in this engine's own format: a database labelled otherwise
  // would be misread (and cut short) by the engine of that label.
  if (inner.version != engine_version()) {
    return Error::unsupported(format(
        "this engine writes pagecache version {}.{} only and cannot open a database as version {}.{}",
        engine_version().first, engine_version().second, inner.version.first, inner.version.second));
  }
  if (write && fresh) GLISK_TRY(write_settings_file(inner, conf));
  work.conf = write && !fresh;
  // The log of a database that held data is never created again: recovering an empty one
  // would drop what the snapshot and the blobs hold.
  if (!fresh && !fs::exists(fs::symlink_status(db, ec))) {
    // `held` has a value here, because `fresh` is false only when `held_data` found a file.
    GLISK_ERROR(TARGET, "the log file {} is missing beside {}", db, *held);
    return Error::corruption_found(format("{} at file offset 0: expected the log file, which is missing while {} shows "
                                          "the database held data",
                                          db.string(), held->string()));
  }
  GLISK_TRY_ASSIGN(File file, File::open_rw(db, fresh, inner.create_new));
  // LOCK_NB makes a second opener fail at once instead of waiting. The lock belongs to this open
  // file, so it lasts while the File in RunningConfig stays open.
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    IoError cause = IoError::last_os_error();
    return Error::io(IoError(IoKind::Other, format("could not acquire lock on {}: {}", db.string(), cause)));
  }
  // Only the holder of the lock may change the settings of a database in use.
  if (upgrade) {
    GLISK_TRY(replace_settings_file(inner, conf));
    // Keeps the whole old file, checksum included, so `undo_directory_work` can restore it byte
    // for byte.
    work.upgraded_from = std::move(found);
  }
  if (later) {
    *later = std::move(work);
  } else {
    // Without `later` there is no caller to finish the work after recovery, so it is done before
    // returning.
    GLISK_TRY(complete_directory_work(inner, d, work));
  }
  return file;
}

void Config::undo_directory_work(const DeferredDirectoryWork& work) const {
  if (!work.upgraded_from) return;
  fs::path conf = get_path() / "conf";
  // A failure is only logged, since the caller is already returning the error that made the open
  // fail.
  if (auto r = replace_settings_bytes(*work.upgraded_from, conf); !r)
    GLISK_ERROR(TARGET, "could not put back {} after the open failed: {}", conf, r.error());
}

Result<void> RunningConfig::complete_directory() const {
  GLISK_TRY(complete_directory_work(inner_.inner(), get_path(), *deferred_));
  // Cleared only after everything succeeded, so a failed call can be retried. Dropping the old
  // settings also commits the upgrade: `Config::open` holds the same object, and its undo then
  // does nothing even if the start fails later.
  deferred_->blobs = false;
  deferred_->conf = false;
  deferred_->upgraded_from.reset();
  return ok();
}

// Returns absolute paths in directory order, which is unspecified, so a caller that needs an order
// must sort. A missing folder is created and gives an empty list.
Result<std::vector<fs::path>> RunningConfig::get_snapshot_files() const {
  fs::path dir = get_path();
  if (!dir.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Error::io(IoError::from_errno(ec.value()));
    dir = cwd / dir;
  }
  fs::path prefix = dir / "snap.";
  fs::path parent = prefix.parent_path();
  std::error_code ec;
  if (!fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return Error::io(IoError::from_errno(ec.value()));
  }
  std::vector<fs::path> out;
  fs::directory_iterator it(parent, ec);
  if (ec) return Error::io(IoError::from_errno(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Names are compared inside the directory: the same result as comparing the
    // whole path text, without depending on how the separators were written.
    std::string name = it->path().filename().string();
    auto ends_with = [&](std::string_view s) { return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0; };
    if (name.rfind("snap.", 0) == 0 && !ends_with(".in___motion") && !ends_with(".generating")) out.push_back(it->path());
  }
  return out;
}

void RunningConfig::fmt_debug(std::string& out) const {
  out += format("RunningConfig {{ inner: {:?}, file: File {{ fd: {} }} }}", inner_, file_ ? file_->fd() : -1);
}

// ---- memory limit ----

namespace sys_limits {

// Zero in `a` means no limit is known yet: min_nz(0, 8) is 8, min_nz(4, 8) is 4 and min_nz(9, 8)
// is 8.
static std::uint64_t min_nz(std::uint64_t a, std::uint64_t b) { return (a != 0 && a <= b) ? a : b; }

std::uint64_t memory_limit_from(const fs::path& cgroup_file) {
  std::uint64_t limit = 0;
  {
    std::ifstream in(cgroup_file);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string t = ss.str();
      auto b = t.find_first_not_of(" \t\r\n\f\v");
      auto e = t.find_last_not_of(" \t\r\n\f\v");
      if (b != std::string::npos && valid_utf8(t)) {
        // Text that is not a plain number, such as "max", leaves the limit at 0, just like a file
        // that cannot be opened. The trim is needed because parse_u64 refuses the trailing
        // newline.
        if (auto v = parse_u64(std::string_view(t).substr(b, e - b + 1))) limit = *v;
      }
    }
  }
  // Returns before the process limit and physical memory are consulted; `open_running` then leaves
  // the cache size alone.
  if (limit > 0x7FFFFFFF00000000ULL) return 0;
  struct rlimit rl;
  // An unlimited process reports RLIM_INFINITY, the largest value on Linux, so it never lowers a
  // limit already found.
  if (::getrlimit(RLIMIT_AS, &rl) == 0) limit = min_nz(limit, static_cast<std::uint64_t>(rl.rlim_cur));
  long pages = ::sysconf(_SC_PHYS_PAGES);
  if (pages != -1) {
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size != -1)
      limit = min_nz(limit, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
  }
  return limit;
}

// This is the cgroup v1 location. Where the file does not exist, the result comes from the
// address-space limit and physical memory.
std::uint64_t memory_limit() { return memory_limit_from("/sys/fs/cgroup/memory/memory.limit_in_bytes"); }

}  // namespace sys_limits

}  // namespace glisk
