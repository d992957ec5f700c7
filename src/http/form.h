// The upload forms of the HTTP assembly: build_form makes, for one request, the form of
// an upload route from the request's application data, and extract_multipart reads the
// request's body against it.
//
// Every form has one field, "images", a list of files, each handed to the route's per-file
// routine with the handles the form captured; at most server.max_file_count files of at most
// media.max_file_size MiB each, 100 other fields of at most 10000 bytes; every form error
// becomes the Upload error ("file-upload-error", 400).
//
// The same limits bound a request body as a whole: upload_body_limit is the longest body a
// form can take, and a longer one is refused by the server as a file too large.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/config_file.h"
#include "core/error.h"
#include "core/errors/dyn_error.h"
#include "core/result.h"
#include "http/json_response.h"
#include "http/request.h"
#include "http/server.h"
#include "http_client/client.h"
#include "multipart/parser.h"
#include "multipart/types.h"
#include "multipart/upload.h"
#include "repo/repo.h"
#include "tmp_file/tmp_file.h"

namespace vex::http {

// What the upload and import forms hand their per-file routine.
template <class S>
struct UploadFormHandles {
  std::shared_ptr<TmpDir> tmp_dir;
  repo::ArcRepo repo;
  S store;
  http_client::Client client;
  std::shared_ptr<const config::ConfigFile> config;
};

// What the backgrounded upload form hands its per-file routine: the read-only setting as it
// was when the request arrived, no configuration.
template <class S>
struct BackgroundedFormHandles {
  repo::ArcRepo repo;
  S store;
  bool read_only = false;
};

template <class T, class Handles>
using FileRoutine = std::function<multipart::FileCallback<T>(Handles)>;

namespace detail {

inline constexpr std::uint32_t kMaxFields = 100;
inline constexpr std::uint64_t kMaxFieldSize = 10000;
// A part's head and the boundary line before it, at their longest.
inline constexpr std::uint64_t kPartFraming = multipart::kMaxHeaderBytes + multipart::kMaxBoundary + 8;

template <class V>
Result<V, Error> lookup(const Request& req, const char* missing) {
  const V* v = req.data<V>();
  if (v == nullptr) return Err(Error::from_foreign(DynError::msg(missing)));
  return *v;
}

template <class T>
multipart::SharedForm<T> images_form(const config::ConfigFile& config, multipart::FileCallback<T> callback) {
  using F = multipart::Field<T>;
  return std::make_shared<const multipart::Form<T>>(
      multipart::Form<T>{}
          .with_max_fields(kMaxFields)
          .with_max_field_size(kMaxFieldSize)
          .with_max_files(config.server.max_file_count)
          .with_max_file_size(config.media.max_file_size << 20)
          .with_error_transformer(multipart::into_upload_error)
          .field("images", F::array(F::file(std::move(callback)))));
}

}  // namespace detail

// The longest request body an upload form takes: every file and every other field at its
// largest, each with its part's head and boundary, and the closing boundary.
inline std::uint64_t upload_body_limit(const config::ConfigFile& config) {
  using Wide = unsigned __int128;
  const Wide file = (Wide{config.media.max_file_size} << 20) + detail::kPartFraming;
  const Wide field = Wide{detail::kMaxFieldSize} + detail::kPartFraming;
  const Wide total = Wide{config.server.max_file_count} * file + Wide{detail::kMaxFields} * field +
                     detail::kPartFraming;
  const Wide most = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total < most ? total : most);
}

// The server settings with the request bodies bounded by the upload forms: a longer body is
// answered as a form's file too large is.
inline ServerSettings with_upload_limit(ServerSettings settings, const config::ConfigFile& config) {
  settings.max_body_size = upload_body_limit(config);
  settings.body_too_large = [] {
    return error_response(multipart::into_upload_error(multipart::FormError(multipart::FormError::Kind::FileSize)));
  };
  return settings;
}

// The upload or import form: looks up the temporary directory, the repository, the store,
// the client and the configuration, in that order; a missing one is a broken assembly.
template <class T, class S>
Result<multipart::SharedForm<T>, Error> build_form(const Request& req,
                                                   const FileRoutine<T, UploadFormHandles<S>>& routine) {
  auto tmp_dir = detail::lookup<std::shared_ptr<TmpDir>>(req, "No TmpDir in request");
  if (!tmp_dir.has_value()) return Err(std::move(tmp_dir).error());
  auto repo = detail::lookup<repo::ArcRepo>(req, "No repo in request");
  if (!repo.has_value()) return Err(std::move(repo).error());
  auto store = detail::lookup<S>(req, "No store in request");
  if (!store.has_value()) return Err(std::move(store).error());
  auto client = detail::lookup<http_client::Client>(req, "No client in request");
  if (!client.has_value()) return Err(std::move(client).error());
  auto config = detail::lookup<std::shared_ptr<const config::ConfigFile>>(req, "No configuration in request");
  if (!config.has_value()) return Err(std::move(config).error());
  const config::ConfigFile& cfg = *config.value();
  UploadFormHandles<S> handles{std::move(tmp_dir).value(), std::move(repo).value(), std::move(store).value(),
                               std::move(client).value(), config.value()};
  return detail::images_form<T>(cfg, routine(std::move(handles)));
}

// The backgrounded upload form: the repository, the store and the configuration.
template <class T, class S>
Result<multipart::SharedForm<T>, Error> build_backgrounded_form(
    const Request& req, const FileRoutine<T, BackgroundedFormHandles<S>>& routine) {
  auto repo = detail::lookup<repo::ArcRepo>(req, "No repo in request");
  if (!repo.has_value()) return Err(std::move(repo).error());
  auto store = detail::lookup<S>(req, "No store in request");
  if (!store.has_value()) return Err(std::move(store).error());
  auto config = detail::lookup<std::shared_ptr<const config::ConfigFile>>(req, "No configuration in request");
  if (!config.has_value()) return Err(std::move(config).error());
  BackgroundedFormHandles<S> handles{std::move(repo).value(), std::move(store).value(),
                                     config.value()->server.read_only};
  return detail::images_form<T>(*config.value(), routine(std::move(handles)));
}

// The request's parts: the boundary of its Content-Type and its body (taken from the
// request). A request that is not multipart/form-data gives a part stream that only fails.
inline multipart::PartStream open_parts(Request& req) {
  std::optional<std::string_view> content_type = req.header("Content-Type");
  if (!content_type) return multipart::PartStream(multipart::MultipartError("no Content-Type header"));
  auto boundary = multipart::boundary_from_content_type(*content_type);
  if (!boundary.has_value()) return multipart::PartStream(std::move(boundary).error());
  return multipart::PartStream(req.take_body(), std::move(boundary).value());
}

// Reads the request's body against the form: the handler's FormValue, or the request's error.
template <class T>
boost::asio::awaitable<Result<multipart::FormValue<T>, Error>> extract_multipart(Request& req,
                                                                                multipart::SharedForm<T> form) {
  return multipart::extract_form<T>(open_parts(req), std::move(form));
}

}  // namespace vex::http
