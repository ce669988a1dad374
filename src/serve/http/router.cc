/*
 * Keeps the routes in a flat list and picks the best-scoring one for each request. Handle splits a
 * pattern into its method and segments once, and Serve and Has split the request path the same way
 * before trying match on each route. Serve first scores without collecting wildcard values, then
 * matches the winner again to fill PathValues just before calling its handler. Methods of routes
 * that fit the path but not the request are gathered on the way, and they decide between 404 and
 * 405.
 */
#include "serve/http/router.h"

#include <algorithm>

#include "text/strings.h"

namespace qm::serve {

namespace {

// Empty segments are kept: "/a/" gives "a" and "", so it differs from "/a", while "/" gives none.
// The views point into path, whose text must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool methodServes(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler h) {
  // The first space parts the method from the path, so a pattern must contain one.
  size_t sp = pattern.find(' ');
  route rt;
  rt.method = std::string(pattern.substr(0, sp));
  rt.pattern = std::string(pattern);
  std::string_view path = pattern.substr(sp + 1);
  if (path != "/") {
    for (auto s : splitPath(path)) rt.segments.emplace_back(s);
  }
  rt.handler = std::move(h);
  routes_.push_back(std::move(rt));
}

// Starting from 1, a literal segment appends a binary 1 to the score and a wildcard a 0. For
// "/sessions/new", the pattern "/sessions/new" scores 1, 3, 7 and "/sessions/{id}" scores 1, 3, 6,
// so the literal wins. The catch-all's 0 loses to both. Values gathered before a mismatch stay in
// the vector, so pass one only for a route known to match.
int Router::match(const route& rt, const std::vector<std::string_view>& segs,
                  std::vector<std::pair<std::string, std::string>>* values) {
  if (rt.segments.empty()) return 0;  // the catch-all
  if (rt.segments.size() != segs.size()) return -1;
  int score = 1;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& p = rt.segments[i];
    bool wild = p.size() >= 2 && p.front() == '{' && p.back() == '}';
    if (wild) {
      // A wildcard needs text: "/sessions/" does not match "/sessions/{id}".
      if (segs[i].empty()) return -1;
      if (values) values->emplace_back(p.substr(1, p.size() - 2), std::string(segs[i]));
      score = score * 2;
    } else {
      if (p != segs[i]) return -1;
      score = score * 2 + 1;
    }
  }
  return score;
}

void Router::Serve(ResponseWriter& w, const Request& r) const {
  auto segs = splitPath(r.Path);
  const route* best = nullptr;
  int best_score = -1;
  std::vector<std::string> allowed;
  for (const auto& rt : routes_) {
    int score = match(rt, segs, nullptr);
    if (score < 0) continue;
    if (!methodServes(rt.method, r.Method)) {
      if (std::find(allowed.begin(), allowed.end(), rt.method) == allowed.end()) allowed.push_back(rt.method);
      continue;
    }
    // The strict comparison lets the route registered first win a tie.
    if (score > best_score) {
      best = &rt;
      best_score = score;
    }
  }
  if (!best) {
    // GET routes answer HEAD too, so Allow has to name both.
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allowed.push_back("HEAD");
    std::sort(allowed.begin(), allowed.end());
    w.Header().Set("Allow", text::Join(allowed, ", "));
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(allowed.empty() ? 404 : 405);
    w.Write(allowed.empty() ? "404 page not found\n" : "Method Not Allowed\n");
    return;
  }
  // Values left from an earlier dispatch of the same request must not mix with the new ones.
  r.PathValues.clear();
  match(*best, segs, &r.PathValues);
  best->handler(w, r);
}

bool Router::Has(std::string_view path) const {
  auto segs = splitPath(path);
  for (const auto& rt : routes_) {
    // The catch-all matches any path, so counting it would make the answer true for all of them.
    if (!rt.segments.empty() && match(rt, segs, nullptr) >= 0) return true;
  }
  return false;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const auto& rt : routes_) out.push_back(rt.pattern);
  return out;
}

}  // namespace qm::serve
