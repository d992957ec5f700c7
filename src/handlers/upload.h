// POST /image and POST /internal/import: the files of a multipart form ingested while the
// body arrives, then reported with their alias, delete token and details.
//
// Every file part of the form's "images" list runs its per-file step (upload_file, or
// import_file, which keeps the part's file name as the alias) inside the multipart engine;
// each yields an armed ingest Session. handle_upload then makes sure every stored file has
// details, builds the answer, and only then disarms the sessions: any failure before that
// point drops them armed, so the request leaves nothing of its own behind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/alias.h"
#include "core/details.h"
#include "core/error.h"
#include "core/result.h"
#include "handlers/state.h"
#include "http/form.h"
#include "http/json_response.h"
#include "http/request.h"
#include "http/response.h"
#include "ingest/ensure_details.h"
#include "ingest/ingest.h"
#include "ingest/session.h"
#include "metrics/metrics.h"
#include "multipart/types.h"
#include "stream/stream.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::handlers {

inline constexpr const char* kTarget = "vexilo";

// One stored file as the upload answers report it.
struct UploadedFile {
  Alias alias;
  DeleteToken delete_token;
  Details details;
};

// {"files":[{"delete_token":...,"details":{...},"file":...}],"msg":"ok"} with the status,
// every object's keys in byte order.
Result<http::Response, Error> uploaded_files_response(http::Status status, std::vector<UploadedFile> files);

// A file part's content as the ingest reads it: form errors become Upload errors.
ingest::UploadStream upload_stream(multipart::FileStream stream);

// The request's answer for a failed step.
inline http::Response answer(Result<http::Response, Error> result) {
  if (!result.has_value()) return http::error_response(result.error());
  return std::move(result).value();
}

template <class S>
boost::asio::awaitable<Result<ingest::Session, Error>> upload_file(http::UploadFormHandles<S> h,
                                                                   multipart::FileStream stream) {
  if (h.config->server.read_only) co_return Err(Error(kind::ReadOnly{}));
  co_return co_await ingest::ingest(h.tmp_dir, h.repo, h.store, h.client, upload_stream(std::move(stream)),
                                    std::nullopt, h.config);
}

template <class S>
boost::asio::awaitable<Result<ingest::Session, Error>> import_file(std::string filename,
                                                                   http::UploadFormHandles<S> h,
                                                                   multipart::FileStream stream) {
  if (h.config->server.read_only) co_return Err(Error(kind::ReadOnly{}));
  Alias declared = Alias::from_existing(filename);
  co_return co_await ingest::ingest(h.tmp_dir, h.repo, h.store, h.client, upload_stream(std::move(stream)),
                                    std::move(declared), h.config);
}

// The upload form's file callback: counts the file, then runs upload_file inside the span
// "file-upload".
template <class S>
multipart::FileCallback<ingest::Session> upload_file_field(http::UploadFormHandles<S> h) {
  return [h = std::move(h)](std::string filename, std::optional<MediaType>, multipart::FileStream stream) {
    metrics::increment_counter("vexilo.files", 1, metrics::make_labels({{"upload", "inline"}}));
    auto span = VEX_SPAN(trace::Level::Info, kTarget, "file-upload", {"filename", fmt::format("{:?}", filename)});
    return trace::instrument(std::move(span), upload_file<S>(h, std::move(stream)));
  };
}

// The import form's file callback: counts the file, then runs import_file inside the span
// "file-import".
template <class S>
multipart::FileCallback<ingest::Session> import_file_field(http::UploadFormHandles<S> h) {
  return [h = std::move(h)](std::string filename, std::optional<MediaType>, multipart::FileStream stream) {
    metrics::increment_counter("vexilo.files", 1, metrics::make_labels({{"import", "inline"}}));
    auto span = VEX_SPAN(trace::Level::Info, kTarget, "file-import", {"filename", fmt::format("{:?}", filename)});
    return trace::instrument(std::move(span), import_file<S>(std::move(filename), h, std::move(stream)));
  };
}

