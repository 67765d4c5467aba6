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
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &ProceedingType::id),
                      F("code", &ProceedingType::code),
                      F("name", &ProceedingType::name),
                      F("description", &ProceedingType::description, kOmitEmpty),
                      F("jurisdiction", &ProceedingType::jurisdiction, kOmitEmpty),
                      F("default_color", &ProceedingType::default_color),
                      F("sort_order", &ProceedingType::sort_order),
                      F("is_active", &ProceedingType::is_active),
                      F("default_calendar", &ProceedingType::default_calendar)};
  }
};

}  // namespace models
