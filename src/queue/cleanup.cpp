/*
 * Carries out the clean-up jobs as coroutines: the job functions open a trace span and hand their
 * arguments by value to a body that does the work. A body either removes records itself or splits
 * its work into narrower jobs and pushes them, without waiting for those to run. Identifiers are
 * read before the records that hold them are removed, since afterwards nothing would lead to the
 * file. Files are not removed here, only queued for removal. The alias body queues itself again on
 * a repository failure, while the variant and retention bodies return the error to their caller.
 */
#include "queue/cleanup.h"

#include "queue/retention.h"

namespace vex::queue {

namespace {

// Takes the error out of a failed result, which is used up by it. The result must hold an error,
// so callers test it first.
template <class T>
Error repo_error(Result<T, RepoError>&& r) {
  return Error(std::move(r).error());
}

// A job that cannot run now is queued again as itself, and fails with what stopped it. The
// pause first keeps a job that fails at once from taking its worker's every turn.
// `requeued`, when given, is set once the job is queued again.
JobFuture again(repo::ArcRepo repo, Cleanup job, Error error, bool* requeued = nullptr) {
  VEX_EVENT(trace::Level::Warn, kCleanupTarget, "Clean-up queued again after: {}", error.log_form());
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(500));
  co_await pause.async_wait(boost::asio::use_awaitable);
  // With the default retries this makes up to 11 pushes with 10 pauses between them: 100, 200,
  // 400, 800, 1600 and 3200 ms, then four of 5000 ms, 26.3 s in all. `job` is passed without a
  // move so that the next try still has it whole.
  auto pushed = co_await cleanup::retried<void>("Queueing a clean-up again", [&] { return push_cleanup(repo, job); });
  if (!pushed) VEX_EVENT(trace::Level::Error, kCleanupTarget, "Clean-up dropped: {}", pushed.error().log_form());
  if (pushed && requeued != nullptr) *requeued = true;
  // The original error is returned even when the push succeeded; `requeued` is what tells a caller
  // that the job is in the queue again.
  co_return Err(std::move(error));
}

// While aliases remain, this body removes nothing itself: the alias job that takes the last one
// removes the hash's records too. Only a hash without aliases is removed directly.
JobFuture hash_body(repo::ArcRepo repo, Hash hash) {
  auto aliases = co_await repo->aliases_for_hash(hash);
  if (!aliases) co_return co_await again(repo, Cleanup{Cleanup::Hash{hash}}, repo_error(std::move(aliases)));
  if (!aliases->empty()) {
    for (Alias& alias : *aliases) {
      auto token = co_await repo->delete_token(alias);
      if (!token) co_return Err(repo_error(std::move(token)));
      // An alias job carries the token it must match, so none can be made for an alias without
      // one. The other aliases are still queued: of three aliases with one lacking a token, two
      // get a job.
      if (!*token) {
        VEX_EVENT(trace::Level::Warn, kCleanupTarget, "Not cleaning alias!");
        continue;
      }
      auto pushed = co_await queue_cleanup_alias(repo, std::move(alias), std::move(**token));
      if (!pushed) co_return pushed;
    }
    co_return JobOutcome();
  }
  auto identifier = co_await repo->identifier(hash);
  if (!identifier) co_return co_await again(repo, Cleanup{Cleanup::Hash{hash}}, repo_error(std::move(identifier)));
  // Without an identifier no file is on record for the hash, so the job counts as done rather than
  // failed.
  if (!*identifier) co_return JobOutcome();
  // `hash` is copied here, not moved, because the line below needs it to queue the job again.
  auto removed = co_await cleanup::unnamed_hash(repo, std::nullopt, hash, std::move(**identifier));
  if (!removed) co_return co_await again(repo, Cleanup{Cleanup::Hash{hash}}, std::move(removed).error());
  if (removed->named) VEX_EVENT(trace::Level::Info, kCleanupTarget, "Hash kept: an upload names it again");
  co_return JobOutcome();
}

// The alias goes together with its hash when it is the hash's last, in one step of the
// repository: so a failure changes nothing, and the job queued again as itself still finds
// the alias and its hash (never the hash job, which would remove the aliases of uploads of
// the same content made since).
// `requeued`, when given, is set once the job is queued again after the token matched.
JobFuture alias_body(repo::ArcRepo repo, Alias alias, DeleteToken token, bool* requeued = nullptr) {
  // Built before any step so that every failure below can queue the complete job. It is moved from
  // at most once, as each use ends the coroutine.
  Cleanup self{Cleanup::Alias{alias, token}};
  auto stored = co_await repo->delete_token(alias);
  // `requeued` is not passed on here: the token has not been compared yet, so a request must get
  // the error and not the answer that its removal will be finished later.
  if (!stored) co_return co_await again(repo, std::move(self), repo_error(std::move(stored)));
  // A missing token and a different one end alike, and the job is not queued again.
  if (!*stored || !DeleteToken::ct_eq(**stored, token)) co_return Err(Error(kind::InvalidToken{}));
  // From here on `again` means this lambda, which hides the function of that name and adds
  // `requeued` to the call; the qualified `queue::again` reaches the function.
  auto again = [requeued](repo::ArcRepo repo, Cleanup job, Error error) {
    return queue::again(std::move(repo), std::move(job), std::move(error), requeued);
  };
  auto hash = co_await repo->hash(alias);
  if (!hash) co_return co_await again(repo, std::move(self), repo_error(std::move(hash)));
  // Read while the alias names the hash, so it is the record of the hash the alias names.
  std::optional<repo::Identifier> identifier;
  if (*hash) {
    auto read = co_await repo->identifier(**hash);
    if (!read) co_return co_await again(repo, std::move(self), repo_error(std::move(read)));
    identifier = std::move(*read);
  }
  // The relation and the access record go before the alias. If one of these steps fails, the alias
  // and its token are still there, and the job queued again passes the token check and repeats
  // them.
  if (auto r = co_await repo->remove_relation(alias); !r) co_return co_await again(repo, std::move(self), repo_error(std::move(r)));
  if (auto r = co_await repo->remove_alias_access(alias); !r)
    co_return co_await again(repo, std::move(self), repo_error(std::move(r)));
  // `unnamed_hash` needs both a hash and an identifier, so when either is absent only the alias is
  // removed.
  if (!*hash || !identifier) {
    if (auto r = co_await repo->cleanup_alias(alias); !r) co_return co_await again(repo, std::move(self), repo_error(std::move(r)));
    co_return JobOutcome();
  }
  auto removed = co_await cleanup::unnamed_hash(repo, alias, std::move(**hash), std::move(*identifier));
  if (!removed) co_return co_await again(repo, std::move(self), std::move(removed).error());
  co_return JobOutcome();
}

// Removes a variant's records, then queues its file's removal: a file goes only once no
// record names it. The queueing waits for a database out of reach, so that the file is not
// left behind.
JobFuture remove_variant_then_file(const repo::ArcRepo& repo, const Hash& hash, const std::string& variant,
                         std::optional<repo::Identifier> identifier) {
  // The reference parameters are used across suspensions, so a caller must await this coroutine
  // while its own repo, hash and variant name are alive; both callers do so at once.
  if (auto r = co_await repo->remove_variant(hash, variant); !r) co_return Err(repo_error(std::move(r)));
  if (auto r = co_await repo->remove_variant_access(hash, variant); !r) co_return Err(repo_error(std::move(r)));
  if (!identifier) co_return JobOutcome();
  // May be called several times while the database is out of reach, so the identifier is passed
  // without a move.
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
    // The first failure ends the loop. Variants handled before it stay removed, with their files
    // already queued.
    auto removed = co_await remove_variant_then_file(repo, hash, key, std::move(identifier));
    if (!removed) co_return removed;
  }
  co_return JobOutcome();
}

