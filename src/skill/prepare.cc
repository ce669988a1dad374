/*
 * Adapts a skill's body and allowed tools to where it runs. For a folder skill, the two load
 * functions append reference texts and a list of script paths, going through a root confined to
 * the skill's folder and passing over what they cannot read. For a plugin skill,
 * prepareWithBindings sorts and filters the runtime's MCP bindings, widens the allowed tools
 * through bindAllowedTools and appends a section naming the tools. A small glob matcher decides
 * which binding names a pattern entry covers.
 */
#include "skill/prepare.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "fileutil/encoding/encoding.h"
#include "platform/confined_root.h"
#include "text/strings.h"

namespace qm::skill {
namespace {

namespace fs = std::filesystem;

bool isPattern(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// One class "[...]" at p; advances p past it. nullopt: malformed.
std::optional<bool> matchClass(std::string_view pat, size_t& p, char c) {
  ++p;  // "["
  bool negate = false;
  if (p < pat.size() && pat[p] == '^') {
    negate = true;
    ++p;
  }
  bool matched = false;
  // A "]" in first place does not close the class; it falls to one(), which rejects it bare, so
  // "[]" is malformed while "[\]]" matches a bracket.
  bool first = true;
  while (true) {
    if (p >= pat.size()) return std::nullopt;
    if (pat[p] == ']' && !first) {
      ++p;
      break;
    }
    first = false;
    auto one = [&]() -> std::optional<char> {
      if (p >= pat.size()) return std::nullopt;
      char ch = pat[p];
      if (ch == '\\') {
        if (++p >= pat.size()) return std::nullopt;
        ch = pat[p];
      } else if (ch == '-' || ch == ']') {
        return std::nullopt;
      }
      ++p;
      return ch;
    };
    auto lo = one();
    if (!lo) return std::nullopt;
    char hi = *lo;
    if (p < pat.size() && pat[p] == '-') {
      ++p;
      auto h = one();
      if (!h) return std::nullopt;
      hi = *h;
    }
    // Keeps going after a hit: p must end past the closing bracket, and a later syntax error must
    // still be found.
    if (*lo <= c && c <= hi) matched = true;
  }
  return matched != negate;
}

// Whether the whole pattern is well formed (checked apart so a mismatch
// found early cannot hide a malformed tail).
bool wellFormed(std::string_view pat) {
  for (size_t p = 0; p < pat.size();) {
    if (pat[p] == '\\') {
      if (p + 1 >= pat.size()) return false;
      p += 2;
    } else if (pat[p] == '[') {
      // Tests whether the optional holds a value, not whether 'a' matched; the character passed is
      // arbitrary.
      if (!matchClass(pat, p, 'a')) return false;
    } else {
      ++p;
    }
  }
  return true;
}

// Needs a well-formed pattern: the escape branch reads the next byte unchecked, so a trailing
// backslash would run past the end.
bool matchFrom(std::string_view pat, size_t p, std::string_view name, size_t n) {
  while (p < pat.size()) {
    const char c = pat[p];
    if (c == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      // Tries the rest of the pattern after zero, one, two and more characters, up to a slash or
      // the end. For "*" against "a/b" the tries at 0 and 1 fail, then the slash at 1 stops the
      // search.
      for (size_t k = n;; ++k) {
        if (matchFrom(pat, p, name, k)) return true;
        if (k >= name.size() || name[k] == '/') return false;
      }
    }
    if (n >= name.size()) return false;
    if (c == '?') {
      if (name[n] == '/') return false;
      ++p;
      ++n;
    } else if (c == '[') {
      auto m = matchClass(pat, p, name[n]);
      if (!m || !*m) return false;
      ++n;
    } else {
      char want = c;
      if (c == '\\') want = pat[++p];
      if (name[n] != want) return false;
      ++p;
      ++n;
    }
  }
  return n == name.size();
}

std::vector<std::string> namesOf(const tool::MCPBinding& b) {
  std::vector<std::string> out = tool::MCPBindingAliases(b);
  out.push_back(b.CallableName);
  return out;
}

std::string lowerExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string e(name.substr(dot));
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

bool folderSkill(const std::string& path) { return fs::path(path).filename() == "SKILL.md"; }

// The regular files of a sub-folder of the skill's folder, sorted by name,
// each checked to stay inside the folder.
std::vector<std::string> filesIn(const platform::ConfinedRoot& root, std::string_view sub) {
  std::vector<std::string> out;
  auto entries = root.ReadDir(sub);
  if (!entries) return out;
  for (const platform::DirEntry& e : *entries) {
    if (e.isDir) continue;
    // The listing alone does not settle what a link leads to, so each entry that is not a folder
    // is looked up again through the confined root.
    auto st = root.Stat(std::string(sub) + "/" + e.name);
    if (!st || st->isDir || !st->isRegular) continue;
    out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const Error ErrInvocationUnavailable = Error::Sentinel("skill invocation unavailable");

bool shellMatch(std::string_view pattern, std::string_view name) {
  return wellFormed(pattern) && matchFrom(pattern, 0, name, 0);
}

std::vector<std::string> bindAllowedTools(const std::vector<std::string>& allowed,
                                          const std::vector<tool::MCPBinding>& bindings) {
  if (allowed.empty()) return allowed;
  std::vector<std::string> out;
  std::set<std::string> added;
  // Keeps the first place of each string and drops repeats, so two entries that resolve to the
  // same tool add it once.
  auto add = [&](const std::string& s) {
    if (!s.empty() && added.insert(s).second) out.push_back(s);
  };
  for (const std::string& entry : allowed) {
    const bool pattern = isPattern(entry);
    std::map<std::string, const tool::MCPBinding*> matched;  // by callable name, sorted
    for (const tool::MCPBinding& b : bindings) {
      for (const std::string& n : namesOf(b)) {
        if (pattern ? shellMatch(entry, n) : entry == n) {
          matched.emplace(b.CallableName, &b);
          break;
        }
      }
    }
    if (!pattern) {
      // With no match or several, the entry stays as written instead of picking one tool: "search"
      // offered by servers a and b remains "search".
      if (matched.size() == 1) {
        add(matched.begin()->second->CallableName);
        add(matched.begin()->second->CapabilityID);
      } else {
        add(entry);
      }
      continue;
    }
    add(entry);
    // A pattern that already covers use_capability gets no separate capability ids, so "*" stays
    // alone.
    const bool coversProxy = shellMatch(entry, "use_capability");
    for (const auto& [callable, b] : matched) {
      // An alias can match where the callable name does not: "se?rch" matches "search" but not
      // "mcp__gh__search", so that name is added.
      if (!shellMatch(entry, callable)) add(callable);
      if (!coversProxy) add(b->CapabilityID);
    }
  }
  return out;
}

Skill prepareWithBindings(const Skill& given, std::vector<tool::MCPBinding> bindings) {
  Skill s = given;
  if (text::Trimmed(s.Plugin).empty() || s.runtimeBindingsPrepared) return s;
  // Sorting puts equal callable names side by side for the duplicate check below; being stable, it
  // lets the caller's first one be kept.
  std::stable_sort(bindings.begin(), bindings.end(), [](const tool::MCPBinding& a, const tool::MCPBinding& b) {
    return a.CallableName < b.CallableName;
  });
  std::vector<tool::MCPBinding> kept;
  for (tool::MCPBinding& b : bindings) {
    if (b.CallableName.empty()) continue;
    if (!kept.empty() && kept.back().CallableName == b.CallableName) continue;
    kept.push_back(std::move(b));
  }
  // Returns before the flag is set, so a later call that does have bindings can still apply them.
  if (kept.empty()) return s;
  s.AllowedTools = bindAllowedTools(s.AllowedTools, kept);
  s.runtimeBindingsPrepared = true;
  std::string body = s.Body;
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\r' || body.back() == '\n'))
    body.pop_back();
  body +=
      "\n\n## Runtime MCP tool bindings\n\nThese host-generated bindings are authoritative for this invocation. Use "
      "the exact direct name below; if only `use_capability` is available, use the stable capability ID. Short or "
      "Claude-style MCP names in this skill refer to these bindings.\n";
  for (const tool::MCPBinding& b : kept)
    body += "\n- `" + b.Server + "/" + b.RawName + "` → `" + b.CallableName + "` (capability `" + b.CapabilityID + "`)";
  s.Body = std::move(body);
  return s;
}

// A cheap look first: most skills have neither folder.
bool hasSubfolder(const std::string& path, std::string_view sub) {
  std::error_code ec;
  return fs::exists(fs::path(path).parent_path() / sub, ec);
}

std::string loadBodyWithReferences(const std::string& path, std::string body) {
  if (!folderSkill(path) || !hasSubfolder(path, "references")) return body;
  auto root = platform::ConfinedRoot::Open(fs::path(path).parent_path().string());
  if (!root) return body;
  size_t total = 0;
  for (const std::string& name : filesIn(**root, "references")) {
    if (lowerExt(name) != ".md") continue;
    auto f = (*root)->OpenFile("references/" + name);
    if (!f) continue;
    // One byte over the limit is enough to tell a file that just fits from one that is too large;
    // the latter is skipped whole, not cut.
    auto raw = (*f)->ReadUpTo(kMaxReferenceBytes + 1);
    if (!raw || raw->size() > kMaxReferenceBytes) continue;
    std::string content = text::Trimmed(fileutil::encoding::DecodeToUTF8(*raw));
    // The total counts decoded, trimmed text without headings. A file that would pass the limit is
    // skipped, yet a smaller one later in the order may still fit.
    if (content.empty() || total + content.size() > kMaxReferencesBytes) continue;
    total += content.size();
    body += "\n\n## Reference: " + name.substr(0, name.rfind('.')) + "\n\n" + content;
  }
  return body;
}

std::string loadBodyWithScripts(const std::string& path, std::string body) {
  if (!folderSkill(path) || !hasSubfolder(path, "scripts")) return body;
  const fs::path folder = fs::path(path).parent_path();
  auto root = platform::ConfinedRoot::Open(folder.string());
  if (!root) return body;
  static const std::set<std::string> kExts = {".js", ".pl", ".py", ".rb", ".sh", ".ts", ".php", ".ps1"};
  std::vector<std::string> scripts;
  for (const std::string& name : filesIn(**root, "scripts")) {
    if (name.starts_with(".")) continue;
    // A name without a dot, such as "run", is listed; with a dot its extension must be in the set,
    // so notes.txt is left out.
    if (name.find('.') != std::string::npos && !kExts.contains(lowerExt(name))) continue;
    scripts.push_back(name);
  }
  if (scripts.empty()) return body;
  body +=
      "\n\n## Scripts\n\nRun a listed script with bash using the exact path shown below; quote the path if it "
      "contains spaces.\n\n";
  for (const std::string& name : scripts) body += "- `" + (folder / "scripts" / name).string() + "`\n";
  return body;
}

}  // namespace qm::skill
