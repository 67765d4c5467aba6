#pragma once

#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

struct Tenant {
  core::Uuid id;
  std::string name;
  std::string slug;
  core::json::Raw settings;  // written as null when SQL NULL
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("id", &Tenant::id),
                      F("name", &Tenant::name),
                      F("slug", &Tenant::slug),
                      F("settings", &Tenant::settings),
                      F("created_at", &Tenant::created_at),
                      F("updated_at", &Tenant::updated_at)};
  }
};

// A tenant with the caller's role in it, as one flat object.
struct TenantWithRole {
  core::Uuid id;
  std::string name;
  std::string slug;
  core::json::Raw settings;
  core::Timestamp created_at;
  core::Timestamp updated_at;
  std::string role;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("id", &TenantWithRole::id),
                      F("name", &TenantWithRole::name),
                      F("slug", &TenantWithRole::slug),
                      F("settings", &TenantWithRole::settings),
                      F("created_at", &TenantWithRole::created_at),
                      F("updated_at", &TenantWithRole::updated_at),
                      F("role", &TenantWithRole::role)};
  }
};

// A membership; email is filled only in member lists.
struct UserTenant {
  core::Uuid user_id;
  core::Uuid tenant_id;
  std::string role;
  core::Timestamp created_at;
  std::string email;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("user_id", &UserTenant::user_id), F("tenant_id", &UserTenant::tenant_id),
                      F("role", &UserTenant::role), F("created_at", &UserTenant::created_at),
                      F("email", &UserTenant::email)};
  }
};

}  // namespace models
