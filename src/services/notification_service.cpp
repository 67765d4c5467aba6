#include "services/notification_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <random>

#include "clients/mail_message.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "db/record.hpp"
#include "services/holidays.hpp"

namespace services {
namespace {

using core::ErrorKind;
using models::Notification;
using models::NotificationPreferences;

// A pending deadline with its case, as reminders name it.
struct ReminderDeadline {
  core::Uuid id;
  std::string title;
  core::Date due_date;
  std::string case_title;
  std::string case_number;
  std::string readers;  // the recipients asked for whom the case's wall lets see it, by ","
  static constexpr auto Fields() {
    using T = ReminderDeadline;
    return std::tuple{TARVO_FIELD(id),         TARVO_FIELD(title),       TARVO_FIELD(due_date),
                      TARVO_FIELD(case_title), TARVO_FIELD(case_number), TARVO_FIELD(readers)};
  }
};

struct TenantRow {
  core::Uuid tenant_id;
  static constexpr auto Fields() {
    using T = TenantRow;
    return std::tuple{TARVO_FIELD(tenant_id)};
  }
};

struct EmailRow {
  std::optional<std::string> email;
  static constexpr auto Fields() {
    using T = EmailRow;
    return std::tuple{TARVO_FIELD(email)};
  }
};

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr std::int64_t kMaxReminderDays = 3'700'000;  // beyond any date a column can hold
// The pending deadlines with, of the recipients in users (a uuid[]), those who may see each.
db::Builder PendingDeadlines(std::string_view name, db::Param users) {
  db::Builder q(name,
                "SELECT d.id, d.title, d.due_date, c.title AS case_title, c.case_number, "
                "array_to_string(ARRAY(SELECT r FROM unnest(");
  q.Bind("", std::move(users))
      .Add("::uuid[]) r WHERE " + db::CaseVisibleTo(db::CaseRow{"c"}, "r") +
           "), ',') AS readers FROM deadlines d "
           "JOIN cases c ON c.id = d.case_id AND c.tenant_id = d.tenant_id "
           "WHERE d.status = 'pending'");
  return q;
}

// Who answers for a case's deadlines: its responsible and lead lawyers, or the firm's owners when
// it has none; with the case's number and title and whether the user's mail is on.
struct PreDeadlineRecipient {
  core::Uuid user_id;
  bool email_enabled = true;
  std::string case_number;
  std::string case_title;
  static constexpr auto Fields() {
    using T = PreDeadlineRecipient;
    return std::tuple{TARVO_FIELD(user_id), TARVO_FIELD(email_enabled), TARVO_FIELD(case_number),
                      TARVO_FIELD(case_title)};
  }
};
// $1 tenant, $2 case.
const db::Query kPreDeadlineRecipients{
    "pre_deadline_recipients",
    "WITH c AS (SELECT id, case_number, title FROM cases WHERE tenant_id = $1 AND id = $2),"
    " leads AS (SELECT ca.user_id FROM case_assignments ca JOIN c ON c.id = ca.case_id"
    " JOIN user_tenants ut ON ut.user_id = ca.user_id AND ut.tenant_id = $1"
    " WHERE ca.role IN ('responsible', 'lead')),"
    " who AS (SELECT user_id FROM leads UNION SELECT user_id FROM user_tenants"
    " WHERE tenant_id = $1 AND role = 'owner' AND NOT EXISTS (SELECT 1 FROM leads))"
    " SELECT who.user_id, COALESCE(p.email_enabled, true) AS email_enabled,"
    " c.case_number, c.title AS case_title FROM who CROSS JOIN c"
    " LEFT JOIN notification_preferences p ON p.user_id = who.user_id AND p.tenant_id = $1"
    " ORDER BY who.user_id"};

const db::Query kCountDuplicate{
    "count_duplicate_notification",
    "SELECT COUNT(*) FROM notifications WHERE user_id = $1 AND entity_id = $2 AND type = $3 "
    "AND notice_date = $4"};
// The unique key on (user, entity, type, date) settles two rounds that race past the count.
const db::Query kInsert{
    "insert_notification",
    "INSERT INTO notifications (tenant_id, user_id, type, entity_type, entity_id, title, body, "
    "notice_date, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
    "ON CONFLICT (user_id, entity_id, type, notice_date) DO NOTHING" +
        db::Returning<Notification>()};
// A mail as the sender needs it; created_ms dates the message, so a retry is the same mail.
struct DueMail {
  core::Uuid id;
  std::string recipient;
  std::string subject;
  std::string body;
  std::string message_id;
  std::int64_t attempts = 0;
  std::int64_t created_ms = 0;
  static constexpr auto Fields() {
    using T = DueMail;
    return std::tuple{TARVO_FIELD(id),        TARVO_FIELD(recipient),  TARVO_FIELD(subject),
                      TARVO_FIELD(body),      TARVO_FIELD(message_id), TARVO_FIELD(attempts),
                      TARVO_FIELD(created_ms)};
  }
};

struct IdRow {
  core::Uuid id;
  static constexpr auto Fields() {
    using T = IdRow;
    return std::tuple{TARVO_FIELD(id)};
  }
};

constexpr std::size_t kMailBatch = 10;
// How long a claimed batch is held by its sender: longer than a round may take, so that
// another instance takes it again only when the sender is gone.
constexpr std::chrono::minutes kMailLease{5};
constexpr std::string_view kSubjectPrefix = "[Ordavel] ";

const db::Query kInsertMail{
    "insert_outbox_mail",
    "INSERT INTO mail_outbox (tenant_id, user_id, recipient, subject, body, message_id, "
    "next_attempt_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $7) RETURNING id"};
const db::Query kAttachMail{"attach_notification_mail",
                            "UPDATE notifications SET mail_id = $2 WHERE id = $1"};
// Claims a batch by moving its next attempt to the end of the lease; rows that another
// sender is claiming at the same moment are skipped, not waited for.
const db::Query kClaimDueMail{
    "claim_due_mail",
    "UPDATE mail_outbox SET next_attempt_at = $3 WHERE id IN (SELECT id FROM mail_outbox "
    "WHERE state = 'pending' AND next_attempt_at <= $1 ORDER BY next_attempt_at, id LIMIT $2 "
    "FOR UPDATE SKIP LOCKED) RETURNING id, recipient, subject, body, message_id, attempts, "
    "(extract(epoch FROM created_at) * 1000)::bigint AS created_ms"};
// The mail and the notifications it carries, in one statement.
const db::Query kMailSent{
    "mark_mail_sent",
    "WITH mail AS (UPDATE mail_outbox SET state = 'sent', sent_at = $2, attempts = attempts + 1, "
    "last_error = NULL WHERE id = $1 RETURNING id) UPDATE notifications SET sent_at = $2 "
    "WHERE mail_id IN (SELECT id FROM mail) AND sent_at IS NULL"};
const db::Query kMailRetry{"retry_mail",
                           "UPDATE mail_outbox SET attempts = $2, next_attempt_at = $3, "
                           "last_error = $4 WHERE id = $1"};
const db::Query kMailFailed{"fail_mail",
                            "UPDATE mail_outbox SET state = 'failed', attempts = $2, "
                            "last_error = $3 WHERE id = $1"};
const db::Query kListOutbox{
    "list_outbox",
    "SELECT id, user_id, recipient, subject, message_id, state, attempts, next_attempt_at, "
    "last_error, created_at, sent_at FROM mail_outbox WHERE tenant_id = $1 AND "
    "($2 = '' OR state = $2) ORDER BY created_at DESC, id LIMIT 200"};
// A user's notices keep the wall of the case their deadline belongs to, for that user ($1):
// a case walled off later takes its notices out of the list, the counts and the digest.
const std::string kNoticeWall =
    " AND " + db::CaseVisibleTo(
                  "(SELECT x.case_id FROM deadlines x WHERE x.id = "
                  "notifications.entity_id AND notifications.entity_type = "
                  "'deadline')",
                  "$1::uuid");
const db::Query kCount{
    "count_notifications",
    "SELECT COUNT(*) FROM notifications WHERE user_id = $1 AND tenant_id = $2" + kNoticeWall};
const db::Query kList{"list_notifications",
                      db::Select<Notification>("FROM notifications WHERE user_id = $1 AND "
                                               "tenant_id = $2" +
                                               kNoticeWall +
                                               " ORDER BY created_at DESC, id "
                                               "LIMIT $3 OFFSET $4")};
const db::Query kUnread{"count_unread_notifications",
                        "SELECT COUNT(*) FROM notifications WHERE user_id = $1 AND tenant_id = $2 "
                        "AND read_at IS NULL" +
                            kNoticeWall};
const db::Query kMarkRead{"mark_notification_read",
                          "UPDATE notifications SET read_at = $4 WHERE id = $1 AND user_id = $2 "
                          "AND tenant_id = $3 AND read_at IS NULL"};
const db::Query kMarkAllRead{"mark_all_notifications_read",
                             "UPDATE notifications SET read_at = $3 WHERE user_id = $1 AND "
                             "tenant_id = $2 AND read_at IS NULL"};
const db::Query kGetPreferences{
    "get_notification_preferences",
    db::Select<NotificationPreferences>(
        "FROM notification_preferences WHERE user_id = $1 AND tenant_id = $2")};
const db::Query kUpsertPreferences{
    "upsert_notification_preferences",
    "INSERT INTO notification_preferences (user_id, tenant_id, deadline_reminder_days, "
    "email_enabled, daily_digest, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $6) "
    "ON CONFLICT (user_id, tenant_id) DO UPDATE SET "
    "deadline_reminder_days = EXCLUDED.deadline_reminder_days, "
    "email_enabled = EXCLUDED.email_enabled, daily_digest = EXCLUDED.daily_digest, "
    "updated_at = EXCLUDED.updated_at" +
        db::Returning<NotificationPreferences>()};
const db::Query kUserEmail{"get_user_email", "SELECT email FROM auth.users WHERE id = $1"};
const db::Query kAllPreferences{
    "load_notification_preferences",
    db::Select<NotificationPreferences>(
        "FROM notification_preferences ORDER BY tenant_id, created_at, user_id")};
const db::Query kDigestTenants{"digest_tenants",
                               "SELECT DISTINCT tenant_id FROM notification_preferences "
                               "WHERE daily_digest = true AND email_enabled = true"};
const db::Query kDigestPreferences{
    "digest_preferences",
    db::Select<NotificationPreferences>(
        "FROM notification_preferences WHERE tenant_id = $1 AND daily_digest = true AND "
        "email_enabled = true ORDER BY created_at, user_id")};
// Claims the tenant's digest of one date: of several instances only one sends it.
const db::Query kClaimDigest{"claim_digest",
                             "INSERT INTO notification_digest_runs (tenant_id, digest_date, "
                             "ran_at) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING"};
// Not mailed and in no mail on its way: a notification whose mail failed for good is taken
// again.
const db::Query kUnsent{
    "unsent_notifications",
    db::Select<Notification>(
        "FROM notifications WHERE user_id = $1 AND tenant_id = $2 AND sent_at IS NULL AND "
        "(mail_id IS NULL OR mail_id IN (SELECT id FROM mail_outbox WHERE tenant_id = $2 AND "
        "state = 'failed'))" +
        kNoticeWall + " ORDER BY created_at DESC, id")};

// Deadline control. $1 today, $2 the start of the latest office day on or before today (a
// deadline entered before it has had a working day for its check), $3 and $4 the start and
// end of today; with $5 false (before 18:00) only what notifies before the evening counts.
const db::Query kControlTenants{
    "control_tenants",
    "SELECT DISTINCT tenant_id FROM deadlines WHERE (status NOT IN ('completed', 'struck') AND "
    "(warning_date = $1::date OR due_date = $1::date OR (checked_at IS NULL AND due_date >= "
    "$1::date AND created_at < $2::timestamptz))) OR ($5::boolean AND ((status = 'completed' "
    "AND completed_at >= $3::timestamptz AND completed_at < $4::timestamptz) OR (status = "
    "'struck' AND struck_at >= $3::timestamptz AND struck_at < $4::timestamptz) OR (status <> "
    "'struck' AND checked_at IS NULL AND created_at >= $3::timestamptz AND created_at < "
    "$4::timestamptz))) ORDER BY tenant_id"};
// Open deadlines still without their second check, entered before $3; past ones are the
// overdue notices' part.
const db::Query kUncheckedDeadlines{
    "control_unchecked_deadlines",
    "SELECT d.id, d.case_id, d.title, d.due_date, c.title AS case_title, c.case_number, "
    "d.entered_by, d.created_at FROM deadlines d "
    "JOIN cases c ON c.id = d.case_id AND c.tenant_id = d.tenant_id "
    "WHERE d.tenant_id = $1 AND d.status NOT IN ('completed', 'struck') AND d.checked_at IS NULL "
    "AND d.due_date >= $2::date AND d.created_at < $3::timestamptz ORDER BY d.due_date, d.id"};
// The responsible and lead lawyers and the team of a case who are members of its tenant.
const db::Query kCaseTeam{"control_case_team",
                          "SELECT ca.user_id FROM case_assignments ca "
                          "JOIN cases c ON c.id = ca.case_id AND c.tenant_id = $1 "
                          "JOIN user_tenants ut ON ut.user_id = ca.user_id AND ut.tenant_id = $1 "
                          "WHERE ca.case_id = $2 AND ca.role IN ('responsible', 'lead', 'team') "
                          "ORDER BY ca.assigned_at, ca.user_id"};
const db::Query kMembersWithRole{
    "control_members_with_role",
    "SELECT user_id, role FROM user_tenants WHERE tenant_id = $1 AND role IN ('owner', "
    "'partner') ORDER BY created_at, user_id"};

struct UncheckedDeadline {
  core::Uuid id;
  core::Uuid case_id;
  std::string title;
  core::Date due_date;
  std::string case_title;
  std::string case_number;
  std::optional<core::Uuid> entered_by;
  core::Timestamp created_at;
  static constexpr auto Fields() {
    using T = UncheckedDeadline;
    return std::tuple{TARVO_FIELD(id),         TARVO_FIELD(case_id),    TARVO_FIELD(title),
                      TARVO_FIELD(due_date),   TARVO_FIELD(case_title), TARVO_FIELD(case_number),
                      TARVO_FIELD(entered_by), TARVO_FIELD(created_at)};
  }
};

struct UserRow {
  core::Uuid user_id;
  static constexpr auto Fields() {
    using T = UserRow;
    return std::tuple{TARVO_FIELD(user_id)};
  }
};

struct MemberRow {
  core::Uuid user_id;
  std::string role;
  static constexpr auto Fields() {
    using T = MemberRow;
    return std::tuple{TARVO_FIELD(user_id), TARVO_FIELD(role)};
  }
};

constexpr int kDueTodayHour = 12;
constexpr int kSignOffHour = 18;

std::tm LocalTm(core::Clock::TimePoint t) {
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// The domain of an address, for message ids.
std::string_view DomainOf(std::string_view address) {
  auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view("localhost") : address.substr(at + 1);
}

// The user's address read on source, empty when there is none (logged).
template <class Source>
std::string EmailOf(Source& source, const core::Uuid& user) {
  auto row = db::QueryOne<EmailRow>(source, kUserEmail, user);
  std::string why;
  if (!row) {
    why = row.error().message();
  } else if (!*row) {
    why = "no such user";
  } else if (!(*row)->email || (*row)->email->empty()) {
    why = "no address";
  } else {
    return *(*row)->email;
  }
  core::log::Warn("failed to get user email", {{"error", why}, {"user_id", user}});
  return {};
}

// Puts one mail into the outbox on tx, due at once; its Message-ID is fixed here.
core::Result<core::Uuid> QueueMail(db::Tx& tx, const core::Uuid& tenant, const core::Uuid& user,
                                   std::string_view to, std::string_view subject,
                                   std::string_view body, const core::Timestamp& now) {
  const std::string from = core::GetEnv("MAIL_FROM", kDefaultMailFrom);
  const std::string message_id = core::Uuid::NewV4().ToString() + "@" + std::string(DomainOf(from));
  auto row = db::QueryOne<IdRow>(tx, kInsertMail, tenant, user, to,
                                 std::string(kSubjectPrefix) + std::string(subject), body,
                                 message_id, now);
  if (!row) return core::Fail(row.error().Wrap("queueing mail"));
  if (!*row) return core::Fail(db::RowVanishedError("queueing mail"));
  return (*row)->id;
}

// The time of the next attempt after a failed one: the delay plus up to a tenth of it, so
// mails that failed together do not come back together.
core::Clock::TimePoint NextAttempt(core::Clock::TimePoint now, std::int64_t attempts) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(MailRetryDelay(attempts));
  std::uniform_int_distribution<std::int64_t> extra(0, delay.count() / 10);
  return now + delay + std::chrono::milliseconds(extra(random));
}

std::string DigestBody(const std::vector<Notification>& list) {
  std::string out = fmt::format(
      "Guten Morgen! Hier ist Ihre Tagesübersicht mit {} Benachrichtigungen:\n", list.size());
  for (const auto& n : list) {
    out += "\n• " + n.title;
    if (n.body) out += " — " + *n.body;
  }
  out += "\n\n---\nOrdavel Kanzleimanagement";
  return out;
}

}  // namespace

std::string LocalDate(core::Clock::TimePoint t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int LocalHour(core::Clock::TimePoint t) { return LocalTm(t).tm_hour; }

std::chrono::year_month_day LatestOfficeDay(std::chrono::year_month_day d) {
  using namespace std::chrono;
  for (int i = 0; i < 14; ++i) {  // no run of days off is that long
    const weekday wd{sys_days{d}};
    bool off = wd == Saturday || wd == Sunday;
    if (!off) {
      for (const auto& h : GermanFederalHolidays(static_cast<int>(d.year()))) {
        if (h.date == d) off = true;
      }
    }
    if (!off) return d;
    d = year_month_day{sys_days{d} - days(1)};
  }
  return d;
}

core::Result<MailSettings> MailSettingsFromEnv() {
  MailSettings s;
  s.smtp.host = core::GetEnv("SMTP_HOST");
  s.smtp.port = core::GetEnv("SMTP_PORT", "465");
  s.smtp.user = core::GetEnv("SMTP_USER");
  s.smtp.password = core::GetEnv("SMTP_PASS");
  s.smtp.ca_file = core::GetEnv("SMTP_CA_FILE");
  s.from = core::GetEnv("MAIL_FROM", kDefaultMailFrom);
  if (std::string text = core::GetEnv("SMTP_TIMEOUT_SECONDS"); !text.empty()) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > 86400) {
      return core::Fail(ErrorKind::kInvalid,
                        "SMTP_TIMEOUT_SECONDS must be a positive whole number");
    }
    s.smtp.timeout = std::chrono::seconds(v);
  }
  return s;
}

