#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// A short message to one user in one tenant about one thing (a deadline), shown in the
// application and possibly mailed.
struct Notification {
  core::Uuid id;
  core::Uuid tenant_id;
  core::Uuid user_id;
  std::string type;
  std::optional<std::string> entity_type;
  std::optional<core::Uuid> entity_id;
  std::string title;
  std::optional<std::string> body;
  std::optional<core::Timestamp> sent_at;
  std::optional<core::Timestamp> read_at;
  core::Timestamp created_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &Notification::id),
                      F("tenant_id", &Notification::tenant_id),
                      F("user_id", &Notification::user_id),
                      F("type", &Notification::type),
                      F("entity_type", &Notification::entity_type, kOmitEmpty),
                      F("entity_id", &Notification::entity_id, kOmitEmpty),
                      F("title", &Notification::title),
                      F("body", &Notification::body, kOmitEmpty),
                      F("sent_at", &Notification::sent_at, kOmitEmpty),
                      F("read_at", &Notification::read_at, kOmitEmpty),
                      F("created_at", &Notification::created_at)};
  }
};

// How one user wants to be reminded in one tenant. The reminder list is written as null
// when it was saved without one.
struct NotificationPreferences {
  core::Uuid user_id;
  core::Uuid tenant_id;
  std::optional<std::vector<std::int64_t>> deadline_reminder_days;
  bool email_enabled = false;
  bool daily_digest = false;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("user_id", &NotificationPreferences::user_id),
                      F("tenant_id", &NotificationPreferences::tenant_id),
                      F("deadline_reminder_days", &NotificationPreferences::deadline_reminder_days),
                      F("email_enabled", &NotificationPreferences::email_enabled),
                      F("daily_digest", &NotificationPreferences::daily_digest),
                      F("created_at", &NotificationPreferences::created_at),
                      F("updated_at", &NotificationPreferences::updated_at)};
  }
};

// The body of a preference update: every member is written as given, an omitted list as
// null and an omitted flag as false.
struct UpdatePreferencesInput {
  std::optional<std::vector<std::int64_t>> deadline_reminder_days;
  bool email_enabled = false;
  bool daily_digest = false;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("deadline_reminder_days", &UpdatePreferencesInput::deadline_reminder_days),
                      F("email_enabled", &UpdatePreferencesInput::email_enabled),
                      F("daily_digest", &UpdatePreferencesInput::daily_digest)};
  }
};

}  // namespace models
