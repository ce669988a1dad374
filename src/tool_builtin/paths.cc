/*
 * Turns a tool's path argument into a ResolvedPath, either below a registered read-only folder or
 * against the workspace folder. resolveReadablePath asks PathResolver::Resolve first and falls
 * back to resolveIn, so a reference that Resolve declines is treated as an ordinary workspace path
 * with External false. Registration and lookup both pass tokens through normalizeReadToken, which
 * keeps map keys and arguments comparable, and the map is guarded by a shared mutex. DisplayFor
 * and ErrorText map the other way, from disk paths back to tokens.
 */
#include "tool_builtin/paths.h"

#include <algorithm>
#include <mutex>

#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::tool::builtin {

PathRules HostRules() { return {platform::HostPathStyle(), platform::PathsCaseInsensitive()}; }
PathRules WindowsRules() { return {path::PathStyle::Windows, true}; }

namespace {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty needle is found at every position, so the loop below would not end.
  if (from.empty()) return s;
  // The search resumes behind the inserted text, so a replacement that contains the needle is not
  // replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string SlashesTo(std::string s, char sep) {
  std::replace(s.begin(), s.end(), '/', sep);
  return s;
}

bool IsReservedDeviceName(std::string_view elem) {
  // The part before the first dot names the device: "nul.txt" is NUL too.
  std::string stem = text::ToUpper(elem.substr(0, elem.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* n : kNames) {
    if (stem == n) return true;
  }
  // Exactly one digit must follow: "com1.log" gives the stem "COM1" and matches, "COM10" does not.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9') {
    return true;
  }
  return false;
}

// A path that stays below where it starts, on any system.
bool IsLocalSlashPath(std::string_view p) {
  if (p.empty() || p[0] == '/' || p.find(':') != std::string_view::npos) return false;
  // Every element is tested, so a device name in the middle of a path is refused like one at its
  // end.
  for (std::string_view elem : text::Split(p, "/")) {
    if (elem == "..") return false;
    if (IsReservedDeviceName(elem)) return false;
  }
  return true;
}

}  // namespace

std::string normalizeReadToken(std::string_view t) {
  std::string s(text::TrimSpace(t));
  // One "@" is dropped, so "@ref/tok///" and "ref/tok" give the same key.
  if (!s.empty() && s[0] == '@') s.erase(0, 1);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> cleanReadSubpath(std::string_view t) {
  std::string s(text::TrimSpace(t));
  std::replace(s.begin(), s.end(), '\\', '/');
  // One leading slash is forgiven: "ref/tok//src" leaves "/src" here and reaches "src".
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  if (s.empty() || s == ".") return ".";
  // Cleaning comes before the locality check, so "a/../b" passes as "b" while "../secret" keeps
  // its ".." and is refused. Windows rules apply whatever the host's style.
  std::string cleaned = path::ToSlash(path::Clean(s, path::PathStyle::Windows), path::PathStyle::Windows);
  if (cleaned == ".") return ".";
  if (!IsLocalSlashPath(cleaned)) return std::nullopt;
  return cleaned;
}

void PathResolver::RegisterReadRoot(std::string_view token, std::string_view folder) {
  std::string tok = normalizeReadToken(token);
  if (tok.empty()) return;
  std::string dir = path::Clean(text::TrimSpace(folder), rules_.style);
  std::unique_lock lock(mu_);
  // Registering a token again replaces its folder.
  roots_[std::move(tok)] = std::move(dir);
}

std::optional<ResolvedPath> PathResolver::Resolve(std::string_view arg) const {
  const std::string a = normalizeReadToken(arg);
  if (a.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  if (auto it = roots_.find(a); it != roots_.end()) {
    return ResolvedPath{it->second, it->first, it->second, it->first, true, rules_};
  }
  for (const auto& [tok, dir] : roots_) {
    // The slash after the token is required; otherwise "ref/tok2" would count as lying below
    // "ref/tok".
    if (a.size() <= tok.size() || !a.starts_with(tok) || a[tok.size()] != '/') continue;
    std::optional<std::string> sub = cleanReadSubpath(std::string_view(a).substr(tok.size() + 1));
    if (!sub) return std::nullopt;
    if (*sub == ".") return ResolvedPath{dir, tok, dir, tok, true, rules_};
    std::string p = path::Join({dir, SlashesTo(*sub, path::Separator(rules_.style))}, rules_.style);
    return ResolvedPath{std::move(p), tok + "/" + *sub, dir, tok, true, rules_};
  }
  return std::nullopt;
}

std::vector<std::string> PathResolver::TokensIn(std::string_view t) const {
  std::vector<std::string> out;
  if (t.empty()) return out;
  std::shared_lock lock(mu_);
  for (const auto& [tok, dir] : roots_) {
    if (t.find(tok) != std::string_view::npos) out.push_back(tok);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ResolvedPath::DisplayFor(std::string_view p) const {
  if (!External) return std::string(p);
  auto rel = path::Rel(Root, p, Rules.style);
  if (!rel) return std::string(p);
  const std::string slash = path::ToSlash(*rel, Rules.style);
  if (slash == ".") return DisplayRoot;
  // A relative path that climbs out means p is not below Root, so it is shown as given.
  if (!IsLocalSlashPath(slash)) return std::string(p);
  return DisplayRoot + "/" + slash;
}

std::string ResolvedPath::ErrorText(const Error& err) const {
  if (!err) return {};
  if (!External) return err.Message();
  // What follows the folder keeps its separators: "D:\outside\proj\x" becomes "ref/tok\x".
  return ReplaceAll(err.Message(), Root, DisplayRoot);
}

std::string resolveIn(std::string_view base, std::string_view p, PathRules rules) {
  if (base.empty()) return std::string(p);
  if (p.empty() || p == ".") return std::string(base);
  if (path::IsAbs(p, rules.style)) return std::string(p);
  return path::Join({base, p}, rules.style);
}

std::string resolveSessionTemp(const sessiontemp::Manager& temp, std::string_view p, PathRules rules) {
  if (!temp || p.empty()) return std::string(p);
  std::string s(p);
  // Separators change in the copy alone; without a placeholder the caller gets p back untouched.
  std::replace(s.begin(), s.end(), '\\', '/');
  const size_t slash = s.find('/');
  const std::string head = s.substr(0, slash);
  const std::string rest = slash == std::string::npos ? "" : s.substr(slash + 1);
  bool hit = false;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const std::string n = name;
    // The "$" forms must match in case, the "%" form need not: "$tmpdir/x" stays as it is,
    // "%temp%/x" expands.
    if (head == "$" + n || head == "${" + n + "}" || text::EqualFold(head, "%" + n + "%")) {
      hit = true;
      break;
    }
  }
  if (!hit) return std::string(p);
  // A lease is acquired just when no folder exists yet. If that yields none either, the
  // placeholder is returned unexpanded.
  std::string dir = temp.Dir();
  if (dir.empty()) {
    // The current folder outlives the lease.
    if (auto lease = temp.Acquire()) dir = lease->Dir();
  }
  if (dir.empty()) return std::string(p);
  if (rest.empty()) return dir;
  return path::Join({dir, SlashesTo(rest, path::Separator(rules.style))}, rules.style);
}

ResolvedPath resolveReadablePath(std::string_view workDir, std::string_view arg, const PathResolver* paths,
                                 PathRules rules) {
  if (paths) {
    if (auto r = paths->Resolve(arg)) return *r;
  }
  std::string p = resolveIn(workDir, arg, rules);
  return ResolvedPath{p, p, p, p, false, rules};
}

}  // namespace qm::tool::builtin
