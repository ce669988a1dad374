// Bounded reading of manifests, path lists and the checks made on disk.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/host.h"
#include "pluginpkg/manifest_internal.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {
namespace {


// A backslash is not counted, although matchElement understands escapes: cleanPortableRelativePath
// has already turned every backslash of a listed path into a slash.
bool hasGlobMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

bool reservedDeviceName(std::string_view element) {
  // Only the text before the first dot counts, and trailing spaces are dropped from it: "aux.txt"
  // gives "aux" and "con .log" gives "con". A name that starts with a dot leaves an empty base,
  // which is not reserved.
  std::string base = text::ToLowerASCII(element.substr(0, element.find('.')));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
  static const std::set<std::string> names = {"con", "prn", "aux", "nul"};
  if (names.contains(base)) return true;
  // Covers com1 to com9 and lpt1 to lpt9. "com0" fails the digit range and "com10" the length, so
  // both are ordinary names.
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9';
}

path::PathStyle hostStyle() { return platform::HostPathStyle(); }

std::string join(const std::string& root, std::string_view rel) {
  return path::Join({root, path::FromSlash(rel, hostStyle())}, hostStyle());
}

// Bounds the size first and the nesting second, so no parser sees a manifest that is too large or
// too deep.
Result<std::string> readBoundedText(const std::string& root, const std::string& path, std::string_view name) {
  // This check gives a clear message with the real size; a file of exactly 1048576 bytes passes
  // it. A failed Stat is not reported here, because the read below meets the same problem and
  // returns its own error.
  if (auto info = fileutil::osfile::Stat(path); info && info->is_regular && info->size > kMaxManifestBytes) {
    return Failf("{}: {} bytes exceeds the limit of {} bytes", name, info->size, kMaxManifestBytes);
  }
  // The limit is passed again because the file may have grown since the Stat.
  auto data = platform::ReadFileBelow(root, path, static_cast<size_t>(kMaxManifestBytes));
  // Passed on without a label, so that IsNotExist still holds and ParseDir can go on to the next
  // layout.
  if (!data) return Fail(data.error());
  std::string text = fileutil::encoding::DecodeToUTF8(*data);
  // Measured on the decoded text, the same text the parser will get, and before a tree is built
  // from it.
  if (!json::NestingWithin(text, kMaxManifestDepth)) {
    return Failf("{}: JSON nested deeper than {} levels", name, kMaxManifestDepth);
  }
  return text;
}

Result<std::string> readPackageText(const std::string& root, const std::string& path) {
  // These files are not parsed as JSON here, so there is no depth check, only the larger limit of
  // 2 << 20, or 2097152 bytes.
  QM_ASSIGN_OR_RETURN(std::string data, platform::ReadFileBelow(root, path, kMaxPackageFileBytes));
  return fileutil::encoding::DecodeToUTF8(data);
}

Result<nlohmann::json> readJSONFile(const std::string& root, const std::string& path, std::string_view name) {
  QM_ASSIGN_OR_RETURN(std::string text, readBoundedText(root, path, name));
  return json::Decode(text);
}

// Null is refused like any other non-object, so a caller with an optional object must test for
// null first, as parseNativeV2 does for "contributes". The first unknown key ends the check.
Result<> refuseUnknownKeys(const nlohmann::json& obj, std::string_view label,
                           std::initializer_list<std::string_view> known) {
  if (!obj.is_object()) return Failf("{}: json: cannot unmarshal {} into object", label, json::KindName(obj));
  for (const auto& [k, v] : obj.items()) {
    bool found = false;
    for (std::string_view want : known) found = found || json::KeyEqualFold(k, want);
    if (!found) return Failf("{}: json: unknown field \"{}\"", label, k);
  }
  return Ok();
}

// Passes success through unchanged and puts the label in front of a failure, so a call can be
// wrapped in place inside QM_TRY.
Result<> labelled(std::string_view label, Result<> r) {
  if (!r) return Fail(Wrap(std::move(r).error(), "{}", label));
  return Ok();
}

// Trims each text as it is stored, so the later name check sees "old" for a manifest that says "
// old ". The first field that cannot be read ends the loop, with the earlier ones already written
// to m.
Result<> readManifestTexts(const nlohmann::json& doc, std::string_view type, Manifest& m) {
  const json::Record r(&doc, std::string(type));
  for (auto [key, field] :
       {std::pair{"name", &m.Name}, std::pair{"version", &m.Version}, std::pair{"description", &m.Description},
        std::pair{"homepage", &m.Homepage}, std::pair{"repository", &m.Repository}}) {
    QM_TRY(r.String(key, *field));
    *field = text::Trimmed(*field);
  }
  return Ok();
}

Result<std::string> cleanPortableRelativePath(std::string_view raw) {
  const std::string_view trimmed = text::TrimSpace(raw);
  std::string p(trimmed);
  // Done before any test, so that "..\x" is caught as "../x" on every host and a network path such
  // as "\\server\share" is caught by the leading slash.
  std::replace(p.begin(), p.end(), '\\', '/');
  auto refuse = [&] {
    return Failf("plugin path {} must be relative and stay inside the plugin root", text::Quote(trimmed));
  };
  if (p.starts_with("/")) return refuse();
  // Needs only the letter and the colon, so the drive-relative "C:x" is refused as well as "C:/x".
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return refuse();
  // Posix rules are used on every host, so a manifest is judged the same everywhere. Cleaning
  // turns "skills/" into "skills" and "a/../../b" into "../b", which the next test refuses.
  p = path::Clean(p, path::PathStyle::Posix);
  // In a cleaned relative path ".." can stand only at the front, so these two tests are enough. A
  // name like "..a" is allowed.
  if (p == ".." || p.starts_with("../")) return refuse();
  // Looks at each element, not just the last, since a device name is refused in the middle too:
  // "docs/aux.txt/x" fails on all hosts.
  for (std::string_view rest = p; !rest.empty();) {
    const size_t slash = rest.find('/');
    if (reservedDeviceName(rest.substr(0, slash))) return refuse();
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return p;
}

Result<> validateRelativePath(std::string_view p) {
  // Blank text must be caught here, because cleanPortableRelativePath would accept it as ".".
  if (text::TrimSpace(p).empty()) return Failf("plugin path is required");
  // The cleaned form is thrown away: this is only a check, and the caller keeps its text as
  // written.
  QM_TRY(cleanPortableRelativePath(p));
  return Ok();
}

// The set both sorts and removes duplicates after cleaning: "b/", "a" and "./b" give "a" and "b".
// One bad path fails the whole list.
Result<std::vector<std::string>> cleanPathList(const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    QM_ASSIGN_OR_RETURN(std::string c, cleanPortableRelativePath(p));
    seen.insert(std::move(c));
  }
  return std::vector<std::string>(seen.begin(), seen.end());
}

// Accepts one path, an array of paths or an array of {"path": ...} objects. An absent or null
// value is an empty list, not an error.
Result<std::vector<std::string>> parseV1PathList(const nlohmann::json* v, std::string_view label) {
  std::vector<std::string> raw;
  if (!v || v->is_null()) return raw;
  if (v->is_string()) {
    raw.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    // Decides the form for the whole array, so mixing is refused: in ["a", {"path":"b"}] the first
    // element is then read as an object and fails. An empty array counts as strings and gives an
    // empty list.
    const bool strings = std::all_of(v->begin(), v->end(), [](const nlohmann::json& e) { return e.is_string(); });
    for (size_t i = 0; i < v->size(); ++i) {
      const nlohmann::json& e = (*v)[i];
      if (strings) {
        raw.push_back(e.get<std::string>());
        continue;
      }
      const std::string elabel = fmt::format("{}[{}]", label, i);
      QM_TRY(refuseUnknownKeys(e, elabel, {"path"}));
      std::string p;
      QM_TRY(labelled(elabel, json::Record(&e, "pathEntry").String("path", p)));
      raw.push_back(std::move(p));
    }
  } else {
    return Failf("{} must be a path string, string array, or object array", label);
  }
  return cleanPathList(raw);
}

// The lenient counterpart of parseV1PathList: other keys in an element are ignored and a null
// element is accepted, while wrong types share one message without an index.
Result<std::vector<std::string>> parseSkillPaths(const nlohmann::json* v) {
  std::vector<std::string> raw;
  if (!v || v->is_null()) return raw;
  auto bad = [] { return Failf("skills must be a path string, string array, or object array"); };
  if (v->is_string()) {
    raw.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    const bool strings = std::all_of(v->begin(), v->end(), [](const nlohmann::json& e) { return e.is_string(); });
    for (const nlohmann::json& e : *v) {
      if (strings) {
        raw.push_back(e.get<std::string>());
        continue;
      }
      if (!e.is_object() && !e.is_null()) return bad();
      const nlohmann::json* p = e.is_object() ? json::FindKeyFold(e, "path") : nullptr;
      if (p && !p->is_null() && !p->is_string()) return bad();
      // A missing or null path becomes empty text, which cleanPathList turns into ".", the plugin
      // root itself.
      raw.push_back(p && p->is_string() ? p->get<std::string>() : "");
    }
  } else {
    return bad();
  }
  return cleanPathList(raw);
}

// With one side empty the other is returned as it is, so the result is sorted and free of
// duplicates only if the inputs are, as lists from cleanPathList are.
std::vector<std::string> unionPathLists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return {all.begin(), all.end()};
}