std::chrono::seconds MailRetryDelay(std::int64_t attempts) {
  constexpr std::chrono::seconds kFirst{60}, kMost{6 * 3600};
  if (attempts <= 1) return kFirst;
  if (attempts > 20) return kMost;  // 2^20 minutes is past the cap long since
  return std::min(kFirst * (std::int64_t{1} << (attempts - 1)), kMost);
}

NotificationService::NotificationService(std::shared_ptr<db::Pool> pool,
                                         std::shared_ptr<clients::SmtpClient> smtp)
    : pool_(std::move(pool)), smtp_(std::move(smtp)) {}

core::Result<std::optional<Notification>> NotificationService::CreateNotification(
    const CreateNotificationInput& in) {
  auto tx = pool_->Begin();
  if (!tx) {
    core::log::Error("failed to create notification",
                     {{"error", tx.error()}, {"user_id", in.user_id}});
    return core::Fail(tx.error().Wrap("create notification"));
  }
  auto stored = CreateNotification(*tx, in);
  if (!stored || !*stored) return stored;
  if (auto done = tx->Commit(); !done) {
    core::log::Error("failed to create notification",
                     {{"error", done.error()}, {"user_id", in.user_id}});
    return core::Fail(done.error().Wrap("create notification"));
  }
  return stored;
}

