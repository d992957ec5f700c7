// The fixed text of every statement the repository runs, as the server receives it: quoted
// identifiers, qualified columns, every condition in its own parentheses, "DELETE  FROM"
// with two blanks, "DESC " after each descending item. Values are only ever $n parameters.
#pragma once

#include <span>
#include <vector>

#include "repo/postgres/connection.h"

namespace vex::repo::postgres::stmt {

inline constexpr Statement count_hashes{1, "SELECT COUNT(*) FROM \"hashes\"",
    CachePolicy::Identity};
inline constexpr Statement bound{2, "SELECT \"hashes\".\"created_at\" FROM \"hashes\" WHERE (\"hashes\".\"hash\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement hash_page_by_date{3, "SELECT \"hashes\".\"created_at\", \"hashes\".\"hash\" FROM \"hashes\" WHERE (\"hashes\".\"created_at\" < $1) ORDER BY \"hashes\".\"created_at\" DESC , \"hashes\".\"hash\" DESC  LIMIT $2",
    CachePolicy::Identity};
inline constexpr Statement first_hashes{4, "SELECT \"hashes\".\"hash\" FROM \"hashes\" ORDER BY \"hashes\".\"created_at\" DESC , \"hashes\".\"hash\" DESC  LIMIT $1",
    CachePolicy::Identity};
inline constexpr Statement next_hashes{5, "SELECT \"hashes\".\"hash\" FROM \"hashes\" WHERE ((\"hashes\".\"created_at\" < $1) OR ((\"hashes\".\"created_at\" = $2) AND (\"hashes\".\"hash\" <= $3))) ORDER BY \"hashes\".\"created_at\" DESC , \"hashes\".\"hash\" DESC  LIMIT $4",
    CachePolicy::Identity};
inline constexpr Statement prev_hashes{6, "SELECT \"hashes\".\"hash\" FROM \"hashes\" WHERE ((\"hashes\".\"created_at\" > $1) OR ((\"hashes\".\"created_at\" = $2) AND (\"hashes\".\"hash\" > $3))) ORDER BY \"hashes\".\"created_at\", \"hashes\".\"hash\" LIMIT $4",
    CachePolicy::Identity};
inline constexpr Statement create_hash{7, "INSERT INTO \"hashes\" (\"hash\", \"identifier\", \"created_at\") VALUES ($1, $2, $3)",
    CachePolicy::Identity};
inline constexpr Statement update_identifier{8, "UPDATE \"hashes\" SET \"identifier\" = $1 WHERE (\"hashes\".\"hash\" = $2)",
    CachePolicy::None};
inline constexpr Statement identifier{9, "SELECT \"hashes\".\"identifier\" FROM \"hashes\" WHERE (\"hashes\".\"hash\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement relate_motion_identifier{10, "UPDATE \"hashes\" SET \"motion_identifier\" = $1 WHERE (\"hashes\".\"hash\" = $2)",
    CachePolicy::None};
inline constexpr Statement motion_identifier{11, "SELECT \"hashes\".\"motion_identifier\" FROM \"hashes\" WHERE (\"hashes\".\"hash\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement cleanup_hash{12, "DELETE  FROM \"hashes\" WHERE (\"hashes\".\"hash\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement create_alias{13, "INSERT INTO \"aliases\" (\"alias\", \"hash\", \"token\") VALUES ($1, $2, $3)",
    CachePolicy::Identity};
inline constexpr Statement delete_token{14, "SELECT \"aliases\".\"token\" FROM \"aliases\" WHERE (\"aliases\".\"alias\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement alias_hash{15, "SELECT \"aliases\".\"hash\" FROM \"aliases\" WHERE (\"aliases\".\"alias\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement aliases_for_hash{16, "SELECT \"aliases\".\"alias\" FROM \"aliases\" WHERE (\"aliases\".\"hash\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement cleanup_alias{17, "DELETE  FROM \"aliases\" WHERE (\"aliases\".\"alias\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement relate_variant{18, "INSERT INTO \"variants\" (\"hash\", \"variant\", \"identifier\") VALUES ($1, $2, $3)",
    CachePolicy::Identity};
inline constexpr Statement variant_identifier{19, "SELECT \"variants\".\"identifier\" FROM \"variants\" WHERE ((\"variants\".\"hash\" = $1) AND (\"variants\".\"variant\" = $2))",
    CachePolicy::Identity};
inline constexpr Statement variants{20, "SELECT \"variants\".\"variant\", \"variants\".\"identifier\" FROM \"variants\" WHERE (\"variants\".\"hash\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement remove_variant{21, "DELETE  FROM \"variants\" WHERE ((\"variants\".\"hash\" = $1) AND (\"variants\".\"variant\" = $2))",
    CachePolicy::Identity};
inline constexpr Statement cleanup_hash_variants{22, "DELETE  FROM \"variants\" WHERE (\"variants\".\"hash\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement set_variant_accessed{23, "UPDATE \"variants\" SET \"accessed\" = $1 WHERE ((\"variants\".\"hash\" = $2) AND (\"variants\".\"variant\" = $3))",
    CachePolicy::None};
inline constexpr Statement variant_accessed_at{24, "SELECT \"variants\".\"accessed\" FROM \"variants\" WHERE ((\"variants\".\"hash\" = $1) AND (\"variants\".\"variant\" = $2))",
    CachePolicy::Identity};
inline constexpr Statement older_variants{25, "SELECT \"variants\".\"accessed\", \"variants\".\"hash\", \"variants\".\"variant\" FROM \"variants\" WHERE (\"variants\".\"accessed\" < $1) ORDER BY \"variants\".\"accessed\" DESC  LIMIT $2",
    CachePolicy::Identity};
inline constexpr Statement set_setting{26, "INSERT INTO \"settings\" (\"key\", \"value\") VALUES ($1, $2) ON CONFLICT (\"key\") DO UPDATE SET \"value\" = $3",
    CachePolicy::None};
inline constexpr Statement get_setting{27, "SELECT \"settings\".\"value\" FROM \"settings\" WHERE (\"settings\".\"key\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement remove_setting{28, "DELETE  FROM \"settings\" WHERE (\"settings\".\"key\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement relate_details{29, "INSERT INTO \"details\" (\"identifier\", \"json\") VALUES ($1, $2)",
    CachePolicy::Identity};
inline constexpr Statement details{30, "SELECT \"details\".\"json\" FROM \"details\" WHERE (\"details\".\"identifier\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement cleanup_details{31, "DELETE  FROM \"details\" WHERE (\"details\".\"identifier\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement mark_migrated{32, "INSERT INTO \"store_migrations\" (\"old_identifier\", \"new_identifier\") VALUES ($1, $2) ON CONFLICT (\"old_identifier\") DO UPDATE SET \"new_identifier\" = EXCLUDED.\"new_identifier\"",
    CachePolicy::Keyed};
inline constexpr Statement is_migrated{33, "SELECT EXISTS (SELECT \"store_migrations\".\"old_identifier\", \"store_migrations\".\"new_identifier\" FROM \"store_migrations\" WHERE (\"store_migrations\".\"new_identifier\" = $1))",
    CachePolicy::Identity};
inline constexpr Statement count_migrations{34, "SELECT COUNT(*) FROM \"store_migrations\"",
    CachePolicy::Identity};
inline constexpr Statement clear_migrations{35, "DELETE  FROM \"store_migrations\"",
    CachePolicy::Identity};
inline constexpr Statement push{36, "INSERT INTO \"job_queue\" (\"queue\", \"job\") VALUES ($1, $2) RETURNING \"job_queue\".\"id\"",
    CachePolicy::Identity};
inline constexpr Statement requeue{37, "UPDATE \"job_queue\" SET \"heartbeat\" = $1, \"status\" = $2 WHERE (\"job_queue\".\"heartbeat\" <= $3)",
    CachePolicy::None};
inline constexpr Statement claim{38, "UPDATE \"job_queue\" SET \"heartbeat\" = $1, \"status\" = $2, \"worker\" = $3 WHERE ((\"job_queue\".\"id\" = (SELECT \"queue_alias\".\"id\" FROM \"job_queue\" AS \"queue_alias\" WHERE ((\"queue_alias\".\"status\" = $4) AND (\"queue_alias\".\"queue\" = $5)) ORDER BY \"queue_alias\".\"queue_time\" LIMIT $6 FOR UPDATE SKIP LOCKED)) AND (\"job_queue\".\"status\" = $7)) RETURNING \"job_queue\".\"id\", \"job_queue\".\"job\"",
    CachePolicy::None};
inline constexpr Statement heartbeat{39, "UPDATE \"job_queue\" SET \"heartbeat\" = $1 WHERE (((\"job_queue\".\"id\" = $2) AND (\"job_queue\".\"queue\" = $3)) AND (\"job_queue\".\"worker\" = $4))",
    CachePolicy::None};
inline constexpr Statement complete_job{40, "DELETE  FROM \"job_queue\" WHERE (((\"job_queue\".\"id\" = $1) AND (\"job_queue\".\"queue\" = $2)) AND (\"job_queue\".\"worker\" = $3))",
    CachePolicy::Identity};
// Puts back the job that a worker's claim took when the worker never got the claim's answer.
inline constexpr Statement release_claim{53, "UPDATE \"job_queue\" SET \"heartbeat\" = $1, \"status\" = $2, \"worker\" = $3 WHERE (\"job_queue\".\"worker\" = $4)",
    CachePolicy::None};
inline constexpr Statement create_upload{41, "INSERT INTO \"uploads\" DEFAULT VALUES RETURNING \"uploads\".\"id\"",
    CachePolicy::Identity};
inline constexpr Statement upload_result{42, "SELECT \"uploads\".\"result\" FROM \"uploads\" WHERE (\"uploads\".\"id\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement claim_upload{43, "DELETE  FROM \"uploads\" WHERE (\"uploads\".\"id\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement complete_upload{44, "UPDATE \"uploads\" SET \"result\" = $1 WHERE (\"uploads\".\"id\" = $2)",
    CachePolicy::None};
inline constexpr Statement relate_url{45, "INSERT INTO \"proxies\" (\"url\", \"alias\") VALUES ($1, $2)",
    CachePolicy::Identity};
inline constexpr Statement related{46, "SELECT \"proxies\".\"alias\" FROM \"proxies\" WHERE (\"proxies\".\"url\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement remove_relation{47, "DELETE  FROM \"proxies\" WHERE (\"proxies\".\"alias\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement set_alias_accessed{48, "UPDATE \"proxies\" SET \"accessed\" = $1 WHERE (\"proxies\".\"alias\" = $2)",
    CachePolicy::None};
inline constexpr Statement alias_accessed_at{49, "SELECT \"proxies\".\"accessed\" FROM \"proxies\" WHERE (\"proxies\".\"alias\" = $1)",
    CachePolicy::Identity};
inline constexpr Statement older_aliases{50, "SELECT \"proxies\".\"accessed\", \"proxies\".\"alias\" FROM \"proxies\" WHERE (\"proxies\".\"accessed\" < $1) ORDER BY \"proxies\".\"accessed\" DESC  LIMIT $2",
    CachePolicy::Identity};
// What serving a variant reads first, in one statement: the alias's hash, the variant's
// identifier under it and that file's details (each join finds at most one row).
inline constexpr Statement variant_record{54, "SELECT \"aliases\".\"hash\", \"variants\".\"identifier\", \"details\".\"json\" FROM \"aliases\" LEFT JOIN \"variants\" ON ((\"variants\".\"hash\" = \"aliases\".\"hash\") AND (\"variants\".\"variant\" = $2)) LEFT JOIN \"details\" ON (\"details\".\"identifier\" = \"variants\".\"identifier\") WHERE (\"aliases\".\"alias\" = $1)",
    CachePolicy::Identity};
// The hash's files, its row locked until the transaction ends: a new alias or variant of the
// hash (whose foreign key check shares that lock) waits for it.
inline constexpr Statement lock_hash{61, "SELECT \"hashes\".\"identifier\", \"hashes\".\"motion_identifier\" FROM \"hashes\" WHERE (\"hashes\".\"hash\" = $1) FOR UPDATE",
    CachePolicy::None};
inline constexpr Statement cleanup_hash_variants_returning{62, "DELETE  FROM \"variants\" WHERE (\"variants\".\"hash\" = $1) RETURNING \"variants\".\"identifier\"",
    CachePolicy::None};
// A row that would name the file as a hash's original and motion file, inside a transaction
// that is always rolled back: it is refused (no row returned) while a hash's record names the
// file, and waits for the outcome of a recording of the file still in flight (a commit held
// up) before it answers, as the unique keys of both columns make it.
inline constexpr Statement probe_identifier{63, "INSERT INTO \"hashes\" (\"hash\", \"identifier\", \"motion_identifier\") VALUES ('probe:' || gen_random_uuid(), $1, $1) ON CONFLICT DO NOTHING RETURNING \"hashes\".\"hash\"",
    CachePolicy::Identity};
inline constexpr Statement variant_names_identifier{64, "SELECT EXISTS (SELECT 1 FROM \"variants\" WHERE (\"variants\".\"identifier\" = $1))",
    CachePolicy::Identity};
// The subscriptions of a queue's pop and of an upload's wait: raw texts, no parameters.
inline constexpr Statement listen_queue{51, "LISTEN queue_status_channel;", CachePolicy::None};
inline constexpr Statement listen_uploads{52, "LISTEN upload_completion_channel;", CachePolicy::None};

// One statement with the parameter types it binds (0 stands for job_status, looked up).
struct Entry {
  const char* name;
  const Statement* statement;
  std::vector<Oid> types;
};
// Every statement above, for the check that the server accepts them all.
std::span<const Entry> catalogue();

}  // namespace vex::repo::postgres::stmt
