// The registry that modules find their services in, by type.
#include "handlers/service_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using handlers::ServiceRegistry;

struct Pool {};
struct Audit {
  explicit Audit(std::shared_ptr<Pool> p) : pool(std::move(p)) {}
  std::shared_ptr<Pool> pool;
};
struct Notes {
  Notes(std::shared_ptr<Pool> p, std::shared_ptr<Audit> a)
      : pool(std::move(p)), audit(std::move(a)) {}
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Audit> audit;
};
struct Loop {};
struct Other {};

TEST(ServiceRegistry, MakesEachServiceOnceAfterItsNeedsWhateverTheOrderProvided) {
  ServiceRegistry s;
  std::vector<std::string> made;
  // Notes comes first and needs Audit, which comes after it; two makers need Audit.
  s.Provide<Notes>([&](std::shared_ptr<Pool> p, std::shared_ptr<Audit> a) {
    made.push_back("notes");
    return std::make_shared<Notes>(p, a);
  });
  s.Provide<Other>([&](std::shared_ptr<Audit>) {
    made.push_back("other");
    return std::make_shared<Other>();
  });
  s.Provide<Audit>([&](std::shared_ptr<Pool> p) {
    made.push_back("audit");
    return std::make_shared<Audit>(p);
  });
  auto pool = std::make_shared<Pool>();
  s.Provide(pool);
  EXPECT_EQ(s.Get<Notes>(), nullptr) << "nothing is made before Build";

  ASSERT_TRUE(s.Build().has_value());
  EXPECT_EQ(made, (std::vector<std::string>{"audit", "notes", "other"}));
  ASSERT_NE(s.Get<Notes>(), nullptr);
  EXPECT_EQ(s.Get<Notes>()->audit, s.Get<Audit>());
  EXPECT_EQ(s.Get<Notes>()->pool, pool);
  EXPECT_EQ(s.Get<Loop>(), nullptr) << "a type nobody provides";
}

TEST(ServiceRegistry, ConstructorFormPassesTheNeedsInOrder) {
  ServiceRegistry s;
  s.Provide<Notes, Pool, Audit>();
  s.Provide<Audit, Pool>();
  s.Provide(std::make_shared<Pool>());
  ASSERT_TRUE(s.Build().has_value());
  EXPECT_EQ(s.Get<Notes>()->pool, s.Get<Pool>());
  EXPECT_EQ(s.Get<Notes>()->audit, s.Get<Audit>());
}

TEST(ServiceRegistry, BuildFailsNamingTheTypes) {
  struct Case {
    const char* name;
    std::function<void(ServiceRegistry&)> provide;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a need nothing provides", [](ServiceRegistry& s) { s.Provide<Audit, Pool>(); },
       "(anonymous namespace)::Audit needs (anonymous namespace)::Pool, which nothing provides"},
      {"a cycle",
       [](ServiceRegistry& s) {
         s.Provide<Loop>([](std::shared_ptr<Other>) { return std::make_shared<Loop>(); });
         s.Provide<Other>([](std::shared_ptr<Loop>) { return std::make_shared<Other>(); });
       },
       "a cycle of needs through (anonymous namespace)::Loop"},
      {"a type provided twice",
       [](ServiceRegistry& s) {
         s.Provide(std::make_shared<Pool>());
         s.Provide<Pool>([] { return std::make_shared<Pool>(); });
       },
       "(anonymous namespace)::Pool is provided twice"},
      {"a maker that makes none",
       [](ServiceRegistry& s) { s.Provide<Other>([] { return std::shared_ptr<Other>(); }); },
       "the maker of (anonymous namespace)::Other made none"},
  };
  for (const auto& c : cases) {
    ServiceRegistry s;
    c.provide(s);
    auto built = s.Build();
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().message(), c.message) << c.name;
  }
}

}  // namespace
