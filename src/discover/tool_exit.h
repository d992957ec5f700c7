// What a tool's failed run means for the upload. A tool that ran and exited unsuccessfully
// could not read the file (a truncated picture, a text file, a container without a picture
// in it): the client sent no media of ours, answered as an invalid media file. A time-out, a
// signal or a failed read of the pipe is the service's own failure.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/errors/process_error.h"
#include "core/io_error.h"
#include "process/child_process.h"

namespace vex::discover {

// The tool error E (FfMpegError, MagickError, ExifError) for the reader's error `e` of a run
// of `tool`: E::CommandFailed for an unsuccessful exit, else E::Read.
template <class E>
E tool_read_error(std::string_view tool, IoError e) {
  if (auto status = process::unsuccessful_exit(e))
    return E(typename E::CommandFailed{ProcessError(ProcessError::Status{std::string(tool), *status})});
  return E(typename E::Read{std::move(e)});
}

// The invalid media file (E::CommandFailed, as an unsuccessful exit of `tool`) for a file the
// tool read but that the service cannot take as it is.
template <class E>
E invalid_media(std::string_view tool) {
  return E(typename E::CommandFailed{
      ProcessError(ProcessError::Status{std::string(tool), ExitStatus::from_wait_status(1 << 8)})});
}

}  // namespace vex::discover
