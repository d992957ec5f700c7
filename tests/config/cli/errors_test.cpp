// How the command line ends without an operation: help and version on standard output with
// status 0, argument errors on standard error with status 2, and secrets never echoed.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/cli/support.h"

namespace vex::cli::test {
namespace {

// Returns how parsing ended. If the words were accepted, the test is marked as failed and an empty
// result comes back; a fatal ASSERT is not possible in a function that returns a value.
ParseExit exit_of(std::vector<std::string> words) {
  auto outcome = parse(std::move(words));
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
  ADD_FAILURE() << "the command line was accepted";
  return {};
}

struct ErrorCase {
  std::vector<std::string> words;
  std::string message;  // a part of the error text
  // GoogleTest finds this by argument-dependent lookup and shows the command line for a failing
  // case instead of the raw bytes of the struct. An empty word shows up only as an extra space.
  friend void PrintTo(const ErrorCase& c, std::ostream* os) {
    for (const auto& w : c.words) *os << w << ' ';
  }
};

class ArgumentError : public ::testing::TestWithParam<ErrorCase> {};

// Each case checks one fragment of the error text, so the same words may be listed twice, once for
// the error and once for its tip. The usage line must be there as well, and standard output must
// stay empty.
TEST_P(ArgumentError, EndsWithStatus2OnStandardError) {
  const ErrorCase& c = GetParam();
  ParseExit e = exit_of(c.words);
  EXPECT_EQ(e.status, 2);
  EXPECT_TRUE(e.out.empty());
  EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("Usage: vexilo"), std::string::npos) << e.err;
}

// These words go wrong at the top level. Values are matched with their case, so "JSON" and "Json"
// are both refused, and an empty word counts as a given but invalid value. The number
// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it is "too
// large", while "-1" and "0x10" already fail as digits. Where only an option's name is expected,
// the wording around it is left open.
INSTANTIATE_TEST_SUITE_P(
    Global, ArgumentError,
    ::testing::Values(
        // Top-level options belong before the subcommand and nowhere else.
        ErrorCase{{"run", "--log-format", "json"}, "not expected: --log-format json"},
        // An option at the wrong level says where it belongs.
        ErrorCase{{"run", "--log-format", "json"},
                  "tip: '--log-format' is an option of 'vexilo': write it after 'vexilo' and before 'run'"},
        ErrorCase{{"run", "-c", "vexilo.toml"},
                  "tip: '-c' is an option of 'vexilo': write it after 'vexilo' and before 'run'"},
        ErrorCase{{"--log-format", "JSON", "run"}, "possible values: compact, json, normal, pretty"},
        ErrorCase{{"--log-format", "Json", "run"}, "invalid value 'Json'"},
        ErrorCase{{"--log-format", "", "run"}, "invalid value ''"},
        ErrorCase{{"--old-repo-cache-capacity", "-1", "run"}, "invalid digit"},
        ErrorCase{{"--old-repo-cache-capacity", "0x10", "run"}, "invalid digit"},
        ErrorCase{{"--old-repo-cache-capacity", "18446744073709551616", "run"}, "too large"},
        ErrorCase{{"--console-buffer-capacity", "1.5", "run"}, "invalid digit"},
        ErrorCase{{"--console-address", "localhost:6669", "run"}, "invalid socket address"},
        ErrorCase{{"--opentelemetry-url", "http://", "run"}, "empty host"},
        ErrorCase{{"--opentelemetry-url", "/relative", "run"}, "relative URL without a base"},
        ErrorCase{{"--log-targets", "a=b=c", "run"}, "too many '='"},
        ErrorCase{{"--save-to", "a", "--save-to", "b", "run"}, "--save-to"},
        ErrorCase{{"--log-format", "json"}, "A subcommand is required"},
        ErrorCase{{"--concurrency", "3", "migrate-store", "filesystem", "filesystem"},
                  "not expected: --concurrency 3"},
        ErrorCase{{"bogus"}, "not expected: bogus"},
        ErrorCase{{"run", "-V"}, "not expected: -V"}));

// The limits are tested with the first value that no longer fits: 256 for 8 bits, 65536 for 16 and
// 4294967296 for 32. A lone "+" has no digit and " 5" is not trimmed, so both are invalid digits.
// In retention values "7x" fails on its unit and "d" on its missing number. An option such as
// --media-filters takes one word, so a second word is read as a subcommand and refused.
INSTANTIATE_TEST_SUITE_P(
    Run, ArgumentError,
    ::testing::Values(
        ErrorCase{{"run", "--media-image-quality-avif", "256"}, "too large"},
        ErrorCase{{"run", "--media-video-quality-max", "256"}, "too large"},
        ErrorCase{{"run", "--media-image-max-width", "65536"}, "too large"},
        ErrorCase{{"run", "--max-file-count", "4294967296"}, "too large"},
        ErrorCase{{"run", "--client-timeout", "+"}, "invalid digit"},
        ErrorCase{{"run", "--client-timeout", " 5"}, "invalid digit"},
        ErrorCase{{"run", "--address", "localhost:8080"}, "invalid socket address"},
        ErrorCase{{"run", "--address", "[::1]"}, "invalid socket address"},
        ErrorCase{{"run", "--address"}, "--address"},
        // A word that begins with a hyphen is the next option, never the missing value.
        ErrorCase{{"run", "--api-key", "--read-only"},
                  "a value is required for '--api-key <API_KEY>' but none was supplied"},
        ErrorCase{{"run", "filesystem", "glisk", "-p", "-c", "5"},
                  "a value is required for '--path <PATH>'"},
        // Inside its option's word a value may begin with a hyphen; the number reader refuses it.
        ErrorCase{{"run", "filesystem", "glisk", "-c=-5"}, "invalid value '-5'"},
        ErrorCase{{"run", "-a", "1.2.3.4:80", "--address", "1.2.3.4:81"}, "--address"},
        ErrorCase{{"run", "--read-only", "--read-only"}, "--read-only"},
        ErrorCase{{"run", "--read-only=true"}, "read-only"},
        ErrorCase{{"run", "--media-retention-variants", "7x"}, "Provided units are invalid"},
        ErrorCase{{"run", "--media-retention-proxy", "d"}, "No number in retention value"},
        ErrorCase{{"run", "--media-image-format", "jpg"}, "avif, png, jpeg, jxl, webp"},
        ErrorCase{{"run", "--media-image-format", "JPEG"}, "invalid value 'JPEG'"},
        ErrorCase{{"run", "--media-image-format", "gif"}, "invalid value 'gif'"},
        ErrorCase{{"run", "--media-animation-format", "png"}, "apng, avif, gif, webp"},
        ErrorCase{{"run", "--media-video-codec", "hevc"}, "av1, h264, h265, vp8, vp9"},
        ErrorCase{{"run", "--media-video-codec", "H264"}, "invalid value 'H264'"},
        ErrorCase{{"run", "--media-video-audio-codec", "mp3"}, "aac, opus, vorbis"},
        ErrorCase{{"run", "--media-preprocess-steps", "\xff"}, "invalid UTF-8"},
        ErrorCase{{"run", "bogus"}, "not expected: bogus"},
        ErrorCase{{"run", "--media-filters", "blur", "crop"}, "not expected: crop"},
        ErrorCase{{"run", "object-storage"}, "--endpoint is required"},
        ErrorCase{{"run", "object-storage", "-e", "not a url"}, "'--endpoint <ENDPOINT>'"},
        ErrorCase{{"run", "object-storage", "-e", "http://s3", "--public-endpoint", "http://cdn"},
                  "not expected: --public-endpoint http://cdn"},
        // An option of a lower level written at run's level.
        ErrorCase{{"run", "-e", "http://s3", "object-storage"}, "not expected: -e http://s3"},
        ErrorCase{{"run", "-e", "http://s3", "object-storage"},
                  "tip: '-e' is an option of 'vexilo run object-storage': write it after 'object-storage'"},
        ErrorCase{{"run", "--secret-key", "k"}, "tip: '--secret-key' is an option of 'vexilo run object-storage'\n"},
        // The address is shown: "-a" keeps a secret only at levels not given here.
        ErrorCase{{"run", "filesystem", "-p", "/f", "-a", "127.0.0.1:1", "glisk"}, "not expected: -a 127.0.0.1:1"},
        ErrorCase{{"run", "filesystem", "-p", "/f", "-a", "127.0.0.1:1", "glisk"},
                  "tip: '-a' is an option of 'vexilo run': write it after 'run' and before 'filesystem'"},
        ErrorCase{{"run", "filesystem", "postgres"}, "--url is required"},
        ErrorCase{{"run", "filesystem", "glisk", "postgres", "-u", "postgres://db"}, "not expected"},
        ErrorCase{{"run", "filesystem", "object-storage", "-e", "http://s3"}, "not expected"},
        ErrorCase{{"run", "filesystem", "filesystem"}, "not expected: filesystem"}));

// A migration takes exactly two stores or two repositories, so a third one is refused and a
// missing one is reported as required. Its own options must come before the first of them:
// --concurrency after the stores is unexpected. Here "-3" does reach the number reader as a
// separate word and fails there on its sign.
INSTANTIATE_TEST_SUITE_P(
    Migrations, ArgumentError,
    ::testing::Values(
        ErrorCase{{"migrate-store", "postgres"}, "not expected: postgres"},
        ErrorCase{{"migrate-store", "filesystem", "filesystem", "--concurrency", "3"}, "not expected"},
        ErrorCase{{"migrate-store", "--concurrency", "-3", "filesystem", "filesystem"}, "invalid digit"},
        ErrorCase{{"migrate-store", "--skip-missing-files=true", "filesystem", "filesystem"},
                  "skip-missing-files"},
        ErrorCase{{"migrate-store", "--concurrency", "3"}, "A subcommand is required"},
        ErrorCase{{"migrate-store", "filesystem", "object-storage", "-e", "http://s3"},
                  "is required"},
        ErrorCase{{"migrate-repo", "glisk", "postgres"}, "--url is required"},
        ErrorCase{{"migrate-repo", "glisk", "object-storage"}, "not expected"},
        ErrorCase{{"migrate-repo", "glisk", "glisk", "postgres", "-u", "postgres://db"},
                  "not expected"}));

// Each tip is said once. A value option that took the name of a subcommand of its level as
// a separate word explains the failure that follows, in place of the tips of the words then
// read at the wrong level; a value written inside the option's word was meant.
TEST(ArgumentTips, EachIsSaidOnce) {
  struct Case {
    std::vector<std::string> words;
    std::string tip;
  };
  // `-p` exists at three levels below `run`, so when it is written at the wrong level the tip
  // names them all, and two misplaced ones still give a single tip.
  const std::string p_tip =
      "tip: '-p' is an option of 'vexilo run filesystem', 'vexilo run filesystem glisk', 'vexilo run object-storage "
      "glisk'";
  // In the first case --api-key swallows "filesystem", so `-p` and `glisk` are then read at the
  // level of `run`; the tip must name that cause and not the words after it. The third case writes
  // the value with "=", which counts as intended, and in the last one "glisk" is no direct
  // subcommand of `run`. Both therefore fall back to the tip for `-p`.
  const Case cases[] = {
      {{"run", "-a", "127.0.0.1:1", "--api-key", "filesystem", "-p", "/x", "glisk", "-p", "/y"},
       "tip: '--api-key' took 'filesystem' as its value, but 'filesystem' is a subcommand of 'vexilo run': give "
       "'--api-key' its value before 'filesystem'"},
      {{"migrate-store", "--concurrency", "filesystem", "-p", "/a", "filesystem", "-p", "/b"},
       "tip: '--concurrency' took 'filesystem' as its value, but 'filesystem' is a subcommand of 'vexilo "
       "migrate-store': give '--concurrency' its value before 'filesystem'"},
      {{"run", "--api-key=filesystem", "-p", "/x", "glisk", "-p", "/y"}, p_tip},
      {{"run", "--api-key", "glisk", "-p", "/x", "-p", "/y"}, p_tip},
  };
  for (const Case& c : cases) {
    // Adds the command line to the message of any check that fails in this round.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    ParseExit e = exit_of(c.words);
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(e.err.find(c.tip), std::string::npos) << e.err;
    std::size_t tips = 0;
    // Counts the occurrences by searching again from one character after the last hit. Finding the
    // expected tip alone would not notice a second one.
    for (auto at = e.err.find("tip:"); at != std::string::npos; at = e.err.find("tip:", at + 1)) ++tips;
    EXPECT_EQ(tips, 1u) << e.err;
  }
}

// No arguments, or a level that needs a subcommand with nothing after it: that level's help
// on standard error, status 2.
TEST(HelpInsteadOfError, BareLevels) {
  // `about` is the opening line of the help for the level that was left without its subcommand.
  struct Case {
    std::vector<std::string> words;
    std::string about;
  } cases[] = {
      {{}, "A simple image hosting service"},
      {{"migrate-store"}, "Migrates from one provided media store to another"},
      {{"migrate-store", "filesystem"}, "Migrate from the provided filesystem storage"},
      {{"migrate-repo"}, "Migrates from one provided repo to another"},
      {{"migrate-repo", "glisk"}, "Migrate vexilo' repo from the provided glisk repo"},
  };
  for (const Case& c : cases) {
    ParseExit e = exit_of(c.words);
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(e.out.empty());
    // With a start position of 0, rfind can match only at index 0, so this asks whether the text
    // begins with `about`.
    EXPECT_EQ(e.err.rfind(c.about, 0), 0u) << e.err;
    EXPECT_EQ(e.err.find("error:"), std::string::npos) << e.err;
  }
}

TEST(HelpAndVersion, PrintOnStandardOutputWithStatus0) {
  for (const char* v : {"-V", "--version"}) {
    ParseExit e = exit_of({v});
    EXPECT_EQ(e.status, 0);
    // The whole output is compared, so the version text here has to change together with the
    // program's version.
    EXPECT_EQ(e.out, "vexilo 0.5.0-beta.2\n");
    EXPECT_TRUE(e.err.empty());
  }

  ParseExit brief = exit_of({"run", "-h"});
  EXPECT_EQ(brief.status, 0);
  EXPECT_TRUE(brief.err.empty());
  EXPECT_NE(brief.out.find("Usage: vexilo run"), std::string::npos) << brief.out;
  // The search text must equal the help letter for letter, its spelling included.
  EXPECT_NE(brief.out.find("How long (in seconds) the internel HTTP client"), std::string::npos);
  // The same sentence is looked for again in the long help; only the two checks together show that
  // -h shortens the text and --help does not.
  EXPECT_EQ(brief.out.find("This number defaults to 30"), std::string::npos);

  // The full listing adds the long help paragraphs.
  ParseExit full = exit_of({"run", "--help"});
  EXPECT_EQ(full.status, 0);
  EXPECT_NE(full.out.find("This number defaults to 30"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("--media-image-format <MEDIA_IMAGE_FORMAT>"), std::string::npos);
  EXPECT_NE(full.out.find("[possible values: avif, png, jpeg, jxl, webp]"), std::string::npos);

  // The region paragraph belongs to run's object storage only.
  const std::string minio = "For minio deployments";
  // The two stores share a subcommand name but not their help, so the paragraph is checked as
  // present in one and absent from the other.
  EXPECT_NE(exit_of({"run", "object-storage", "--help"}).out.find(minio), std::string::npos);
  EXPECT_EQ(exit_of({"migrate-store", "object-storage", "--help"}).out.find(minio), std::string::npos);

  // Help beats a missing required subcommand, at every level.
  ParseExit migrate = exit_of({"migrate-store", "-h"});
  // Without -h the same words end with status 2, as the bare levels above do.
  EXPECT_EQ(migrate.status, 0);
  EXPECT_NE(migrate.out.find("[default: 32]"), std::string::npos) << migrate.out;
}

// Secret values reach no error text, whatever the error.
TEST(Secrets, NeverEchoedInErrors) {
  // A marker that occurs nowhere else in the messages, so a single search finds any leak.
  const std::string secret = "S3CRET";
  // Each command line fails for a different reason around the secret: an unknown word after it,
  // broken UTF-8 inside it, an option at the wrong level, a value glued to its short option, an
  // option given twice, a password within a URL, or a secret that is itself no valid URL. `-a` is
  // an address at the level of `run` but an access key for object storage, so there it must stay
  // hidden.
  const std::vector<std::vector<std::string>> cases = {
      {"run", "--api-key", secret, "--bogus"},
      {"run", "--api-key", secret + "\xff"},
      {"run", "filesystem", "--api-key", secret},
      {"run", "filesystem", "--api-key=" + secret},
      {"run", "--secret-key", secret},
      {"run", "-s" + secret},
      {"run", "object-storage", "-e", "http://s3", "-s", secret, "-s", secret},
      {"run", "object-storage", "-e", "http://s3", "--access-key", secret, "bogus"},
      {"run", "object-storage", "-e", "http://s3", "--session-token", secret, "--session-token", "x"},
      {"run", "filesystem", "postgres", "-u", "postgres://u:" + secret + "@db/x", "--bogus"},
      {"run", "filesystem", "postgres", "-u", secret + " is no url"},
      {"migrate-store", "filesystem", "object-storage", "-e", "http://s3", "-b", "b", "-r", "r",
       "-a", secret},
      {"migrate-repo", "postgres", "--url", "postgres://u:" + secret + "@db/x", "postgres", "--url",
       "postgres://db", "--url", "postgres://db"},
  };
  for (const auto& words : cases) {
    ParseExit e = exit_of(words);
    EXPECT_EQ(e.status, 2);
    // The error text must not be empty, or the search below would pass without proving anything.
    EXPECT_FALSE(e.err.empty());
    EXPECT_EQ(e.err.find(secret), std::string::npos) << e.err;
  }
}

#ifdef VEXILO_BINARY
// The executable itself: its exit statuses and which stream it writes to.
TEST(Executable, ExitStatusesAndStreams) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/vexilo-cli-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  // Runs the program through the shell and fills `out` and `err` from files in the temporary
  // folder. The shell splits `args` into words, so an argument with spaces or special characters
  // would need its own quoting.
  auto run = [&](const std::string& args, std::string& out, std::string& err) {
    const std::string cmd = std::string(VEXILO_BINARY) + " " + args + " >" + (dir / "out").string() +
                            " 2>" + (dir / "err").string();
    const int status = std::system(cmd.c_str());
    auto slurp = [](const std::filesystem::path& p) {
      std::ostringstream s;
      // For an empty file this inserts nothing and sets the fail bit of `s`, but str() still
      // returns the empty string that the checks expect.
      s << std::ifstream(p).rdbuf();
      return s.str();
    };
    out = slurp(dir / "out");
    err = slurp(dir / "err");
    // std::system returns a wait status, not the exit code: a program that ends with 2 gives 512
    // on Linux. A program killed by a signal has no exit code and yields -1, which no check here
    // accepts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out, err;
  EXPECT_EQ(run("", out, err), 2);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(err.find("A simple image hosting service"), std::string::npos);

  EXPECT_EQ(run("-V", out, err), 0);
  EXPECT_EQ(out, "vexilo 0.5.0-beta.2\n");

  EXPECT_EQ(run("run --log-format json", out, err), 2);
  EXPECT_NE(err.find("--log-format"), std::string::npos);

  EXPECT_EQ(run("migrate-store", out, err), 2);
  EXPECT_NE(err.find("Migrates from one provided media store to another"), std::string::npos);
  // The checks above are EXPECTs, which carry on after a failure, so this removal is still
  // reached.
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace vex::cli::test