core::Result<std::optional<Notification>> NotificationService::CreateNotification(
    db::Tx& tx, const CreateNotificationInput& in) {
  const std::string day = LocalDate(core::DefaultClock().Now());
  auto fail = [&](const core::Error& e) {
    core::log::Error("failed to create notification", {{"error", e}, {"user_id", in.user_id}});
    return core::Fail(e.Wrap("create notification"));
  };
  if (in.entity_id) {
    auto count = db::ReadCount(
        kCountDuplicate, db::Run(tx, kCountDuplicate, in.user_id, *in.entity_id, in.type, day));
    if (count && *count > 0) return std::optional<Notification>();
    if (!count) return fail(count.error());
  }
  const core::Timestamp now = db::Now();
  auto stored =
      db::QueryOne<Notification>(tx, kInsert, in.tenant_id, in.user_id, in.type, in.entity_type,
                                 in.entity_id, in.title, in.body, day, now);
  if (!stored) return fail(stored.error());
  if (!*stored) return stored;  // the same one went in a moment ago
  if (in.send_email) {
    if (std::string to = EmailOf(tx, in.user_id); !to.empty()) {
      auto mail = QueueMail(tx, in.tenant_id, in.user_id, to, in.title,
                            in.body.value_or(std::string()), now);
      if (!mail) return fail(mail.error());
      if (auto attached = db::Run(tx, kAttachMail, (*stored)->id, *mail); !attached) {
        return fail(attached.error());
      }
    }
  }
  return stored;
}