// Compares text only and follows no links, so callers must resolve both paths first. Using the
// relative path avoids the mistake of a prefix test: from "/p/a", the target "/p/ab" gives "../ab"
// and is outside. The root itself counts as inside, and paths that cannot be related count as
// outside.
bool pathWithinRoot(const std::string& root, const std::string& target) {
  auto rel = path::Rel(root, target, hostStyle());
  return rel && *rel != ".." && !rel->starts_with("../") && !rel->starts_with("..\\");
}

// Matches a single path element against "*", "?", "[...]" and backslash escapes. It works byte by
// byte, so "?" takes one byte and not a whole multi-byte character. A malformed pattern is an
// error, while a mere mismatch is false.
Result<bool> matchElement(std::string_view pat, std::string_view name) {
  // Validates the whole pattern first, so a bad one fails whatever the name.
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == '\\') {
      if (++i >= pat.size()) return Failf("syntax error in pattern");
    } else if (pat[i] == '[') {
      size_t j = i + 1;
      if (j < pat.size() && pat[j] == '^') ++j;
      bool any = false;
      // The first character of a class is literal even if it is "]": "[]a]" holds "]" and "a",
      // while "[]" is never closed and fails.
      while (j < pat.size() && (pat[j] != ']' || !any)) {
        if (pat[j] == '\\') ++j;
        ++j;
        any = true;
      }
      if (j >= pat.size()) return Failf("syntax error in pattern");
      i = j;
    }
  }
  // Backtracking over the last "*".
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  // Tests one byte against the class that starts at the given index and moves that index past the
  // closing bracket. The loop looks for "]" without a bounds check, relying on the validation
  // above to have found it.
  auto classMatch = [&](size_t& at, char c) {
    size_t j = at + 1;
    bool negate = false;
    if (pat[j] == '^') {
      negate = true;
      ++j;
    }
    bool matched = false, first = true;
    while (pat[j] != ']' || first) {
      first = false;
      char lo = pat[j] == '\\' ? pat[++j] : pat[j];
      char hi = lo;
      // A "-" makes a range only when something other than "]" follows: "[a-c]" takes a, b and c,
      // but "[a-]" takes "a" or "-".
      if (j + 2 < pat.size() && pat[j + 1] == '-' && pat[j + 2] != ']') {
        j += 2;
        hi = pat[j] == '\\' ? pat[++j] : pat[j];
      }
      matched = matched || (lo <= c && c <= hi);
      ++j;
    }
    at = j + 1;
    // Inverts the result for a negated class: "[^a]" against "b" has matched false and negate
    // true, which gives true.
    return matched != negate;
  };
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      // Starts by letting the star match nothing, and remembers both positions so that a later
      // mismatch can return here.
      starP = p++;
      starN = n;
      continue;
    }
    if (p < pat.size()) {
      size_t next = p;
      bool ok = false;
      if (pat[p] == '?') {
        ok = true;
        next = p + 1;
      } else if (pat[p] == '[') {
        ok = classMatch(next, name[n]);
      } else if (pat[p] == '\\') {
        ok = pat[p + 1] == name[n];
        next = p + 2;
      } else {
        ok = pat[p] == name[n];
        next = p + 1;
      }
      if (ok) {
        p = next;
        ++n;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    // Lets the last star take one more byte and tries the rest again. For "*.json" on "a.b.json"
    // the first dot fails at "b", and the star grows until it holds "a.b". Earlier stars never
    // need another try.
    p = starP + 1;
    n = ++starN;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The name is used up, so whatever is left of the pattern must have been stars: "a*" matches
  // "a", but "a?" does not.
  return p == pat.size();
}

Result<std::vector<std::string>> globThemePattern(const std::string& root, std::string_view pattern) {
  std::vector<std::string_view> elems;
  for (std::string_view rest = pattern;;) {
    const size_t slash = rest.find('/');
    elems.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  for (std::string_view e : elems) {
    if (!hasGlobMeta(e)) continue;
    // Matching against an empty name serves only to check the syntax. A bad glob thus fails even
    // when its folder is missing and no name would ever be compared with it.
    if (auto ok = matchElement(e, ""); !ok) {
      return Fail(Wrap(std::move(ok).error(), "invalid theme glob {}", text::Quote(pattern)));
    }
  }
  std::vector<std::string> candidates = {path::Clean(root, hostStyle())};
  for (std::string_view e : elems) {
    std::vector<std::string> next;
    for (const std::string& c : candidates) {
      if (!hasGlobMeta(e)) {
        // A plain element is joined without looking at the disk; whether the path exists is found
        // out by checkThemeFile.
        next.push_back(path::Join({c, e}, hostStyle()));
        continue;
      }
      std::error_code ec;
      std::vector<std::string> names;
      // A folder that is missing or cannot be listed ends the loop without an error and simply
      // adds no names.
      for (std::filesystem::directory_iterator it(c, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
      }
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        // Names that begin with a dot get no special treatment, so "*" matches them too.
        if (auto m = matchElement(e, name); m && *m) next.push_back(path::Join({c, name}, hostStyle()));
      }
    }
    candidates = std::move(next);
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

namespace {

// Every failure here is an error, where validateV1Paths only warns about a folder that cannot be
// resolved. The first argument must already be resolved, because it is compared with the file's
// resolved path.
Result<> checkThemeFile(const std::string& realRoot, const std::string& file, std::string_view entry) {
  auto real = fileutil::osfile::EvalSymlinks(file);
  if (!real) return Fail(Wrap(real.error(), "theme {} cannot be resolved", text::Quote(entry)));
  if (!pathWithinRoot(realRoot, real->string())) {
    return Failf("theme {} escapes the plugin root through a symlink", text::Quote(entry));
  }
  // Stat follows links, so a symlink to a regular file inside the root is accepted.
  auto info = fileutil::osfile::Stat(file);
  if (!info) return Fail(Wrap(info.error(), "theme {} is not readable", text::Quote(entry)));
  if (!info->is_regular) return Failf("theme {} is not a regular file", text::Quote(entry));
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> validateV1Paths(const std::string& root, const Manifest& m) {
  std::vector<std::string> warnings;
  std::string realRoot = path::Clean(root, hostStyle());
  // Needed when the root is itself reached through a link: resolved targets would otherwise all
  // seem to lie outside it. If resolving fails, the cleaned path is used instead.
  if (auto r = fileutil::osfile::EvalSymlinks(root)) realRoot = r->string();
  const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
      {"skills", &m.Skills}, {"agents", &m.Agents}, {"commands", &m.Commands}, {"prompts", &m.Prompts}};
  for (const auto& [kind, list] : kinds) {
    for (const std::string& p : *list) {
      const std::string joined = path::Join({root, path::FromSlash(p, hostStyle())}, hostStyle());
      // Lstat sees the link and not its target, so a dangling link is reported as one that cannot
      // be resolved and not as a path that does not exist.
      auto info = fileutil::osfile::Lstat(joined);
      if (!info) {
        if (fileutil::osfile::IsNotExist(info.error())) {
          warnings.push_back(fmt::format("{} path {} does not exist", kind, text::Quote(p)));
        } else {
          warnings.push_back(fmt::format("{} path {} is not readable: {}", kind, text::Quote(p), info.error()));
        }
        continue;
      }
      auto real = fileutil::osfile::EvalSymlinks(joined);
      if (!real) {
        warnings.push_back(fmt::format("{} path {} cannot be resolved: {}", kind, text::Quote(p), real.error()));
        continue;
      }
      if (!pathWithinRoot(realRoot, real->string())) {
        // The one hard failure for these four kinds; absent or unreadable paths above only add a
        // warning and go on.
        return Failf("{} path {} escapes the plugin root through a symlink", kind, text::Quote(p));
      }
    }
  }
  for (const std::string& entry : m.Themes) {
    if (!hasGlobMeta(entry)) {
      const std::string joined = path::Join({root, path::FromSlash(entry, hostStyle())}, hostStyle());
      auto info = fileutil::osfile::Lstat(joined);
      if (!info) {
        if (fileutil::osfile::IsNotExist(info.error())) {
          warnings.push_back(fmt::format("themes path {} does not exist", text::Quote(entry)));
        } else {
          warnings.push_back(fmt::format("themes path {} is not readable: {}", text::Quote(entry), info.error()));
        }
        continue;
      }
      QM_TRY(checkThemeFile(realRoot, joined, entry));
      continue;
    }
    QM_ASSIGN_OR_RETURN(std::vector<std::string> matches, globThemePattern(root, entry));
    if (matches.empty()) warnings.push_back(fmt::format("theme glob {} matched no files", text::Quote(entry)));
    for (const std::string& f : matches) QM_TRY(checkThemeFile(realRoot, f, entry));
  }
  return warnings;
}

std::string ExpandRuntimeCommand(std::string_view command, std::string_view root) {
  return ExpandRuntimeCommand(command, root, hostStyle());
}

std::string ExpandRuntimeCommand(std::string_view command, std::string_view root, path::PathStyle style) {
  constexpr std::string_view kPlaceholder = "${QUILLMOT_PLUGIN_ROOT}";
  // Only a leading placeholder is expanded; one further along in the command stays as text.
  if (!command.starts_with(kPlaceholder)) return std::string(command);
  // With root "/p", "${QUILLMOT_PLUGIN_ROOT}/bin/x" leaves "/bin/x" after the placeholder and
  // becomes "/p/bin/x" under Posix rules.
  return path::Clean(path::Join({root, path::FromSlash(command.substr(kPlaceholder.size()), style)}, style), style);
}

}  // namespace qm::pluginpkg
