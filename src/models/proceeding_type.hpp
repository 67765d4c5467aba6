#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace models {

// A kind of proceeding; its rule tree dates the steps. Shared by all tenants, read only.
struct ProceedingType {
  int id = 0;
  std::string code;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> jurisdiction;
  std::string default_color;
  int sort_order = 0;
  bool is_active = false;
  std::string default_calendar;  // the holiday calendar of its forum, by code

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = ProceedingType;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(code),
                      TARVO_FIELD(name),
                      TARVO_FIELD(description, kOmitEmpty),
                      TARVO_FIELD(jurisdiction, kOmitEmpty),
                      TARVO_FIELD(default_color),
                      TARVO_FIELD(sort_order),
                      TARVO_FIELD(is_active),
                      TARVO_FIELD(default_calendar)};
  }
};

}  // namespace models