core::Result<int> NotificationService::NotifyPreDeadlinePassed(db::Tx& tx,
                                                               const models::Deadline& d) {
  auto to = db::QueryAll<PreDeadlineRecipient>(tx, kPreDeadlineRecipients, d.tenant_id, d.case_id);
  if (!to) return core::Fail(to.error().Wrap("notifying passed pre-deadline"));
  int told = 0;
  for (const auto& r : *to) {
    CreateNotificationInput in;
    in.tenant_id = d.tenant_id;
    in.user_id = r.user_id;
    in.type = models::NotificationType::kPreDeadlinePassed;
    in.entity_type = "deadline";
    in.entity_id = d.id;
    in.title = fmt::format("Vorfrist bereits verstrichen: {}", d.title);
    in.body = fmt::format("Akte {} — {}\nVorfrist {}, fällig am {}", r.case_number, r.case_title,
                          d.warning_date ? d.warning_date->ToString() : std::string("-"),
                          d.due_date.ToString());
    // Urgent: mailed at once, also to users who otherwise read a digest.
    in.send_email = r.email_enabled;
    auto n = CreateNotification(tx, in);
    if (!n) return core::Fail(n.error().Wrap("notifying passed pre-deadline"));
    if (*n) ++told;
  }
  return told;
}

core::Result<NotificationPage> NotificationService::ListForUser(const core::Uuid& tenant,
                                                                const core::Uuid& user,
                                                                std::int64_t limit,
                                                                std::int64_t offset) {
  auto total = db::ReadCount(kCount, db::Run(*pool_, kCount, user, tenant));
  if (!total) return core::Fail(total.error().Wrap("count notifications"));
  if (limit <= 0) limit = 50;
  limit = std::min<std::int64_t>(limit, 200);
  offset = std::max<std::int64_t>(offset, 0);
  auto list = db::QueryAll<Notification>(*pool_, kList, user, tenant, static_cast<long>(limit),
                                         static_cast<long>(offset));
  if (!list) return core::Fail(list.error().Wrap("list notifications"));
  return NotificationPage{std::move(*list), *total};
}

