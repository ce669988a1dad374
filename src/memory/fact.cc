/*
 * Turns a fact into the text of its file and back, with normalising rules that both directions
 * share. Render writes front matter and a body; LoadFact hands a path to parseFact, which reads
 * the same keys and fills gaps from the file name, the type and the modification time. Parsed
 * facts are kept in a process-wide map guarded by a mutex, which is released while a file is read.
 * Bad field values fall back to defaults instead of failing the load, so a fact is lost only when
 * its file cannot be read.
 */
#include "memory/fact.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "frontmatter/frontmatter.h"
#include "hash/hash.h"
#include "platform/host.h"
#include "text/printf.h"
#include "text/strconv.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::memory {
namespace fs = std::filesystem;
namespace {

// A fact file larger than this is not a fact.
constexpr int64_t kMaxFactFileBytes = 256 << 10;
// With ".md" added a slug comes to at most 255 bytes, the usual limit for one file name.
constexpr size_t kMaxSlugBytes = 252;
constexpr Duration kDay = std::chrono::hours(24);

}  // namespace

// ASCII letters and digits, and every other rune outside the blank,
// punctuation and symbol blocks.
bool WordRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (text::IsSpace(r)) return false;
  // Of this Latin-1 stretch only the feminine and masculine ordinal signs and the micro sign count
  // as letters.
  if (r >= 0xA0 && r <= 0xBF) return r == 0xAA || r == 0xB5 || r == 0xBA;
  if (r == 0xD7 || r == 0xF7) return false;
  // The gaps between the 0xFF00 ranges are deliberate: full-width digits (0xFF10 to 0xFF19) and
  // letters (0xFF21 to 0xFF3A, 0xFF41 to 0xFF5A) fall through and count as word runes.
  const std::pair<char32_t, char32_t> symbols[] = {
      {0x2000, 0x206F}, {0x20A0, 0x20CF}, {0x2100, 0x214F}, {0x2190, 0x2BFF}, {0x3000, 0x303F},  {0xFE30, 0xFE4F},
      {0xFF00, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0x1F000, 0x1FAFF}};
  // A rune inside a range is rejected, except for a few letter-like ones in 0x2100 to 0x214F, such
  // as 0x2102.
  for (auto [lo, hi] : symbols)
    if (r >= lo && r <= hi) return r == 0x2102 || r == 0x2107 || (r >= 0x210A && r <= 0x2113);
  return true;
}

