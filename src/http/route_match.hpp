#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "http/http.hpp"

namespace http {

// Method-and-path pattern router.
//  - "GET /api/cases/{id}": a method matches only itself, and GET also matches HEAD;
//    a pattern without a method ("/api/") matches every method.
//  - "{name}" matches one non-empty segment; a pattern ending in "/" matches the subtree.
//  - The most specific match wins: literal over "{name}", method over none, exact path
//    over subtree. Registering two patterns neither of which is more specific is an error.
//  - No path match: 404 "404 page not found"; a match for other methods only: 405 with
//    "Allow". "/x" when only "/x/" exists, and unclean paths (".", "..", "//"), get a
//    301 to the right path.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // A malformed or conflicting pattern is recorded and reported by error().
  void Handle(std::string_view pattern, Handler handler);
  const std::optional<core::Error>& error() const;

  enum class Outcome { kFound, kNotFound, kMethodNotAllowed, kRedirect };
  struct Match {
    Outcome outcome = Outcome::kNotFound;
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;     // for kMethodNotAllowed: "GET, HEAD"
    std::string location;  // for kRedirect: path (and query) to go to
    std::string pattern;   // the winning pattern as registered
  };
  // method and raw path (undecoded) as sent, raw query kept for redirects.
  Match Find(std::string_view method, std::string_view raw_path,
             std::string_view raw_query = {}) const;

  // Routes the request: runs the handler with path_params filled, or answers 404/405/301.
  void Serve(Request& r, ResponseWriter& w) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