core::Result<std::int64_t> NotificationService::UnreadCount(const core::Uuid& tenant,
                                                            const core::Uuid& user) {
  return db::ReadCount(kUnread, db::Run(*pool_, kUnread, user, tenant));
}

core::Status NotificationService::MarkRead(const core::Uuid& tenant, const core::Uuid& user,
                                           const core::Uuid& id) {
  auto rows = db::Run(*pool_, kMarkRead, id, user, tenant, db::Now());
  if (!rows) return core::Fail(rows.error().Wrap("mark notification read"));
  if (rows->Affected() == 0) {
    return core::Fail(ErrorKind::kNotFound, "notification not found or already read");
  }
  return {};
}

core::Status NotificationService::MarkAllRead(const core::Uuid& tenant, const core::Uuid& user) {
  auto rows = db::Run(*pool_, kMarkAllRead, user, tenant, db::Now());
  if (!rows) return core::Fail(rows.error().Wrap("mark all notifications read"));
  return {};
}

NotificationPreferences NotificationService::GetPreferences(const core::Uuid& tenant,
                                                            const core::Uuid& user) {
  auto row = db::QueryOne<NotificationPreferences>(*pool_, kGetPreferences, user, tenant);
  if (row && *row) return std::move(**row);
  if (!row) {
    core::log::Warn("failed to get notification preferences",
                    {{"error", row.error()}, {"user_id", user}});
  }
  NotificationPreferences d;
  d.user_id = user;
  d.tenant_id = tenant;
  d.deadline_reminder_days = std::vector<std::int64_t>{7, 3, 1};
  d.email_enabled = true;
  d.daily_digest = false;
  d.created_at.text = kZeroTime;
  d.updated_at.text = kZeroTime;
  return d;
}

core::Result<NotificationPreferences> NotificationService::UpdatePreferences(
    const core::Uuid& tenant, const core::Uuid& user, const models::UpdatePreferencesInput& in) {
  auto row = db::QueryOne<NotificationPreferences>(*pool_, kUpsertPreferences, user, tenant,
                                                   in.deadline_reminder_days, in.email_enabled,
                                                   in.daily_digest, db::Now());
  if (!row) return core::Fail(row.error().Wrap("update preferences"));
  if (!*row) return core::Fail(db::RowVanishedError("update preferences"));
  return std::move(**row);
}

std::string NotificationService::GetUserEmail(const core::Uuid& user) {
  return EmailOf(*pool_, user);
}

core::Result<std::vector<NotificationPreferences>> NotificationService::LoadPreferences() {
  return db::QueryAll<NotificationPreferences>(*pool_, kAllPreferences);
}