JobFuture all_variants_body(repo::ArcRepo repo) {
  repo::RepoStream<Hash> hashes = repo::hashes(repo);
  for (;;) {
    auto item = co_await hashes->next();
    // An empty item is the end of the stream, an item holding an error is a failed read, and the
    // two must be tested in this order.
    if (!item) co_return JobOutcome();
    if (!*item) co_return Err(repo_error(std::move(*item)));
    // One job per hash; `nullopt` makes that job remove every variant of it.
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
    // The job names the single variant, so newer variants of the same hash are kept.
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
      // The relation and the access record are left to the alias job, which removes them after its
      // token check.
      continue;
    }
    VEX_EVENT(trace::Level::Warn, kCleanupTarget, "Skipping alias cleanup - no delete token");
    // With no token there is no alias job to queue: the relation and the access record go, the
    // alias itself is not removed here.
    if (auto r = co_await repo->remove_relation(alias); !r) co_return Err(repo_error(std::move(r)));
    if (auto r = co_await repo->remove_alias_access(alias); !r) co_return Err(repo_error(std::move(r)));
  }
}

}  // namespace

JobFuture cleanup::hash(repo::ArcRepo repo, Hash hash) {
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "hash");
  return trace::instrument(std::move(span), hash_body(std::move(repo), std::move(hash)));
}

