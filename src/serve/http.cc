/*
 * Holds request headers, reads cookies, path values and query values, splits the request target,
 * and writes cookie and redirect headers. Header fields sit in a flat list of pairs, so insertion
 * order is kept and a name may occur more than once; lookups scan the list and ignore letter case.
 * SplitTarget fills Path and RawQuery from Target, and Query parses RawQuery afresh on each call,
 * so the split has to come first.
 */
#include "serve/http.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace qm::serve {

namespace {
bool sameName(std::string_view a, std::string_view b) { return ascii::EqualFold(a, b); }
}  // namespace

std::string HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) out.push_back(v);
  }
  return out;
}

bool HeaderMap::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) return true;
  }
  return false;
}

// Deletes every field with this name, in whatever letter case, before appending. One field is
// left, and it moves to the end of the list.
void HeaderMap::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

const std::string& RequestBody::blank() {
  static const std::string kBlank;
  return kBlank;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : PathValues) {
    if (k == name) return v;
  }
  return "";
}

url::Values Request::Query() const { return url::ParseQuery(RawQuery).values; }

// Scans all Cookie fields in order; the first exact, case-sensitive name wins. The bool tells a
// cookie with an empty value from a missing one.
std::pair<std::string, bool> Request::Cookie(std::string_view name) const {
  for (const auto& line : Header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      part = ascii::TrimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // The size check keeps a lone quote character from counting as both the opening and the
      // closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return {std::string(v), true};
    }
  }
  return {"", false};
}

bool SplitTarget(Request& r) {
  std::string_view t = r.Target;
  if (t.empty() || t.front() != '/') return false;
  // The cut comes before unescaping, so an escaped %3F stays in the path: "/a%3Fb?x=1" gives Path
  // "/a?b" and RawQuery "x=1". On a bad escape RawQuery is already set while Path keeps its old
  // value.
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  r.RawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  auto p = url::PathUnescape(raw_path);
  if (!p) return false;
  r.Path = *p;
  return true;
}

std::string CookieHeader(std::string_view name, std::string_view value, int max_age, bool secure) {
  std::string s = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax", name, value, max_age);
  if (secure) s += "; Secure";
  return s;
}

void Redirect(ResponseWriter& w, std::string_view location, int status) {
  w.Header().Set("Location", location);
  w.WriteHeader(status);
}

}  // namespace qm::serve
