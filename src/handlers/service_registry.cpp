#include "handlers/service_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace handlers {

std::string TypeName(std::type_index type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

void ServiceRegistry::Add(const std::type_info& type, Entry entry) {
  auto [it, added] = entries_.try_emplace(type, std::move(entry));
  if (added) {
    order_.push_back(type);
  } else if (!error_) {
    error_ = core::Error(core::ErrorKind::kInternal, TypeName(type) + " is provided twice");
  }
}

core::Status ServiceRegistry::Build() {
  if (error_) return core::Fail(*error_);
  for (const auto& type : order_) {
    if (auto made = Make(type, entries_.at(type)); !made) return made;
  }
  return {};
}

core::Status ServiceRegistry::Make(std::type_index type, Entry& entry) {
  if (entry.service || !entry.make) return {};
  if (entry.making) {
    return core::Fail(core::ErrorKind::kInternal, "a cycle of needs through " + TypeName(type));
  }
  entry.making = true;
  for (const auto& need : entry.needs) {
    auto it = entries_.find(need);
    if (it == entries_.end()) {
      return core::Fail(core::ErrorKind::kInternal,
                        TypeName(type) + " needs " + TypeName(need) + ", which nothing provides");
    }
    if (auto made = Make(need, it->second); !made) return made;
  }
  entry.service = entry.make(*this);
  entry.making = false;
  if (!entry.service) {
    return core::Fail(core::ErrorKind::kInternal, "the maker of " + TypeName(type) + " made none");
  }
  return {};
}

}  // namespace handlers
