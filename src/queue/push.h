// Queueing jobs: each push builds one payload, encodes it and stores it on its queue
// through the repository. An encoding failure is PushJob and queues nothing; a repository
// failure is returned converted. No retry, no time limit, no read-only check: callers that
// must not write in read-only mode check before pushing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/alias.h"
#include "core/error.h"
#include "core/formats.h"
#include "core/hash.h"
#include "core/result.h"
#include "queue/payload.h"
#include "repo/repo.h"

namespace vex::queue {

using PushFuture = boost::asio::awaitable<Result<void, Error>>;

PushFuture queue_cleanup_alias(repo::ArcRepo repo, Alias alias, DeleteToken token);
PushFuture queue_cleanup_hash(repo::ArcRepo repo, Hash hash);
PushFuture queue_cleanup_identifier(repo::ArcRepo repo, repo::Identifier identifier);
PushFuture queue_cleanup_variants(repo::ArcRepo repo, Hash hash, std::optional<std::string> variant);
PushFuture queue_cleanup_all_variants(repo::ArcRepo repo);
PushFuture queue_cleanup_outdated_variants(repo::ArcRepo repo);
PushFuture queue_cleanup_outdated_proxies(repo::ArcRepo repo);
PushFuture queue_ingest(repo::ArcRepo repo, repo::Identifier identifier, UploadId upload_id,
                        std::optional<Alias> declared_alias);
// A variant of the alias's media to be made later: the chain's output format, variant path
// and magick arguments.
PushFuture queue_generate(repo::ArcRepo repo, TargetFormat target_format, Alias source,
                          std::string process_path, std::vector<std::string> process_args);

// The common steps: encode, then push onto "cleanup" or "process".
PushFuture push_cleanup(repo::ArcRepo repo, Cleanup job);
PushFuture push_process(repo::ArcRepo repo, Process job);

}  // namespace vex::queue
