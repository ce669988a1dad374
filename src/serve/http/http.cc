/*
 * Holds requests' and replies' headers, bodies and cookies apart from any socket. Header lookups
 * scan a list in order, so repeated fields survive and cookie parsing can go through each Cookie
 * line. A body is either bytes already in memory or an arrival shared by its copies, which the
 * first ReadWhole or str() pulls in through a reader. SplitTarget must succeed before Path and
 * RawQuery mean anything.
 */
#include "serve/http/http.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/heap.h"

namespace qm::serve {

namespace {
bool sameName(std::string_view a, std::string_view b) { return ascii::EqualFold(a, b); }
}  // namespace

// The first match wins. A missing field and an empty one both give "", so use Has to tell them
// apart.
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

// Every field of that name goes and the new one lands at the end, so a replaced field loses its
// place.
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

// As for the listener's bodies: megabytes written into fresh memory fault in
// far fewer pages when backed by large ones.
constexpr size_t kLargeBody = size_t{1} << 20;

struct RequestBody::arrival {
  std::mutex mu;
  size_t length = 0;
  std::string start;
  Reader more;
  bool read = false;
  bool whole = false;
  std::string bytes;
  std::function<void(std::string&&)> release;
  // Runs when the last body sharing this arrival goes, handing the memory back even if nothing was
  // read; references from str() end here too.
  ~arrival() {
    if (release) release(std::move(bytes));
  }
};

RequestBody RequestBody::Arriving(size_t length, std::string_view start, Reader more, std::string room,
                                  std::function<void(std::string&&)> release) {
  RequestBody b;
  b.arrival_ = std::make_shared<arrival>();
  b.arrival_->length = length;
  b.arrival_->start = std::string(start.substr(0, length));
  b.arrival_->more = std::move(more);
  b.arrival_->bytes = std::move(room);
  // Drops the old contents but keeps the capacity, which is why room is passed in.
  b.arrival_->bytes.clear();
  b.arrival_->release = std::move(release);
  return b;
}

bool RequestBody::ReadWhole(const std::function<void(std::string_view)>& seen) const {
  if (!arrival_) return true;
  arrival& a = *arrival_;
  // Held for the whole read, so a second caller waits for the outcome. For the same reason seen
  // must not call str() or size() on this body.
  std::lock_guard lock(a.mu);
  if (a.read) return a.whole;
  a.read = true;
  // Written in place as it arrives: no zero fill and no second copy.
  size_t have = 0;
  // With length 10, 4 bytes in start and a reader that gives 3 and then 0, seen gets 4 and then 7
  // bytes, the string ends at size 7 and whole is false.
  a.bytes.resize_and_overwrite(a.length, [&](char* p, size_t n) {
    if (n >= kLargeBody) platform::AdviseLargePages(p, n);
    have = std::min(a.start.size(), n);
    std::memcpy(p, a.start.data(), have);
    if (seen && have > 0) seen(std::string_view(p, have));
    while (have < n) {
      const size_t got = a.more(p + have, n - have);
      if (got == 0) break;
      have += got;
      if (seen) seen(std::string_view(p, have));
    }
    return have;
  });
  a.whole = have == a.length;
  a.start = std::string();
  // Frees whatever the reader captured, such as the listener's connection.
  a.more = nullptr;
  return a.whole;
}

const std::string& RequestBody::str() const {
  // A streamed body may block here, and one cut short returns just what arrived; only ReadWhole
  // tells.
  if (!arrival_) return bytes_ ? *bytes_ : blank();
  ReadWhole();
  return arrival_->bytes;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : PathValues) {
    if (k == name) return v;
  }
  return "";
}

url::Values Request::Query() const { return url::ParseQuery(RawQuery).values; }

// For b, the line a=1; b="x=y" gives x=y: the split is at the first equals sign and one pair of
// quotes is dropped.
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
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return {std::string(v), true};
    }
  }
  return {"", false};
}

bool SplitTarget(Request& r) {
  std::string_view t = r.Target;
  if (t.empty() || t.front() != '/') return false;
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  r.RawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  // Unescaped only after the split, so /a%3Fb?c=1 gives the path /a?b and the query c=1.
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