core::Result<int> NotificationService::CheckTenantReminders(
    const core::Uuid& tenant, const std::vector<NotificationPreferences>& rows,
    const std::vector<std::int64_t>& days, core::Clock::TimePoint now) {
  const std::string today_text = LocalDate(now);
  const auto today = core::ParseCalendarDate(today_text);
  if (!today) return core::Fail(ErrorKind::kInternal, "no local date for " + today_text);
  // Target date -> the day count it is that many days ahead of today. Values that reach
  // outside the calendar are left out, so that one odd preference spoils no one's round.
  std::map<core::Date, std::int64_t> targets;
  for (std::int64_t d : days) {
    if (d < -kMaxReminderDays || d > kMaxReminderDays) continue;
    auto target = core::Date::From(
        std::chrono::year_month_day{std::chrono::sys_days(*today) + std::chrono::days(d)});
    if (target) targets.emplace(*target, d);
  }

  // Reminders go only to the recipients whom the case's wall lets see it.
  std::vector<std::string> recipients;
  for (const auto& row : rows) {
    if (row.tenant_id == tenant) recipients.push_back(row.user_id.ToString());
  }
  std::vector<ReminderDeadline> reminders;
  if (!targets.empty()) {
    db::Builder q = PendingDeadlines("reminder_deadlines", db::TextArray(recipients));
    q.Bind(" AND d.tenant_id = ", db::ToParam(tenant)).Add(" AND d.due_date IN (");
    std::vector<db::Param> dates;
    for (const auto& [date, d] : targets) dates.push_back(db::ToParam(date));
    q.BindList(std::move(dates)).Add(") ORDER BY d.due_date, d.id");
    auto list = db::QueryAll<ReminderDeadline>(*pool_, q);
    if (!list) {
      core::log::Error("failed to query reminder deadlines",
                       {{"error", list.error()}, {"tenant_id", tenant}});
    } else {
      reminders = std::move(*list);
    }
  }
  std::vector<ReminderDeadline> overdue;
  db::Builder overdue_query = PendingDeadlines("overdue_deadlines", db::TextArray(recipients));
  overdue_query.Bind(" AND d.tenant_id = ", db::ToParam(tenant))
      .Bind(" AND d.due_date < ", today_text)
      .Add(" ORDER BY d.due_date, d.id");
  auto late = db::QueryAll<ReminderDeadline>(*pool_, overdue_query);
  if (!late) {
    core::log::Error("failed to query overdue deadlines",
                     {{"error", late.error()}, {"tenant_id", tenant}});
  } else {
    overdue = std::move(*late);
  }

  int created = 0;
  auto create = [&](const NotificationPreferences& row, models::NotificationType type,
                    const ReminderDeadline& d, std::string title, std::string body) {
    CreateNotificationInput in;
    in.tenant_id = tenant;
    in.user_id = row.user_id;
    in.type = type;
    in.entity_type = "deadline";
    in.entity_id = d.id;
    in.title = std::move(title);
    in.body = std::move(body);
    in.send_email = row.email_enabled && !row.daily_digest;
    if (d.readers.find(row.user_id.ToString()) == std::string::npos) return;
    auto n = CreateNotification(in);
    if (n && *n) ++created;
  };
  for (const auto& row : rows) {
    if (row.tenant_id != tenant) continue;
    const auto& wanted = row.deadline_reminder_days;
    for (const auto& d : reminders) {
      auto it = targets.find(d.due_date);
      if (it == targets.end() || !wanted ||
          std::find(wanted->begin(), wanted->end(), it->second) == wanted->end()) {
        continue;
      }
      create(row, models::NotificationType::kDeadlineReminder, d,
             fmt::format("Frist in {} Tagen: {}", it->second, d.title),
             fmt::format("Akte {} — {}\nFällig am {}", d.case_number, d.case_title,
                         d.due_date.ToString()));
    }
    for (const auto& d : overdue) {
      create(row, models::NotificationType::kDeadlineOverdue, d,
             fmt::format("Frist überfällig: {}", d.title),
             fmt::format("Akte {} — {}\nFällig seit {}", d.case_number, d.case_title,
                         d.due_date.ToString()));
    }
  }
  return created;
}

core::Result<std::vector<core::Uuid>> NotificationService::ControlTenants(
    core::Clock::TimePoint now) {
  using namespace std::chrono;
  const year_month_day today = core::LocalDate(now);
  const std::string office_start =
      core::FormatRFC3339UTC(core::LocalDayStart(LatestOfficeDay(today)));
  const std::string start = core::FormatRFC3339UTC(core::LocalDayStart(today));
  const std::string end =
      core::FormatRFC3339UTC(core::LocalDayStart(year_month_day{sys_days{today} + days(1)}));
  auto rows = db::QueryAll<TenantRow>(*pool_, kControlTenants, FormatDate(today), office_start,
                                      start, end, LocalHour(now) >= kSignOffHour);
  if (!rows) return core::Fail(rows.error().Wrap("loading deadline-control tenants"));
  std::vector<core::Uuid> out;
  for (const auto& r : *rows) out.push_back(r.tenant_id);
  return out;
}

