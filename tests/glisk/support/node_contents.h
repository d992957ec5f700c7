// A node's entries as full keys and values, for comparing with a model.
#pragma once

#include <map>
#include <string>

#include "core/node.h"

namespace glisk::testing {

inline std::map<std::string, std::string> contents(const Node& n) {
  std::map<std::string, std::string> m;
  for (std::size_t i = 0; i < n.data.keys.size(); ++i)
    m[n.decode_key(n.data.keys[i].as_ref()).str()] = n.data.values[i].str();
  return m;
}

}  // namespace glisk::testing
