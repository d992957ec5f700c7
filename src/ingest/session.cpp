#include "ingest/session.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <new>
#include <utility>

#include "metrics/metrics.h"
#include "queue/cleanup.h"
#include "queue/push.h"
#include "sync/sync.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::ingest {

namespace {

// A dropped session's pushes are tried again while the repository does not answer: a
// failed upload's file must not be left behind because its clean-up met an outage.
boost::asio::awaitable<void> push_retried(const char* what, std::function<queue::PushFuture()> push) {
  auto pushed = co_await queue::cleanup::retried<void>(what, std::move(push));
  if (!pushed) VEX_EVENT(trace::Level::Error, kIngestTarget, "{} failed: {}", what, pushed.error().log_form());
}

// The hash a dropped session recorded as new (or may have: its recording failed without an
// answer), removed in place unless an alias names it by then (its own alias, when it made
// one, is removed by the alias job, which removes the hash after it) or another upload
// recorded the hash again. The session's file goes with the hash, or else by the identifier
// job unless the kept hash names it; that job keeps it while a record names it, so the file
// never goes under a hash whose recording lands only after this look. A hash whose removal keeps failing is kept: a stray
// record costs less than a lost file.
boost::asio::awaitable<void> cleanup_new_hash(repo::ArcRepo repo, Hash hash, repo::Identifier identifier) {
  auto removed = co_await queue::cleanup::retried<repo::UnnamedHashCleanup>(
      "Removing the hash of a dropped session",
      [&] { return queue::cleanup::unnamed_hash(repo, std::nullopt, hash, identifier); });
  if (!removed) {
    VEX_EVENT(trace::Level::Error, kIngestTarget, "Hash kept with its file: {}", removed.error().log_form());
    co_return;
  }
  if (removed->named) {
    VEX_EVENT(trace::Level::Info, kIngestTarget, "Hash kept: an upload names it again");
    // Kept with the file its record names; this one only when it is that file.
    auto recorded = co_await repo->identifier(hash);
    if (recorded && *recorded == identifier) co_return;
  }
  if (std::find(removed->removed.begin(), removed->removed.end(), identifier) != removed->removed.end()) co_return;
  co_await push_retried("Queueing the file of a dropped session",
                        [&] { return queue::queue_cleanup_identifier(repo, identifier); });
}

// Runs one clean-up step detached, inside `span`.
void spawn_cleanup(sync::TaskName name, trace::Span span, boost::asio::awaitable<void> step) {
  sync::spawn(name, trace::instrument(std::move(span), std::move(step))).detach();
}

}  // namespace

Session::Session(repo::ArcRepo repo, repo::Identifier identifier)
    : repo_(std::move(repo)), delete_token_(DeleteToken::generate()), identifier_(std::move(identifier)) {}

Session::Session(Session&& o) noexcept
    : repo_(std::move(o.repo_)),
      delete_token_(o.delete_token_),
      hash_(std::exchange(o.hash_, std::nullopt)),
      alias_(std::exchange(o.alias_, std::nullopt)),
      identifier_(std::exchange(o.identifier_, std::nullopt)) {}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    this->~Session();
    new (this) Session(std::move(o));
  }
  return *this;
}

boost::asio::awaitable<Result<void, Error>> Session::create_alias(Hash hash, InternalFormat input_type) {
  auto span = VEX_SPAN(trace::Level::Debug, kIngestTarget, "create_alias",
                       {"input_type", input_type.log_form()});
  auto body = [](Session& self, Hash hash, InternalFormat input_type)
      -> boost::asio::awaitable<Result<void, Error>> {
    for (;;) {
      std::string extension(input_type.file_extension());
      Alias alias = Alias::generate(std::move(extension));
      repo::RepoResult<repo::Created<repo::AliasAlreadyExists>> created =
          co_await self.repo_->create_alias(alias, self.delete_token_, hash);
      if (!created.has_value()) {
        self.alias_ = std::move(alias);
        co_return Err(Error(std::move(created).error()));
      }
      if (created.value().has_value()) {
        self.alias_ = std::move(alias);
        co_return Result<void, Error>();
      }
      VEX_EVENT(trace::Level::Trace, kIngestTarget, "Alias exists, regenerating");
    }
  };
  co_return co_await trace::instrument(std::move(span), body(*this, std::move(hash), input_type));
}

