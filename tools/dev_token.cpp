// Development stand-in for the identity provider: registers a user in auth.users (or
// finds the one with that address) and prints a bearer token for it, signed with
// SUPABASE_JWT_SECRET. Usage: dev_token EMAIL [HOURS]  (DATABASE_URL must be set).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/jwt_sign.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "db/db.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s EMAIL [HOURS]\n", argv[0]);
    return 2;
  }
  std::string email = argv[1];
  long hours = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 24;
  if (hours <= 0) hours = 24;
  std::string url = core::GetEnv("DATABASE_URL");
  std::string secret = core::GetEnv("SUPABASE_JWT_SECRET");
  if (url.empty() || secret.empty()) {
    std::fprintf(stderr, "DATABASE_URL and SUPABASE_JWT_SECRET must be set\n");
    return 2;
  }
  auto pool = db::Pool::Connect(url);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().message().c_str());
    return 1;
  }
  auto rows = (*pool)->Query(
      "WITH found AS (SELECT id FROM auth.users WHERE email = $1 LIMIT 1), "
      "added AS (INSERT INTO auth.users (id, email) SELECT gen_random_uuid(), $1 "
      "WHERE NOT EXISTS (SELECT 1 FROM found) RETURNING id) "
      "SELECT id FROM found UNION ALL SELECT id FROM added",
      email);
  if (!rows || rows->size() == 0) {
    std::fprintf(stderr, "registering user: %s\n",
                 rows ? "no row" : rows.error().message().c_str());
    return 1;
  }
  std::string id(rows->Text(0, 0));
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 (std::chrono::system_clock::now() + std::chrono::hours(hours)).time_since_epoch())
                 .count();
  auto claims = core::json::Encode(core::json::Object{{"sub", id},
                                                      {"email", email},
                                                      {"exp", static_cast<long long>(exp)},
                                                      {"role", "authenticated"}});
  std::string token = auth::SignJWT("HS256", R"({"alg":"HS256","typ":"JWT"})", *claims, secret);
  std::printf("%s\n", token.c_str());
  std::fprintf(stderr, "user %s <%s>, token valid for %ld hours\n", id.c_str(), email.c_str(),
               hours);
  return 0;
}
