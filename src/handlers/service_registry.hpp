#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"

// The services of the process, each found by its type, so that a module names only the
// services it uses and no header lists them all.
namespace handlers {

class ServiceRegistry {
 public:
  explicit ServiceRegistry(core::Config config = {}) : config_(std::move(config)) {}

  // The settings, there with or without services.
  const core::Config& config() const { return config_; }

  // A service built already (the composition root's own: the pool, the cipher).
  template <class T>
  void Provide(std::shared_ptr<T> service) {
    Entry e;
    e.service = std::move(service);
    Add(typeid(T), std::move(e));
  }

  // A service that Build makes. The maker's parameters, each a std::shared_ptr<U>, are the
  // services it needs; it runs after they are made and never sees one of them null:
  //   s.Provide<Calculator>([](std::shared_ptr<Holidays> h) { return Calculator::New(h); });
  template <class T, class Make>
  requires requires { &Make::operator(); }
  void Provide(Make make) {
    using Needs = typename MakerTraits<decltype(&Make::operator())>::Needs;
    Entry e;
    e.needs = NeedsOf(static_cast<Needs*>(nullptr));
    e.make = [make = std::move(make)](const ServiceRegistry& r) {
      return std::shared_ptr<void>(Call(make, r, static_cast<Needs*>(nullptr)));
    };
    Add(typeid(T), std::move(e));
  }

  // A service that T's constructor makes from the services it needs, in this order:
  //   s.Provide<NoteService, db::Pool, AuditService>();
  template <class T, class... Needs>
  void Provide() {
    Provide<T>(
        [](std::shared_ptr<Needs>... needs) { return std::make_shared<T>(std::move(needs)...); });
  }

  // Makes every service that a maker provides, each after those it needs, in the order
  // provided otherwise. Fails, naming the types, on a need that nothing provides, on a cycle
  // and on a type provided twice.
  core::Status Build();

  // The service of type T; null when none was provided (the route table without services).
  template <class T>
  std::shared_ptr<T> Get() const {
    auto it = entries_.find(typeid(T));
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second.service);
  }

 private:
  struct Entry {
    std::shared_ptr<void> service;
    std::vector<std::type_index> needs;
    std::function<std::shared_ptr<void>(const ServiceRegistry&)> make;
    bool making = false;
  };

  template <class F>
  struct MakerTraits;
  template <class C, class R, class... Args>
  struct MakerTraits<R (C::*)(Args...) const> {
    using Needs = std::tuple<typename std::remove_cvref_t<Args>::element_type...>;
  };

  template <class... U>
  static std::vector<std::type_index> NeedsOf(std::tuple<U...>*) {
    return {std::type_index(typeid(U))...};
  }
  template <class Make, class... U>
  static auto Call(const Make& make, const ServiceRegistry& r, std::tuple<U...>*) {
    return make(r.Get<U>()...);
  }

  void Add(const std::type_info& type, Entry entry);
  core::Status Make(std::type_index type, Entry& entry);

  core::Config config_;
  std::unordered_map<std::type_index, Entry> entries_;
  std::vector<std::type_index> order_;  // the order provided
  std::optional<core::Error> error_;    // the first type provided twice
};

// A type's name as written in the code, for messages.
std::string TypeName(std::type_index type);

}  // namespace handlers
