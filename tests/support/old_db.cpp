/*
 * Builds a key-value database in the older layout, together with the stored files its records
 * name, as input for tests. The constructor opens the database and the trees listed in kTrees; the
 * record helpers all write through put, which finds a tree by name, until close flushes and
 * releases everything. write_old_fixture drives these helpers to lay down ordinary uploads and
 * edge cases, and returns an OldFixture describing what was written.
 */
#include "support/old_db.h"

#include <fstream>
#include <stdexcept>

#include "core/uuid.h"
#include "repo/glisk/kv.h"
#include "repo/repo_04/glisk_repo.h"

namespace vex::testing {

namespace kv = repo::kv;

// An empty db means closed. The trees are declared after db, so they are destroyed before it even
// when the constructor throws halfway.
struct OldDb::Impl {
  std::optional<kv::KvDb> db;
  std::map<std::string, kv::KvTree> trees;
};

namespace {
// put accepts only these names, so a helper that writes to a further tree needs its name added
// here.
const char* const kTrees[] = {"vexilo-healthz-tree",
                              "vexilo-settings-tree",
                              "vexilo-identifier-details-tree",
                              "vexilo-hashes-tree",
                              "vexilo-hash-aliases-tree",
                              "vexilo-hash-identifiers-tree",
                              "vexilo-hash-variant-identifiers-tree",
                              "vexilo-hash-motion-identifiers-tree",
                              "vexilo-alias-delete-tokens-tree"};

std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
}  // namespace

OldDb::OldDb(const std::filesystem::path& repo_path) : impl_(std::make_unique<Impl>()) {
  const auto dir = repo_path / repo_04::kDirName;
  std::filesystem::create_directories(dir);
  auto db = kv::KvDb::open(dir, 8 << 20);
  if (!db.ok()) throw std::runtime_error("cannot open the old database: " + db.error().display);
  impl_->db.emplace(std::move(db.value()));
  for (const char* name : kTrees) {
    auto tree = impl_->db->open_tree(name);
    if (!tree.ok()) throw std::runtime_error("cannot open tree " + std::string(name));
    impl_->trees.emplace(name, std::move(tree.value()));
  }
}

OldDb::~OldDb() { close(); }

// May be called more than once: the destructor calls it again after an explicit close and returns
// at the first check. After closing, put throws invalid_argument because no tree is left to find.
void OldDb::close() {
  if (!impl_->db) return;
  (void)impl_->db->flush();
  // The tree handles go first so that none outlives the database they came from.
  impl_->trees.clear();
  impl_->db.reset();
}

void OldDb::put(const std::string& tree, const std::string& key, const std::string& value) {
  auto it = impl_->trees.find(tree);
  if (it == impl_->trees.end()) throw std::invalid_argument("no tree " + tree);
  if (!it->second.insert(key, value).ok()) throw std::runtime_error("insert failed");
}

void OldDb::setting(const std::string& name, const std::string& value) { put("vexilo-settings-tree", name, value); }

// The hash key is stored as its own value. Without an identifier only this first record exists,
// which gives a hash that is listed but points to no file.
void OldDb::hash(const std::string& key, std::optional<std::string> identifier) {
  put("vexilo-hashes-tree", key, key);
  if (identifier) put("vexilo-hash-identifiers-tree", key, *identifier);
}

void OldDb::motion(const std::string& key, const std::string& identifier) {
  put("vexilo-hash-motion-identifiers-tree", key, identifier);
}

// The record key is the hash key followed directly by the alias bytes, so the aliases of one hash
// share a prefix. The value repeats the alias bytes, and the token is filed under the alias alone.
void OldDb::alias(const std::string& key, const Alias& alias, std::optional<std::string> token) {
  const std::string bytes = bytes_of(alias.to_bytes());
  put("vexilo-hash-aliases-tree", key + bytes, bytes);
  if (token) put("vexilo-alias-delete-tokens-tree", bytes, *token);
}

void OldDb::variant(const std::string& key, const std::string& variant, const std::string& identifier,
                    char separator) {
  // A 32-byte key with "thumb.png" gives 32 + 1 + 9 = 42 bytes. An empty variant still leaves the
  // separator, so its record differs from one under the bare key.
  put("vexilo-hash-variant-identifiers-tree", key + separator + variant, identifier);
}

void OldDb::details(const std::string& identifier, const std::string& json) {
  put("vexilo-identifier-details-tree", identifier, json);
}

// created_at is inserted without escaping, so it must not contain quotes or backslashes.
std::string old_png_details(int width, int height, const std::string& created_at) {
  return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"frames\":null,\"content_type\":\"image/png\",\"created_at\":\"" + created_at + "\"}";
}

// The first byte alone tells keys apart, so each record set needs its own n; length must be at
// least 1.
std::string old_key(std::uint8_t n, std::size_t length) {
  std::string key(length, '\x5a');
  key[0] = static_cast<char>(n);
  return key;
}

OldFixture write_old_fixture(const std::filesystem::path& repo_path, const std::filesystem::path& files_dir,
                             const std::string& png) {
  OldFixture f;
  OldDb db(repo_path);
  // The explicit length is needed because the text starts with a zero byte, which would otherwise
  // end it at once.
  f.last_path = std::string("\x00\x01\x00\x05", 4);
  f.not_found_alias = "missing.png";
  db.setting("last-path", f.last_path);
  db.setting("404-alias", f.not_found_alias);

  // Every file gets the same PNG bytes whatever its suffix; the id is returned so that the call
  // can stand where an identifier is expected.
  auto file = [&](const std::string& id) {
    write_file(files_dir / id, png);
    return id;
  };

  // 1: details in the old database; a UUID alias with a raw 16-byte token, a name alias
  // with a token in UUID text.
  {
    OldFixture::Upload u{old_key(1), file("old/one.png"), png, {}, std::nullopt};
    db.hash(u.key, u.identifier);
    db.details(u.identifier, old_png_details());
    const Uuid raw = Uuid::new_v4();
    // The expected token is kept as text while the database gets its raw bytes. It belongs to a1;
    // the token of a2 is not recorded in the upload.
    u.token = raw.to_string();
    const Alias a1(UuidOrName(Uuid::new_v4()), ".png");
    db.alias(u.key, a1, bytes_of(DeleteToken(UuidOrName(raw)).to_bytes()));
    const Alias a2 = Alias::from_existing("cat.png");
    const std::string text_token = Uuid::new_v4().to_string();
    db.alias(u.key, a2, text_token);
    u.aliases = {a1, a2};
    f.uploads.push_back(std::move(u));
  }
  // 2: no details anywhere (inspected); a token that is plain text, and an alias without one.
  {
    OldFixture::Upload u{old_key(2), file("old/two.png"), png, {}, std::string("plain-old-token")};
    db.hash(u.key, u.identifier);
    const Alias a1 = Alias::from_existing("dog.png"), a2 = Alias::from_existing("notoken.png");
    db.alias(u.key, a1, *u.token);
    db.alias(u.key, a2, std::nullopt);
    u.aliases = {a1, a2};
    f.uploads.push_back(std::move(u));
  }
  // 3: the nine-integer date, a motion file recorded as animated WebP, variants among the
  // edge keys: the key alone, an empty variant, an identifier that is not UTF-8, a
  // separator that is not "/", and a variant whose details name no known format.
  {
    OldFixture::Upload u{old_key(3), file("old/three.png"), png, {}, std::nullopt};
    db.hash(u.key, u.identifier);
    // Day 32 of 2021 is 1 February, as January has 31 days, so this is the same moment as the text
    // date 2021-02-01T10:20:30Z used below.
    db.details(u.identifier,
               R"({"width":8,"height":8,"content_type":"image/png","created_at":[2021,32,10,20,30,0,0,0,0]})");
    db.motion(u.key, file("old/three-motion.webp"));
    db.details("old/three-motion.webp",
               R"({"width":8,"height":8,"frames":1,"content_type":"image/webp","created_at":"2021-02-01T10:20:30Z"})");
    db.variant(u.key, "thumb.png", file("old/three-thumb.png"));
    db.details("old/three-thumb.png", old_png_details(4, 4));
    db.variant(u.key, "plain.png", file("old/three-plain.png"), '\x00');
    db.details("old/three-plain.png",
               R"({"width":8,"height":8,"content_type":"text/plain","created_at":"2021-02-01T10:20:30Z"})");
    db.variant(u.key, "", file("old/three-empty.png"));
    db.details("old/three-empty.png", old_png_details());
    // Written through put because variant always adds a separator. No file is created for this
    // identifier.
    db.put("vexilo-hash-variant-identifiers-tree", u.key, "old/key-alone.png");
    db.variant(u.key, "badid.png", std::string("\xff\xfe", 2));
    const Alias a = Alias::from_existing("bird.png");
    db.alias(u.key, a, std::string("\xff\x01\x02", 3));  // neither UTF-8 text nor 16 bytes: no token
    u.aliases = {a};
    f.uploads.push_back(std::move(u));
  }
  // A 31-byte key with an identifier and details: stopped at the size check.
  f.short_key = old_key(4, 31);
  // This key and the next are returned in fields of their own and not in f.uploads.
  db.hash(f.short_key, file("old/short.png"));
  db.details("old/short.png", old_png_details());
  // A hash without an identifier: skipped.
  f.no_identifier_key = old_key(5);
  db.hash(f.no_identifier_key, std::nullopt);
  db.close();
  return f;
}

}  // namespace vex::testing
