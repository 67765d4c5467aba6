#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/permissions.hpp"
#include "handlers/api_doc.hpp"
#include "handlers/helpers.hpp"
#include "handlers/service_registry.hpp"
#include "http/http.hpp"

namespace clients {
class HttpClient;
}
namespace jobs {
class Registry;
}

// What a module (a resource's handlers and services, or a subsystem) is made of, and what it
// is given: the registry of services, built once by the composition root, and the route
// table that the router serves.
namespace handlers {

// Where a route sits in the chain.
enum class Scope {
  kPublic,    // no token
  kAuthOnly,  // token, no tenant resolution
  kTenant,    // token and resolved tenant
};

struct RouteInfo {
  std::string_view method;
  std::string_view path;
  Scope scope;
  std::optional<auth::Permission> permission = std::nullopt;  // the gate in front of the handler
  // The handler reads the body as it arrives (uploads) instead of the loop buffering it.
  bool streams_body = false;
  // The handler confirms the caller's membership of the tenant asked for (X-Tenant-ID) in
  // its own first round trip, with its reads (core::UnconfirmedTenantFromContext). Only for
  // tenant routes without a permission, whose gate would need the role first.
  bool confirms_membership = false;
  // A write to a case or to a thing of it, named by the path's id: checked for
  // assignment-enforced editing before the handler runs.
  Edits edits = Edits::kNone;
};

struct Route {
  RouteInfo info;
  http::Handler handler;
  RouteDoc doc;  // what the API description says of it
};

// The outbound client for addresses that tenants configure (guarded, see clients/), as the
// registry holds it: a type of its own, since other clients of that interface are private to
// the modules that build them.
struct TenantClient {
  std::shared_ptr<clients::HttpClient> client;
};

// The one route table, filled by the modules in turn.
class Routes {
 public:
  // Adds a route; its description is filled in on the answer:
  //   routes.Add(...).Summary("...").Answer<models::Case>(200, "the case");
  RouteDoc& Add(RouteInfo info, http::Handler handler) {
    routes_.push_back(Route{info, std::move(handler), {}});
    routes_.back().doc.tag = tag_;
    return routes_.back().doc;
  }
  // The tag of the routes that follow, the module's group in the API description; the first
  // module to name a tag gives its description. Each module names its own at the top of
  // its Register.
  void Tag(std::string_view name, std::string_view description = {}) {
    tag_ = name;
    for (const auto& [known, _] : tags_) {
      if (known == name) return;
    }
    tags_.emplace_back(name, description);
  }
  // Before each module's routes: a module that names no tag is not given the previous one's.
  void EndModule() { tag_ = {}; }
  const std::vector<std::pair<std::string_view, std::string_view>>& tags() const { return tags_; }
  // A route answered by a method of a handler object that the module's routes share.
  template <class H>
  RouteDoc& Add(RouteInfo info, std::shared_ptr<H> h,
                void (H::*method)(http::Request&, http::ResponseWriter&)) {
    return Add(info, [h = std::move(h), method](http::Request& r, http::ResponseWriter& w) {
      (h.get()->*method)(r, w);
    });
  }
  // A route answered by a method that is given what the route's scope implies (Call) and
  // returns its failure, which Serve answers.
  template <class H>
  RouteDoc& Add(RouteInfo info, std::shared_ptr<H> h, core::Status (H::*method)(Call&)) {
    return Add(
        info,
        Serve(info.scope == Scope::kTenant, info.confirms_membership, info.path,
              Gated(info, [h = std::move(h), method](Call& c) { return (h.get()->*method)(c); })));
  }
  // e behind the edit gate: the route's path id checked when it edits (RouteInfo::edits),
  // and the gate handed to e for the ids of its body. For routes built with Serve by hand.
  Endpoint Gated(const RouteInfo& info, Endpoint e) const {
    return [gate = edit_gate_, edits = info.edits, e = std::move(e)](Call& c) -> core::Status {
      c.edit_gate = gate;
      if (auto st = RequireCaseEdit(c, edits, c.id); !st) return st;
      return e(c);
    };
  }
  // The check of assignment-enforced editing that the routes added after it use.
  void SetEditGate(EditGate gate) {
    if (gate) edit_gate_ = std::make_shared<const EditGate>(std::move(gate));
  }

  const std::vector<Route>& all() const { return routes_; }
  std::vector<Route>& all() { return routes_; }

 private:
  std::vector<Route> routes_;
  std::string_view tag_;
  std::vector<std::pair<std::string_view, std::string_view>> tags_;
  std::shared_ptr<const EditGate> edit_gate_;
};

// The edit gate over the registry's services; null when the registry holds none.
EditGate MakeEditGate(const ServiceRegistry& services);

// One module: a resource or a subsystem, with the services, routes and background tasks it
// brings. Each step may be null.
struct Module {
  // Provides its services to the registry, which the composition root then builds.
  void (*provide)(ServiceRegistry& services) = nullptr;
  // Adds its routes; over a registry without services when only the route table is wanted.
  void (*add_routes)(Routes& routes, const ServiceRegistry& services) = nullptr;
  // Adds its background tasks, over the built services.
  void (*add_jobs)(jobs::Registry& jobs, const ServiceRegistry& services) = nullptr;
};

// The module of a handler class, from whichever of its static Provide, Register and AddJobs
// it has: the entry of the module list in app/.
template <class M>
constexpr Module ModuleOf() {
  Module m;
  if constexpr (requires { &M::Provide; }) m.provide = &M::Provide;
  if constexpr (requires { &M::Register; }) m.add_routes = &M::Register;
  if constexpr (requires { &M::AddJobs; }) m.add_jobs = &M::AddJobs;
  return m;
}

}  // namespace handlers