namespace {

std::string lowerTrimmed(std::string_view s) { return text::ToLower(text::Trimmed(s)); }

// A missing key and a blank value both give "", so callers cannot tell them apart.
std::string field(const std::map<std::string, std::string>& f, std::string_view key) {
  auto it = f.find(std::string(key));
  return it == f.end() ? "" : text::Trimmed(it->second);
}

// An unreadable time becomes the zero time, which the rest of the code takes as not set.
Time parseTime(std::string_view s) {
  auto t = text::ParseRFC3339(text::TrimSpace(s));
  return t ? *t : text::kZeroTime;
}

bool isFactType(std::string_view t) { return t == "user" || t == "feedback" || t == "project" || t == "reference"; }

// Gives a file without an id one that is the same on each load, as it depends on nothing but scope
// and slug. The zero bytes keep the parts apart, so "ab" + "c" and "a" + "bc" hash differently.
// Twelve digest bytes give 24 hex digits after "legacy-". Changing any part of the input changes
// the ids of existing files.
std::string legacyID(std::string_view name, std::string_view scope) {
  std::string data = "quillmot-memory-v2";
  data += '\0';
  data += scope;
  data += '\0';
  data += Slug(name);
  const auto digest = hash::Sha256(data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "legacy-";
  for (size_t i = 0; i < 12; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A value that reads back as itself: plain when YAML would take it for a
// string, else double-quoted.
std::string scalar(std::string_view v) {
  // Compared without regard to case: written bare, these could read back as a boolean or null
  // instead of text.
  static const char* const kWords[] = {"true", "false", "yes", "no", "on", "off", "null", "~", "y", "n"};
  bool plain = !v.empty() && !text::IsSpace(static_cast<unsigned char>(v.front())) &&
               !text::IsSpace(static_cast<unsigned char>(v.back()));
  if (plain) {
    const char c = v.front();
    // These first characters have a meaning in YAML or may start a number, so "2024" is written
    // quoted and stays text.
    plain = !(c == '-' || c == '?' || c == ':' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' ||
              c == '#' || c == '&' || c == '*' || c == '!' || c == '|' || c == '>' || c == '\'' || c == '"' ||
              c == '%' || c == '@' || c == '`' || c == '.' || c == '+' || (c >= '0' && c <= '9'));
  }
  // Inside a plain value ": " would start a mapping and " #" a comment, and a line break would end
  // the value.
  if (plain)
    plain = v.find(": ") == std::string_view::npos && v.find(" #") == std::string_view::npos && !v.ends_with(":") &&
            v.find_first_of("\t\r\n\\\"") == std::string_view::npos;
  if (plain)
    for (const char* w : kWords)
      if (text::EqualFold(v, w)) plain = false;
  if (plain) return std::string(v);
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters and pass
  // through unchanged. A line feed becomes \x0a.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string NormalizeType(std::string_view t) {
  const std::string l = lowerTrimmed(t);
  return isFactType(l) ? l : "project";
}

std::string NormalizeFactScope(std::string_view s) { return lowerTrimmed(s) == "global" ? "global" : "project"; }

// An empty result means not set: ResolveActivation then picks a default and Render leaves the line
// out.
std::string NormalizeActivation(std::string_view a) {
  const std::string l = lowerTrimmed(a);
  return l == "pinned" || l == "relevant" ? l : "";
}

std::string NormalizeVolatility(std::string_view v) {
  const std::string l = lowerTrimmed(v);
  return l == "volatile" || l == "stable" || l == "evergreen" ? l : "";
}

// Cleans each dotted segment by itself and drops those with nothing left. "_Build-. .CI" is
// lowered and split into "_build-", " " and "ci"; the blank turns into "_", which is trimmed away,
// and the result is "build.ci". Characters outside the accepted set are removed, not replaced.
std::string NormalizeSubjectKey(std::string_view k) {
  std::vector<std::string> segments;
  const std::string lowered = lowerTrimmed(k);
  for (std::string_view seg : text::Split(lowered, ".")) {
    std::string out;
    for (char c : seg) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
        out += c;
      } else if (c == ' ' || c == '_') {
        out += '_';
      }
    }
    const size_t b = out.find_first_not_of("_-");
    if (b == std::string::npos) continue;
    segments.push_back(out.substr(b, out.find_last_not_of("_-") - b + 1));
  }
  return text::Join(segments, ".");
}

std::string ResolveActivation(const Memory& m) {
  if (std::string a = NormalizeActivation(m.Activation); !a.empty()) return a;
  const std::string type = NormalizeType(m.Type);
  // An empty scope counts as project here, so a fact without one is "relevant" unless it says
  // otherwise.
  return NormalizeFactScope(m.Scope) == "global" && (type == "user" || type == "feedback") ? "pinned" : "relevant";
}

// Expiry is tested first and overrides even "evergreen"; a fact is still valid at the exact moment
// of ExpiresAt. Age runs from the last update, or from creation without one, and a later
// verification restarts it.
std::string Freshness(Time now, const Memory& m) {
  if (!text::IsZeroTime(m.ExpiresAt) && now > m.ExpiresAt) return "expired";
  Time base = text::IsZeroTime(m.UpdatedAt) ? m.CreatedAt : m.UpdatedAt;
  if (!text::IsZeroTime(m.LastVerifiedAt) && m.LastVerifiedAt > base) base = m.LastVerifiedAt;
  // With no usable date, or one in the future, there is no age to judge. This comes before the
  // volatility test, so an undated evergreen fact is "current", not "fresh".
  if (text::IsZeroTime(base) || base > now) return "current";
  Duration fresh, stale;
  const std::string vol = NormalizeVolatility(m.Volatility);
  const std::string type = NormalizeType(m.Type);
  if (vol == "evergreen") return "fresh";
  // An explicit volatility outranks the type: a "stable" reference gets 90 and 365 days instead of
  // 14 and 45.
  if (vol == "volatile") {
    fresh = 7 * kDay, stale = 30 * kDay;
  } else if (vol == "stable" || type == "user" || type == "feedback") {
    fresh = 90 * kDay, stale = 365 * kDay;
  } else if (type == "reference") {
    fresh = 14 * kDay, stale = 45 * kDay;
  } else {
    fresh = 30 * kDay, stale = 180 * kDay;
  }
  const Duration age = now - base;
  // Both limits are inclusive. A project fact with no volatility is fresh up to and including day
  // 30, current through day 180 and stale after that.
  if (age <= fresh) return "fresh";
  return age > stale ? "stale" : "current";
}

// A separator is only remembered and is written when the next word rune arrives, so the slug
// neither starts nor ends with "-" from it: " Build: CI steps! " gives "build-ci-steps". A name
// without word runes gives "", which callers must handle.
std::string Slug(std::string_view name) {
  std::string out;
  bool dash = false;
  std::string_view s = text::TrimSpace(name);
  while (!s.empty()) {
    auto [r, n] = text::DecodeRune(s);
    s.remove_prefix(n);
    if (WordRune(r)) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      text::AppendRune(out, text::ToLowerRune(r));
    } else {
      dash = true;
    }
  }
  if (out.size() <= kMaxSlugBytes) return out;
  // The hash covers the whole slug, so long names that share their first 235 bytes still get
  // different stems. The sizes add up to the limit: 235 + 1 for "-" + 16 hex digits = 252. A rune
  // split by the cut is dropped.
  const uint64_t h = hash::Fnv1a64(out);
  std::string cut = out.substr(0, 235);
  while (!cut.empty() && !text::ValidUTF8(cut)) cut.pop_back();
  return cut + "-" + text::Sprintf("%016x", h);
}

// Joins the words with single blanks, so "  a \n b " gives "a b" and blank input gives "".
std::string OneLine(std::string_view s) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (!s.empty()) {
    auto [r, n] = text::DecodeRune(s);
    if (text::IsSpace(r)) {
      flush();
    } else {
      // The source bytes are copied, not the decoded rune, so bytes that do not decode stay as
      // they were.
      word.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  flush();
  return out;
}

std::string DisplayTitle(const Memory& m) {
  std::string t = OneLine(m.Title);
  if (!t.empty()) return t;
  std::string n = m.Name;
  std::replace(n.begin(), n.end(), '-', ' ');
  return n;
}

std::string ProviderReference(const Memory& m) { return NormalizeFactScope(m.Scope) + "/" + Slug(m.Name) + ".md"; }

// Optional fields are left out when empty, while name and description are written even when blank.
// Text goes through OneLine first because a line break would split a header line.
std::string Render(std::string_view name, const Memory& m) {
  std::string out = "---\n";
  auto line = [&](std::string_view key, std::string_view value) {
    // Values are written as they come: the caller must pass free text through scalar first.
    out += std::string(key) + ": " + std::string(value) + "\n";
  };
  auto stamp = [&](std::string_view key, Time t) {
    // Quoted, so that a YAML reader sees a string and not a timestamp.
    if (!text::IsZeroTime(t)) line(key, "\"" + text::RFC3339UTC(t) + "\"");
  };
  if (!m.ID.empty()) line("id", scalar(m.ID));
  if (m.Revision != 0) line("revision", std::to_string(m.Revision));
  stamp("created_at", m.CreatedAt);
  stamp("updated_at", m.UpdatedAt);
  // The stem passed in is written here, not m.Name, so the header agrees with the file name.
  line("name", m.Name.empty() && name.empty() ? "\"\"" : scalar(name));
  if (std::string t = OneLine(m.Title); !t.empty()) line("title", scalar(t));
  const std::string desc = OneLine(m.Description);
  line("description", desc.empty() ? "\"\"" : scalar(desc));
  if (std::string k = OneLine(m.Keywords); !k.empty()) line("keywords", scalar(k));
  if (std::string a = NormalizeActivation(m.Activation); !a.empty()) line("activation", a);
  if (std::string v = NormalizeVolatility(m.Volatility); !v.empty()) line("volatility", v);
  if (std::string k = NormalizeSubjectKey(m.SubjectKey); !k.empty()) line("subject_key", scalar(k));
  stamp("expires_at", m.ExpiresAt);
  stamp("last_verified_at", m.LastVerifiedAt);
  // Older programs chose the folder from "type" alone: it must agree with
  // the scope, and the real type goes to "fact_type".
  const std::string scope = NormalizeFactScope(m.Scope);
  const std::string type = NormalizeType(m.Type);
  // A project-scoped "feedback" fact is written as type "project" with fact_type "feedback"; a
  // global "reference" becomes type "user" with fact_type "reference". parseFact prefers
  // fact_type, so the real type survives the round trip.
  std::string written = type;
  if (scope == "project" && (type == "user" || type == "feedback")) written = "project";
  if (scope == "global" && (type == "project" || type == "reference")) written = "user";
  out += "metadata:\n  type: " + written + "\n";
  if (written != type) out += "  fact_type: " + type + "\n";
  out += "  scope: " + scope + "\n---\n" + text::Trimmed(m.Body) + "\n";
  return out;
}

namespace {

// Parsed facts by path, valid while the file's identity, size and
// modification time stay the same: every write replaces a fact file by a
// rename (a new inode), so a listing need not parse every file again.
struct parsedFact {
  // File ids are unique only within one volume, so both are needed to identify a file.
  uint64_t volume = 0, id = 0;
  int64_t size = 0;
  Time modified{};
  Memory fact;
};
// On reaching this count the whole map is emptied; there is no order of eviction.
constexpr size_t kMaxParsedFacts = 8192;

// Must be held for every use of the map that parsedFacts returns.
std::mutex parsedMu;
std::unordered_map<std::string, parsedFact>& parsedFacts() {
  // Never freed, so the map outlives static destruction and stays usable by code that runs during
  // exit.
  static auto* facts = new std::unordered_map<std::string, parsedFact>();
  return *facts;
}

std::optional<Memory> parseFact(const std::string& path);

}  // namespace

std::optional<Memory> LoadFact(const std::string& path) {
  auto st = fileutil::osfile::Stat(path);
  if (!st || !st->is_regular) return parseFact(path);
  {
    // The lock ends with this block, so a slow read does not hold up other callers. Two threads
    // may then parse the same file, and the later one overwrites an equal entry.
    std::lock_guard lock(parsedMu);
    auto it = parsedFacts().find(path);
    if (it != parsedFacts().end() && it->second.volume == st->volume && it->second.id == st->file_id &&
        it->second.size == st->size && it->second.modified == st->mod_time)
      return it->second.fact;
  }
  std::optional<Memory> m = parseFact(path);
  // A failed read is not remembered, so the next call tries again.
  if (!m) return m;
  // The file may have changed while it was read: keep it only if it did not.
  auto after = fileutil::osfile::Stat(path);
  if (!after || after->file_id != st->file_id || after->mod_time != st->mod_time || after->size != st->size) return m;
  std::lock_guard lock(parsedMu);
  if (parsedFacts().size() >= kMaxParsedFacts) parsedFacts().clear();
  parsedFacts()[path] = parsedFact{st->volume, st->file_id, st->size, st->mod_time, *m};
  return m;
}

namespace {

std::optional<Memory> parseFact(const std::string& path) {
  auto raw = fileutil::osfile::ReadFileLimited(path, kMaxFactFileBytes);
  if (!raw) return std::nullopt;
  auto split = frontmatter::Split(fileutil::encoding::DecodeToUTF8(*raw));
  const auto& f = split.fields;
  Memory m;
  m.ID = field(f, "id");
  if (auto rev = text::ParseInt(field(f, "revision"), 10, 64); rev && *rev >= 1) m.Revision = *rev;
  m.CreatedAt = parseTime(field(f, "created_at"));
  m.UpdatedAt = parseTime(field(f, "updated_at"));
  m.ExpiresAt = parseTime(field(f, "expires_at"));
  m.LastVerifiedAt = parseTime(field(f, "last_verified_at"));
  m.Activation = NormalizeActivation(field(f, "activation"));
  m.Volatility = NormalizeVolatility(field(f, "volatility"));
  m.SubjectKey = NormalizeSubjectKey(field(f, "subject_key"));
  const std::string factType = lowerTrimmed(field(f, "fact_type"));
  // fact_type comes first, since Render changes "type" when it does not fit the scope.
  m.Type = isFactType(factType) ? factType : NormalizeType(field(f, "type"));
  const std::string scope = lowerTrimmed(field(f, "scope"));
  // Otherwise Scope stays empty instead of becoming "project", so that a caller can fill it in
  // from the folder, as ListArchived does.
  if (scope == "global" || scope == "project") m.Scope = scope;
  m.Name = field(f, "name");
  m.Title = field(f, "title");
  m.Description = field(f, "description");
  m.Keywords = field(f, "keywords");
  m.Body = text::Trimmed(split.body);
  if (m.Name.empty()) {
    m.Name = fs::path(path).filename().string();
    if (m.Name.ends_with(".md")) m.Name.resize(m.Name.size() - 3);
  }
  if (m.ID.empty()) {
    const std::string type = NormalizeType(m.Type);
    // The scope is guessed for the id alone, by the type; m.Scope itself is left empty.
    const std::string idScope =
        !m.Scope.empty() ? m.Scope : (type == "user" || type == "feedback" ? "global" : "project");
    m.ID = legacyID(m.Name, idScope);
  }
  if (m.Revision < 1) m.Revision = 1;
  // Must follow the parsing of the header times, because it fills only those still unset.
  if (auto mtime = platform::FileModTime(path)) {
    const Time t(*mtime);
    if (text::IsZeroTime(m.CreatedAt)) m.CreatedAt = t;
    if (text::IsZeroTime(m.UpdatedAt)) m.UpdatedAt = t;
  }
  return m;
}

}  // namespace

}  // namespace qm::memory
