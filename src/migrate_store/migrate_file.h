// Copying one stored file from the old store into the new one, with retries, and moving
// its details record to the new identifier afterwards.
//
// Each attempt opens the old file as a stream, makes sure the repository holds details for
// it (inspecting the whole file once when it does not, and recording them under the old
// identifier), then saves the stream into the new store with the details' media type. A
// failed attempt is repeated after a pause, at most kFileAttempts times in all; a file the
// old store does not have is given up at once when missing files are to be skipped.
// Nothing is removed from the old store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/details.h"
#include "core/error.h"
#include "core/errors/wrapped.h"
#include "core/result.h"
#include "discover/details.h"
#include "repo/repo.h"
#include "store/store.h"
#include "tmp_file/tmp_file.h"
#include "trace/trace.h"

namespace vex::migrate_store {

inline constexpr const char* kTarget = "vexilo::migrate_store";
// One file: the first attempt and ten retries.
inline constexpr int kFileAttempts = 11;
// One run: the first pass and 49 retries.
inline constexpr int kPasses = 50;

// The pauses between two attempts of one file and between two passes. Three seconds each;
// tests shorten them.
struct Pauses {
  std::chrono::milliseconds between_attempts{3000};
  std::chrono::milliseconds between_passes{3000};
};

// Suspends the calling task only.
inline boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Which step of an attempt failed, with that step's error.
struct FileCopyError {
  // Opening the old file as a stream.
  struct OldStore {
    StoreError error;
  };
  // Looking up, generating or recording the file's details.
  struct Details {
    Error error;
  };
  // Saving the stream into the new store.
  struct NewStore {
    StoreError error;
  };
  std::variant<OldStore, Details, NewStore> step;

  template <class S>
  const S* as() const noexcept {
    return std::get_if<S>(&step);
  }
  // A missing old file: the one failure that skipping missing files lets pass.
  bool is_missing_old_file() const noexcept {
    const auto* old = as<OldStore>();
    return old && old->error.is_not_found();
  }
};

template <class T>
using CopyFuture = boost::asio::awaitable<Result<T, FileCopyError>>;

// One copy attempt.
template <class From, class To>
CopyFuture<repo::Identifier> migrate_file_attempt(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo,
                                                  const From& from, const To& to, repo::Identifier identifier,
                                                  std::uint64_t timeout) {
  using E = FileCopyError;
  auto opened = co_await from.to_stream(identifier, std::nullopt, std::nullopt);
  if (!opened) co_return Err(E{E::OldStore{std::move(opened).error()}});
  store::IoStream stream = std::move(opened).value();

  auto known = co_await repo->details(identifier);
  if (!known) co_return Err(E{E::Details{Error(std::move(known).error())}});
  std::optional<Details> details = std::move(known).value();
  if (!details) {
    auto whole = co_await from.to_bytes(identifier, std::nullopt, std::nullopt);
    if (!whole) co_return Err(E{E::Details{Error(std::move(whole).error())}});
    auto generated = co_await discover::details_from_bytes(tmp_dir, timeout, std::move(whole).value().into_bytes());
    if (!generated) co_return Err(E{E::Details{std::move(generated).error()}});
    auto recorded = co_await repo->relate_details(identifier, *generated);
    if (!recorded) co_return Err(E{E::Details{Error(std::move(recorded).error())}});
    details = std::move(generated).value();
  }

  auto saved = co_await to.save_stream(std::move(stream), details->media_type());
  if (!saved) co_return Err(E{E::NewStore{std::move(saved).error()}});
  co_return std::move(saved).value();
}

// The copy with its retries: the new store's identifier of the copy, or the failure of the
// last attempt.
template <class From, class To>
CopyFuture<repo::Identifier> migrate_file(std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, const From& from,
                                          const To& to, repo::Identifier identifier, bool skip_missing_files,
                                          std::uint64_t timeout, Pauses pauses = {}) {
  for (int failures = 0;;) {
    auto attempt = co_await migrate_file_attempt(tmp_dir, repo, from, to, identifier, timeout);
    if (attempt) co_return attempt;
    if (skip_missing_files && attempt.error().is_missing_old_file()) co_return attempt;
    ++failures;
    if (failures >= kFileAttempts) {
      VEX_EVENT(trace::Level::Error, kTarget, "Error migrating file, not retrying");
      co_return attempt;
    }
    VEX_EVENT(trace::Level::Warn, kTarget, "Failed moving file. Retrying +{}", failures);
    co_await pause_for(pauses.between_attempts);
  }
}

// Moves the details record of a copied file from its old identifier to its new one; no
// details is no change.
boost::asio::awaitable<Result<void, Error>> move_details(repo::ArcRepo repo, repo::Identifier from,
                                                         repo::Identifier to);

}  // namespace vex::migrate_store
