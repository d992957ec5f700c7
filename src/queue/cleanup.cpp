#include "queue/cleanup.h"

#include "queue/retention.h"

namespace vex::queue {

namespace {

template <class T>
Error repo_error(Result<T, RepoError>&& r) {
  return Error(std::move(r).error());
}

// Removes the records of a hash no alias names and queues the removal of its files. The
// repository refuses to remove a hash an alias names, so an upload that names the hash while
// this runs keeps it, with its files: that is an outcome, not a failure.
JobFuture unnamed_hash_body(repo::ArcRepo repo, Hash hash) {
  auto variants = co_await repo->variants(hash);
  if (!variants) co_return Err(repo_error(std::move(variants)));
  std::vector<repo::Identifier> identifiers;
  for (auto& [key, identifier] : *variants) identifiers.push_back(std::move(identifier));
  auto original = co_await repo->identifier(hash);
  if (!original) co_return Err(repo_error(std::move(original)));
  if (*original) identifiers.push_back(std::move(**original));
  auto motion = co_await repo->motion_identifier(hash);
  if (!motion) co_return Err(repo_error(std::move(motion)));
  if (*motion) identifiers.push_back(std::move(**motion));
  auto removed = co_await repo->cleanup_hash(hash);
  if (!removed) {
    auto named = co_await repo->aliases_for_hash(std::move(hash));
    if (named && !named->empty()) {
      VEX_EVENT(trace::Level::Info, kCleanupTarget, "Hash kept: an upload names it again");
      co_return JobOutcome();
    }
    co_return Err(repo_error(std::move(removed)));
  }
  for (auto& identifier : identifiers) {
    // A file whose clean-up cannot be queued is left behind rather than keeping the hash.
    (void)co_await queue_cleanup_identifier(repo, std::move(identifier));
  }
  co_return JobOutcome();
}

JobFuture hash_body(repo::ArcRepo repo, Hash hash) {
  auto aliases = co_await repo->aliases_for_hash(hash);
  if (!aliases) co_return Err(repo_error(std::move(aliases)));
  if (!aliases->empty()) {
    for (Alias& alias : *aliases) {
      auto token = co_await repo->delete_token(alias);
      if (!token) co_return Err(repo_error(std::move(token)));
      if (!*token) {
        VEX_EVENT(trace::Level::Warn, kCleanupTarget, "Not cleaning alias!");
        continue;
      }
      auto pushed = co_await queue_cleanup_alias(repo, std::move(alias), std::move(**token));
      if (!pushed) co_return pushed;
    }
    co_return JobOutcome();
  }
  co_return co_await unnamed_hash_body(std::move(repo), std::move(hash));
}

JobFuture alias_body(repo::ArcRepo repo, Alias alias, DeleteToken token) {
  auto stored = co_await repo->delete_token(alias);
  if (!stored) co_return Err(repo_error(std::move(stored)));
  if (!*stored || !DeleteToken::ct_eq(**stored, token)) co_return Err(Error(kind::InvalidToken{}));
  auto hash = co_await repo->hash(alias);
  if (!hash) co_return Err(repo_error(std::move(hash)));
  if (auto r = co_await repo->cleanup_alias(alias); !r) co_return Err(repo_error(std::move(r)));
  if (auto r = co_await repo->remove_relation(alias); !r) co_return Err(repo_error(std::move(r)));
  if (auto r = co_await repo->remove_alias_access(alias); !r) co_return Err(repo_error(std::move(r)));
  if (!*hash) co_return JobOutcome();
  auto remaining = co_await repo->aliases_for_hash(**hash);
  if (!remaining) co_return Err(repo_error(std::move(remaining)));
  if (!remaining->empty()) co_return JobOutcome();
  auto removed = co_await cleanup::unnamed_hash(repo, **hash);
  if (removed) co_return removed;
  // Queued instead, the hash job removes it once the repository answers again.
  VEX_EVENT(trace::Level::Warn, kCleanupTarget, "Hash clean-up queued after: {}", removed.error().log_form());
  co_return co_await queue_cleanup_hash(std::move(repo), std::move(**hash));
}

// Removes a variant's records, then queues its file's removal: a file goes only once no
// record names it. The queueing waits for a database out of reach, so that the file is not
// left behind.
JobFuture remove_variant_then_file(const repo::ArcRepo& repo, const Hash& hash, const std::string& variant,
                         std::optional<repo::Identifier> identifier) {
  if (auto r = co_await repo->remove_variant(hash, variant); !r) co_return Err(repo_error(std::move(r)));
  if (auto r = co_await repo->remove_variant_access(hash, variant); !r) co_return Err(repo_error(std::move(r)));
  if (!identifier) co_return JobOutcome();
  auto queue = [&repo, &identifier] { return queue_cleanup_identifier(repo, *identifier); };
  co_return co_await until_reachable(queue, "Failed to queue the removal of a variant's file", kCleanupTarget);
}

JobFuture hash_variant_body(repo::ArcRepo repo, Hash hash, std::optional<std::string> variant) {
  if (variant) {
    auto identifier = co_await repo->variant_identifier(hash, *variant);
    if (!identifier) co_return Err(repo_error(std::move(identifier)));
    co_return co_await remove_variant_then_file(repo, hash, *variant, std::move(*identifier));
  }
  auto variants = co_await repo->variants(hash);
  if (!variants) co_return Err(repo_error(std::move(variants)));
  for (auto& [key, identifier] : *variants) {
    auto removed = co_await remove_variant_then_file(repo, hash, key, std::move(identifier));
    if (!removed) co_return removed;
  }
  co_return JobOutcome();
}

JobFuture all_variants_body(repo::ArcRepo repo) {
  repo::RepoStream<Hash> hashes = repo::hashes(repo);
  for (;;) {
    auto item = co_await hashes->next();
    if (!item) co_return JobOutcome();
    if (!*item) co_return Err(repo_error(std::move(*item)));
    auto pushed = co_await queue_cleanup_variants(repo, std::move(**item), std::nullopt);
    if (!pushed) co_return pushed;
  }
}

JobFuture outdated_variants_body(repo::ArcRepo repo, DateTime cutoff) {
  auto older = co_await repo->older_variants(cutoff);
  if (!older) co_return Err(repo_error(std::move(older)));
  repo::RepoStream<std::pair<Hash, repo::VariantPath>> stream = std::move(older).value();
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return JobOutcome();
    if (!*item) co_return Err(repo_error(std::move(*item)));
    auto [hash, variant] = std::move(**item);
    auto pushed = co_await queue_cleanup_variants(repo, std::move(hash), std::move(variant));
    if (!pushed) co_return pushed;
  }
}

JobFuture outdated_proxies_body(repo::ArcRepo repo, DateTime cutoff) {
  auto older = co_await repo->older_aliases(cutoff);
  if (!older) co_return Err(repo_error(std::move(older)));
  repo::RepoStream<Alias> stream = std::move(older).value();
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return JobOutcome();
    if (!*item) co_return Err(repo_error(std::move(*item)));
    Alias alias = std::move(**item);
    auto token = co_await repo->delete_token(alias);
    if (!token) co_return Err(repo_error(std::move(token)));
    if (*token) {
      auto pushed = co_await queue_cleanup_alias(repo, std::move(alias), std::move(**token));
      if (!pushed) co_return pushed;
      continue;
    }
    VEX_EVENT(trace::Level::Warn, kCleanupTarget, "Skipping alias cleanup - no delete token");
    if (auto r = co_await repo->remove_relation(alias); !r) co_return Err(repo_error(std::move(r)));
    if (auto r = co_await repo->remove_alias_access(alias); !r) co_return Err(repo_error(std::move(r)));
  }
}

}  // namespace

