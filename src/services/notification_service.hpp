#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/smtp_client.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/deadline.hpp"
#include "models/deadline_control.hpp"
#include "models/notification.hpp"

namespace services {

// What a reminder round hands to CreateNotification.
struct CreateNotificationInput {
  core::Uuid tenant_id;
  core::Uuid user_id;
  models::NotificationType type = models::NotificationType::kDeadlineReminder;
  std::optional<std::string> entity_type;
  std::optional<core::Uuid> entity_id;
  std::string title;
  std::optional<std::string> body;
  bool send_email = false;
};

struct NotificationPage {
  std::vector<models::Notification> data;
  std::int64_t total = 0;
};

// The mail settings, read from the environment at every send.
struct MailSettings {
  clients::SmtpSettings smtp;
  std::string from;
  // The host, the user or the password is missing: mail is skipped and counts as sent.
  bool configured() const {
    return !smtp.host.empty() && !smtp.user.empty() && !smtp.password.empty();
  }
};
core::Result<MailSettings> MailSettingsFromEnv();

// The sender address when MAIL_FROM is not set.
inline constexpr std::string_view kDefaultMailFrom = "benachrichtigungen@ordavel.example";

// What one round of the mail sender did.
struct OutboxRound {
  int sent = 0;
  int retried = 0;  // failed this time, tried again later
  int failed = 0;   // failed for good
};

// How long a mail waits after its attempts-th failed attempt, before jitter: one minute,
// doubling, at most six hours.
std::chrono::seconds MailRetryDelay(std::int64_t attempts);
// A mail that still fails this long after it was queued fails for good.
inline constexpr std::chrono::hours kMailGiveUpAfter{72};

// Notifications and per-user preferences, the reminder and digest work that the background
// rounds run tenant by tenant, and the mail outbox that every instance sends from. Every
// statement of a user's data is scoped by the user and the tenant.
class NotificationService {
 public:
  NotificationService(std::shared_ptr<db::Pool> pool, std::shared_ptr<clients::SmtpClient> smtp);

  // The stored notification, or nullopt when the user has one for the same entity and type
  // on today's local date already (also when another round inserted it a moment ago).
  // With send_email its mail goes into the outbox in the same transaction.
  core::Result<std::optional<models::Notification>> CreateNotification(
      const CreateNotificationInput& in);
  // The same within tx, which the caller commits.
  core::Result<std::optional<models::Notification>> CreateNotification(
      db::Tx& tx, const CreateNotificationInput& in);
  // Within tx (the one that stores d): tells the case's responsible and lead lawyers, or the firm's
  // owners when the case has none, that d's pre-deadline had passed when it was entered, mailed at
  // once to those whose mail is on. Returns how many were told.
  core::Result<int> NotifyPreDeadlinePassed(db::Tx& tx, const models::Deadline& d);
  // limit <= 0 gives 50, at most 200.
  core::Result<NotificationPage> ListForUser(const core::Uuid& tenant, const core::Uuid& user,
                                             std::int64_t limit, std::int64_t offset);
  core::Result<std::int64_t> UnreadCount(const core::Uuid& tenant, const core::Uuid& user);
  // kNotFound "notification not found or already read" when no unread row of the user matched.
  core::Status MarkRead(const core::Uuid& tenant, const core::Uuid& user, const core::Uuid& id);
  core::Status MarkAllRead(const core::Uuid& tenant, const core::Uuid& user);
  // The stored row, or the defaults ([7, 3, 1], mail on, no digest) with zero timestamps.
  models::NotificationPreferences GetPreferences(const core::Uuid& tenant, const core::Uuid& user);
  core::Result<models::NotificationPreferences> UpdatePreferences(
      const core::Uuid& tenant, const core::Uuid& user, const models::UpdatePreferencesInput& in);
  // The user's address, empty when there is none (logged).
  std::string GetUserEmail(const core::Uuid& user);

  // Every stored preference row of every tenant, grouped by tenant.
  core::Result<std::vector<models::NotificationPreferences>> LoadPreferences();
  // One tenant's reminders and overdue notices for the users of rows (all of that tenant),
  // with today the local date of now and days every reminder day that any row asks for.
  // Returns how many notifications were created.
  core::Result<int> CheckTenantReminders(const core::Uuid& tenant,
                                         const std::vector<models::NotificationPreferences>& rows,
                                         const std::vector<std::int64_t>& days,
                                         core::Clock::TimePoint now);
  // The tenants that may owe deadline-control notices at now: an open deadline whose
  // pre-deadline or due date is today or that still lacks its second check, or anything on
  // today's list.
  core::Result<std::vector<core::Uuid>> ControlTenants(core::Clock::TimePoint now);
  // One tenant's deadline-control notices at now, with today its list of the local date of now and
  // rows the tenant's stored preferences (members without a row get mail, as the defaults say).
  // Recipients are members of the tenant: the pre-deadline goes to the case's responsible and lead
  // lawyers and team (the owners when it has none); a deadline due today and still open goes, from
  // 12:00 local time, to them and the owners; a deadline without its second check once a working
  // day has begun since the day of its entry to them other than the one who entered it (the owners
  // when that leaves no one); a non-empty list without a sign-off at 18:00 local time to the owners
  // and partners. Each at most once per recipient, entity, kind and day. Returns how many
  // notifications were created.
  core::Result<int> CheckTenantControl(const core::Uuid& tenant, const models::ControlDay& today,
                                       const std::vector<models::NotificationPreferences>& rows,
                                       core::Clock::TimePoint now);
  // The tenants with at least one user who wants a digest.
  core::Result<std::vector<core::Uuid>> DigestTenants();
  // The tenant's digests of the local date of now, once per date: the claim of the date and
  // the digest mails go into the outbox in one transaction, so a failed attempt leaves the
  // date open. Each digest holds every notification of the user that no mail carries yet (or
  // only one that failed for good), whatever its age. False when the date was claimed already.
  core::Result<bool> SendTenantDigests(const core::Uuid& tenant, core::Clock::TimePoint now);

  // Sends the mails due at now, claimed in small batches that other instances skip; a failed
  // attempt is tried again later (MailRetryDelay plus up to a tenth more), and after
  // kMailGiveUpAfter it fails for good. Without SMTP settings mail counts as sent.
  core::Result<OutboxRound> SendDueMail(core::Clock::TimePoint now);
  // The tenant's outbox mails in state (all states when empty), newest first, at most 200.
  core::Result<std::vector<models::OutboxMail>> ListOutbox(const core::Uuid& tenant,
                                                           std::string_view state);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<clients::SmtpClient> smtp_;
};

// The local calendar date of t in the server's zone, YYYY-MM-DD.
std::string LocalDate(core::Clock::TimePoint t);
// The hour of t in the server's zone.
int LocalHour(core::Clock::TimePoint t);
// The latest day on or before d that is neither a weekend day nor a German federal holiday:
// the office's working day against which a missing check is counted.
std::chrono::year_month_day LatestOfficeDay(std::chrono::year_month_day d);

}  // namespace services
