#include "http/route_match.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace http {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

enum class SegmentKind { kLiteral, kWildcard, kSubtree };

struct Segment {
  SegmentKind kind;
  std::string text;  // decoded literal or wildcard name
};

// How the sets of requests matched by two patterns relate.
enum class Relation { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Relation Inverse(Relation r) {
  if (r == Relation::kMoreGeneral) return Relation::kMoreSpecific;
  if (r == Relation::kMoreSpecific) return Relation::kMoreGeneral;
  return r;
}

Relation Combine(Relation a, Relation b) {
  switch (a) {
    case Relation::kEquivalent:
      return b;
    case Relation::kDisjoint:
      return Relation::kDisjoint;
    case Relation::kOverlaps:
      return b == Relation::kDisjoint ? Relation::kDisjoint : Relation::kOverlaps;
    case Relation::kMoreGeneral:
    case Relation::kMoreSpecific:
      if (b == Relation::kEquivalent) return a;
      if (b == Inverse(a)) return Relation::kOverlaps;
      return b;
  }
  return Relation::kDisjoint;
}

Relation CompareMethods(std::string_view a, std::string_view b) {
  if (a == b) return Relation::kEquivalent;
  if (a.empty()) return Relation::kMoreGeneral;
  if (b.empty()) return Relation::kMoreSpecific;
  if (a == "GET" && b == "HEAD") return Relation::kMoreGeneral;
  if (a == "HEAD" && b == "GET") return Relation::kMoreSpecific;
  return Relation::kDisjoint;
}

Relation CompareSegments(const Segment& a, const Segment& b) {
  bool a_sub = a.kind == SegmentKind::kSubtree, b_sub = b.kind == SegmentKind::kSubtree;
  if (a_sub && b_sub) return Relation::kEquivalent;
  if (a_sub) return Relation::kMoreGeneral;
  if (b_sub) return Relation::kMoreSpecific;
  bool a_wild = a.kind == SegmentKind::kWildcard, b_wild = b.kind == SegmentKind::kWildcard;
  if (a_wild && b_wild) return Relation::kEquivalent;
  if (a_wild) return Relation::kMoreGeneral;
  if (b_wild) return Relation::kMoreSpecific;
  return a.text == b.text ? Relation::kEquivalent : Relation::kDisjoint;
}

bool EndsInSubtree(const std::vector<Segment>& s) {
  return !s.empty() && s.back().kind == SegmentKind::kSubtree;
}

Relation ComparePaths(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size() && !EndsInSubtree(a) && !EndsInSubtree(b)) return Relation::kDisjoint;
  Relation rel = Relation::kEquivalent;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    rel = Combine(rel, CompareSegments(a[i], b[i]));
    if (rel == Relation::kDisjoint) return rel;
  }
  if (a.size() == b.size()) return rel;
  // Only a shorter pattern ending in a subtree can reach the longer one's extra segments.
  if (a.size() < b.size() && EndsInSubtree(a)) return Combine(rel, Relation::kMoreGeneral);
  if (b.size() < a.size() && EndsInSubtree(b)) return Combine(rel, Relation::kMoreSpecific);
  return Relation::kDisjoint;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A segment with a malformed escape is taken as it stands.
std::string DecodeSegment(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::string(s);
    i += 2;
  }
  return PercentDecode(s, false);
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    bool letter = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c >= 0x80;
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A path is clean when it is rooted and has no empty, "." or ".." segment (a trailing "/"
// is allowed).
bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t pos = 1;
  while (pos <= p.size()) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(pos, end - pos);
    bool last = end == p.size();
    if ((seg.empty() && !last) || seg == "." || seg == "..") return false;
    pos = end + 1;
  }
  return true;
}

// Lexical cleaning of a rooted path that keeps a trailing slash.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(pos, end - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto seg : parts) out.append("/").append(seg);
  if (out.empty() || (!p.empty() && p.back() == '/')) out.push_back('/');
  return out;
}

