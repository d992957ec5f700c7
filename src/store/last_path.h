// The key generator's persisted position, shared by both stores: the setting "last-path"
// holds the position handed out most recently (shelfwise byte form), written before the
// position is used.
#pragma once

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error_base.h"
#include "core/errors/wrapped.h"
#include "core/result.h"
#include "repo/repo.h"
#include "store/file_store/shelfwise.h"

namespace vex::store {

// A stored "last-path" that does not decode; each store wraps it as its PathGenerator error.
class PathDecodeError final : public ErrorBase {
 public:
  explicit PathDecodeError(shelfwise::PathError e) : e_(e) {}
  std::string message() const override { return std::string(shelfwise::message(e_)); }
  std::string log_form() const override { return std::string(shelfwise::name(e_)); }

 private:
  shelfwise::PathError e_;
};

using ResumedGenerator = std::variant<shelfwise::Generator, PathDecodeError>;

// The generator resumed from "last-path" (a fresh one when nothing is stored), or the
// decoding failure; a failed read is StoreError::Repo.
boost::asio::awaitable<Result<ResumedGenerator, StoreError>> resume_path_generator(const repo::FullRepo& repo);

// Advances the generator, persists the new position and gives it; a failed write is
// StoreError::Repo (the generator is not wound back).
boost::asio::awaitable<Result<shelfwise::Path, StoreError>> next_position(const shelfwise::Generator& gen,
                                                                          const repo::FullRepo& repo);

}  // namespace vex::store
