/*
 * Turns version texts into an update offer. Equality and ordering both start from the trimmed text
 * without one leading "v"; ordering then splits off the pre-release and compares the dotted cores
 * part by part, looking at the pre-release only when the cores tie. OfferFor joins both results
 * with the pin. No state is kept between calls.
 */
#include "desktop/update/version.h"

#include <charconv>
#include <vector>

#include "base/ascii.h"

namespace qm::desktop::update {

namespace {

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// strconv.Atoi: an optional sign and decimal digits that fit.
bool parseVersionNumber(std::string_view s, long long& out) {
  // std::from_chars takes a minus sign but refuses a plus, so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end pointer must reach the end of the text, so "3rc" is not a number; an overflowing value
  // fails through ec.
  return ec == std::errc() && p == s.data() + s.size();
}

int byteOrder(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string NormalizeKind(std::string_view kind) {
  std::string k = ascii::ToLower(ascii::TrimSpace(kind));
  if (k.empty() || k == "tarball") return "tarball";
  if (k == "deb") return "deb";
  return std::string(kind);
}

std::string normalizeVersion(std::string_view v) {
  std::string_view t = ascii::TrimSpace(v);
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  return std::string(t);
}

std::pair<std::string, std::string> splitPrerelease(std::string_view v) {
  size_t dash = v.find('-');
  // Only the first dash splits: "1.0-rc-2" gives "1.0" and "rc-2".
  if (dash == std::string_view::npos) return {std::string(v), ""};
  return {std::string(v.substr(0, dash)), std::string(v.substr(dash + 1))};
}

bool SameVersion(std::string_view a, std::string_view b) {
  return ascii::ToLower(normalizeVersion(a)) == ascii::ToLower(normalizeVersion(b));
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto [coreA, preA] = splitPrerelease(normalizeVersion(a));
  auto [coreB, preB] = splitPrerelease(normalizeVersion(b));
  // The parts are views into coreA and coreB, which must stay alive and unchanged through the
  // loop.
  auto partsA = splitDots(coreA);
  auto partsB = splitDots(coreB);
  const size_t n = std::max(partsA.size(), partsB.size());
  for (size_t i = 0; i < n; ++i) {
    // A missing part counts as "0", so "1.2" and "1.2.0" tie here although SameVersion tells them
    // apart.
    std::string_view pa = i < partsA.size() ? partsA[i] : "0";
    std::string_view pb = i < partsB.size() ? partsB[i] : "0";
    long long na = 0, nb = 0;
    if (parseVersionNumber(pa, na) && parseVersionNumber(pb, nb)) {
      if (na != nb) return na < nb ? -1 : 1;
      continue;
    }
    if (pa != pb) return byteOrder(pa, pb);
  }
  if (preA == preB) return 0;
  if (preA.empty()) return 1;
  if (preB.empty()) return -1;
  return byteOrder(preA, preB);
}

Offer OfferFor(std::string_view current, std::string_view latest, std::string_view pinned) {
  Offer o;
  o.Differs = !latest.empty() && !SameVersion(latest, current);
  o.Newer = !latest.empty() && CompareVersions(latest, current) > 0;
  if (pinned.empty()) {
    o.Suggest = o.Newer;
  } else if (SameVersion(pinned, current)) {
    o.PinIsCurrent = true;
    o.Pinned = std::string(pinned);
  } else {
    // A pin to some version other than the running one does not hold back the suggestion.
    o.StalePin = true;
    o.Suggest = o.Newer;
  }
  return o;
}

}  // namespace qm::desktop::update
