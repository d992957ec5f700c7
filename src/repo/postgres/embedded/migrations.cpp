/*
 * Supplies the embedded schema steps and the checksum by which a database's history is matched
 * against them. The runner takes the table through migrations() and asks each entry for its
 * checksum, which packs the entry's fields into one byte string and hashes it with siphash(). That
 * function keeps its four working words in a SipState and has no state outside the call, so equal
 * input gives equal output on every run and machine. Those results are stored in databases, so the
 * hashing and the packing are as frozen as the SQL texts.
 */
#include "repo/postgres/embedded/migrations.h"

namespace vex::repo::postgres::embedded {

namespace {

// The texts are frozen: every database migrated once keeps their checksums in its history,
// and one changed byte (a tab, a trailing line feed) makes it divergent. Tabs and line feeds
// are written as escapes so that no editor setting can rewrite them.
constexpr Migration kMigrations[] = {
    {0, "enable_pgcrypto", "CREATE EXTENSION IF NOT EXISTS pgcrypto;;"},
    {1, "create_hashes",
     "CREATE TABLE \"hashes\" (\"hash\" TEXT PRIMARY KEY NOT NULL UNIQUE, \"identifier\" TEXT "
     "NOT NULL UNIQUE, \"motion_identifier\" TEXT UNIQUE, \"created_at\" TIMESTAMP DEFAULT "
     "CURRENT_TIMESTAMP NOT NULL);CREATE  INDEX \"ordered_hash_index\" ON \"hashes\" "
     "(\"created_at\", \"hash\");"},
    {2, "create_variants",
     "CREATE TABLE \"variants\" (\"id\" UUID PRIMARY KEY DEFAULT gen_random_uuid() NOT NULL "
     "UNIQUE, \"hash\" TEXT NOT NULL, \"variant\" TEXT NOT NULL, \"identifier\" TEXT NOT NULL, "
     "\"accessed\" TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, FOREIGN KEY(\"hash\") "
     "REFERENCES \"hashes\"(\"hash\"));CREATE UNIQUE INDEX \"hash_variant_index\" ON "
     "\"variants\" (\"hash\", \"variant\");"},
    {3, "create_aliases",
     "CREATE TABLE \"aliases\" (\"alias\" TEXT PRIMARY KEY NOT NULL UNIQUE, \"hash\" TEXT NOT "
     "NULL, \"token\" TEXT NOT NULL, FOREIGN KEY(\"hash\") REFERENCES \"hashes\"(\"hash\"));"
     "CREATE  INDEX \"aliases_hash_index\" ON \"aliases\" (\"hash\");"},
    {4, "create_settings",
     "CREATE TABLE \"settings\" (\"key\" TEXT PRIMARY KEY NOT NULL UNIQUE, \"value\" TEXT NOT "
     "NULL);"},
    {5, "create_details",
     "CREATE TABLE \"details\" (\"identifier\" TEXT PRIMARY KEY NOT NULL UNIQUE, \"json\" jsonb "
     "NOT NULL);"},
    {6, "create_queue",
     "CREATE TYPE job_status AS ENUM ('new', 'running');;CREATE TABLE \"job_queue\" (\"id\" "
     "UUID PRIMARY KEY DEFAULT gen_random_uuid() NOT NULL UNIQUE, \"queue\" TEXT NOT NULL, "
     "\"job\" jsonb NOT NULL, \"worker\" UUID UNIQUE, \"status\" job_status DEFAULT 'new' NOT "
     "NULL, \"queue_time\" TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, \"heartbeat\" "
     "TIMESTAMP);CREATE  INDEX \"queue_status_index\" ON \"job_queue\" (\"queue\", "
     "\"status\");CREATE  INDEX \"heartbeat_index\" ON \"job_queue\" (\"heartbeat\");CREATE OR "
     "REPLACE FUNCTION queue_status_notify()\n"
     "\tRETURNS trigger AS\n"
     "$$\n"
     "BEGIN\n"
     "\tPERFORM pg_notify('queue_status_channel', NEW.id::text || ' ' || NEW.queue::text);\n"
     "\tRETURN NEW;\n"
     "END;\n"
     "$$ LANGUAGE plpgsql;;CREATE TRIGGER queue_status\n"
     "\tAFTER INSERT OR UPDATE OF status\n"
     "\tON job_queue\n"
     "\tFOR EACH ROW\n"
     "EXECUTE PROCEDURE queue_status_notify();;"},
    {7, "create_store_migrations",
     "CREATE TABLE \"store_migrations\" (\"old_identifier\" TEXT PRIMARY KEY NOT NULL UNIQUE, "
     "\"new_identifier\" TEXT NOT NULL UNIQUE);"},
    {8, "create_proxies",
     "CREATE TABLE \"proxies\" (\"url\" TEXT PRIMARY KEY NOT NULL UNIQUE, \"alias\" TEXT NOT "
     "NULL, \"accessed\" TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL, FOREIGN KEY(\"alias\") "
     "REFERENCES \"aliases\"(\"alias\"));"},
    {9, "create_uploads",
     "CREATE TABLE \"uploads\" (\"id\" UUID PRIMARY KEY DEFAULT gen_random_uuid() NOT NULL "
     "UNIQUE, \"result\" jsonb, \"created_at\" TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL);"
     "CREATE OR REPLACE FUNCTION upload_completion_notify()\n"
     "\tRETURNS trigger AS\n"
     "$$\n"
     "BEGIN\n"
     "\tPERFORM pg_notify('upload_completion_channel', NEW.id::text);\n"
     "\tRETURN NEW;\n"
     "END;\n"
     "$$ LANGUAGE plpgsql;;\n"
     "CREATE TRIGGER upload_result\n"
     "\tAFTER INSERT OR UPDATE OF result\n"
     "\tON uploads\n"
     "\tFOR EACH ROW\n"
     "EXECUTE PROCEDURE upload_completion_notify();\n"
     "    ;"},
};

// Bits pushed out at the top come back at the bottom: rotating 0x8000000000000001 by 1 gives 3. b
// must stay within 1 to 63, since 0 would shift right by the full 64 bits, which C++ leaves
// undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  // SipHash's fixed starting words, identical for every hash; siphash() mixes the key into them
  // before any data.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL,
                v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  // One SipHash round. Each statement reads words the previous ones have just changed, so neither
  // the order nor a rotation count can change without changing every checksum.
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

// The span views a constant array that lives as long as the program, so the runner may keep
// pointers to its elements.
std::span<const Migration> migrations() { return kMigrations; }

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds,
                      int d_rounds) {
  SipState s;
  s.v0 ^= k0;
  s.v1 ^= k1;
  s.v2 ^= k0;
  s.v3 ^= k1;
  // Read as unsigned: where char is signed, a byte such as 0xFF would widen to a negative value
  // and set all the higher bits of the word. checksum() does feed in 0xFF bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  // Length rounded down to full 8-byte words: for 13 bytes whole is 8, and 5 bytes are left for
  // the last word.
  std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Shifts build the word with the first byte lowest, so bytes 01 02 followed by zeros give
    // 0x0201 whatever the machine's own byte order.
    for (int j = 0; j < 8; ++j) m |= std::uint64_t(p[i + j]) << (8 * j);
    // Each word enters v3 before its rounds and v0 after them; both halves are part of the
    // algorithm.
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The last word is hashed even for empty input. Its top byte holds the length modulo 256 and the
  // leftover bytes, seven at most, fill it from the bottom without reaching that byte. For 13
  // bytes the top byte is 13 and bits 0 to 39 hold the tail; for 16 bytes the word holds only the
  // length.
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (std::size_t j = 0; j < n % 8; ++j) last |= std::uint64_t(p[whole + j]) << (8 * j);
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  // Sets the finalisation apart from the compression of one more word.
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t Migration::checksum() const {
  std::string bytes(name);
  // 0xFF never occurs in UTF-8 text, so it marks where the name ends and the version begins.
  bytes.push_back('\xff');
  // Always four bytes, lowest first: version 1 becomes 01 00 00 00. Writing it as decimal digits
  // or in another width would make every applied migration look altered to the runner.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((version >> (8 * i)) & 0xff));
  bytes.append(sql);
  bytes.push_back('\xff');
  return siphash(0, 0, bytes, 1, 3);
}

std::string Migration::full_name() const {
  // Seven characters and the terminator fit. Versions are padded to four digits, so 9 gives
  // "0009", while 12345 would keep all five.
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", version);
  return std::string("V") + digits + "__" + std::string(name);
}

}  // namespace vex::repo::postgres::embedded
