// Writing the media bytes to a fresh temporary file for a tool that reads a path.
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/errors/file_error.h"
#include "core/io_error.h"
#include "core/result.h"
#include "file/file.h"
#include "tmp_file/tmp_file.h"

namespace vex::discover {

// Which step failed, with its error; each tool maps the steps to its own variants.
struct TmpInputError {
  enum class Step { CreateDir, CreateFile, Write };
  Step step;
  FileError dir_error;  // CreateDir
  IoError io_error;     // CreateFile, Write
};

// The tool error for a failed step: E::CreateDir, E::CreateFile and E::Write.
template <class E>
E tool_error(TmpInputError e) {
  switch (e.step) {
    case TmpInputError::Step::CreateDir: return E(typename E::CreateDir{std::move(e.dir_error)});
    case TmpInputError::Step::CreateFile: return E(typename E::CreateFile{std::move(e.io_error)});
    case TmpInputError::Step::Write: break;
  }
  return E(typename E::Write{std::move(e.io_error)});
}

// Every missing parent directory of `path` (nothing when it has none).
boost::asio::awaitable<Result<void, FileError>> create_parent_dirs(std::filesystem::path path);

// Creates `tmp` for writing (truncating what is there). The pool job holds `tmp` until the
// file exists and hands both back: when the wait for it is cancelled, the unclaimed result
// closes the file and removes it, so no removal can come before the creation.
boost::asio::awaitable<Result<std::pair<TmpFile, File>, IoError>> create_tmp_file(TmpFile tmp);

// A new file directly in the temporary directory (no extension) holding `bytes`; the bytes
// are written from the shared buffer and released once written.
boost::asio::awaitable<Result<TmpFile, TmpInputError>> write_tmp_input(
    std::shared_ptr<TmpDir> tmp_dir, Bytes bytes);

}  // namespace vex::discover
