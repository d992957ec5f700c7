#include "config/cli/help_format.h"

namespace vex::cli {

std::string HelpFormatter::make_option_name(const CLI::Option* opt, bool /*positional*/) const {
  std::string out;
  for (const std::string& s : opt->get_snames()) out += (out.empty() ? "-" : ", -") + s;
  for (const std::string& l : opt->get_lnames()) out += (out.empty() ? "--" : ", --") + l;
  return out;
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
  if (opt->get_items_expected_max() == 0) return {};  // a flag
  std::string out = " <" + opt->get_type_name() + ">";
  if (opt->get_required()) out += " (required)";
  return out;
}

std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const {
  std::string desc = opt->get_description();
  auto it = extras_.find(opt);
  if (it == extras_.end()) return desc;
  if (full_ && !it->second.long_help.empty()) desc = it->second.long_help;
  return desc + it->second.suffix;
}

}  // namespace vex::cli