// A redirect target; a backslash is sent escaped because browsers read "/\\host" as "//host",
// another site.
std::string WithQuery(std::string_view path, std::string_view query) {
  std::string out;
  out.reserve(path.size() + query.size() + 1);
  for (char c : path) {
    if (c == '\\') {
      out.append("%5C");
    } else {
      out.push_back(c);
    }
  }
  if (!query.empty()) out.append("?").append(query);
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string HexEscapeNonAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:x}", c);
    }
  }
  return out;
}

}  // namespace

struct Router::Impl {
  struct Route {
    std::string pattern;
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    std::vector<std::string> names;  // wildcard names in path order
    Handler handler;
  };

  struct Node {
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;  // sorted by key
    std::unique_ptr<Node> wildcard;
    std::unique_ptr<Node> subtree;
    std::vector<const Route*> routes;  // one per method at most

    const Node* Literal(std::string_view seg) const {
      auto it = std::lower_bound(literals.begin(), literals.end(), seg,
                                 [](const auto& e, std::string_view k) { return e.first < k; });
      return it != literals.end() && it->first == seg ? it->second.get() : nullptr;
    }

    Node& AddLiteral(const std::string& key) {
      auto it = std::lower_bound(literals.begin(), literals.end(), key,
                                 [](const auto& e, const std::string& k) { return e.first < k; });
      if (it == literals.end() || it->first != key) {
        it = literals.emplace(it, key, std::make_unique<Node>());
      }
      return *it->second;
    }

    // The route serving `method` here: its own, then GET for HEAD, then the method-less one.
    const Route* For(std::string_view method) const {
      const Route* get = nullptr;
      const Route* any = nullptr;
      for (const Route* r : routes) {
        if (r->method == method) return r;
        if (r->method == "GET") get = r;
        if (r->method.empty()) any = r;
      }
      return method == "HEAD" && get != nullptr ? get : any;
    }
  };

  struct Hit {
    const Route* route = nullptr;
    bool exact = false;  // false when a subtree matched a non-empty remainder
  };

  Node root;
  std::vector<std::unique_ptr<Route>> routes;
  std::optional<core::Error> error;

  void Fail(core::ErrorKind kind, std::string message) {
    if (!error) error.emplace(kind, std::move(message));
  }

  static void Begin(Params* out, const Route* r) {
    if (out == nullptr) return;
    out->clear();
    for (const auto& name : r->names) out->emplace_back(name, std::string());
  }

  // Most specific route under `node` for the remaining path `p` ("" or "/..."); `slash`
  // appends one "/" to the path. Tries literal, then wildcard, then subtree, backtracking
  // when a branch has no route for the method. Captures are written on the way back up.
  static Hit Walk(const Node& node, std::string_view p, bool slash, std::string_view method,
                  std::size_t wild, Params* out) {
    if (p.empty() && !slash) {
      const Route* r = node.For(method);
      if (r != nullptr) Begin(out, r);
      return {r, true};
    }
    if (p.empty() || p == "/") {
      // A trailing slash is matched by a subtree only.
      const Route* r = node.subtree ? node.subtree->For(method) : nullptr;
      if (r != nullptr) Begin(out, r);
      return {r, true};
    }
    std::string_view seg = p.substr(1);
    std::size_t cut = seg.find('/');
    std::string_view rest = cut == std::string_view::npos ? std::string_view{} : seg.substr(cut);
    seg = seg.substr(0, cut);
    std::string decoded;
    std::string_view key = seg;
    if (seg.find('%') != std::string_view::npos) {
      decoded = DecodeSegment(seg);
      key = decoded;
    }
    if (const Node* child = node.Literal(key)) {
      Hit h = Walk(*child, rest, slash, method, wild, out);
      if (h.route != nullptr) return h;
    }
    if (node.wildcard && !seg.empty()) {
      Hit h = Walk(*node.wildcard, rest, slash, method, wild + 1, out);
      if (h.route != nullptr) {
        if (out != nullptr) (*out)[wild].second.assign(key);
        return h;
      }
    }
    const Route* r = node.subtree ? node.subtree->For(method) : nullptr;
    if (r != nullptr) Begin(out, r);
    return {r, false};
  }

