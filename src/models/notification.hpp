#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/text_enum.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// What a notification is about: the kinds the reminder round writes, and the pre-deadline
// that had passed when its deadline was entered. The last four are the deadline control's: a
// pre-deadline reached, a deadline due today and still open at midday, a deadline without its
// second check a working day after entry, a day's list not signed off by the evening (its
// entity is the tenant).
enum class NotificationType {
  kDeadlineReminder,
  kDeadlineOverdue,
  kPreDeadlinePassed,
  kPreDeadline,
  kDueToday,
  kUnchecked,
  kControlNotSignedOff
};
inline constexpr std::array<std::string_view, 7> kNotificationTypeTexts = {
    "deadline_reminder",  "deadline_overdue",   "pre_deadline_passed",      "pre_deadline_reached",
    "deadline_due_today", "deadline_unchecked", "deadline_control_unsigned"};
constexpr std::span<const std::string_view> EnumTexts(NotificationType) {
  return kNotificationTypeTexts;
}

// A short message to one user in one tenant about one thing (a deadline), shown in the
// application and possibly mailed.
struct Notification {
  core::Uuid id;
  core::Uuid tenant_id;
  core::Uuid user_id;
  NotificationType type = NotificationType::kDeadlineReminder;
  std::optional<std::string> entity_type;
  std::optional<core::Uuid> entity_id;
  std::string title;
  std::optional<std::string> body;
  std::optional<core::Timestamp> sent_at;
  std::optional<core::Timestamp> read_at;
  core::Timestamp created_at;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = Notification;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(user_id),
                      TARVO_FIELD(type),
                      TARVO_FIELD(entity_type, kOmitEmpty),
                      TARVO_FIELD(entity_id, kOmitEmpty),
                      TARVO_FIELD(title),
                      TARVO_FIELD(body, kOmitEmpty),
                      TARVO_FIELD(sent_at, kOmitEmpty),
                      TARVO_FIELD(read_at, kOmitEmpty),
                      TARVO_FIELD(created_at)};
  }
};

// One mail of the outbox as the owners' listing shows it: whom it is for, what it says in
// its subject and how far its delivery got.
struct OutboxMail {
  core::Uuid id;
  core::Uuid user_id;
  std::string recipient;
  std::string subject;
  std::string message_id;
  std::string state;  // "pending", "sent" or "failed"
  std::int64_t attempts = 0;
  core::Timestamp next_attempt_at;
  std::optional<std::string> last_error;
  core::Timestamp created_at;
  std::optional<core::Timestamp> sent_at;
  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = OutboxMail;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(user_id),
                      TARVO_FIELD(recipient),
                      TARVO_FIELD(subject),
                      TARVO_FIELD(message_id),
                      TARVO_FIELD(state),
                      TARVO_FIELD(attempts),
                      TARVO_FIELD(next_attempt_at),
                      TARVO_FIELD(last_error, kOmitEmpty),
                      TARVO_FIELD(created_at),
                      TARVO_FIELD(sent_at, kOmitEmpty)};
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
    using T = NotificationPreferences;
    return std::tuple{
        TARVO_FIELD(user_id),       TARVO_FIELD(tenant_id),    TARVO_FIELD(deadline_reminder_days),
        TARVO_FIELD(email_enabled), TARVO_FIELD(daily_digest), TARVO_FIELD(created_at),
        TARVO_FIELD(updated_at)};
  }
};

// The body of a preference update: every member is written as given, an omitted list as
// null and an omitted flag as false.
struct UpdatePreferencesInput {
  std::optional<std::vector<std::int64_t>> deadline_reminder_days;
  bool email_enabled = false;
  bool daily_digest = false;

  static constexpr auto Fields() {
    using T = UpdatePreferencesInput;
    return std::tuple{TARVO_FIELD(deadline_reminder_days), TARVO_FIELD(email_enabled),
                      TARVO_FIELD(daily_digest)};
  }
};

}  // namespace models
