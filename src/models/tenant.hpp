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
    using T = Tenant;
    return std::tuple{TARVO_FIELD(id),       TARVO_FIELD(name),       TARVO_FIELD(slug),
                      TARVO_FIELD(settings), TARVO_FIELD(created_at), TARVO_FIELD(updated_at)};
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
    using T = TenantWithRole;
    return std::tuple{TARVO_FIELD(id),       TARVO_FIELD(name),       TARVO_FIELD(slug),
                      TARVO_FIELD(settings), TARVO_FIELD(created_at), TARVO_FIELD(updated_at),
                      TARVO_FIELD(role)};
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
    using T = UserTenant;
    return std::tuple{TARVO_FIELD(user_id), TARVO_FIELD(tenant_id), TARVO_FIELD(role),
                      TARVO_FIELD(created_at), TARVO_FIELD(email)};
  }
};

}  // namespace models