  static void AddMethods(const Node& node, std::vector<std::string_view>& methods) {
    for (const Route* r : node.routes) {
      if (!r->method.empty()) methods.push_back(r->method);
    }
  }

  // Methods of every route whose path matches, whatever the request method.
  static void Collect(const Node& node, std::string_view p, bool slash,
                      std::vector<std::string_view>& methods) {
    if (p.empty() && !slash) {
      AddMethods(node, methods);
      return;
    }
    if (node.subtree) AddMethods(*node.subtree, methods);
    if (p.empty() || p == "/") return;
    std::string_view seg = p.substr(1);
    std::size_t cut = seg.find('/');
    std::string_view rest = cut == std::string_view::npos ? std::string_view{} : seg.substr(cut);
    seg = seg.substr(0, cut);
    std::string decoded = DecodeSegment(seg);
    if (const Node* child = node.Literal(decoded)) Collect(*child, rest, slash, methods);
    if (node.wildcard && !seg.empty()) Collect(*node.wildcard, rest, slash, methods);
  }

  // Routes the request; `extra` receives the Allow list or the redirect target.
  Outcome Resolve(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                  Params* params, const Route** route, std::string* extra) const {
    std::string cleaned_buf;
    std::string_view path = raw_path;
    bool clean = IsClean(raw_path);
    if (!clean) {
      cleaned_buf = CleanPath(raw_path);
      path = cleaned_buf;
    }
    Hit hit = Walk(root, path, false, method, 0, params);
    bool has_slash = path.back() == '/';
    if (!(hit.route != nullptr && hit.exact) && !has_slash) {
      Hit with_slash = Walk(root, path, true, method, 0, nullptr);
      if (with_slash.route != nullptr && with_slash.exact) {
        *extra = WithQuery(std::string(path) + "/", raw_query);
        return Outcome::kRedirect;
      }
    }
    if (!clean) {
      *extra = WithQuery(cleaned_buf, raw_query);
      return Outcome::kRedirect;
    }
    if (hit.route != nullptr) {
      *route = hit.route;
      return Outcome::kFound;
    }
    std::vector<std::string_view> methods;
    Collect(root, path, false, methods);
    if (!has_slash) Collect(root, path, true, methods);
    if (methods.empty()) return Outcome::kNotFound;
    if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) {
      methods.push_back("HEAD");
    }
    std::sort(methods.begin(), methods.end());
    methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
    extra->clear();
    for (auto m : methods) {
      if (!extra->empty()) extra->append(", ");
      extra->append(m);
    }
    return Outcome::kMethodNotAllowed;
  }

  void Add(std::string_view pattern, Handler handler) {
    auto route = std::make_unique<Route>();
    route->pattern = std::string(pattern);
    auto bad = [&](std::string_view why) {
      Fail(core::ErrorKind::kInvalid, fmt::format("pattern \"{}\": {}", pattern, why));
    };
    if (!handler) return bad("no handler");
    std::string_view rest = pattern;
    if (auto sp = pattern.find_first_of(" \t"); sp != std::string_view::npos) {
      std::string_view method = pattern.substr(0, sp);
      rest = pattern.substr(sp + 1);
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      if (!std::all_of(method.begin(), method.end(), IsTokenChar)) return bad("invalid method");
      route->method = std::string(method);
    }
    if (rest.empty() || rest[0] != '/') return bad("path must start with \"/\"");
    if (!IsClean(rest)) return bad("path is not clean");
    while (!rest.empty()) {
      rest.remove_prefix(1);
      if (rest.empty()) {
        route->segments.push_back({SegmentKind::kSubtree, {}});
        break;
      }
      std::size_t cut = std::min(rest.find('/'), rest.size());
      std::string_view seg = rest.substr(0, cut);
      rest.remove_prefix(cut);
      std::size_t brace = seg.find('{');
      if (brace == std::string_view::npos) {
        route->segments.push_back({SegmentKind::kLiteral, DecodeSegment(seg)});
        continue;
      }
      if (brace != 0 || seg.back() != '}') return bad("a wildcard must be a whole segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$" || name.ends_with("...")) return bad("unsupported wildcard");
      if (!IsIdentifier(name)) return bad(fmt::format("bad wildcard name \"{}\"", name));
      if (std::find(route->names.begin(), route->names.end(), name) != route->names.end()) {
        return bad(fmt::format("duplicate wildcard name \"{}\"", name));
      }
      route->names.emplace_back(name);
      route->segments.push_back({SegmentKind::kWildcard, std::string(name)});
    }
    for (const auto& other : routes) {
      Relation rel = CompareMethods(route->method, other->method);
      if (rel != Relation::kDisjoint)
        rel = Combine(rel, ComparePaths(route->segments, other->segments));
      if (rel == Relation::kEquivalent || rel == Relation::kOverlaps) {
        Fail(core::ErrorKind::kConflict,
             fmt::format("pattern \"{}\" conflicts with pattern \"{}\"", pattern, other->pattern));
        return;
      }
    }
    Node* node = &root;
    for (const auto& s : route->segments) {
      switch (s.kind) {
        case SegmentKind::kLiteral:
          node = &node->AddLiteral(s.text);
          break;
        case SegmentKind::kWildcard:
          if (!node->wildcard) node->wildcard = std::make_unique<Node>();
          node = node->wildcard.get();
          break;
        case SegmentKind::kSubtree:
          if (!node->subtree) node->subtree = std::make_unique<Node>();
          node = node->subtree.get();
          break;
      }
    }
    route->handler = std::move(handler);
    node->routes.push_back(route.get());
    routes.push_back(std::move(route));
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Handle(std::string_view pattern, Handler handler) {
  impl_->Add(pattern, std::move(handler));
}

const std::optional<core::Error>& Router::error() const { return impl_->error; }

Router::Match Router::Find(std::string_view method, std::string_view raw_path,
                           std::string_view raw_query) const {
  Match m;
  const Impl::Route* route = nullptr;
  std::string extra;
  m.outcome = impl_->Resolve(method, raw_path, raw_query, &m.params, &route, &extra);
  switch (m.outcome) {
    case Outcome::kFound:
      m.handler = &route->handler;
      m.pattern = route->pattern;
      break;
    case Outcome::kMethodNotAllowed:
      m.allow = std::move(extra);
      break;
    case Outcome::kRedirect:
      m.location = std::move(extra);
      break;
    case Outcome::kNotFound:
      break;
  }
  if (m.outcome != Outcome::kFound) m.params.clear();
  return m;
}

void Router::Serve(Request& r, ResponseWriter& w) const {
  const Impl::Route* route = nullptr;
  std::string extra;
  switch (impl_->Resolve(r.method, r.raw_path, r.raw_query, &r.path_params, &route, &extra)) {
    case Outcome::kFound:
      route->handler(r, w);
      return;
    case Outcome::kMethodNotAllowed:
      w.Header().Set("Allow", extra);
      Error(w, "Method Not Allowed", 405);
      return;
    case Outcome::kNotFound:
      Error(w, "404 page not found", 404);
      return;
    case Outcome::kRedirect: {
      // A Content-Type set by an outer layer means that layer owns the body.
      auto& h = w.Header();
      bool had_type = h.Has("Content-Type");
      h.Set("Location", HexEscapeNonAscii(extra));
      if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
        h.Set("Content-Type", "text/html; charset=utf-8");
      }
      w.WriteHeader(301);
      if (!had_type && r.method == "GET") {
        w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HtmlEscape(extra)));
      }
      return;
    }
  }
}

}  // namespace http