boost::asio::awaitable<Result<void, Error>> Session::add_existing_alias(Hash hash, Alias alias) {
  auto span = VEX_SPAN(trace::Level::Info, kIngestTarget, "add_existing_alias",
                       {"alias", alias.log_form()});
  auto body = [](Session& self, Hash hash, Alias alias) -> boost::asio::awaitable<Result<void, Error>> {
    repo::RepoResult<repo::Created<repo::AliasAlreadyExists>> created =
        co_await self.repo_->create_alias(alias, self.delete_token_, std::move(hash));
    if (!created.has_value()) {
      self.alias_ = std::move(alias);
      co_return Err(Error(std::move(created).error()));
    }
    if (!created.value().has_value()) {
      self.alias_.reset();
      co_return Err(Error(kind::DuplicateAlias{}));
    }
    self.alias_ = std::move(alias);
    co_return Result<void, Error>();
  };
  co_return co_await trace::instrument(std::move(span), body(*this, std::move(hash), std::move(alias)));
}

DeleteToken Session::disarm() && {
  hash_.reset();
  alias_.reset();
  identifier_.reset();
  DeleteToken token = delete_token_;
  Session dropped(std::move(*this));
  return token;
}

Session::~Session() {
  if (!repo_) return;  // moved from
  bool pending = hash_ || alias_ || identifier_;
  metrics::increment_counter("vexilo.ingest.end", 1,
                             metrics::make_labels({{"completed", pending ? "false" : "true"}}));
  if (!pending) return;
  try {
    auto span = VEX_SPAN(trace::Level::Info, kIngestTarget, "Dropped session cleanup");
    auto entered = span.enter();
    if (!rt::try_local_executor()) {
      VEX_EVENT(trace::Level::Warn, kIngestTarget,
                "Session dropped outside a task set; its clean-up cannot be queued");
      return;
    }
    if (hash_) {
      Hash hash = std::move(*hash_);
      hash_.reset();
      auto s = VEX_SPAN(trace::Level::Info, kIngestTarget, "Session cleanup hash",
                        {"hash", hash.log_form()});
      if (identifier_) {
        // The file goes with the hash that names it, never by itself while the hash is kept.
        repo::Identifier identifier = std::move(*identifier_);
        identifier_.reset();
        spawn_cleanup("session-cleanup-hash", std::move(s), cleanup_new_hash(repo_, std::move(hash), std::move(identifier)));
      } else {
        VEX_EVENT(trace::Level::Warn, kIngestTarget, "Hash kept: the session holds no file of it");
      }
    }
    if (alias_) {
      Alias alias = std::move(*alias_);
      alias_.reset();
      auto s = VEX_SPAN(trace::Level::Info, kIngestTarget, "Session cleanup alias",
                        {"alias", alias.log_form()});
      spawn_cleanup("session-cleanup-alias", std::move(s),
                    push_retried("Queueing the alias of a dropped session",
                                 [repo = repo_, alias = std::move(alias), token = delete_token_] {
                                   return queue::queue_cleanup_alias(repo, alias, token);
                                 }));
    }
    if (identifier_) {
      repo::Identifier identifier = std::move(*identifier_);
      identifier_.reset();
      auto s = VEX_SPAN(trace::Level::Info, kIngestTarget, "Session cleanup identifier",
                        {"identifier", fmt::format("{:?}", identifier)});
      spawn_cleanup("session-cleanup-identifier", std::move(s),
                    push_retried("Queueing the file of a dropped session",
                                 [repo = repo_, identifier = std::move(identifier)] {
                                   return queue::queue_cleanup_identifier(repo, identifier);
                                 }));
    }
  } catch (const std::exception& e) {
    VEX_EVENT(trace::Level::Error, kIngestTarget, "Session clean-up could not be scheduled: {}", e.what());
  }
}

}  // namespace vex::ingest