core::Result<int> NotificationService::CheckTenantControl(
    const core::Uuid& tenant, const models::ControlDay& today,
    const std::vector<NotificationPreferences>& rows, core::Clock::TimePoint now) {
  // Mail as each member's stored preference says; without one, as the defaults say.
  std::map<core::Uuid, bool> mail;
  for (const auto& r : rows) {
    if (r.tenant_id == tenant) mail[r.user_id] = r.email_enabled && !r.daily_digest;
  }
  auto members = db::QueryAll<MemberRow>(*pool_, kMembersWithRole, tenant);
  if (!members) return core::Fail(members.error().Wrap("loading owners and partners"));
  std::vector<core::Uuid> owners, owners_and_partners;
  for (const auto& m : *members) {
    if (m.role == "owner") owners.push_back(m.user_id);
    owners_and_partners.push_back(m.user_id);
  }
  std::map<core::Uuid, std::vector<core::Uuid>> teams;  // by case
  auto team_of = [&](const core::Uuid& case_id) -> core::Result<std::vector<core::Uuid>> {
    if (auto it = teams.find(case_id); it != teams.end()) return it->second;
    auto list = db::QueryAll<UserRow>(*pool_, kCaseTeam, tenant, case_id);
    if (!list) return core::Fail(list.error().Wrap("loading case team"));
    std::vector<core::Uuid> ids;
    for (const auto& u : *list) ids.push_back(u.user_id);
    return teams[case_id] = std::move(ids);
  };

  int created = 0;
  auto notify = [&](std::vector<core::Uuid> users, models::NotificationType type,
                    std::string_view entity_type, const core::Uuid& entity, std::string title,
                    std::string body) {
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    for (const auto& user : users) {
      CreateNotificationInput in;
      in.tenant_id = tenant;
      in.user_id = user;
      in.type = type;
      in.entity_type = std::string(entity_type);
      in.entity_id = entity;
      in.title = title;
      in.body = body;
      auto it = mail.find(user);
      in.send_email = it == mail.end() || it->second;
      auto n = CreateNotification(in);
      if (n && *n) ++created;
    }
  };
  auto case_line = [](const auto& d) {
    return fmt::format("Akte {} — {}", d.case_number, d.case_title);
  };

  for (const auto& d : today.pre_deadlines) {
    auto team = team_of(d.case_id);
    if (!team) return core::Fail(team.error());
    // A case without a team still has someone who must hear of its pre-deadline.
    notify(team->empty() ? owners : *team, models::NotificationType::kPreDeadline, "deadline", d.id,
           fmt::format("Vorfrist erreicht: {}", d.title),
           fmt::format("{}\nFällig am {}\nVorfrist {}", case_line(d), d.due_date.ToString(),
                       today.date.ToString()));
  }
  const int hour = LocalHour(now);
  if (hour >= kDueTodayHour) {
    for (const auto& d : today.due) {
      auto team = team_of(d.case_id);
      if (!team) return core::Fail(team.error());
      std::vector<core::Uuid> to = *team;
      to.insert(to.end(), owners.begin(), owners.end());
      notify(std::move(to), models::NotificationType::kDueToday, "deadline", d.id,
             fmt::format("Frist heute fällig, nicht erledigt: {}", d.title),
             fmt::format("{}\nFällig am {}", case_line(d), d.due_date.ToString()));
    }
  }

  using namespace std::chrono;
  const year_month_day day = today.date.ymd();
  const std::string office_start =
      core::FormatRFC3339UTC(core::LocalDayStart(LatestOfficeDay(day)));
  auto unchecked = db::QueryAll<UncheckedDeadline>(*pool_, kUncheckedDeadlines, tenant, today.date,
                                                   office_start);
  if (!unchecked) return core::Fail(unchecked.error().Wrap("loading unchecked deadlines"));
  for (const auto& d : *unchecked) {
    auto entered_at = core::ParseRFC3339(d.created_at.text);
    const std::string entered = entered_at ? LocalDate(*entered_at) : d.created_at.text;
    auto team = team_of(d.case_id);
    if (!team) return core::Fail(team.error());
    // The one who entered it cannot be its second pair of eyes.
    std::vector<core::Uuid> to;
    for (const auto& u : *team) {
      if (!d.entered_by || u != *d.entered_by) to.push_back(u);
    }
    if (to.empty()) to = owners;
    notify(std::move(to), models::NotificationType::kUnchecked, "deadline", d.id,
           fmt::format("Frist nicht gegengeprüft: {}", d.title),
           fmt::format("{}\nFällig am {}\nEingetragen am {}", case_line(d), d.due_date.ToString(),
                       entered));
  }

  const bool listed = !today.due.empty() || !today.completed.empty() ||
                      !today.pre_deadlines.empty() || !today.unchecked.empty() ||
                      !today.struck.empty();
  if (hour >= kSignOffHour && listed && !today.signed_off) {
    notify(owners_and_partners, models::NotificationType::kControlNotSignedOff, "deadline_control",
           tenant, fmt::format("Fristenkontrolle vom {} nicht abgezeichnet", today.date.ToString()),
           fmt::format("Die Fristenliste vom {} ist nach 18 Uhr noch nicht abgezeichnet: {} "
                       "fällig und offen, {} erledigt, {} Vorfristen, {} ungeprüft, {} "
                       "gestrichen.",
                       today.date.ToString(), today.due.size(), today.completed.size(),
                       today.pre_deadlines.size(), today.unchecked.size(), today.struck.size()));
  }
  return created;
}

core::Result<std::vector<core::Uuid>> NotificationService::DigestTenants() {
  auto rows = db::QueryAll<TenantRow>(*pool_, kDigestTenants);
  if (!rows) return core::Fail(rows.error().Wrap("loading digest preferences"));
  std::vector<core::Uuid> out;
  for (const auto& r : *rows) out.push_back(r.tenant_id);
  return out;
}

