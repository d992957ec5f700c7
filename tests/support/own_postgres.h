// A PostgreSQL server of one test alone (scripts/pg-server.sh), so that restarting or
// reconfiguring it cuts no one else; durable (fsync and synchronous commits on, changeable by
// ALTER SYSTEM) unless asked otherwise. Stopped and removed with the object.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vex::testing {

class OwnPostgres {
 public:
  explicit OwnPostgres(const std::string& source_dir, const std::string& name, bool durable = true)
      : script_(quote(source_dir + "/scripts/pg-server.sh")),
        dir_(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + name + "-" +
             std::to_string(::getpid())) {
    output_ = run(script_ + " start " + quote(dir_) + (durable ? " durable" : "") + " 2>&1");
    const std::string key = "VEXILO_TEST_PG_URL=";
    if (auto at = output_.find(key); at != std::string::npos)
      url_ = output_.substr(at + key.size(), output_.find('\n', at) - at - key.size());
  }
  ~OwnPostgres() { stop(); }
  OwnPostgres(const OwnPostgres&) = delete;

  void stop() {
    if (!stopped_) run(script_ + " stop " + quote(dir_) + " 2>&1");
    stopped_ = true;
  }
  // Down at once, as in a crash, and up again on the same port `seconds` later.
  std::string restart(int seconds = 0) const {
    return run(script_ + " restart " + quote(dir_) + " " + std::to_string(seconds) + " 2>&1");
  }
  // Runs SQL through psql; its output (rows unaligned, tuples only) and errors.
  std::string psql(const std::string& sql) const {
    return run("psql -X -q -At " + quote(url_) + " -c " + quote(sql) + " 2>&1");
  }

  // postgres://postgres@127.0.0.1:<port>/postgres, empty when the server did not start.
  const std::string& url() const { return url_; }
  std::string port() const {
    const std::size_t colon = url_.rfind(':');
    return url_.substr(colon + 1, url_.find('/', colon) - colon - 1);
  }
  // What the start printed, for a failed start's message.
  const std::string& start_output() const { return output_; }

  static std::string quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

 private:
  static std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  std::string script_, dir_, url_, output_;
  bool stopped_ = false;
};

}  // namespace vex::testing
