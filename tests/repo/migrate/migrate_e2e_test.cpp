// The executable migrating repositories: `vexilo migrate-repo` from glisk into PostgreSQL
// and back, and `vexilo run` upgrading a previous-version database before it serves. Each
// result is checked by serving with the real binary over HTTP, or by opening the repository.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "repo/glisk/glisk_repo.h"
#include "repo/postgres/pg_test_db.h"
#include "support/block_on.h"
#include "support/media/media_fixtures.h"
#include "support/old_db.h"
#include "support/own_postgres.h"
#include "support/server_process.h"
#include "store/s3rver_endpoint.h"

namespace vex {
namespace {

namespace fs = std::filesystem;
using test_media::quote;
using test_media::shell;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The URL form of a database on the test server.
std::string pg_url(const std::string& dbname) {
  std::string base = testing::pg_server_url();
  return base.substr(0, base.rfind('/') + 1) + dbname;
}

// Runs the executable to its end with a private TMPDIR; its whole output.
test_media::ShellResult vexilo(const fs::path& tmp, const std::string& args) {
  return shell("TMPDIR=" + quote(tmp.string()) + " " + VEXILO_BINARY + " " + args + " 2>&1");
}

struct Http {
  unsigned status = 0;
  std::string body;
};
const char* const kApiKey = "migrate-key";

Http get(unsigned short port, const std::string& path, const fs::path& tmp) {
  const fs::path out = tmp / "body";
  auto r = shell("curl -s -H 'x-api-token: " + std::string(kApiKey) + "' -o " + quote(out.string()) + " -w '%{http_code}' " +
                 quote("http://127.0.0.1:" + std::to_string(port) + path));
  Http h;
  h.status = static_cast<unsigned>(std::atoi(r.out.c_str()));
  h.body = test_media::read_file(out);
  fs::remove(out);
  return h;
}

// A service on the file store under `files` and the repository the environment names.
std::vector<std::pair<std::string, std::string>> serve_env(const fs::path& tmp, const fs::path& files,
                                                           std::vector<std::pair<std::string, std::string>> repo) {
  std::vector<std::pair<std::string, std::string>> env{{"TMPDIR", tmp.string()},
                                                       {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
                                                       {"VEXILO__SERVER__API_KEY", kApiKey},
                                                       {"VEXILO__STORE__TYPE", "filesystem"},
                                                       {"VEXILO__STORE__PATH", files.string()}};
  env.insert(env.end(), repo.begin(), repo.end());
  return env;
}

// What a seeded repository holds, to be found again after each migration.
struct Seed {
  struct Upload {
    Hash hash;
    Alias alias;
    DeleteToken token;
    std::string bytes;
  };
  std::vector<Upload> uploads;
};

Details png_details(std::int64_t created) {
  DetailsInner inner;
  inner.width = 64;
  inner.height = 48;
  inner.content_type = MediaType::parse("image/png").value();
  inner.created_at = HumanDate{DateTime::from_unix(created, 0)};
  inner.format = InternalFormat(ImageFormat::Png);
  return Details(std::move(inner));
}

// Three hashes with their files, details, aliases with tokens and access times, a variant
// each with its access time and details, a motion file on the first; both settings.
Seed seed_glisk(const fs::path& repo_dir, const fs::path& files) {
  const std::string png = test_media::Fixtures::get().bytes("png");
  auto built = repo::glisk::GliskRepo::build(repo_dir, 8 << 20, repo_dir / "exports");
  if (!built) throw std::runtime_error(built.error().message());
  const auto& r = **built;
  Seed seed;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    Hash::Digest digest{};
    digest[0] = static_cast<std::uint8_t>(i);
    // The last one's alias and token are UUIDs whose 16 raw bytes happen to be valid UTF-8.
    Seed::Upload u{Hash(digest, png.size(), InternalFormat(ImageFormat::Png)),
                   Alias::from_existing(i == 3 ? "53772c19-2409-40ce-847c-50361340594f.png"
                                               : "seed-" + std::to_string(i) + ".png"),
                   i == 3 ? DeleteToken::from_existing("484f34e5-97a5-4ff3-8287-8d273d5c032e") : DeleteToken::generate(),
                   png};
    const std::string id = "seed/" + std::to_string(i) + ".png";
    fs::create_directories(files / "seed");
    std::ofstream(files / id, std::ios::binary) << png;
    auto run = [&](auto op) {
      auto res = testing::block_on(std::move(op));
      if (!res.has_value()) throw std::runtime_error("seeding failed");
    };
    run(r.create_hash_with_timestamp(u.hash, id, DateTime::from_unix(1'600'000'000 + i, 0)));
    run(r.relate_details(id, png_details(1'600'000'000 + i)));
    run(r.create_alias(u.alias, u.token, u.hash));
    run(r.set_accessed_alias(u.alias, DateTime::from_unix(1'700'000'000, 0)));
    run(r.relate_variant_identifier(u.hash, "thumb.png", "seed/" + std::to_string(i) + "-thumb.png"));
    run(r.set_accessed_variant(u.hash, "thumb.png", DateTime::from_unix(1'700'000'001, 0)));
    run(r.relate_details("seed/" + std::to_string(i) + "-thumb.png", png_details(1'600'000'100)));
    if (i == 1) run(r.relate_motion_identifier(u.hash, "seed/1-motion.mp4"));
    seed.uploads.push_back(std::move(u));
  }
  auto set = [&](const char* k, std::string_view v) {
    if (!testing::block_on(r.set(k, Bytes::copy_from(v))).has_value()) throw std::runtime_error("seeding failed");
  };
  set("last-path", std::string_view("\x00\x01\x00\x05", 4));
  set("404-alias", "missing.png");
  return seed;
}

// Serves from the repository and checks every alias: its bytes, then delete by token.
void expect_served_and_deletable(const Seed& seed, std::vector<std::pair<std::string, std::string>> env,
                                 const fs::path& tmp) {
  testing::ServerProcess server(VEXILO_BINARY, std::move(env));
  const unsigned short port = server.port();
  ASSERT_NE(port, 0) << server.output();
  for (const auto& u : seed.uploads) {
    Http original = get(port, "/image/original/" + u.alias.to_string(), tmp);
    EXPECT_EQ(original.status, 200u) << u.alias.to_string() << "\n" << server.output();
    EXPECT_EQ(original.body, u.bytes);
    // Listed under its own text form, a UUID's too.
    Http listed = get(port, "/internal/aliases?alias=" + u.alias.to_string(), tmp);
    EXPECT_EQ(listed.status, 200u) << listed.body;
    EXPECT_EQ(nlohmann::json::parse(listed.body, nullptr, false)["aliases"], nlohmann::json::array({u.alias.to_string()}))
        << listed.body;
  }
  Http page = get(port, "/internal/hashes", tmp);
  EXPECT_NE(page.body.find("\"" + seed.uploads.back().alias.to_string() + "\""), std::string::npos) << page.body;
  const auto& last = seed.uploads.back();
  EXPECT_EQ(get(port, "/image/delete/wrong-token/" + last.alias.to_string(), tmp).status, 403u);
  EXPECT_EQ(get(port, "/image/delete/" + last.token.to_string() + "/" + last.alias.to_string(), tmp).status, 204u);
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// The lines of a migration of `percents.size()` hashes, the k-th at `percents[k - 1]` %.
std::vector<std::string> progress(const std::vector<int>& percents) {
  const std::string total = std::to_string(percents.size());
  std::vector<std::string> lines{"vexilo::repo::migrate: Running checks",
                                 "vexilo::repo::migrate: Checks complete, migrating repo",
                                 "vexilo::repo::migrate: " + total + " hashes will be migrated"};
  for (std::size_t k = 1; k <= percents.size(); ++k)
    lines.push_back("vexilo::repo::migrate: Migration " + std::to_string(percents[k - 1]) + "% complete - " +
                    std::to_string(k) + "/" + total);
  lines.push_back("vexilo::repo::migrate: Migration complete");
  return lines;
}

// The lines appear, in this order.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& l : lines) {
    auto found = out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << out;
    at = found + l.size();
  }
}

// A migration whose destination restarts (as in a crash, back at once) once a few hundredths
// are done waits it out: every hash is moved and the run completes, or it fails and never says
// it completed.
TEST(MigrateRepoProcess, AnOutageOfTheDestinationMidwayLosesNoHash) {
  test_media::TempFolder dir("vexilo-migrate-outage");
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  constexpr int kHashes = 300;
  {
    auto built = repo::glisk::GliskRepo::build(dir.path() / "glisk", 8 << 20, dir.path() / "exports");
    ASSERT_TRUE(built.has_value()) << built.error().message();
    for (int i = 0; i < kHashes; ++i) {
      Hash::Digest digest{};
      digest[0] = static_cast<std::uint8_t>(i & 0xff);
      digest[1] = static_cast<std::uint8_t>(i >> 8);
      Hash hash(digest, 100, InternalFormat(ImageFormat::Png));
      const std::string id = "seed/" + std::to_string(i) + ".png";
      ASSERT_TRUE(testing::block_on((**built).create_hash(hash, id)).has_value());
      ASSERT_TRUE(testing::block_on((**built).relate_details(id, png_details(1'600'000'000 + i))).has_value());
      auto alias = Alias::from_existing("seed-" + std::to_string(i) + ".png");
      ASSERT_TRUE(testing::block_on((**built).create_alias(alias, DeleteToken::generate(), hash)).has_value());
    }
    ASSERT_TRUE(testing::block_on((**built).flush()).has_value());
  }
  testing::OwnPostgres pg(VEX_SOURCE_DIR, "vex-migrate-outage");
  ASSERT_FALSE(pg.url().empty()) << pg.start_output();
  // A commit waits for a slow disk, so that the run is still going when the server goes down.
  pg.psql("ALTER SYSTEM SET commit_delay = 20000");
  pg.psql("ALTER SYSTEM SET commit_siblings = 0");
  pg.psql("SELECT pg_reload_conf()");

  testing::ServerProcess run(VEXILO_BINARY, {{"TMPDIR", tmp.string()}}, "hashes will be migrated",
                             {"migrate-repo", "glisk", "-p", (dir.path() / "glisk").string(), "postgres", "-u",
                              pg.url()});
  ASSERT_TRUE(run.wait_for("% complete - ", 20)) << run.output();
  EXPECT_EQ(pg.restart(0), "");
  const int status = run.wait();
  const std::string out = run.output();
  const std::string moved = pg.psql("SELECT COUNT(*) FROM hashes");
  if (status == 0) {
    EXPECT_EQ(moved, std::to_string(kHashes) + "\n") << out;
    EXPECT_EQ(count(out, "skipping"), 0u) << out;
    EXPECT_EQ(count(out, "Migration complete"), 1u) << out;
  } else {
    EXPECT_EQ(count(out, "Migration complete"), 0u) << out;
    EXPECT_NE(out.find("hashes were not migrated"), std::string::npos) << out;
  }
  // The outage was met, and waited out.
  EXPECT_GT(count(out, "trying again") + count(out, "waiting") + count(out, "retrying"), 0u) << out;
}

TEST(MigrateRepoProcess, GliskToPostgresAndBackKeepsAliasesTokensAndTheLastPath) {
  test_media::TempFolder dir("vexilo-migrate-e2e");
  const fs::path tmp = dir.path() / "tmp", files = dir.path() / "files";
  fs::create_directories(tmp);
  const Seed seed = seed_glisk(dir.path() / "glisk", files);
  testing::PgTestDb db;
  const std::string url = pg_url(db.name());
  const std::string forward = "migrate-repo glisk -p " + quote((dir.path() / "glisk").string()) + " postgres -u " + quote(url);

  auto first = vexilo(tmp, forward);
  ASSERT_EQ(first.status, 0) << first.out;
  expect_in_order(first.out, progress({33, 66, 100}));
  EXPECT_EQ(count(first.out, " ERROR "), 0u) << first.out;
  // A second run into the same database writes everything again without an error.
  auto again = vexilo(tmp, forward);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(count(again.out, " ERROR "), 0u) << again.out;
  EXPECT_EQ(count(again.out, "Failed to migrate hash"), 0u) << again.out;

  // Back into a new glisk repository: the settings show what PostgreSQL received.
  const fs::path back = dir.path() / "glisk-back";
  auto reverse = vexilo(tmp, "migrate-repo postgres -u " + quote(url) + " glisk -p " + quote(back.string()));
  ASSERT_EQ(reverse.status, 0) << reverse.out;
  expect_in_order(reverse.out, progress({33, 66, 100}));
  {
    auto r = repo::glisk::GliskRepo::build(back, 8 << 20, back / "exports");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(testing::block_on((*r)->get("last-path")).value(),
              std::optional<Bytes>(Bytes::copy_from(std::string_view("\x00\x01\x00\x05", 4))));
    EXPECT_EQ(testing::block_on((*r)->get("404-alias")).value(), std::nullopt);
    for (const auto& u : seed.uploads) {
      EXPECT_EQ(testing::block_on((*r)->delete_token(u.alias)).value(), std::optional<DeleteToken>(u.token));
      EXPECT_EQ(testing::block_on((*r)->alias_accessed_at(u.alias)).value(), std::nullopt);  // PostgreSQL keeps none
      EXPECT_EQ(testing::block_on((*r)->variant_accessed_at(u.hash, "thumb.png")).value(),
                std::optional<DateTime>(DateTime::from_unix(1'700'000'001, 0)));
    }
    EXPECT_EQ(testing::block_on((*r)->motion_identifier(seed.uploads[0].hash)).value(),
              std::optional<std::string>("seed/1-motion.mp4"));
  }

  // Both destinations serve every alias, and delete tokens work. Each has its own copy of the
  // files: a delete in one removes files the other still names.
  // PostgreSQL keeps aliases and tokens as text: the UUIDs' text forms.
  auto admin = db.admin();
  EXPECT_EQ(testing::pg_exec(admin.get(), "SELECT alias, token FROM aliases WHERE alias LIKE '5377%'"),
            (std::vector<std::vector<std::string>>{
                {"53772c19-2409-40ce-847c-50361340594f.png", "484f34e5-97a5-4ff3-8287-8d273d5c032e"}}));
  const fs::path files_back = dir.path() / "files-back";
  fs::copy(files, files_back, fs::copy_options::recursive);
  expect_served_and_deletable(seed, serve_env(tmp, files, {{"VEXILO__REPO__TYPE", "postgres"}, {"VEXILO__REPO__URL", url}}),
                              tmp);
  expect_served_and_deletable(
      seed, serve_env(tmp, files_back, {{"VEXILO__REPO__TYPE", "glisk"}, {"VEXILO__REPO__PATH", back.string()}}), tmp);
}

// An import under a UUID alias whose 16 raw bytes happen to be valid UTF-8, on glisk: listed
// and served under its UUID form, carried so by `migrate-repo` into PostgreSQL with its token
// (a UUID of text bytes too), and deleted with that token in both.
TEST(MigrateRepoProcess, AUuidAliasWhoseBytesAreTextStaysItsUuidThroughImportListingAndMigration) {
  // UUIDs whose 16 raw bytes are valid UTF-8: the soak's, whose bytes hold control
  // characters, and one whose bytes are all printable ("AAAAAAAAAAAAAAAA"). A token given
  // here replaces the generated one, as a repository carried over from PostgreSQL holds it.
  struct Case {
    std::string alias;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"53772c19-2409-40ce-847c-50361340594f.png", std::nullopt},
      {"41414141-4141-4141-4141-414141414141.png", "41414141-4141-4141-4141-414141414141"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    const std::string& alias = c.alias;
    test_media::TempFolder dir("vexilo-migrate-uuid");
    const fs::path tmp = dir.path() / "tmp", files = dir.path() / "files", glisk = dir.path() / "glisk";
    fs::create_directories(tmp);
    auto listed = [&](unsigned short port) {
      Http a = get(port, "/internal/aliases?alias=" + alias, tmp);
      EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false)["aliases"], nlohmann::json::array({alias})) << a.body;
      Http page = get(port, "/internal/hashes", tmp);
      EXPECT_NE(page.body.find("\"aliases\":[\"" + alias + "\"]"), std::string::npos) << page.body;
      Http original = get(port, "/image/original/" + alias, tmp);
      EXPECT_EQ(original.status, 200u);
      EXPECT_EQ(original.body.rfind("\x89PNG", 0), 0u);
    };
    const auto on_glisk =
        serve_env(tmp, files, {{"VEXILO__REPO__TYPE", "glisk"}, {"VEXILO__REPO__PATH", glisk.string()}});
    std::string token;
    {
      testing::ServerProcess server(VEXILO_BINARY, on_glisk);
      const unsigned short port = server.port();
      ASSERT_NE(port, 0) << server.output();
      auto r = shell("curl -s -H 'x-api-token: " + std::string(kApiKey) + "' -F " +
                     quote("images[]=@" + test_media::Fixtures::get().path("png").string() + ";filename=" + alias) +
                     " http://127.0.0.1:" + std::to_string(port) + "/internal/import");
      auto json = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(json.is_object()) << r.out;
      EXPECT_EQ(json["files"][0]["file"], alias) << r.out;
      token = json["files"][0].value("delete_token", "");
      listed(port);
      EXPECT_EQ(server.stop(), 0) << server.output();
    }
    if (c.token) {
      auto built = repo::glisk::GliskRepo::build(glisk, 8 << 20, glisk / "exports");
      ASSERT_TRUE(built) << built.error().message();
      const Alias a = Alias::from_existing(alias);
      auto hash = testing::block_on((*built)->hash(a));
      ASSERT_TRUE(hash.has_value() && *hash);
      ASSERT_TRUE(testing::block_on((*built)->cleanup_alias(a)).has_value());
      auto created = testing::block_on((*built)->create_alias(a, DeleteToken::from_existing(*c.token), **hash));
      ASSERT_TRUE(created.has_value() && created->has_value());
      token = *c.token;
    }
    testing::PgTestDb db;
    auto moved =
        vexilo(tmp, "migrate-repo glisk -p " + quote(glisk.string()) + " postgres -u " + quote(pg_url(db.name())));
    ASSERT_EQ(moved.status, 0) << moved.out;
    auto admin = db.admin();
    EXPECT_EQ(testing::pg_exec(admin.get(), "SELECT alias, token FROM aliases"),
              (std::vector<std::vector<std::string>>{{alias, token}}));
    const fs::path files_pg = dir.path() / "files-pg";
    fs::copy(files, files_pg, fs::copy_options::recursive);
    for (const auto& env : {on_glisk, serve_env(tmp, files_pg, {{"VEXILO__REPO__TYPE", "postgres"},
                                                                 {"VEXILO__REPO__URL", pg_url(db.name())}})}) {
      testing::ServerProcess server(VEXILO_BINARY, env);
      const unsigned short port = server.port();
      ASSERT_NE(port, 0) << server.output();
      listed(port);
      EXPECT_EQ(get(port, "/image/delete/" + token + "/" + alias, tmp).status, 204u) << server.output();
      EXPECT_EQ(server.stop(), 0) << server.output();
    }
  }
}

// Every alias of the upgraded fixture serves its file's bytes.
void expect_fixture_served(testing::ServerProcess& server, unsigned short port, const testing::OldFixture& f,
                           const fs::path& tmp) {
  for (const auto& u : f.uploads)
    for (const Alias& a : u.aliases) {
      Http original = get(port, "/image/original/" + a.to_string(), tmp);
      EXPECT_EQ(original.status, 200u) << a.to_string() << "\n" << server.output();
      EXPECT_EQ(original.body, u.bytes) << a.to_string();
    }
}

TEST(UpgradeProcess, RunUpgradesAPreviousVersionDatabaseOnceAndServesItsAliases) {
  test_media::TempFolder dir("vexilo-upgrade-e2e");
  const fs::path tmp = dir.path() / "tmp", files = dir.path() / "files", repo_dir = dir.path() / "repo";
  fs::create_directories(tmp);
  const std::string png = test_media::Fixtures::get().bytes("png");
  const testing::OldFixture f = testing::write_old_fixture(repo_dir, files, png);
  auto env = serve_env(tmp, files, {{"VEXILO__REPO__TYPE", "glisk"}, {"VEXILO__REPO__PATH", repo_dir.string()},
                                    {"VEXILO__UPGRADE__CONCURRENCY", "1"},
                                    {"PATH", std::string(VEXILO_MAGICK_DIR) + ":" + std::getenv("PATH")}});
  {
    testing::ServerProcess server(VEXILO_BINARY, env);
    const unsigned short port = server.port();
    ASSERT_NE(port, 0) << server.output();
    expect_fixture_served(server, port, f, tmp);
    EXPECT_EQ(server.stop(), 0) << server.output();
    const std::string out = server.output();
    expect_in_order(out, progress({20, 40, 60, 80, 100}));
    EXPECT_EQ(count(out, " ERROR "), 1u) << out;  // the 31-byte key
    EXPECT_EQ(count(out, "Invalid hash size for hash "), 1u) << out;
    EXPECT_LT(out.find("Migration complete"), out.find("Starting server on")) << out;
  }
  {
    testing::ServerProcess server(VEXILO_BINARY, env);
    ASSERT_NE(server.port(), 0) << server.output();
    EXPECT_EQ(server.stop(), 0) << server.output();
    EXPECT_EQ(count(server.output(), "Running checks"), 0u) << server.output();
  }
  auto r = repo::glisk::GliskRepo::build(repo_dir, 8 << 20, repo_dir / "exports");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::block_on((*r)->get("migrate-0.4")).value(), std::optional<Bytes>(Bytes::from_static("migrated")));
  EXPECT_EQ(testing::block_on((*r)->get("404-alias")).value(), std::optional<Bytes>(Bytes::copy_from(f.not_found_alias)));
}


// On object storage the previous version's files lie in the bucket: the upgrade reads them there
// and the old aliases serve from it.
TEST(UpgradeProcess, RunUpgradesOntoObjectStorage) {
  test_media::TempFolder dir("vexilo-upgrade-bucket-e2e");
  const fs::path tmp = dir.path() / "tmp", files = dir.path() / "files", repo_dir = dir.path() / "repo";
  fs::create_directories(tmp);
  const std::string png = test_media::Fixtures::get().bytes("png");
  const testing::OldFixture f = testing::write_old_fixture(repo_dir, files, png);
  const std::string endpoint = testing::s3rver_endpoint();
  const std::string bucket = "upgrade-" + std::to_string(::getpid());
  const std::string aws = "AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 aws --endpoint-url " +
                          quote(endpoint) + " s3 ";
  auto made = shell(aws + "mb s3://" + bucket + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  auto copied = shell(aws + "cp --recursive --quiet " + quote(files.string()) + " s3://" + bucket + "/ 2>&1");
  ASSERT_EQ(copied.status, 0) << copied.out;
  std::vector<std::pair<std::string, std::string>> env{
      {"TMPDIR", tmp.string()},
      {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
      {"VEXILO__STORE__TYPE", "object_storage"},
      {"VEXILO__STORE__ENDPOINT", endpoint},
      {"VEXILO__STORE__USE_PATH_STYLE", "true"},
      {"VEXILO__STORE__BUCKET_NAME", bucket},
      {"VEXILO__STORE__REGION", "us-east-1"},
      {"VEXILO__STORE__ACCESS_KEY", "S3RVER"},
      {"VEXILO__STORE__SECRET_KEY", "S3RVER"},
      {"VEXILO__REPO__TYPE", "glisk"},
      {"VEXILO__REPO__PATH", repo_dir.string()},
      {"PATH", std::string(VEXILO_MAGICK_DIR) + ":" + std::getenv("PATH")}};
  testing::ServerProcess server(VEXILO_BINARY, env);
  const unsigned short port = server.port();
  ASSERT_NE(port, 0) << server.output();
  expect_fixture_served(server, port, f, tmp);
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_LT(server.output().find("Migration complete"), server.output().find("Starting server on")) << server.output();
  (void)shell(aws + "rb --force s3://" + bucket + " >/dev/null 2>&1");
}

}  // namespace
}  // namespace vex
