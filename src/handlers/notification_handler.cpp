#include "handlers/notification_handler.hpp"

#include "clients/smtp_client.hpp"
#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "jobs/notification_jobs.hpp"
#include "jobs/registry.hpp"

namespace handlers {
namespace {

struct ListAnswer {
  std::optional<std::vector<models::Notification>> data;
  std::int64_t total = 0;
  static constexpr auto Fields() {
    using T = ListAnswer;
    return std::tuple{TARVO_FIELD(data), TARVO_FIELD(total)};
  }
};

struct Caller {
  core::Uuid tenant;
  core::Uuid user;
};

core::Result<Caller> RequireCaller(const Call& c) {
  auto user = core::UserFromContext(c.r.ctx);
  if (!user) return Unauthorized("unauthorized");
  return Caller{c.tenant, *user};
}

const core::json::Object kOk{{"status", "ok"}};

}  // namespace

core::Status NotificationHandler::List(Call& c) {
  auto caller = RequireCaller(c);
  if (!caller) return std::unexpected(caller.error());
  auto page = svc_->ListForUser(caller->tenant, caller->user, QueryInt<std::int64_t>(c.r, "limit"),
                                QueryInt<std::int64_t>(c.r, "offset"));
  if (!page) return Failed(page.error(), {.text = "failed to list notifications"});
  WriteJSON(c.w, 200, ListAnswer{OrNull(std::move(page->data)), page->total});
  return {};
}

core::Status NotificationHandler::UnreadCount(Call& c) {
  auto caller = RequireCaller(c);
  if (!caller) return std::unexpected(caller.error());
  auto n = svc_->UnreadCount(caller->tenant, caller->user);
  if (!n) return Failed(n.error(), {.text = "failed to count notifications"});
  WriteJSON(c.w, 200, core::json::Object{{"unread_count", static_cast<long long>(*n)}});
  return {};
}

core::Status NotificationHandler::MarkRead(Call& c) {
  auto caller = RequireCaller(c);
  if (!caller) return std::unexpected(caller.error());
  auto done = svc_->MarkRead(caller->tenant, caller->user, c.id);
  if (!done) {
    // A failed statement is the server's failure, not a missing notification.
    return Failed(done.error(), {.text = "failed to mark notification read",
                                 .not_found = "notification not found or already read"});
  }
  WriteJSON(c.w, 200, kOk);
  return {};
}

core::Status NotificationHandler::MarkAllRead(Call& c) {
  auto caller = RequireCaller(c);
  if (!caller) return std::unexpected(caller.error());
  if (auto done = svc_->MarkAllRead(caller->tenant, caller->user); !done) {
    return Failed(done.error(), {.text = "failed to mark all read"});
  }
  WriteJSON(c.w, 200, kOk);
  return {};
}

core::Status NotificationHandler::GetPreferences(Call& c) {
  auto caller = RequireCaller(c);
  if (!caller) return std::unexpected(caller.error());
  WriteJSON(c.w, 200, svc_->GetPreferences(caller->tenant, caller->user));
  return {};
}

core::Status NotificationHandler::UpdatePreferences(Call& c) {
  auto caller = RequireCaller(c);
  if (!caller) return std::unexpected(caller.error());
  models::UpdatePreferencesInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  auto stored = svc_->UpdatePreferences(caller->tenant, caller->user, in);
  if (!stored) return Failed(stored.error(), {.text = "failed to update preferences"});
  WriteJSON(c.w, 200, *stored);
  return {};
}

core::Status NotificationHandler::ListOutbox(Call& c) {
  // The gate lets owners and partners pass; the outbox names every member's mail.
  if (core::UserRoleFromContext(c.r.ctx) != "owner") {
    return Forbidden("only owners can view the mail outbox");
  }
  std::string state = c.r.Query("state");
  if (!state.empty() && state != "pending" && state != "sent" && state != "failed") {
    return Invalid("state must be pending, sent or failed");
  }
  auto list = svc_->ListOutbox(c.tenant, state);
  if (!list) return Failed(list.error(), {.text = "failed to list the mail outbox"});
  WriteJSON(c.w, 200, *list);
  return {};
}

void NotificationHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::NotificationService>([](std::shared_ptr<db::Pool> pool) {
    return std::make_shared<services::NotificationService>(std::move(pool),
                                                           clients::NewCurlSmtpClient());
  });
}

