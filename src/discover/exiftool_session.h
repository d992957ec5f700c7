// exiftool kept running between commands. exiftool is a Perl program whose start costs most
// of a short run, so the service keeps a few `exiftool -stay_open True -@ -` tools and
// writes each command line to one of them: every argument a line, then "-execute" with a
// number of its own, answered after the command's output by that number. One command runs
// at a time on each tool; a command that finds every kept tool busy starts another (kept
// afterwards while fewer than the machine's hardware threads are kept, and only while it
// holds little memory: a tool that a file made grow is ended after its command).
//
// A tool is started as every child (its memory limit, its own process group, killed when
// the service ends) and gets, for each command, the CPU time of a run of its timeout. A
// command that runs out of time or whose tool dies ends that tool; the next command starts
// a fresh one. The tools read arguments, not data: the file goes by its path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/errors/wrapped.h"
#include "core/result.h"

namespace vex::discover::exiftool {

// Whether `arg` reaches exiftool unchanged as a line of its argument file: an absolute path
// or an option, without line breaks.
bool passes_as_line(std::string_view arg);

// The standard output of `exiftool ARGS` (each passes_as_line) on a kept tool, within
// `timeout` seconds, with the errors a run of its own would give: a tool that cannot start
// is Process, an unsuccessful exit status and a time-out are Read with the reader's error
// for them; a tool that exits in the middle of the command is CommandFailed, the file's
// fault.
boost::asio::awaitable<Result<Bytes, ExifError>> kept_output(std::vector<std::string> args,
                                                             std::uint64_t timeout);

}  // namespace vex::discover::exiftool
