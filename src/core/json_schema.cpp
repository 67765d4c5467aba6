#include "core/json_schema.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace core::json {

std::string ShortTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> full(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && full ? std::string(full.get()) : std::string(type.name());
  // The last component outside template arguments.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

std::string SchemaSet::NameOf(std::type_index type, std::string_view cxx_name) {
  if (auto it = names_.find(type); it != names_.end()) return it->second;
  std::string name(cxx_name);
  if (int n = taken_[name]++; n > 0) name += std::to_string(n + 1);
  names_.emplace(type, name);
  return name;
}

}  // namespace core::json
