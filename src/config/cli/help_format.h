// The layout of the command line's help: each option with its short and long names and its
// value name, the short help in the brief listing (-h) and the long help, where an option
// has one, in the full listing (--help). Word lists and defaults follow the help text.
#pragma once

#include <map>
#include <string>

#include <CLI/CLI.hpp>

namespace vex::cli {

class HelpFormatter final : public CLI::Formatter {
 public:
  struct Extra {
    std::string long_help;  // empty: the short help serves both listings
    std::string suffix;     // " [possible values: ...]", " [default: 32]"
  };

  void set_full(bool full) { full_ = full; }
  void add(const CLI::Option* option, Extra extra) { extras_[option] = std::move(extra); }

  std::string make_option_name(const CLI::Option* opt, bool positional) const override;
  std::string make_option_opts(const CLI::Option* opt) const override;
  std::string make_option_desc(const CLI::Option* opt) const override;

 private:
  bool full_ = false;
  std::map<const CLI::Option*, Extra> extras_;
};

}  // namespace vex::cli