core::Result<bool> NotificationService::SendTenantDigests(const core::Uuid& tenant,
                                                          core::Clock::TimePoint now) {
  const core::Timestamp stamp{core::FormatRFC3339UTC(now)};
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("claiming digest"));
  auto claimed = db::Run(*tx, kClaimDigest, tenant, LocalDate(now), stamp);
  if (!claimed) return core::Fail(claimed.error().Wrap("claiming digest"));
  if (claimed->Affected() == 0) return false;
  auto rows = db::QueryAll<NotificationPreferences>(*tx, kDigestPreferences, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("loading digest preferences"));
  for (const auto& row : *rows) {
    auto list = db::QueryAll<Notification>(*tx, kUnsent, row.user_id, tenant);
    if (!list) return core::Fail(list.error().Wrap("loading unsent notifications"));
    if (list->empty()) continue;
    std::string to = EmailOf(*tx, row.user_id);
    if (to.empty()) continue;
    auto mail =
        QueueMail(*tx, tenant, row.user_id, to,
                  fmt::format("Ordavel Tagesübersicht — {} Benachrichtigungen", list->size()),
                  DigestBody(*list), stamp);
    if (!mail) return core::Fail(mail.error().Wrap("queueing digest"));
    db::Builder attach("attach_digest_mail", "UPDATE notifications SET mail_id = ");
    attach.Bind("", db::ToParam(*mail)).Bind(" WHERE tenant_id = ", db::ToParam(tenant));
    attach.Add(" AND id IN (");
    std::vector<db::Param> ids;
    for (const auto& n : *list) ids.push_back(db::ToParam(n.id));
    attach.BindList(std::move(ids)).Add(")");
    if (auto done = db::Run(*tx, attach); !done) {
      return core::Fail(done.error().Wrap("attaching digest notifications"));
    }
    core::log::Info("queued daily digest", {{"user_id", row.user_id}, {"count", list->size()}});
  }
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("queueing digests"));
  return true;
}

core::Result<OutboxRound> NotificationService::SendDueMail(core::Clock::TimePoint now) {
  auto settings = MailSettingsFromEnv();
  if (!settings) return core::Fail(settings.error());
  const core::Timestamp stamp{core::FormatRFC3339UTC(now)};
  const core::Timestamp lease{core::FormatRFC3339UTC(now + kMailLease)};
  OutboxRound round;
  for (;;) {
    // Each outcome is stored as soon as it is known: a stop or crash repeats at most the one
    // mail that was on its way, and the rest of the batch comes back when the lease ends.
    auto due =
        db::QueryAll<DueMail>(*pool_, kClaimDueMail, stamp, static_cast<long>(kMailBatch), lease);
    if (!due) return core::Fail(due.error().Wrap("claiming mail"));
    if (due->empty()) break;
    for (const auto& m : *due) {
      core::Status sent;
      if (!settings->configured()) {
        core::log::Warn("SMTP not configured, skipping email",
                        {{"to", m.recipient}, {"subject", m.subject}});
      } else {
        clients::MailMessage msg;
        msg.from_name = "Ordavel-Tarvo";
        msg.from = settings->from;
        msg.to = m.recipient;
        msg.subject = m.subject;
        msg.body = m.body;
        msg.date = core::Clock::TimePoint(std::chrono::milliseconds(m.created_ms));
        msg.message_id = m.message_id;
        auto text = clients::FormatMessage(msg);
        sent = text ? smtp_->Send(settings->smtp, msg.from, msg.to, *text)
                    : core::Status(core::Fail(text.error()));
      }
      if (sent) {
        auto marked = db::Run(*pool_, kMailSent, m.id, stamp);
        if (!marked) return core::Fail(marked.error().Wrap("marking mail sent"));
        if (settings->configured()) {
          core::log::Info("email sent via SMTP", {{"from", settings->from},
                                                  {"to", m.recipient},
                                                  {"subject", m.subject},
                                                  {"message_id", m.message_id}});
        }
        ++round.sent;
        continue;
      }
      const std::int64_t attempts = m.attempts + 1;
      const std::string why = sent.error().message();
      const auto created = core::Clock::TimePoint(std::chrono::milliseconds(m.created_ms));
      if (now - created >= kMailGiveUpAfter) {
        auto marked = db::Run(*pool_, kMailFailed, m.id, attempts, why);
        if (!marked) return core::Fail(marked.error().Wrap("marking mail failed"));
        core::log::Warn("mail failed for good",
                        {{"mail_id", m.id}, {"attempts", attempts}, {"error", why}});
        ++round.failed;
        continue;
      }
      const core::Timestamp next{core::FormatRFC3339UTC(NextAttempt(now, attempts))};
      auto marked = db::Run(*pool_, kMailRetry, m.id, attempts, next, why);
      if (!marked) return core::Fail(marked.error().Wrap("marking mail for retry"));
      core::log::Error("failed to send notification email", {{"error", sent.error()},
                                                             {"mail_id", m.id},
                                                             {"attempts", attempts},
                                                             {"next_attempt_at", next.text}});
      ++round.retried;
    }
    if (due->size() < kMailBatch) break;
  }
  return round;
}

core::Result<std::vector<models::OutboxMail>> NotificationService::ListOutbox(
    const core::Uuid& tenant, std::string_view state) {
  auto rows = db::QueryAll<models::OutboxMail>(*pool_, kListOutbox, tenant, std::string(state));
  if (!rows) return core::Fail(rows.error().Wrap("listing outbox"));
  return std::move(*rows);
}

}  // namespace services
