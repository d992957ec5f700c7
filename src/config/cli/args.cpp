/*
 * Declares the command line as a tree of CLI11 commands and turns one argument list into either a
 * filled Args or the text and status to exit with. Declaration and reading are two passes: the
 * declare functions bind options to record fields by reference, and hand back readers that copy
 * those records out once parsing has succeeded. Context is the state shared by the levels: secret
 * names, pending flags, attached values and the help formatter. Args::try_parse rewrites the words
 * first, parses them, and maps CLI11's exceptions to help or error text. Error text blanks the
 * secrets it recognises among unexpected words and suggests where a misplaced option belongs.
 */
#include "config/cli/args.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/cli/decimal.h"
#include "config/cli/help_format.h"
#include "config/cli/overrides.h"
#include "config/cli/value_lists.h"
#include "core/utf8.h"
#include "core/version.h"

namespace vex::cli {

namespace {

// Replaces secret values when unexpected() repeats the user's words in an error message.
constexpr const char* kRedacted = "<redacted>";

// ---- value conversions --------------------------------------------------------------------
// Each takes the raw text of one value and gives the value or the reason it was refused.

Result<Path, std::string> to_path(std::string_view raw) { return Path(std::string(raw)); }

// Text is checked here because it ends up in a std::string that other code may treat as UTF-8.
// Paths skip this check, since a file name on a POSIX system can be any bytes.
Result<std::string, std::string> to_text(std::string_view raw) {
  if (!utf8::is_valid(raw)) return Err(std::string("invalid UTF-8"));
  return std::string(raw);
}

// T sets the range of the result: an option read as uint8_t can yield nothing above 255, even when
// its slot is wider.
template <std::unsigned_integral T>
Result<T, std::string> to_number(std::string_view raw) {
  return parse_decimal<T>(raw);
}

// The parser's result is tested for success alone, so one fixed message covers each way an address
// can be malformed.
Result<SocketAddress, std::string> to_socket_address(std::string_view raw) {
  if (auto a = SocketAddress::parse(raw)) return *a;
  return Err(std::string("invalid socket address syntax"));
}

Result<Url, std::string> to_url(std::string_view raw) {
  if (!utf8::is_valid(raw)) return Err(std::string("invalid UTF-8"));
  return Url::parse(raw);
}

// The filter parser has its own error type; message() turns it into the plain string that the
// shared error format in Level::value expects.
Result<Targets, std::string> to_targets(std::string_view raw) {
  if (!utf8::is_valid(raw)) return Err(std::string("invalid UTF-8"));
  auto t = Targets::from_str(raw);
  if (!t) return Err(t.error().message());
  return std::move(*t);
}

Result<RetentionValue, std::string> to_retention(std::string_view raw) {
  if (!utf8::is_valid(raw)) return Err(std::string("invalid UTF-8"));
  auto r = RetentionValue::from_str(raw);
  if (!r) return Err(r.error().message());
  return *r;
}

// A refused word is answered with the full list of accepted ones. The list comes from the same
// helper that builds the help suffix in Level::word, so the two texts agree.
template <class E>
Result<E, std::string> to_word(std::string_view raw) {
  if (auto e = parse_command_line_value<E>(raw)) return *e;
  return Err("possible values: " + command_line_word_list<E>());
}

// ---- declaring options --------------------------------------------------------------------

struct Help {
  // A view, not a copy: the text must live until the declaring call returns. Level copies it into
  // CLI11 during that call, so a string local to the caller is enough.
  std::string_view brief;
  std::string full = {};  // the long help, when the option has one
};

// "MEDIA_IMAGE_MAX_WIDTH" for "media-image-max-width".
std::string value_name(std::string_view long_name) {
  std::string out(long_name);
  // The cast to unsigned char is needed because std::toupper is undefined for negative char values
  // other than EOF.
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Builds the name list CLI11 reads, short name first: "-a,--address" for an option with a value,
// "-u{},--use-path-style{}" for a flag. Without a short name there is no leading comma.
std::string option_names(std::string_view short_name, std::string_view long_name, bool flag) {
  // "{}" makes a flag refuse a value ("--read-only=true") instead of reading it.
  const char* tail = flag ? "{}" : "";
  std::string names;
  if (!short_name.empty()) names += "-" + std::string(short_name) + tail + ",";
  return names + "--" + std::string(long_name) + tail;
}

// What the whole command tree shares while it is declared and parsed.
struct Context {
  // Shared ownership, because CLI11 keeps a pointer to the formatter as well while Parser goes on
  // changing its mode.
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
  // Names of options whose values are secrets, as written on the command line, and those
  // options: a name may be a secret at one level and not at another ("-a").
  std::set<std::string, std::less<>> secret_names;
  // Holds the exact option objects, which settle whether a name such as "-a" is a secret at the
  // level where it was used. Pointers stay usable because the CLI11 tree that owns the options
  // lives in the same Parser.
  std::set<const CLI::Option*> secret_options;
  // Flags are read by their count once parsing is over: each setter learns whether its
  // flag was given.
  std::vector<std::pair<const CLI::Option*, std::function<void(bool)>>> flags;
  // Values written inside their option's word ("--api-key=-x", "-s-x"): only these may
  // begin with a hyphen.
  std::multiset<std::string, std::less<>> attached_values;
};

// A separate word that begins with a hyphen is an option, not a value: "--api-key
// --read-only" lacks the key instead of taking "--read-only" as it. A lone "-" and negative
// numbers stay values (the number readers then refuse the sign).
bool looks_like_option(std::string_view word) {
  // A lone "-" is one character long and so returns false here. "-5" passes this line but has a
  // digit after the hyphen and counts as a value, while "-x" and "--" count as options.
  if (word.size() < 2 || word.front() != '-') return false;
  return !(word[1] >= '0' && word[1] <= '9');
}

// One command level: declares its options into slots that parsing fills.
class Level {
 public:
  // Keeps a plain pointer and a reference, so both must outlive the Level. The Level itself can be
  // a short-lived local: the callbacks it registers capture the slots and the Context, not the
  // Level.
  Level(CLI::App* app, Context& ctx) : app_(app), ctx_(ctx) {}

  // The less common properties of an option, with defaults so that a caller names just the ones it
  // needs, as in {.short_name = "p"}.
  struct Spec {
    std::string_view short_name = {};
    bool secret = false;
    bool required = false;
  };

  // An option with one value, converted by `conv` while parsing; a refused value is an
  // argument error naming the option (and quoting the value unless it is a secret).
  template <class Slot, class Conv>
  CLI::Option* value(std::string_view long_name, Slot& slot, Conv conv, Help help, Spec shape = {}) {
    // The option as error messages show it, for example "--bucket-name <BUCKET_NAME>". It is a
    // string of its own because the callback outlives the view it was built from.
    const std::string shown = "--" + std::string(long_name) + " <" + value_name(long_name) + ">";
    // The callback holds a reference to the slot, so the record behind it must stay at one address
    // until parsing ends. That is why records live in shared pointers or inside Parser.
    CLI::Option* opt = app_->add_option(
        option_names(shape.short_name, long_name, false),
        [&slot, conv, shown, secret = shape.secret, ctx = &ctx_](const CLI::results_t& results) {
          // The usual policy lets one value through; an option switched to TakeAll delivers
          // several, in the order they were given.
          for (const std::string& raw : results) {
            // CLI11 hands the next word to an option that needs a value even when that word begins
            // with a hyphen. This check catches it: for "--api-key --read-only" the raw value is
            // "--read-only", which was not recorded as attached, so the key is reported as
            // missing.
            if (looks_like_option(raw)) {
              auto attached = ctx->attached_values.find(raw);
              if (attached == ctx->attached_values.end())
                throw CLI::ValidationError("a value is required for '" + shown + "' but none was supplied");
              // Uses up one record per value. Erasing through the iterator removes a single entry,
              // so two options that both carry "-x" attached need two entries and find them.
              ctx->attached_values.erase(attached);
            }
            auto v = conv(raw);
            // The exception leaves the CLI11 parse and is caught in Args::try_parse as a
            // ParseError, where it becomes an error with status 2. The slot is untouched by the
            // refused value.
            if (!v) throw CLI::ValidationError(invalid_value(shown, raw, secret, v.error()));
            // Overload resolution picks the meaning: a slot holding an optional vector gets the
            // value appended, other slots are overwritten.
            assign(slot, std::move(*v));
          }
          // CLI11 treats false as a failed conversion and throws its own error, so refusals go
          // through the exceptions above and this result stays true.
          return true;
        },
        std::string(help.brief));
    // One word per occurrence. With these limits the word after the value stays free to be the
    // next option or a subcommand.
    opt->type_name(value_name(long_name))->type_size(1)->expected(1);
    // Giving the option twice is an error instead of letting one of the two values win silently.
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    if (shape.required) opt->required();
    // A secret is recorded twice, by object and by name. The names let Parser::secret dismiss
    // ordinary words quickly; the object then decides when a name has different meanings at
    // different levels. A new option that carries a credential needs `secret` set, or its value
    // can appear in error messages.
    if (shape.secret) {
      ctx_.secret_options.insert(opt);
      ctx_.secret_names.insert("--" + std::string(long_name));
      if (!shape.short_name.empty()) ctx_.secret_names.insert("-" + std::string(shape.short_name));
    }
    describe(opt, help, {});
    return opt;
  }

  // An option of one word out of a fixed list.
  template <class E>
  CLI::Option* word(std::string_view long_name, std::optional<E>& slot, Help help) {
    // Since value() describes the option without a suffix, the next line describes it again with
    // the list of words.
    CLI::Option* opt = value(long_name, slot, to_word<E>, help);
    describe(opt, help, " [possible values: " + command_line_word_list<E>() + "]");
    return opt;
  }

  // A flag: no value, at most once; true when given.
  void flag(std::string_view long_name, bool& slot, Help help, std::string_view short_name = {}) {
    // The slot is written whether or not the flag was given, so after reading it holds a definite
    // true or false.
    add_flag(long_name, [&slot](bool given) { slot = given; }, help, short_name);
  }

  // A switch that moves its setting one way only: to `when_given` when given, and leaves it
  // unset otherwise.
  void one_way(std::string_view long_name, std::optional<bool>& slot, bool when_given, Help help) {
    // The slot is touched just when the flag was given. An empty optional thus keeps "not
    // mentioned" apart from an explicit choice, which a plain bool could not do.
    add_flag(long_name, [&slot, when_given](bool given) { if (given) slot = when_given; }, help, {});
  }

  // Hands the formatter what CLI11 has no field for: the long help and a suffix. It is public so
  // that a caller can add a suffix after declaring an option, as the migration concurrency does
  // with its default.
  void describe(const CLI::Option* opt, const Help& help, std::string suffix) {
    ctx_.formatter->add(opt, {help.full, std::move(suffix)});
  }

 private:
  // The flag has no callback of its own. Its setter waits in Context::flags until Parser::read
  // runs it, so a slot bound to a flag has its final value only after that.
  void add_flag(std::string_view long_name, std::function<void(bool)> set, const Help& help,
                std::string_view short_name) {
    CLI::Option* opt = app_->add_flag(option_names(short_name, long_name, true));
    opt->description(std::string(help.brief));
    // Disabling the override refuses a value written onto the flag, and the Throw policy refuses a
    // repeated flag.
    opt->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    ctx_.flags.emplace_back(opt, std::move(set));
    describe(opt, help, {});
  }

  // The vector is created on the first value, so an option that was not given leaves the optional
  // empty, distinct from a list with no entries. This overload is more specialised than the next
  // one and wins for such slots.
  template <class T, class V>
  static void assign(std::optional<std::vector<T>>& slot, V&& v) {
    if (!slot) slot.emplace();
    slot->push_back(std::forward<V>(v));
  }
  // The value may be converted on assignment: the video quality brackets read a uint8_t into an
  // optional uint64_t this way.
  template <class Slot, class V>
  static void assign(Slot& slot, V&& v) {
    slot = std::forward<V>(v);
  }

  // For a secret the value is left out and the message reads "invalid value for '--api-key
  // <API_KEY>': ...". A value that is not valid UTF-8 is left out too, since it would corrupt the
  // message.
  static std::string invalid_value(const std::string& shown, const std::string& raw, bool secret,
                                   const std::string& reason) {
    std::string m = "invalid value";
    if (!secret && utf8::is_valid(raw)) m += " '" + raw + "'";
    return m + " for '" + shown + "': " + reason;
  }

  // Not owned: CLI11 parents own their subcommands, and the top command belongs to Parser.
  CLI::App* app_;
  Context& ctx_;
};

// Yields a record after parsing. Calling one earlier would return the record's initial values,
// because options fill their slots during the parse and flags after it.
template <class T>
using Reader = std::function<T()>;

CLI::App* subcommand(CLI::App* parent, const char* name, const char* about) {
  return parent->add_subcommand(name, about);
}

// ---- storage and repository groups --------------------------------------------------------

void declare_filesystem(Level& l, FilesystemOptions& o) {
  // The path is optional at this stage: leaving out "-p" is accepted and the slot stays as it was
  // initialised.
  l.value("path", o.path, to_path, {"The path to store uploaded media"}, {.short_name = "p"});
}

std::string paragraphs(std::string_view a, std::string_view b) {
  return std::string(a) + "\n\n" + std::string(b);
}

constexpr const char* kEndpointHelp = "The base endpoint for the object storage";
constexpr const char* kEndpointLong =
    "The base endpoint for the object storage\n\n"
    "Examples:\n - `http://localhost:9000`\n - `https://s3.dualstack.eu-west-1.amazonaws.com`";
constexpr const char* kPathStyleHelp =
    "Determines whether to use path style or virtualhost style for accessing objects";
constexpr const char* kPathStyleLong =
    "Determines whether to use path style or virtualhost style for accessing objects\n\n"
    "When this is true, objects will be fetched from {endpoint}/{bucket_name}/{object} When "
    "false, objects will be fetched from {bucket_name}.{endpoint}/{object}";
constexpr const char* kRegionHelp = "The region the bucket is located in";
constexpr const char* kSignatureHelp =
    "How long signatures for object storage requests are valid (in seconds)";
constexpr const char* kClientTimeoutHelp =
    "How long a client can wait on an object storage request before giving up (in seconds)";

// The options both object-storage groups share, in declaration order; the run form makes the
// bucket, region and keys optional and adds the long help of `region`.
template <class O>
void declare_object_storage(Level& l, O& o, bool migration) {
  // The endpoint is mandatory in both forms, unlike the bucket, region and keys, whose requirement
  // follows `migration`. CLI11 checks required options of a subcommand only when that subcommand
  // was used.
  l.value("endpoint", o.endpoint, to_url, {kEndpointHelp, kEndpointLong},
          {.short_name = "e", .required = true});
  l.flag("use-path-style", o.use_path_style, {kPathStyleHelp, kPathStyleLong}, "u");
  l.value("bucket-name", o.bucket_name, to_text, {"The bucket in which to store media"},
          {.short_name = "b", .required = migration});
  l.value("region", o.region, to_text,
          {kRegionHelp, migration ? std::string()
                                  : paragraphs(kRegionHelp,
                                               "For minio deployments, this can just be 'minio'")},
          {.short_name = "r", .required = migration});
  // "-a" is a secret here but means the bind address at the `run` level. This clash is the reason
  // secrets are tracked per option object as well as per name.
  l.value("access-key", o.access_key, to_text,
          {"The Access Key for the user accessing the bucket"},
          {.short_name = "a", .secret = true, .required = migration});
  l.value("secret-key", o.secret_key, to_text, {"The secret key for the user accessing the bucket"},
          {.short_name = "s", .secret = true, .required = migration});
  // Optional even for a migration, and without a short name, so only the long spelling is recorded
  // as secret.
  l.value("session-token", o.session_token, to_text, {"The session token for accessing the bucket"},
          {.secret = true});
  // The default is help text only: nothing is assigned when the option is absent. A change of the
  // default where it is applied must be repeated here, and the same goes for the client timeout
  // below.
  l.value("signature-duration", o.signature_duration, to_number<uint64_t>,
          {kSignatureHelp, "How long signatures for object storage requests are valid (in "
                           "seconds)\n\nThis defaults to 15 seconds"});
  l.value("client-timeout", o.client_timeout, to_number<uint64_t>,
          {kClientTimeoutHelp, "How long a client can wait on an object storage request before "
                               "giving up (in seconds)\n\nThis defaults to 30 seconds"});
}

// Adds the one option specific to migrations after the shared ones, which puts it last in
// declaration order.
void declare_migrate_object_storage(Level& l, MigrateObjectStorageOptions& o) {
  declare_object_storage(l, o, true);
  l.value("public-endpoint", o.public_endpoint, to_url,
          {"Base endpoint at which object storage images are publicly accessible"});
}

void declare_glisk(Level& l, GliskOptions& o) {
  l.value("path", o.path, to_path, {"The path to store the glisk database"}, {.short_name = "p"});
  l.value("cache-capacity", o.cache_capacity, to_number<uint64_t>,
          {"The cache capacity, in bytes, allowed to glisk for in-memory operations"},
          {.short_name = "c"});
  l.value("export-path", o.export_path, to_path, {""}, {.short_name = "e"});
}

void declare_postgres(Level& l, PostgresOptions& o) {
  // Marked as secret because a database URL can carry a password, as in the form
  // user:password@host. The whole URL is then kept out of error messages.
  l.value("url", o.url, to_url, {"The URL of the postgres database"},
          {.short_name = "u", .secret = true, .required = true});
}

// A choice of two subcommands, each with its record; `required` makes one of them
// mandatory, otherwise the reader yields none when neither was given.
template <class A, class B, class Result>
struct Choice {
  // The two commands are used only to ask which one was parsed. Both pointers belong to the CLI11
  // tree, so a Choice must not be read after Parser is gone.
  CLI::App* a;
  CLI::App* b;
  Reader<A> read_a;
  Reader<B> read_b;
  // Anything other than a parsed `a` is read as `b`. The caller must therefore know that one of
  // them was given, through required_choice or the check in read_optional.
  Result read() const { return a->parsed() ? Result(read_a()) : Result(read_b()); }
  std::optional<Result> read_optional() const {
    // Without this check an absent subcommand would be reported as `b` filled with initial values.
    if (!a->parsed() && !b->parsed()) return std::nullopt;
    return read();
  }
};

// A subcommand whose record is a group of options and maybe a lower level.
template <class Record, class Declare>
std::pair<CLI::App*, std::shared_ptr<Record>> group(CLI::App* parent, Context& ctx, const char* name,
                                                     const char* about, Declare declare) {
  // Allocated on the heap so that its address survives the return: the option callbacks hold
  // references into it. The readers built from it keep it alive through their copy of the pointer,
  // and Parser keeps the readers.
  auto record = std::make_shared<Record>();
  CLI::App* app = subcommand(parent, name, about);
  Level level(app, ctx);
  declare(level, *record);
  return {app, record};
}

// `glisk` or `postgres`, optional, below a storage subcommand or a store destination.
Reader<std::optional<RepoSubcommand>> declare_repo_subcommand(CLI::App* parent, Context& ctx) {
  // This runs once per storage subcommand or store destination, so each place gets its own pair of
  // commands and records and the options of one cannot leak into another.
  auto [ga, g] = group<GliskOptions>(parent, ctx, "glisk",
                                     "Run vexilo with the provided glisk-backed data repository",
                                     declare_glisk);
  auto [pa, p] = group<PostgresOptions>(parent, ctx, "postgres",
                                        "Run vexilo with the provided postgres-backed data repository",
                                        declare_postgres);
  // Zero or one: the repository may be left out, but glisk and postgres cannot both be given.
  parent->require_subcommand(0, 1);
  Choice<GliskOptions, PostgresOptions, RepoSubcommand> c{
      ga, pa, [g = g] { return *g; }, [p = p] { return *p; }};
  // The Choice is captured by value, and with it the shared pointers inside its readers, so the
  // returned function does not depend on this call's locals.
  return [c] { return c.read_optional(); };
}

// A group record followed by an optional repository subcommand.
template <class Record, class Declare>
Reader<Record> with_repo(CLI::App* parent, Context& ctx, const char* name, const char* about,
                         Declare declare) {
  // The options of the group come first on the command line and the repository after them, as in
  // "filesystem -p /data postgres -u URL".
  auto [app, record] = group<Record>(parent, ctx, name, about, declare);
  auto repo = declare_repo_subcommand(app, ctx);
  return [record = record, repo] {
    // Works on a copy: the repository is joined to the result at reading time and the stored
    // record is left as parsing filled it.
    Record r = *record;
    r.repo = repo();
    return r;
  };
}

// A group record followed by a required lower level.
template <class Record, class Declare, class Next>
Reader<Record> with_next(CLI::App* parent, Context& ctx, const char* name, const char* about,
                         Declare declare, Next next) {
  auto [app, record] = group<Record>(parent, ctx, name, about, declare);
  // `next` receives the command just created, which nests the destination below its source:
  // "migrate-store filesystem -p /a object-storage ...".
  auto to = next(app, ctx);
  return [record = record, to] {
    Record r = *record;
    r.to = to();
    return r;
  };
}

// Setting the limits here is what makes the unchecked Choice::read valid: CLI11 fails the parse
// unless exactly one of the two subcommands is present, so a reader that runs has a parsed one to
// read.
template <class A, class B, class Result>
Reader<Result> required_choice(CLI::App* parent, CLI::App* a, Reader<A> ra, CLI::App* b, Reader<B> rb) {
  parent->require_subcommand(1, 1);
  Choice<A, B, Result> c{a, b, std::move(ra), std::move(rb)};
  return [c] { return c.read(); };
}

// The last subcommand added to `parent`.
CLI::App* last_subcommand(CLI::App* parent) { return parent->get_subcommands({}).back(); }

// ---- run ----------------------------------------------------------------------------------

constexpr const char* kQuality100 =
    "A higher number means better quality, with a minimum value of 0 and a maximum value of 100";

// The short help followed by one more paragraph.
Help with(std::string_view brief, std::string_view extra) { return {brief, paragraphs(brief, extra)}; }

// These options write straight into the configuration overrides, not into a Run record. Optional
// slots that stay empty mean the command line said nothing about that setting.
void declare_run_options(Level& l, config::ConfigFormat& c) {
  // The short name "-a" belongs to `run` itself; after "object-storage" the same letters are the
  // access key. The position on the command line decides which one is meant.
  l.value("address", c.server.address, to_socket_address,
          {"The address and port to bind the vexilo web server"}, {.short_name = "a"});
  l.value("api-key", c.server.api_key, to_text, {"The API KEY required to access restricted routes"},
          {.secret = true});
  // The object-storage level has an option of the same name with its own slot. Before the storage
  // subcommand it sets the HTTP client's timeout, after it the storage requests' timeout.
  l.value("client-timeout", c.client.timeout, to_number<uint64_t>,
          with("How long (in seconds) the internel HTTP client should wait for responses",
               "This number defaults to 30"));
  l.one_way("client-allow-private-addresses", c.client.allow_private_addresses, true,
            {"Allow downloads and proxied media from loopback and private network addresses"});
  l.value("upgrade-concurrency", c.upgrade.concurrency, to_number<uint64_t>,
          with("How many hashes vexilo should try to migrate from 0.4 to 0.5 concurrently",
               "This number defaults to 32, but can be increased for better throughput"));
  l.value("metrics-prometheus-address", c.metrics.prometheus_address, to_socket_address,
          {"Whether to enable the prometheus scrape endpoint"});
  l.value("max-file-count", c.server.max_file_count, to_number<uint32_t>,
          with("How many files are allowed to be uploaded per-request", "This number defaults to 1"));

  l.value("media-preprocess-steps", c.media.preprocess_steps, to_text,
          {"Optional pre-processing steps for uploaded media",
           "Optional pre-processing steps for uploaded media.\n\n"
           "All still images will be put through these steps before saving"});
  l.value("media-external-validation", c.media.external_validation, to_url,
          {"Optional endpoint to submit uploaded media to for validation"});
  l.value("media-external-validation-timeout", c.media.external_validation_timeout,
          to_number<uint64_t>, {"Timeout for requests to the external validation endpoint"});
  {
    // The one option that repeats: every occurrence adds one value, none is split.
    CLI::Option* filters = l.value("media-filters", c.media.filters, to_text,
                                   with("Which media filters should be enabled on the `process` endpoint",
                                        "Give the option once per filter, as in --media-filters blur "
                                        "--media-filters resize: a value is one name and is never split at "
                                        "commas"));
    // Replaces the Throw policy set by value(), so repeats are collected. Refusing extra arguments
    // keeps each occurrence to one word: in "--media-filters blur filesystem", "filesystem" is
    // still read as the subcommand.
    filters->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
  }
  l.value("media-max-file-size", c.media.max_file_size, to_number<uint64_t>,
          {"The maximum size, in megabytes, for all uploaded media"});
  l.value("media-process-timeout", c.media.process_timeout, to_number<uint64_t>,
          {"Timeout for any media processing operation"});
  l.value("media-retention-variants", c.media.retention.variants, to_retention,
          with("How long to keep image \"variants\" around",
               "A variant is any processed version of an original image"));
  l.value("media-retention-proxy", c.media.retention.proxy, to_retention,
          with("How long to keep \"proxied\" images around",
               "Proxied images are any images ingested using the media proxy functionality"));

  // Widths and heights are read as uint16_t, so 65535 is the largest that can come through. Areas
  // are products of the two and are read as uint32_t.
  l.value("media-image-max-width", c.media.image.max_width, to_number<uint16_t>,
          {"The maximum width, in pixels, for uploaded images"});
  l.value("media-image-max-height", c.media.image.max_height, to_number<uint16_t>,
          {"The maximum height, in pixels, for uploaded images"});
  l.value("media-image-max-area", c.media.image.max_area, to_number<uint32_t>,
          {"The maximum area, in pixels, for uploaded images"});
  l.value("media-image-max-file-size", c.media.image.max_file_size, to_number<uint64_t>,
          {"The maximum size, in megabytes, for uploaded images"});
  l.word("media-image-format", c.media.image.format, {"Enforce a specific format for uploaded images"});
  l.value("media-image-quality-avif", c.media.image.quality.avif, to_number<uint8_t>,
          with("Enforce a specific quality for AVIF images", kQuality100));
  l.value("media-image-quality-png", c.media.image.quality.png, to_number<uint8_t>,
          with("Enforce a specific compression level for PNG images",
               "A higher number means better compression. PNGs will look the same regardless"));
  l.value("media-image-quality-jpeg", c.media.image.quality.jpeg, to_number<uint8_t>,
          with("Enforce a specific quality for JPEG images", kQuality100));
  l.value("media-image-quality-jxl", c.media.image.quality.jxl, to_number<uint8_t>,
          with("Enforce a specific quality for JXL images", kQuality100));
  l.value("media-image-quality-webp", c.media.image.quality.webp, to_number<uint8_t>,
          with("Enforce a specific quality for WEBP images", kQuality100));

  l.value("media-animation-max-width", c.media.animation.max_width, to_number<uint16_t>,
          {"The maximum width, in pixels, for uploaded animations"});
  l.value("media-animation-max-height", c.media.animation.max_height, to_number<uint16_t>,
          {"The maximum height, in pixels, for uploaded animations"});
  l.value("media-animation-max-area", c.media.animation.max_area, to_number<uint32_t>,
          {"The maximum area, in pixels, for uploaded animations"});
  l.value("media-animation-max-frame-count", c.media.animation.max_frame_count, to_number<uint32_t>,
          {"The maximum number of frames allowed for uploaded animations"});
  l.value("media-animation-max-file-size", c.media.animation.max_file_size, to_number<uint64_t>,
          {"The maximum size, in megabytes, for uploaded animations"});
  l.word("media-animation-format", c.media.animation.format,
         {"Enforce a specific format for uploaded animations"});
  l.value("media-animation-quality-apng", c.media.animation.quality.apng, to_number<uint8_t>,
          with("Enforce a specific compression level for APNG animations",
               "A higher number means better compression, APNGs will look the same regardless"));
  l.value("media-animation-quality-avif", c.media.animation.quality.avif, to_number<uint8_t>,
          with("Enforce a specific quality for AVIF animations", kQuality100));
  l.value("media-animation-quality-webp", c.media.animation.quality.webp, to_number<uint8_t>,
          with("Enforce a specific quality for WEBP animations", kQuality100));

  // The option's sense is the reverse of its slot: giving it stores false in `enable`. Leaving it
  // out stores nothing, so it cannot be mistaken for a request to enable videos.
  l.one_way("media-video-disable", c.media.video.enable, false,
         {"Whether to disable video uploads (enabled by default)"});
  l.one_way("media-video-allow-audio", c.media.video.allow_audio, true,
         {"Whether to enable audio in video uploads"});
  l.value("media-video-max-width", c.media.video.max_width, to_number<uint16_t>,
          {"The maximum width, in pixels, for uploaded videos"});
  l.value("media-video-max-height", c.media.video.max_height, to_number<uint16_t>,
          {"The maximum height, in pixels, for uploaded videos"});
  l.value("media-video-max-area", c.media.video.max_area, to_number<uint32_t>,
          {"The maximum area, in pixels, for uploaded videos"});
  l.value("media-video-max-frame-count", c.media.video.max_frame_count, to_number<uint32_t>,
          {"The maximum number of frames allowed for uploaded videos"});
  l.value("media-video-max-file-size", c.media.video.max_file_size, to_number<uint64_t>,
          {"The maximum size, in megabytes, for uploaded videos"});
  l.word("media-video-codec", c.media.video.video_codec,
         {"Enforce a specific video codec for uploaded videos"});
  l.word("media-video-audio-codec", c.media.video.audio_codec,
         {"Enforce a specific audio codec for uploaded videos"});
  l.value("media-video-quality-max", c.media.video.quality.crf_max, to_number<uint8_t>,
          {"Enforce a maximum quality level for uploaded videos",
           "Enforce a maximum quality level for uploaded videos\n\n"
           "This value means different things for different video codecs: - it ranges from 0 "
           "to 63 for AV1 - it ranges from 4 to 63 for VP8 - it ranges from 0 to 63 for VP9 - "
           "it ranges from 0 to 51 for H265 - it ranges from 0 to 51 for 8bit H264 - it ranges "
           "from 0 to 63 for 10bit H264\n\n"
           "A lower value (closer to 0) is higher quality, while a higher value (closer to 63) "
           "is lower quality. Generally acceptable ranges are 15-38, where lower values are "
           "preferred for larger videos"});
  // Pairs each size with the slot it fills. The size becomes part of the option name and of the
  // help, so "720" gives --media-video-quality-720 and a text about dimensions less than 720px.
  const std::pair<const char*, std::optional<uint64_t>*> brackets[] = {
      {"240", &c.media.video.quality.crf_240},   {"360", &c.media.video.quality.crf_360},
      {"480", &c.media.video.quality.crf_480},   {"720", &c.media.video.quality.crf_720},
      {"1080", &c.media.video.quality.crf_1080}, {"1440", &c.media.video.quality.crf_1440},
      {"2160", &c.media.video.quality.crf_2160},
  };
  for (const auto& [size, slot] : brackets) {
    // Named so that it outlives the call below, because Help keeps only a view of the brief text.
    const std::string help =
        std::string("Enforce a video quality for video with a smaller dimension less than ") +
        size + "px";
    // Read as a uint8_t although the slot is an optional uint64_t: the narrower type bounds the
    // value and the assignment widens it.
    l.value(std::string("media-video-quality-") + size, *slot, to_number<uint8_t>, {help});
  }

  l.one_way("read-only", c.server.read_only, true, {"Don't permit ingesting media"});
  l.one_way("danger-dummy-mode", c.server.danger_dummy_mode, true,
         {"Allow running without ffmpeg, imagemagick, or exiftool. This will allow hosting "
          "arbitrary files and provide inaccurate metadata for uploaded media"});
}

// The run options go to `overrides`, which must outlive the parse, while the returned reader
// yields just the choice of storage.
Reader<Run> declare_run(CLI::App* root, Context& ctx, config::ConfigFormat& overrides) {
  CLI::App* app = subcommand(root, "run", "Runs the vexilo web server");
  Level level(app, ctx);
  declare_run_options(level, overrides);

  auto fs = with_repo<RunFilesystem>(app, ctx, "filesystem", "Run vexilo with filesystem storage",
                                     [](Level& l, RunFilesystem& o) { declare_filesystem(l, o); });
  // Has to come before the next sibling is declared, since it picks the newest subcommand of
  // `app`. Calling it after the object-storage declaration would give the wrong command and make
  // the Choice test the wrong one.
  CLI::App* fs_app = last_subcommand(app);
  auto os = with_repo<RunObjectStorage>(
      app, ctx, "object-storage", "Run vexilo with object storage",
      [](Level& l, RunObjectStorage& o) { declare_object_storage(l, o, false); });
  CLI::App* os_app = last_subcommand(app);
  // A bare "run" is accepted: with no storage subcommand, read_optional gives an empty store.
  app->require_subcommand(0, 1);
  Choice<RunFilesystem, RunObjectStorage, RunStore> store{fs_app, os_app, fs, os};
  return [store] { return Run{store.read_optional()}; };
}

// ---- migrate-store and migrate-repo -------------------------------------------------------

Reader<MigrateStoreTo> declare_store_destination(CLI::App* parent, Context& ctx) {
  // `parent` is the source's subcommand, so this destination tree is declared once below each
  // source, with separate records.
  auto fs = with_repo<MigrateFilesystemInner>(
      parent, ctx, "filesystem", "Migrate to the provided filesystem storage",
      [](Level& l, MigrateFilesystemInner& o) { declare_filesystem(l, o); });
  CLI::App* fs_app = last_subcommand(parent);
  auto os = with_repo<MigrateObjectStorageInner>(
      parent, ctx, "object-storage", "Migrate to the provided object storage",
      [](Level& l, MigrateObjectStorageInner& o) { declare_migrate_object_storage(l, o); });
  CLI::App* os_app = last_subcommand(parent);
  // A migration must name its destination, whereas the repository below that destination may be
  // omitted.
  return required_choice<MigrateFilesystemInner, MigrateObjectStorageInner, MigrateStoreTo>(
      parent, fs_app, fs, os_app, os);
}

// The command's own options fill `record` and the source comes from the nested readers; the two
// are joined when the result is read.
Reader<MigrateStore> declare_migrate_store(CLI::App* root, Context& ctx) {
  auto record = std::make_shared<MigrateStore>();
  CLI::App* app = subcommand(root, "migrate-store", "Migrates from one provided media store to another");
  Level level(app, ctx);
  level.flag("skip-missing-files", record->skip_missing_files,
             {"Normally, vexilo will keep retrying when errors occur during migration. This flag "
              "tells vexilo to ignore errors that are caused by files not existing"});
  constexpr const char* kConcurrencyHelp =
      "How many hashes vexilo should attempt to migrate at the same time. This does not "
      "correspond to a thread count, but instead how many in-flight migrations can happen. "
      "Increasing this number may improve throughput";
  CLI::Option* concurrency =
      level.value("concurrency", record->concurrency, to_number<uint64_t>, {kConcurrencyHelp});
  // Describes the option a second time to add the default. The number is taken from the constant,
  // so the help follows when the constant changes.
  level.describe(concurrency, {kConcurrencyHelp},
                 " [default: " + std::to_string(kDefaultMigrationConcurrency) + "]");

  // The destination function is passed, not called: with_next runs it on the source command once
  // that exists.
  auto fs = with_next<MigrateFilesystem>(
      app, ctx, "filesystem", "Migrate from the provided filesystem storage",
      [](Level& l, MigrateFilesystem& o) { declare_filesystem(l, o); }, declare_store_destination);
  CLI::App* fs_app = last_subcommand(app);
  auto os = with_next<MigrateObjectStorage>(
      app, ctx, "object-storage", "Migrate from the provided object storage",
      [](Level& l, MigrateObjectStorage& o) { declare_migrate_object_storage(l, o); },
      declare_store_destination);
  CLI::App* os_app = last_subcommand(app);
  auto from = required_choice<MigrateFilesystem, MigrateObjectStorage, MigrateStoreFrom>(
      app, fs_app, fs, os_app, os);
  return [record, from] {
    // Copied at reading time, after Parser::read has applied the flags; `skip_missing_files` would
    // otherwise still have its initial value.
    MigrateStore m = *record;
    m.from = from();
    return m;
  };
}

// Here glisk and postgres are the end of the chain, so plain groups suffice and their readers just
// copy the records.
Reader<MigrateRepoTo> declare_repo_destination(CLI::App* parent, Context& ctx) {
  auto [ga, g] = group<MigrateGliskInner>(parent, ctx, "glisk", "Migrate to the provided glisk repo",
                                          [](Level& l, MigrateGliskInner& o) { declare_glisk(l, o); });
  auto [pa, p] = group<MigratePostgresInner>(
      parent, ctx, "postgres", "Migrate to the provided postgres repo",
      [](Level& l, MigratePostgresInner& o) { declare_postgres(l, o); });
  return required_choice<MigrateGliskInner, MigratePostgresInner, MigrateRepoTo>(
      parent, ga, [g = g] { return *g; }, pa, [p = p] { return *p; });
}

// This command has no options of its own, so it needs neither a Level nor a record; the choice of
// source is its whole result.
Reader<MigrateRepo> declare_migrate_repo(CLI::App* root, Context& ctx) {
  CLI::App* app = subcommand(root, "migrate-repo", "Migrates from one provided repo to another");
  auto glisk = with_next<MigrateGliskRepo>(
      app, ctx, "glisk", "Migrate vexilo' repo from the provided glisk repo",
      [](Level& l, MigrateGliskRepo& o) { declare_glisk(l, o); }, declare_repo_destination);
  CLI::App* glisk_app = last_subcommand(app);
  auto postgres = with_next<MigratePostgresRepo>(
      app, ctx, "postgres", "Migrate vexilo' repo from the provided postgres repo",
      [](Level& l, MigratePostgresRepo& o) { declare_postgres(l, o); }, declare_repo_destination);
  CLI::App* postgres_app = last_subcommand(app);
  auto from = required_choice<MigrateGliskRepo, MigratePostgresRepo, MigrateRepoFrom>(
      app, glisk_app, glisk, postgres_app, postgres);
  return [from] { return MigrateRepo{from()}; };
}

// ---- the top-level command ----------------------------------------------------------------

struct Parser {
  // Holds everything a parse touches. The callbacks point into `ctx` and `args`, so a Parser must
  // stay where it was built and must outlive its readers.
  CLI::App root;
  Context ctx;
  Args args;
  // These three are null until the constructor has declared the commands, and afterwards tell
  // read() which command was given.
  CLI::App* run = nullptr;
  CLI::App* migrate_store = nullptr;
  CLI::App* migrate_repo = nullptr;
  Reader<Run> read_run;
  Reader<MigrateStore> read_migrate_store;
  Reader<MigrateRepo> read_migrate_repo;

  explicit Parser(std::string program) : root("A simple image hosting service", std::move(program)) {
    // Comes before the subcommands are added, because CLI11 copies the formatter from the parent
    // when a subcommand is created. Set later, it would reach the top level alone.
    root.formatter(ctx.formatter);
    // Subcommands take the help options of the level they are added to.
    root.set_help_flag("-h", "Print help (see more with '--help')");
    root.set_help_all_flag("--help", "Print help (see a summary with '-h')");
    root.set_version_flag("-V,--version", std::string(kName) + " " + kCommandVersion,
                          "Print version");

    // Options of the top level are written before the command name, as in "-c FILE run". They fill
    // `args` directly.
    Level l(&root, ctx);
    l.value("config-file", args.config_file, to_path, {"Path to the vexilo configuration file"},
            {.short_name = "c"});
    auto& tracing = args.config.tracing;
    l.value("old-repo-path", args.old_repo.path, to_path, {"Path to the old vexilo glisk database"});
    l.value("old-repo-cache-capacity", args.old_repo.cache_capacity, to_number<uint64_t>,
            {"The cache capacity, in bytes, allowed to glisk for in-memory operations"});
    l.word("log-format", tracing.logging.format, {"Format of logs printed to stdout"});
    l.value("log-targets", tracing.logging.targets, to_targets,
            {"Log levels to print to stdout, written in the target filter syntax"});
    l.value("console-address", tracing.console.address, to_socket_address,
            {"Address and port to expose the async runtime's diagnostics console metrics on"});
    l.value("console-buffer-capacity", tracing.console.buffer_capacity, to_number<uint64_t>,
            {"Capacity of the diagnostics console's event buffer"});
    l.value("opentelemetry-url", tracing.opentelemetry.url, to_url, {"URL to send OpenTelemetry metrics"});
    l.value("opentelemetry-service-name", tracing.opentelemetry.service_name, to_text,
            {"Service Name to use for OpenTelemetry"});
    l.value("opentelemetry-targets", tracing.opentelemetry.targets, to_targets,
            {"Log levels to use for OpenTelemetry, written in the same target filter syntax"});
    l.value("save-to", args.save_to, to_path,
            {"File to save the current configuration for reproducible runs"});

    read_run = declare_run(&root, ctx, args.config);
    // Taken directly after its declaration, while `run` is still the newest subcommand; the two
    // below depend on the same order.
    run = last_subcommand(&root);
    read_migrate_store = declare_migrate_store(&root, ctx);
    migrate_store = last_subcommand(&root);
    read_migrate_repo = declare_migrate_repo(&root, ctx);
    migrate_repo = last_subcommand(&root);
    // Exactly one command must be given, which lets read() treat its last branch as certain.
    root.require_subcommand(1, 1);
  }

  // To be called once, after a parse that did not throw: it assumes that one of the three commands
  // was parsed.
  Args read() {
    // Must come first. Some flags write into `args.config` and others into the group records, and
    // both are copied below; a setter run later would change only the originals.
    for (const auto& [opt, set] : ctx.flags) set(opt->count() > 0);
    Args out = args;
    if (run->parsed()) out.command = read_run();
    else if (migrate_store->parsed()) out.command = read_migrate_store();
    else out.command = read_migrate_repo();
    return out;
  }

  // The chain of given subcommands, from the top-level command down.
  std::vector<const CLI::App*> chain() const {
    // Starts at the top command, so the result has at least one entry and callers can use back()
    // freely.
    std::vector<const CLI::App*> out{&root};
    for (;;) {
      // Called without a filter, get_subcommands returns the subcommands found on the command
      // line, not the declared ones. Since no level accepts more than one, the first is the only
      // one. After a failed parse the chain reaches as far as parsing got.
      auto subs = out.back()->get_subcommands();
      if (subs.empty()) return out;
      out.push_back(subs.front());
    }
  }

  // Joins the names with spaces, for example "vexilo run filesystem".
  static std::string usage_name(const std::vector<const CLI::App*>& chain) {
    std::string name;
    for (const CLI::App* a : chain) name += (name.empty() ? "" : " ") + a->get_name();
    return name;
  }

  // The mode is set on the shared formatter immediately before rendering, because it would
  // otherwise keep the value of an earlier call.
  std::string help(std::vector<const CLI::App*> chain, bool full) const {
    ctx.formatter->set_full(full);
    return ctx.formatter->make_help(chain.back(), usage_name(chain), CLI::AppFormatMode::Normal);
  }

  // The help of the level whose help option was given.
  ParseExit help_exit(bool full) const {
    auto c = chain();
    // The chain can go deeper than the level whose help was asked for. In "run -h filesystem" it
    // is top, run, filesystem; the help option was counted at index 1, so the chain is cut to two
    // entries and the help of `run` is shown. With several help options the outermost wins.
    for (size_t i = 0; i < c.size(); ++i) {
      const CLI::Option* brief = c[i]->get_help_ptr();
      const CLI::Option* all = c[i]->get_help_all_ptr();
      if ((brief && brief->count() > 0) || (all && all->count() > 0)) {
        c.resize(i + 1);
        break;
      }
    }
    return {0, help(c, full), {}};
  }

  // Puts the parts in a fixed order: message, tip if there is one, usage of the deepest level
  // reached, then the pointer to the help. The text goes to the error stream's half of ParseExit
  // with status 2.
  ParseExit error(std::string message) const {
    const auto c = chain();
    // Whatever the failure: the words after a swallowed subcommand's name explain nothing.
    if (std::string tip = swallowed_subcommand(); !tip.empty()) message += "\n\n" + tip;
    std::string usage = ctx.formatter->make_usage(c.back(), usage_name(c));
    // Ends the usage with a newline, so that the "\n" in the next line leaves one empty line
    // whatever the formatter returned.
    if (!usage.empty() && usage.back() != '\n') usage += '\n';
    return {2, {}, "error: " + message + "\n\n" + usage + "\nFor more information, try '--help'.\n"};
  }

  // An option of the given chain whose value, a separate word, names a subcommand of the
  // option's level ("run --api-key filesystem"): its own value was most likely left out, and
  // the words after it were read at the wrong level. The tip that says so, or nothing.
  std::string swallowed_subcommand() const {
    const auto c = chain();
    for (std::size_t i = 0; i < c.size(); ++i) {
      // The empty filter asks for the declared subcommands, since the swallowed one was not parsed
      // as such.
      const auto subs = c[i]->get_subcommands({});
      for (const CLI::Option* opt : c[i]->get_options())
        for (const std::string& value : opt->results()) {
          // A value written into the option's own word was meant as a value:
          // "--api-key=filesystem" gives no tip, while "--api-key filesystem" does.
          if (ctx.attached_values.count(value)) continue;
          if (std::none_of(subs.begin(), subs.end(), [&](const CLI::App* sub) { return sub->get_name() == value; }))
            continue;
          // The command named is the level that holds the option, so the chain is cut after index
          // i. Repeating the value reveals no key here, because it has just been found equal to a
          // subcommand's name.
          return fmt::format("  tip: '{}' took '{}' as its value, but '{}' is a subcommand of '{}': give '{}' its "
                             "value before '{}'",
                             opt->get_name(), value, value,
                             usage_name({c.begin(), c.begin() + static_cast<std::ptrdiff_t>(i) + 1}),
                             opt->get_name(), value);
        }
    }
    return {};
  }

  // The options of the levels in `chain` called `name` ("-a", "--address").
  static std::vector<const CLI::Option*> options_named(const std::vector<const CLI::App*>& chain,
                                                       const std::string& name) {
    // One name can match at several levels: for "run object-storage", "-a" finds both the address
    // and the access key.
    std::vector<const CLI::Option*> out;
    for (const CLI::App* app : chain)
      for (const CLI::Option* opt : app->get_options())
        if (opt->check_name(name)) out.push_back(opt);
    return out;
  }

  // Whether the value after option `name` is a secret: the given levels that know the name
  // decide; when none does, any level that keeps a secret under it does.
  bool secret(const std::string& name) const {
    // A name that no secret uses needs no search through the levels.
    if (!ctx.secret_names.count(name)) return false;
    const auto known = options_named(chain(), name);
    // In doubt the value is hidden. "run -a X" finds just the address and shows X, "run
    // object-storage -a X" also finds the access key and hides it, and "migrate-store -a X" finds
    // no option at all and hides it because another level keeps a secret under "-a".
    return known.empty() ||
           std::any_of(known.begin(), known.end(), [&](const CLI::Option* o) { return ctx.secret_options.count(o); });
  }

  // Every command level, the top one first, each with the chain of names that leads to it.
  void levels(const CLI::App* app, std::vector<const CLI::App*> path,
              std::vector<std::vector<const CLI::App*>>& out) const {
    // `path` is a copy, so what one branch appends does not show up in its siblings. A level is
    // added before the ones below it, which gives the order in which tips list them.
    path.push_back(app);
    out.push_back(path);
    for (const CLI::App* sub : app->get_subcommands({})) levels(sub, path, out);
  }

  // Where an option given at the wrong level belongs: a level of the given chain (written
  // after its name, before the next subcommand), or else the levels below the chain that
  // declare it, or any that do (the first three).
  std::string where_it_belongs(const std::string& word) const {
    // Cuts off the value, so the tip repeats the option's name alone: "--region=x" becomes
    // "--region".
    std::string name = word.substr(0, word.find('='));
    if (name.size() > 2 && name[1] != '-') name.resize(2);  // "-aVALUE"
    const auto c = chain();
    // Searches from the top, and the first level that knows the name is used. For "run filesystem
    // --api-key K" that is `run`, and since `filesystem` follows it, the tip says to write the
    // option after 'run' and before 'filesystem'.
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (options_named({c[i]}, name).empty()) continue;
      const std::string level = usage_name({c.begin(), c.begin() + static_cast<std::ptrdiff_t>(i) + 1});
      // At the last level of the chain no later subcommand exists that the option would have to
      // precede.
      if (i + 1 == c.size())
        return fmt::format("  tip: '{}' is an option of '{}': write it after '{}'\n", name, level, c[i]->get_name());
      return fmt::format("  tip: '{}' is an option of '{}': write it after '{}' and before '{}'\n", name, level,
                         c[i]->get_name(), c[i + 1]->get_name());
    }
    std::vector<std::vector<const CLI::App*>> below, all;
    // The prefix leaves out the last command because levels() appends the command it starts from;
    // passing the full chain would name it twice.
    levels(c.back(), {c.begin(), c.end() - 1}, below);
    levels(&root, {}, all);
    // Levels below the current one come first, as they can still be reached by adding words. "run
    // --public-endpoint URL" finds none there, so the whole tree is searched and three
    // migrate-store levels are listed.
    for (const auto* candidates : {&below, &all}) {
      std::vector<std::string> owners;
      for (const auto& path : *candidates)
        if (!options_named({path.back()}, name).empty()) owners.push_back("'" + usage_name(path) + "'");
      if (owners.empty()) continue;
      // Noted before the list is shortened, since afterwards the size can no longer tell whether
      // owners were dropped. Exactly three are listed without an ellipsis.
      const bool more = owners.size() > 3;
      if (more) owners.resize(3);
      return fmt::format("  tip: '{}' is an option of {}{}\n", name, fmt::join(owners, ", "), more ? ", ..." : "");
    }
    return {};
  }

  // The words no level took, with the values of secret options blanked, and where the
  // options among them belong.
  std::string unexpected(std::vector<std::string> words) const {
    // A swallowed subcommand explains every word after it: no tip of their own then.
    std::string tips;
    if (swallowed_subcommand().empty())
      for (const std::string& w : words)
        if (looks_like_option(w) && w != "--")
          if (std::string tip = where_it_belongs(w); tips.find(tip) == std::string::npos) tips += tip;
    // Carries the decision from an option's name to the following word: "--secret-key abc" arrives
    // as two words and only the second is blanked.
    bool next_secret = false;
    for (std::string& w : words) {
      // Tested before anything else, so that a secret which happens to look like an option name is
      // still blanked.
      if (next_secret) {
        w = kRedacted;
        next_secret = false;
        continue;
      }
      if (secret(w)) {
        next_secret = true;
        continue;
      }
      // Handles values inside the option's own word. "--secret-key=abc" becomes
      // "--secret-key=<redacted>" and "-sabc" becomes "-s<redacted>". For a long name the "=" must
      // follow directly, so a longer option that merely starts with the same letters does not
      // match.
      for (const std::string& name : ctx.secret_names) {
        const bool long_name = name.size() > 2;
        if (long_name && w.size() > name.size() && w.compare(0, name.size(), name) == 0 &&
            w[name.size()] == '=' && secret(name)) {
          w = name + "=" + kRedacted;
          break;
        }
        // A short name with its value attached: "-sVALUE".
        if (!long_name && w.size() > 2 && w.compare(0, 2, name) == 0 && secret(name)) {
          w = name + kRedacted;
          break;
        }
      }
    }
    std::string list;
    for (const std::string& w : words) list += (list.empty() ? "" : " ") + w;
    // Counts the words, not the options, to choose between singular and plural. Each tip ends in a
    // newline; the last one is dropped because error() adds its own spacing.
    return (words.size() > 1 ? "The following arguments were not expected: "
                             : "The following argument was not expected: ") +
           list + (tips.empty() ? "" : "\n\n" + tips.substr(0, tips.size() - 1));
  }
};

}  // namespace

// Prints nothing and does not exit, so a caller can inspect the outcome: Args on success, or a
// ParseExit for help, version and errors alike.
std::variant<Args, ParseExit> Args::try_parse(std::span<const std::string> argv) {
  // Shows the bare file name in usage lines: "/usr/bin/vexilo" gives "vexilo". An empty argument
  // list or an empty name falls back to the built-in one.
  std::string program = argv.empty() ? std::string() : Path(argv[0]).filename().string();
  if (program.empty()) program = kName;
  Parser p(program);
  // With no words at all the short help is shown, but as an error with status 2. Returning here
  // also keeps an empty argv away from the begin() + 1 below.
  if (argv.size() <= 1) return ParseExit{2, {}, p.help({&p.root}, false)};

  std::vector<std::string> words;
  for (auto it = argv.begin() + 1; it != argv.end(); ++it) {
    const std::string& w = *it;
    // What follows a "--" is passed on as written, with the "--" itself, so none of the rewriting
    // below applies to it.
    if (w == "--") {
      words.insert(words.end(), it, argv.end());
      break;
    }
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      const size_t eq = w.find('=');
      // "--api-key=" gives the empty value; CLI11 alone would take the next word instead.
      if (eq == w.size() - 1) {
        // Splitting the word supplies the empty string as a word of its own, which CLI11 then
        // takes as the value.
        words.push_back(w.substr(0, eq));
        words.emplace_back();
        continue;
      }
      // Only the first "=" separates, so "--url=a=b" records "a=b". The value callbacks later look
      // here to accept a value with a leading hyphen.
      if (eq != std::string::npos) p.ctx.attached_values.insert(w.substr(eq + 1));
    } else if (w.size() > 2 && w.front() == '-' && w[1] != '-') {
      // "-s-x" records "-x", and "-p=/data" records "/data" without the "=". Words that turn out
      // to be something else may be recorded too; an entry that no value looks up has no effect.
      p.ctx.attached_values.insert(w.substr(w[2] == '=' ? 3 : 2));
      // "-p=/data" is the path "/data"; CLI11 alone would keep the "=".
      if (w[2] == '=') {
        words.push_back(w.substr(0, 2));
        words.push_back(w.substr(3));
        continue;
      }
    }
    words.push_back(w);
  }
  std::reverse(words.begin(), words.end());  // CLI11 takes the words last first
  try {
    // The handlers below run from special to general: CLI11's help, version, extras and required
    // errors all derive from ParseError, so that one has to come last.
    p.root.parse(words);
  } catch (const CLI::CallForHelp&) {
    return p.help_exit(false);
  } catch (const CLI::CallForAllHelp&) {
    return p.help_exit(true);
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::ExtrasError&) {
    // The argument true makes CLI11 collect leftovers from the subcommands too, not just from the
    // top level.
    return p.error(p.unexpected(p.root.remaining(true)));
  } catch (const CLI::RequiredError& e) {
    // Words no level took explain a missing subcommand or option better than the absence.
    if (auto rest = p.root.remaining(true); !rest.empty()) return p.error(p.unexpected(std::move(rest)));
    // A level that needs a subcommand and has nothing after its name shows its help.
    const auto c = p.chain();
    const CLI::App* last = c.back();
    const auto options = last->get_options();
    // The help replaces the error only if the command line ends with the level's own name, as in
    // "migrate-store". The option check covers "migrate-store filesystem -p filesystem": the last
    // word equals the level's name but is the value of "-p", so an error is reported. A bare "run"
    // does not get here for want of a subcommand, because its storage is optional.
    const bool bare = c.size() > 1 && last->get_require_subcommand_min() > 0 &&
                      argv.back() == last->get_name() &&
                      std::none_of(options.begin(), options.end(),
                                   [](const CLI::Option* o) { return o->count() > 0; });
    if (bare) return ParseExit{2, {}, p.help(c, false)};
    return p.error(e.what());
  } catch (const CLI::ParseError& e) {
    // Receives what has no handler of its own, including the refused values thrown by the
    // callbacks in Level::value.
    return p.error(e.what());
  }
  // Reached only when nothing was thrown, which is the condition read() relies on.
  return p.read();
}

// The form for main: returns only on success. For help, version and errors it prints the text and
// ends the process with the status that try_parse chose.
Args Args::parse(int argc, const char* const* argv) {
  std::vector<std::string> words(argv, argv + argc);
  auto outcome = try_parse(words);
  if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
  const ParseExit& exit = std::get<ParseExit>(outcome);
  // Both halves are written without checking which is set; an empty one prints nothing. Requested
  // help and the version go to stdout, errors to stderr, so redirected output stays free of
  // messages.
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(exit.status);
}

}  // namespace vex::cli
