// A previous-major-version database written with the project's own engine, in the older
// key layout the upgrade reads (see repo/repo_04/glisk_repo.h): OldDb writes rows tree by
// tree; write_old_fixture fills a database and a file-store folder with a small set of
// hashes and the edge rows the reader has to cope with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/alias.h"

namespace vex::testing {

class OldDb {
 public:
  // Creates (or opens) `repo_path`/v0.4.0-alpha.1 with its nine trees.
  explicit OldDb(const std::filesystem::path& repo_path);
  ~OldDb();
  OldDb(const OldDb&) = delete;
  OldDb& operator=(const OldDb&) = delete;

  void put(const std::string& tree, const std::string& key, const std::string& value);
  void setting(const std::string& name, const std::string& value);
  // The hash key itself, with the original's identifier when given.
  void hash(const std::string& key, std::optional<std::string> identifier);
  void motion(const std::string& key, const std::string& identifier);
  // The alias under the hash, and its token bytes when given.
  void alias(const std::string& key, const Alias& alias, std::optional<std::string> token);
  // Key: hash key, one separator byte, the variant text.
  void variant(const std::string& key, const std::string& variant, const std::string& identifier, char separator = '/');
  void details(const std::string& identifier, const std::string& json);
  // Writes everything to disk and closes the database.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An OldDetails record of an 8 by 8 PNG made at `created_at` (RFC 3339 text).
std::string old_png_details(int width = 8, int height = 8, const std::string& created_at = "2020-01-02T03:04:05Z");

// A 32-byte hash key whose first byte is `n`.
std::string old_key(std::uint8_t n, std::size_t length = 32);

// What write_old_fixture wrote.
struct OldFixture {
  struct Upload {
    std::string key;          // the old hash key
    std::string identifier;   // the original's file under the store root
    std::string bytes;        // the file's content
    std::vector<Alias> aliases;
    std::optional<std::string> token;  // the text form of the first alias's stored token
  };
  std::vector<Upload> uploads;   // hashes that migrate
  std::string last_path;         // the "last-path" setting's bytes
  std::string not_found_alias;   // the "404-alias" setting's bytes
  std::string short_key;         // 31 bytes, with an identifier
  std::string no_identifier_key; // a hash without an identifier
};

// Writes the fixture database under `repo_path` and its files under `files_dir`; `png` is
// the content of a real PNG image used for every file. The first upload has details in the
// old database (created 2020-01-02T03:04:05Z); the second has none, so the upgrade
// inspects it; the third has a motion file and variants (among them the edge variant keys).
OldFixture write_old_fixture(const std::filesystem::path& repo_path, const std::filesystem::path& files_dir,
                             const std::string& png);

}  // namespace vex::testing
