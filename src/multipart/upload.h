// The multipart upload engine: reads a request's parts against its Form, runs each part in a
// local task of its own (so the file callbacks of several files work while the body is still
// being read), enforces the limits, and turns any failure into one error for the request.
// The first failure ends the form at once: no further part is read or started, the part
// tasks already running are waited for (their results dropped), and the rest of the body is
// left unread. A file part over the size limit is such a failure the moment the limit is
// passed. Trace events carry the target "fieldmill::upload".
#pragma once

#include <charconv>
#include <exception>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/error.h"
#include "core/result.h"
#include "core/utf8.h"
#include "multipart/parser.h"
#include "sync/task_set.h"
#include "multipart/types.h"
#include "sync/sync.h"
#include "trace/trace.h"

namespace vex::multipart {

inline constexpr std::size_t kFileChannelSlots = 8;

// The last component of a client's filename, "/" the only separator; none when there is no
// usable component (empty, separators only, ".", a last ".." component, or not UTF-8).
std::optional<std::string> last_filename_component(std::string_view filename);

// Strict integer and floating-point readers of text parts.
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<double> parse_float(std::string_view text);

// What one part task ends with: the part's segments and content, a callback error, or a
// form error.
template <class T>
using PartOutcome = std::variant<std::pair<Segments, PartContent<T>>, Error, FormError>;

template <class T>
using SharedForm = std::shared_ptr<const Form<T>>;

namespace detail {

using FileSender = sync::Sender<Result<Bytes, FormError>>;

// A flag one local task raises and another waits for: a part passed the file-size limit, or
// a part task failed.
struct Flag {
  bool raised = false;
  sync::LocalWaker waker;
  void raise() {
    raised = true;
    waker.wake();
  }
  boost::asio::awaitable<void> wait() {
    while (!raised) co_await waker.wait();
  }
};

// Feeds the part's chunks to the callback's stream. Past the limit it sends the FileSize
// error, marks the watch and stops reading: the rest of the part is never read.
boost::asio::awaitable<bool> file_producer(PartPtr part, std::uint64_t limit, FileSender tx,
                                           std::shared_ptr<Flag> crossed);

// Reads a non-file part into memory (at most `max_size` bytes) and converts it.
boost::asio::awaitable<Result<std::variant<Bytes, std::string, std::int64_t, double>, FormError>>
read_form_data(PartPtr part, int kind, std::uint64_t max_size);

// The callback's result, or the exception it ended with: a race of awaitables ends with the
// first success only, so an exception must arrive as a value to end it.
template <class T>
struct Called {
  std::optional<Result<T, Error>> result;
  std::exception_ptr thrown;
};

template <class T>
boost::asio::awaitable<Called<T>> call_caught(boost::asio::awaitable<Result<T, Error>> call) {
  // Temporaries inside a co_await operand are mishandled by g++ 12: keep them named.
  Called<T> out;
  try {
    Result<T, Error> result = co_await std::move(call);
    out.result.emplace(std::move(result));
  } catch (...) {
    out.thrown = std::current_exception();
  }
  co_return out;
}

template <class T>
boost::asio::awaitable<PartOutcome<T>> stream_file_part(PartPtr part, Segments segments,
                                                        std::optional<std::string> filename,
                                                        SharedForm<T> form,
                                                        std::shared_ptr<const FileCallback<T>> callback) {
  if (!filename) co_return FormError(FormError::Kind::Filename);
  std::optional<std::string> name = last_filename_component(*filename);
  if (!name) co_return FormError(FormError::Kind::Filename);
  std::optional<MediaType> content_type = part->headers().content_type;
  auto [tx, rx] = sync::channel<Result<Bytes, FormError>>(kFileChannelSlots);
  auto crossed = std::make_shared<Flag>();
  // The producer lives in a set of its own so that it is cancelled with this task.
  sync::TaskSet<bool> producer;
  producer.spawn(file_producer(std::move(part), form->max_file_size, std::move(tx), crossed));
  using namespace boost::asio::experimental::awaitable_operators;
  // A part over the limit ends the task there, whatever its callback is doing.
  auto call = call_caught<T>((*callback)(*name, content_type, sync::into_stream(std::move(rx))));
  auto limit = crossed->wait();
  auto race = std::move(call) || std::move(limit);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return FormError(FormError::Kind::FileSize);
  Called<T> called = std::get<0>(std::move(first));
  if (called.thrown) std::rethrow_exception(called.thrown);
  Result<T, Error> result = std::move(*called.result);
  if (!result.has_value()) co_return std::move(result).error();
  // The callback is done, and so is the producer soon after: at the part's end, or at once
  // when the callback left the rest unread (the part stream skips it).
  auto produced = co_await producer.next();
  if (crossed->raised) co_return FormError(FormError::Kind::FileSize);
  (void)produced;
  co_return std::pair<Segments, PartContent<T>>(
      std::move(segments),
      PartContent<T>(FormFile<T>{std::move(*name), std::move(content_type), std::move(result).value()}));
}

template <class T>
boost::asio::awaitable<PartOutcome<T>> process_part(PartPtr part, SharedForm<T> form) {
  const PartHeaders& headers = part->headers();
  if (!headers.name) co_return FormError(FormError::Kind::Field);
  Result<Segments, FormError> segments = parse_part_name(*headers.name);
  if (!segments.has_value()) co_return std::move(segments).error();
  std::optional<LeafKind<T>> leaf = match_name(*form, segments.value());
  if (!leaf) co_return FormError(FormError::Kind::FieldType);
  if (leaf->kind == Field<T>::Kind::File) {
    std::optional<std::string> filename = headers.filename;
    co_return co_await stream_file_part<T>(std::move(part), std::move(segments).value(),
                                           std::move(filename), form, leaf->callback);
  }
  auto data = co_await read_form_data(std::move(part), static_cast<int>(leaf->kind), form->max_field_size);
  if (!data.has_value()) co_return std::move(data).error();
  PartContent<T> content = std::visit([](auto&& v) { return PartContent<T>(std::move(v)); },
                                      std::move(data).value());
  co_return std::pair<Segments, PartContent<T>>(std::move(segments).value(), std::move(content));
}

void trace_event(const char* message);
void debug_event(const char* message);

}  // namespace detail

// The form's value, the first callback error, or the first form error.
template <class T>
boost::asio::awaitable<Result<FormValue<T>, std::variant<Error, FormError>>> drive_multipart(
    PartStream parts, SharedForm<T> form) {
  using Outcome = PartOutcome<T>;
  sync::TaskSet<Outcome> tasks;
  std::vector<std::pair<Segments, PartContent<T>>> results;
  std::uint32_t files = 0, fields = 0;
  std::optional<FormError> error;
  std::optional<Error> callback_error;
  bool stream_ended = false;

  auto take = [&](sync::JoinResult<Outcome> finished) {
    detail::trace_event("Selected set");
    if (!finished.has_value()) {
      if (!error && !callback_error) error = FormError(FormError::Kind::Panicked);
      return;
    }
    Outcome& o = finished.value();
    if (auto* e = std::get_if<FormError>(&o)) {
      if (!error && !callback_error) error = std::move(*e);
    } else if (auto* e = std::get_if<Error>(&o)) {
      if (!error && !callback_error) callback_error = std::move(*e);
    } else {
      auto& pair = std::get<0>(o);
      bool is_file = std::holds_alternative<FormFile<T>>(pair.second);
      std::uint32_t& count = is_file ? files : fields;
      ++count;
      if (error || callback_error) return;  // dropped with its result
      if (is_file && count > form->max_files) {
        error = FormError(FormError::Kind::FileCount);
      } else if (!is_file && count > form->max_fields) {
        error = FormError(FormError::Kind::FieldCount);
      } else {
        results.push_back(std::move(pair));
      }
    }
  };

  // Set by the first part task that fails, so that the wait for the next part ends with it.
  auto failed = std::make_shared<detail::Flag>();
  auto watched = [](boost::asio::awaitable<Outcome> task,
                    std::shared_ptr<detail::Flag> failed) -> boost::asio::awaitable<Outcome> {
    struct Mark {
      detail::Flag& flag;
      bool ok = false;
      ~Mark() {
        if (!ok) flag.raise();  // a failure, or a task that threw
      }
    } mark{*failed};
    Outcome o = co_await std::move(task);
    mark.ok = std::holds_alternative<std::pair<Segments, PartContent<T>>>(o);
    co_return o;
  };
  using namespace boost::asio::experimental::awaitable_operators;

  for (;;) {
    detail::trace_event("multipart loop");
    while (auto finished = tasks.try_next()) take(std::move(*finished));
    if (error || callback_error) break;
    if (failed->raised) {
      // A task failed and its outcome is on its way.
      take(co_await tasks.next());
      continue;
    }
    if (!stream_ended) {
      auto part = parts.next_part();
      auto failure = failed->wait();
      auto race = std::move(part) || std::move(failure);
      auto next = co_await std::move(race);
      if (next.index() == 1) continue;  // the failure is taken above
      auto item = std::get<0>(std::move(next));
      detail::trace_event("Selected stream");
      // A part task may have finished while the part arrived: its outcome comes first.
      while (auto finished = tasks.try_next()) take(std::move(*finished));
      if (error || callback_error) break;
      if (!item) {
        stream_ended = true;
      } else if (!item->has_value()) {
        error = FormError::from_multipart(std::move(*item).error());
      } else {
        tasks.spawn(watched(detail::process_part<T>(std::move(*item).value(), form), failed));
      }
      continue;
    }
    if (tasks.empty()) break;
    take(co_await tasks.next());
  }

  if (error || callback_error) {
    // The rest of the body stays unread. The parts already started run to their end, results
    // dropped: an ingest cut off between storing a file and recording it would leave the
    // file behind with nothing to clean it up.
    while (!tasks.empty()) {
      auto dropped = co_await tasks.next();
      detail::trace_event("Throwing away joined result");
    }
  }
  detail::debug_event("Finished consuming multipart");
  if (callback_error) co_return Err(std::variant<Error, FormError>(std::move(*callback_error)));
  if (error) co_return Err(std::variant<Error, FormError>(std::move(*error)));
  co_return assemble_value<T>(std::move(results));
}

// The handler's argument: the form's value, or the request's error (a callback's error as
// it is; a form error through the form's transformer, or as the Upload error without one).
template <class T>
boost::asio::awaitable<Result<FormValue<T>, Error>> extract_form(PartStream parts, SharedForm<T> form) {
  auto driven = co_await drive_multipart<T>(std::move(parts), form);
  if (driven.has_value()) co_return std::move(driven).value();
  auto failure = std::move(driven).error();
  if (auto* e = std::get_if<Error>(&failure)) co_return Err(std::move(*e));
  FormError fe = std::get<FormError>(std::move(failure));
  if (form->error_transformer) co_return Err(form->error_transformer(std::move(fe)));
  co_return Err(into_upload_error(fe));
}

}  // namespace vex::multipart
