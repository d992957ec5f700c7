// AppData: typed values that an application or a scope offers to its handlers.
//
// One value per type. A request sees the data of the scopes around its route, the innermost
// first, so a scope can add a value that only its routes see (the export repository of the
// internal scope) or shadow an outer one.
#pragma once

#include <any>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vex::http {

class AppData {
 public:
  template <class T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::make_any<T>(std::move(value));
  }

  template <class T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  bool empty() const { return values_.empty(); }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

// The data visible to one route: its scopes' data, innermost first.
class AppDataChain {
 public:
  AppDataChain() = default;
  explicit AppDataChain(std::vector<const AppData*> levels) : levels_(std::move(levels)) {}

  template <class T>
  const T* get() const {
    for (const AppData* d : levels_)
      if (const T* v = d->template get<T>()) return v;
    return nullptr;
  }

 private:
  std::vector<const AppData*> levels_;
};

}  // namespace vex::http
