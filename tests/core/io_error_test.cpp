/*
 * Checks the texts and kinds of I/O errors, whether they come from errno, from a std::error_code
 * or from the service itself, and the capture and rendering of span traces. Error texts must not
 * reveal file paths. The trace test installs a process-wide hook and has to remove it again.
 */
#include "core/io_error.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "core/span_trace.h"

namespace vex {
namespace {

TEST(IoErrorTest, OsErrorsShowTheErrnoTextWithoutAPath) {
  struct Case {
    int err;
    IoErrorKind kind;
    const char* message;
  };
  // The expected texts are the C library's wording on Linux followed by the errno number. EIO has
  // no kind of its own here and maps to Other, but keeps its number and text.
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {EEXIST, IoErrorKind::AlreadyExists, "File exists (os error 17)"},
      {ENOSPC, IoErrorKind::StorageFull, "No space left on device (os error 28)"},
      {EIO, IoErrorKind::Other, "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    IoError e = IoError::from_errno(c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.raw_os_error(), c.err);
    EXPECT_EQ(e.cause(), nullptr);
  }
}

TEST(IoErrorTest, FilesystemErrorCodeKeepsThePathOut) {
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent-vexilo-dir/secret-name.png", ec);
  ASSERT_TRUE(ec);
  IoError e = IoError::from_error_code(ec);
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.log_form().find("secret-name"), std::string::npos);
}

TEST(IoErrorTest, ServiceMadeErrorsKeepTheirText) {
  EXPECT_EQ(IoError::write_zero().message(), "write zero");
  EXPECT_EQ(IoError::write_zero().kind(), IoErrorKind::WriteZero);
  IoError lost = IoError::other("background task failed");
  EXPECT_EQ(lost.message(), "background task failed");
  EXPECT_EQ(lost.kind(), IoErrorKind::Other);
  // Zero means that no system call is behind the error.
  EXPECT_EQ(lost.raw_os_error(), 0);
  EXPECT_EQ(lost.log_form(), "Custom { kind: Other, error: \"background task failed\" }");
}

TEST(SpanTraceTest, CaptureUsesTheInstalledHook) {
  EXPECT_TRUE(SpanTrace::capture().empty());
  SpanTrace::set_capture_hook([] {
    return SpanTrace({{"inner", "vexilo::repo", {{"alias", "a.png"}}}, {"HTTP request", "", {}}});
  });
  SpanTrace t = SpanTrace::capture();
  // The hook is removed before the first assertion that can end the test, so a failure does not
  // leave it installed for later tests.
  SpanTrace::set_capture_hook(nullptr);
  ASSERT_EQ(t.frames().size(), 2u);
  EXPECT_EQ(t.frames()[0].name, "inner");
  // A frame with a target is shown as target::name, with its fields on a line below; the second
  // has neither, so only its name appears.
  EXPECT_EQ(t.render(),
            "   0: vexilo::repo::inner\n"
            "           with alias=a.png\n"
            "   1: HTTP request");
  EXPECT_TRUE(SpanTrace::capture().empty());
}

}  // namespace
}  // namespace vex