JobFuture cleanup::hash(repo::ArcRepo repo, Hash hash) {
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "hash");
  return trace::instrument(std::move(span), hash_body(std::move(repo), std::move(hash)));
}

JobFuture cleanup::unnamed_hash(repo::ArcRepo repo, Hash hash) {
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "unnamed_hash");
  return trace::instrument(std::move(span), unnamed_hash_body(std::move(repo), std::move(hash)));
}

JobFuture cleanup::alias(repo::ArcRepo repo, Alias alias, DeleteToken token) {
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "alias");
  return trace::instrument(std::move(span), alias_body(std::move(repo), std::move(alias), std::move(token)));
}

JobFuture hash_variant(repo::ArcRepo repo, Hash hash, std::optional<std::string> variant) {
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "hash_variant");
  return trace::instrument(std::move(span),
                           hash_variant_body(std::move(repo), std::move(hash), std::move(variant)));
}

JobFuture all_variants(repo::ArcRepo repo) {
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "all_variants");
  return trace::instrument(std::move(span), all_variants_body(std::move(repo)));
}

JobFuture outdated_variants(repo::ArcRepo repo, const config::ConfigFile& config) {
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "outdated_variants");
  DateTime cutoff = retention_cutoff(DateTime::now_utc(), config.media.retention.variants);
  return trace::instrument(std::move(span), outdated_variants_body(std::move(repo), cutoff));
}

JobFuture outdated_proxies(repo::ArcRepo repo, const config::ConfigFile& config) {
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "outdated_proxies");
  DateTime cutoff = retention_cutoff(DateTime::now_utc(), config.media.retention.proxy);
  return trace::instrument(std::move(span), outdated_proxies_body(std::move(repo), cutoff));
}

}  // namespace vex::queue