void NotificationHandler::AddJobs(jobs::Registry& jobs, const ServiceRegistry& s) {
  auto pool = s.Get<db::Pool>();
  auto notifications = s.Get<services::NotificationService>();
  jobs.Add(jobs::NewReminderTask(pool, notifications, s.Get<services::DeadlineControlService>()));
  jobs.Add(jobs::NewDigestTask(pool, notifications));
  jobs.Add(jobs::NewMailTask(notifications));
}

void NotificationHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("notifications", "Notifications, their preferences and the outgoing mail");
  auto h = std::make_shared<NotificationHandler>(s.Get<services::NotificationService>());
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kOkSchema =
      R"({"type":"object","properties":{"status":{"const":"ok"}},"required":["status"],)"
      R"("additionalProperties":false})";
  routes.Add({"GET", "/api/notifications", kTen}, h, &NotificationHandler::List)
      .Id("listNotifications")
      .Description(
          "Pages through the caller's notifications in the tenant, optionally the unread ones "
          "only.")
      .Summary("The caller's notifications in the tenant, newest first, with their total")
      .Query("limit", "integer", "page size: 1 to 100, default 20")
      .Query("offset", "integer", "rows to skip, default 0")
      .Answer<ListAnswer>(200, "one page of notifications (null for none) and the total");
  routes.Add({"GET", "/api/notifications/unread-count", kTen}, h, &NotificationHandler::UnreadCount)
      .Id("countUnreadNotifications")
      .Description("The number of the caller's unread notifications in the tenant, for a badge.")
      .Summary("How many of the caller's notifications are unread")
      .AnswerRaw(200, "the count",
                 R"({"type":"object","properties":{"unread_count":{"type":"integer"}},)"
                 R"("required":["unread_count"],"additionalProperties":false})");
  routes.Add({"PATCH", "/api/notifications/{id}/read", kTen}, h, &NotificationHandler::MarkRead)
      .Id("markNotificationRead")
      .Description("Marks one of the caller's notifications as read.")
      .Summary("Mark one of the caller's notifications read")
      .AnswerRaw(200, "marked", kOkSchema)
      .Errors({{404, "notification not found or already read"}});
  routes.Add({"PATCH", "/api/notifications/read-all", kTen}, h, &NotificationHandler::MarkAllRead)
      .Id("markAllNotificationsRead")
      .Description("Marks every unread notification of the caller in the tenant as read.")
      .Summary("Mark all of the caller's notifications read")
      .AnswerRaw(200, "marked", kOkSchema);
  routes
      .Add({"GET", "/api/notification-preferences", kTen}, h, &NotificationHandler::GetPreferences)
      .Id("getNotificationPreferences")
      .Description(
          "How the caller wants to be reminded in this tenant: reminder days before a deadline, "
          "e-mail, daily digest.")
      .Summary("The caller's notification preferences (defaults until saved)")
      .Answer<models::NotificationPreferences>(200, "the preferences");
  routes
      .Add({"PUT", "/api/notification-preferences", kTen}, h,
           &NotificationHandler::UpdatePreferences)
      .Id("updateNotificationPreferences")
      .Description(
          "Changes the members given of the caller's preferences; absent members keep their "
          "values.")
      .AllOptional()
      .Summary("Change the caller's notification preferences; absent members stay")
      .Body<models::UpdatePreferencesInput>()
      .Answer<models::NotificationPreferences>(200, "the stored preferences");
  routes
      .Add({"GET", "/api/notifications/outbox", kTen, auth::Permission::kManageSettings}, h,
           &NotificationHandler::ListOutbox)
      .Id("listOutbox")
      .Description(
          "The tenant's outgoing mail with its delivery state, newest first, for owners to check "
          "deliveries.")
      .Summary("The tenant's outgoing mail, newest first, at most 200 (owners only)")
      .QueryOneOf("state", "pending, sent or failed; all when absent",
                  {"pending", "sent", "failed"})
      .Answer<std::vector<models::OutboxMail>>(200, "the mails")
      .Errors({{400, "state must be pending, sent or failed"},
               {403, "only owners can view the mail outbox"}});
}

}  // namespace handlers