template <class S>
boost::asio::awaitable<Result<http::Response, Error>> handle_upload_body(multipart::FormValue<ingest::Session> value,
                                                                         State<S> state) {
  std::optional<multipart::FormValue<ingest::Session>> images = value.take("images");
  if (!images || !images->as_array()) co_return Err(Error(kind::NoFiles{}));
  value = {};
  std::vector<multipart::FormFile<ingest::Session>> kept;
  for (auto& entry : *images->as_array())
    if (auto* file = entry.as_file()) kept.push_back(std::move(*file));
  images.reset();

  std::vector<UploadedFile> files;
  for (auto& file : kept) {
    const std::optional<Alias>& alias = file.result.alias();
    if (!alias) continue;
    VEX_EVENT(trace::Level::Debug, kTarget, "Uploaded {} as {}", file.filename, alias->log_form());
    Result<Details, Error> details =
        co_await ingest::ensure_details(state.tmp_dir, state.repo, state.store, state.config, *alias);
    if (!details.has_value()) co_return Err(std::move(details).error());
    files.push_back(UploadedFile{*alias, file.result.delete_token(), std::move(details).value()});
  }
  for (auto& file : kept) (void)std::move(file.result).disarm();
  co_return uploaded_files_response(http::Status::created, std::move(files));
}

// Reports the form's files and makes them permanent; NoFiles when the form has no "images"
// list, and the first ensure_details error, with every session dropped armed.
template <class S>
boost::asio::awaitable<Result<http::Response, Error>> handle_upload(multipart::FormValue<ingest::Session> value,
                                                                    State<S> state) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Uploaded files",
                       {"tmp_dir", state.tmp_dir ? state.tmp_dir->log_form() : std::string("None")});
  co_return co_await trace::instrument(std::move(span), handle_upload_body<S>(std::move(value), std::move(state)));
}

// Reads the form with the routine's per-file steps (the files are ingested while the body
// arrives), then runs handle_upload inside the handler's span, which covers the handler's
// own work only, not the extraction.
template <class S>
boost::asio::awaitable<Result<http::Response, Error>> receive_files(
    http::Request& req, http::FileRoutine<ingest::Session, http::UploadFormHandles<S>> routine, trace::Span span) {
  auto state = request_state<S>(req);
  if (!state.has_value()) co_return Err(std::move(state).error());
  auto form = http::build_form<ingest::Session, S>(req, routine);
  if (!form.has_value()) co_return Err(std::move(form).error());
  auto value = co_await http::extract_multipart<ingest::Session>(req, std::move(form).value());
  if (!value.has_value()) co_return Err(std::move(value).error());
  co_return co_await trace::instrument(std::move(span),
                                       handle_upload<S>(std::move(value).value(), std::move(state).value()));
}

inline std::string tmp_dir_field(const http::Request& req) {
  const auto* tmp_dir = req.data<std::shared_ptr<TmpDir>>();
  return tmp_dir && *tmp_dir ? (*tmp_dir)->log_form() : std::string("None");
}

// POST /image
template <class S>
boost::asio::awaitable<http::Response> upload(http::Request& req) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Uploaded files", {"tmp_dir", tmp_dir_field(req)});
  http::FileRoutine<ingest::Session, http::UploadFormHandles<S>> routine = upload_file_field<S>;
  co_return answer(co_await receive_files<S>(req, std::move(routine), std::move(span)));
}

// POST /internal/import
template <class S>
boost::asio::awaitable<http::Response> import_(http::Request& req) {
  auto span = VEX_SPAN(trace::Level::Info, kTarget, "Imported files", {"tmp_dir", tmp_dir_field(req)});
  http::FileRoutine<ingest::Session, http::UploadFormHandles<S>> routine = import_file_field<S>;
  co_return answer(co_await receive_files<S>(req, std::move(routine), std::move(span)));
}

}  // namespace vex::handlers