boost::asio::awaitable<Result<repo::UnnamedHashCleanup, Error>> cleanup::unnamed_hash(repo::ArcRepo repo,
                                                                                      std::optional<Alias> alias,
                                                                                      Hash hash,
                                                                                      repo::Identifier identifier) {
  // The lambda captures nothing and takes all it needs as parameters, which are kept in the
  // coroutine's frame; captures would live in the closure object instead.
  auto body = [](repo::ArcRepo repo, std::optional<Alias> alias, Hash hash,
                 repo::Identifier identifier) -> boost::asio::awaitable<Result<repo::UnnamedHashCleanup, Error>> {
    auto done = co_await repo->cleanup_unnamed_hash(std::move(alias), std::move(hash), identifier);
    if (!done) {
      Error error = repo_error(std::move(done));
      // Without an answer the removal may have landed (a lost reply to its commit), and a
      // try again would find nothing to name the file: it is queued now, and the identifier
      // job keeps it while the record is there.
      if (error.is_db_unreachable()) {
        auto pushed = co_await queue_cleanup_identifier(repo, identifier);
        if (!pushed) VEX_EVENT(trace::Level::Warn, kCleanupTarget, "File {:?} not queued: {}", identifier, pushed.error().log_form());
      }
      co_return Err(std::move(error));
    }
    // The list is copied, so the returned result still names the removed files. Failures to queue
    // them are only logged, as the records are gone by now.
    co_await queue_files(repo, done->removed);
    co_return std::move(*done);
  };
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "unnamed_hash");
  co_return co_await trace::instrument(std::move(span),
                                       body(std::move(repo), std::move(alias), std::move(hash), std::move(identifier)));
}

boost::asio::awaitable<void> cleanup::queue_files(repo::ArcRepo repo, std::vector<repo::Identifier> files) {
  for (repo::Identifier& file : files) {
    // Each file has its own series of tries, and one that fails does not stop those after it.
    auto pushed = co_await retried<void>("Queueing a file's removal", [&] { return queue_cleanup_identifier(repo, file); });
    if (!pushed) VEX_EVENT(trace::Level::Error, kCleanupTarget, "File {:?} left behind: {}", file, pushed.error().log_form());
  }
}

JobFuture cleanup::alias(repo::ArcRepo repo, Alias alias, DeleteToken token) {
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "alias");
  return trace::instrument(std::move(span), alias_body(std::move(repo), std::move(alias), std::move(token)));
}

boost::asio::awaitable<Result<bool, Error>> cleanup::alias_in_request(repo::ArcRepo repo, Alias alias,
                                                                      DeleteToken token) {
  // Written through a pointer by the body, so it must outlive it; awaiting the body in this frame
  // ensures that.
  bool requeued = false;
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "alias");
  auto done = co_await trace::instrument(std::move(span),
                                         alias_body(std::move(repo), std::move(alias), std::move(token), &requeued));
  if (done) co_return true;
  // A failed removal gives false only if the job was pushed again. A wrong token, or a push that
  // failed as well, gives the error.
  if (requeued) co_return false;
  co_return Err(std::move(done).error());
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
  // Computed when the job runs, not when it was queued. `config` is read before the body starts
  // and is not kept by it.
  DateTime cutoff = retention_cutoff(DateTime::now_utc(), config.media.retention.variants);
  return trace::instrument(std::move(span), outdated_variants_body(std::move(repo), cutoff));
}

JobFuture outdated_proxies(repo::ArcRepo repo, const config::ConfigFile& config) {
  auto span = VEX_SPAN(trace::Level::Info, kCleanupTarget, "outdated_proxies");
  DateTime cutoff = retention_cutoff(DateTime::now_utc(), config.media.retention.proxy);
  return trace::instrument(std::move(span), outdated_proxies_body(std::move(repo), cutoff));
}

}  // namespace vex::queue
