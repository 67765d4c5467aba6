#include "handlers/notification_handler.hpp"

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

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

std::optional<Caller> RequireCaller(const http::Request& r, http::ResponseWriter& w) {
  auto tenant = core::TenantFromContext(r.ctx);
  auto user = core::UserFromContext(r.ctx);
  if (!tenant || !user) {
    WriteError(w, 401, "unauthorized");
    return std::nullopt;
  }
  return Caller{*tenant, *user};
}

const core::json::Object kOk{{"status", "ok"}};

}  // namespace

void NotificationHandler::List(http::Request& r, http::ResponseWriter& w) {
  auto c = RequireCaller(r, w);
  if (!c) return;
  auto page = svc_->ListForUser(c->tenant, c->user, QueryInt<std::int64_t>(r, "limit"),
                                QueryInt<std::int64_t>(r, "offset"));
  if (!page) return WriteFailure(w, page.error(), {.text = "failed to list notifications"});
  WriteJSON(w, 200, ListAnswer{OrNull(std::move(page->data)), page->total});
}

void NotificationHandler::UnreadCount(http::Request& r, http::ResponseWriter& w) {
  auto c = RequireCaller(r, w);
  if (!c) return;
  auto n = svc_->UnreadCount(c->tenant, c->user);
  if (!n) return WriteFailure(w, n.error(), {.text = "failed to count notifications"});
  WriteJSON(w, 200, core::json::Object{{"unread_count", static_cast<long long>(*n)}});
}

void NotificationHandler::MarkRead(http::Request& r, http::ResponseWriter& w) {
  auto c = RequireCaller(r, w);
  if (!c) return;
  auto id = PathUUID(r, w, "id", "invalid notification ID");
  if (!id) return;
  auto done = svc_->MarkRead(c->tenant, c->user, *id);
  if (!done) {
    // A failed statement is the server's failure, not a missing notification.
    return WriteFailure(w, done.error(),
                        {.text = "failed to mark notification read",
                         .not_found = "notification not found or already read"});
  }
  WriteJSON(w, 200, kOk);
}

void NotificationHandler::MarkAllRead(http::Request& r, http::ResponseWriter& w) {
  auto c = RequireCaller(r, w);
  if (!c) return;
  if (auto done = svc_->MarkAllRead(c->tenant, c->user); !done) {
    return WriteFailure(w, done.error(), {.text = "failed to mark all read"});
  }
  WriteJSON(w, 200, kOk);
}

void NotificationHandler::GetPreferences(http::Request& r, http::ResponseWriter& w) {
  auto c = RequireCaller(r, w);
  if (!c) return;
  WriteJSON(w, 200, svc_->GetPreferences(c->tenant, c->user));
}

void NotificationHandler::UpdatePreferences(http::Request& r, http::ResponseWriter& w) {
  auto c = RequireCaller(r, w);
  if (!c) return;
  models::UpdatePreferencesInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  auto stored = svc_->UpdatePreferences(c->tenant, c->user, in);
  if (!stored) return WriteFailure(w, stored.error(), {.text = "failed to update preferences"});
  WriteJSON(w, 200, *stored);
}

void NotificationHandler::Register(Routes& routes, const Services& s) {
  auto h = std::make_shared<NotificationHandler>(s.notifications);
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kOkSchema =
      R"({"type":"object","properties":{"status":{"const":"ok"}},"required":["status"],)"
      R"("additionalProperties":false})";
  routes.Add({"GET", "/api/notifications", kTen}, h, &NotificationHandler::List)
      .Summary("The caller's notifications in the tenant, newest first, with their total")
      .Query("limit", "integer", "page size: 1 to 100, default 20")
      .Query("offset", "integer", "rows to skip, default 0")
      .Answer<ListAnswer>(200, "one page of notifications (null for none) and the total");
  routes.Add({"GET", "/api/notifications/unread-count", kTen}, h, &NotificationHandler::UnreadCount)
      .Summary("How many of the caller's notifications are unread")
      .AnswerRaw(200, "the count",
                 R"({"type":"object","properties":{"unread_count":{"type":"integer"}},)"
                 R"("required":["unread_count"],"additionalProperties":false})");
  routes.Add({"PATCH", "/api/notifications/{id}/read", kTen}, h, &NotificationHandler::MarkRead)
      .Summary("Mark one of the caller's notifications read")
      .AnswerRaw(200, "marked", kOkSchema)
      .Errors({{404, "notification not found or already read"}});
  routes.Add({"PATCH", "/api/notifications/read-all", kTen}, h, &NotificationHandler::MarkAllRead)
      .Summary("Mark all of the caller's notifications read")
      .AnswerRaw(200, "marked", kOkSchema);
  routes
      .Add({"GET", "/api/notification-preferences", kTen}, h, &NotificationHandler::GetPreferences)
      .Summary("The caller's notification preferences (defaults until saved)")
      .Answer<models::NotificationPreferences>(200, "the preferences");
  routes
      .Add({"PUT", "/api/notification-preferences", kTen}, h,
           &NotificationHandler::UpdatePreferences)
      .Summary("Change the caller's notification preferences; absent members stay")
      .Body<models::UpdatePreferencesInput>()
      .Answer<models::NotificationPreferences>(200, "the stored preferences");
}

}  // namespace handlers
