// The small pure rules: source shapes, request normalisers and names.
#include <filesystem>

#include "installsource/internal.h"
#include "base/ascii.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::installsource {

namespace {

// Every normaliser below compares against lower-case words, so input goes through here first and "
// MCP " is read as "mcp".
std::string lowerTrim(std::string_view v) { return text::ToLower(text::TrimSpace(v)); }

// The extension of the last path element, from its last ".".
std::string urlPathExt(std::string_view path) {
  // A backslash also counts as a separator here. The result keeps its dot ("a/SKILL.md" gives
  // ".md"), and an element without a dot gives an empty string.
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// Trailing slashes are dropped first, so "/a/b/" gives "b". A lone "/" is kept by the size check
// and then gives an empty string.
std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// ^[a-zA-Z0-9._-]+$
bool isNamePart(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A bare host name or a path fails here, which sends plan() on to the local path and package
// checks.
bool isURL(std::string_view text) {
  auto u = url::Parse(text);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

// Only the parsed path is tested, so a query after "SKILL.MD" does not hide the extension.
bool looksLikeMarkdownURL(std::string_view text) {
  auto u = url::Parse(text);
  return u && text::ToLowerASCII(urlPathExt(u->path)) == ".md";
}

bool looksLikeMCPJSONURL(std::string_view text) {
  auto u = url::Parse(text);
  return u && text::ToLowerASCII(lastPathElement(u->path)) == ".mcp.json";
}

// A guess from the wording of the address, with no request made. The host is tried first
// ("mcp.example.com", "my-mcp.example.com"), then "mcp" or "sse" anywhere in the path.
bool looksLikeRemoteMCPEndpoint(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return false;
  const std::string host = text::ToLowerASCII(u->Hostname());
  if (host.starts_with("mcp.") || host.starts_with("mcp-") || host.find(".mcp.") != std::string::npos ||
      host.find("-mcp.") != std::string::npos)
    return true;
  const std::string path = text::ToLowerASCII(u->path);
  return path.find("mcp") != std::string::npos || path.find("sse") != std::string::npos;
}

// Rewrites a GitHub page address to the raw file address: "/o/r/blob/main/a/SKILL.md" becomes
// rawBase + "/o/r/main/a/SKILL.md". Whatever does not fit comes back unchanged, and planURL
// compares the result with its input to learn whether a rewrite took place.
std::string rawGitHubBlobURL(std::string_view text, std::string_view webHost, std::string_view rawBase) {
  auto u = url::Parse(text);
  auto web = url::Parse(webHost);
  if (!u || !web || !ascii::EqualFold(u->Hostname(), web->Hostname()) || u->Port() != web->Port())
    return std::string(text);
  std::string_view p = u->path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto parts = text::Split(p, "/");
  // Five parts are the least that name a file: owner, repository, "blob" or "raw", ref and one
  // path element.
  if (parts.size() < 5 || (parts[2] != "blob" && parts[2] != "raw")) return std::string(text);
  std::string out(rawBase);
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Index 2, the "blob" or "raw" word, is left out because raw addresses have no such element.
  for (size_t i : {size_t(0), size_t(1), size_t(3)}) out.append("/").append(parts[i]);
  for (size_t i = 4; i < parts.size(); ++i) out.append("/").append(parts[i]);
  return out;
}

bool looksLikePackage(std::string_view t) {
  if (t.empty() || t.find_first_of(" \t\n\\") != std::string_view::npos || t.front() == '.' || t.front() == '/')
    return false;
  if (t.front() == '@') {
    auto parts = text::Split(t, "/");
    return parts.size() == 2 && isNamePart(parts[0].substr(1)) &&
           isNamePart(parts[1]);
  }
  return isNamePart(t);
}

bool isExecutable(std::string_view name, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return false;
  const std::string ext = text::ToLowerASCII(std::filesystem::path(std::string(name)).extension().string());
  // These extensions count even when no execute bit is set; other files need the bit for owner,
  // group or others.
  if (ext == ".exe" || ext == ".bat" || ext == ".cmd" || ext == ".ps1") return true;
  return (info.st_mode & 0111) != 0;
}

std::string nameFromURL(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return "skill";
  std::string base = lastPathElement(u->path);
  size_t dot = base.rfind('.');
  // Cuts at the last dot only, so "My.Tool.md" becomes "My.Tool" and then "my.tool".
  if (dot != std::string::npos) base.resize(dot);
  return sanitizeName(base);
}

// Picks the label that best identifies the service: "mcp.example.com" gives "example", and
// "localhost" with port 3000 gives "local-3000".
std::string mcpNameFromURL(std::string_view text) {
  auto u = url::Parse(text);
  if (!u || u->Hostname().empty()) return "mcp";
  std::string host = text::ToLowerASCII(u->Hostname());
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
    return u->Port().empty() ? "local" : sanitizeName("local-" + u->Port());
  }
  std::string_view rest = host;
  for (std::string_view p : {"mcp.", "api.", "www.", "mcp-", "mcp_"})
    if (rest.starts_with(p)) rest.remove_prefix(p.size());
  auto parts = text::Split(rest, ".");
  if (parts.size() == 1) return sanitizeName(rest);
  if (parts.size() == 2) return sanitizeName(parts[0]);
  // A two-letter ending is taken as a country code behind a second-level label, so "example.co.uk"
  // gives "example". At least three parts are certain here, so the index cannot wrap below zero.
  if (parts.back().size() == 2) return sanitizeName(parts[parts.size() - 3]);
  return sanitizeName(parts[parts.size() - 2]);
}

// The result is never empty, has at most 64 characters and starts with a letter or digit, so it
// also satisfies isValidSkillName. "@Scope/My Tool!" becomes "scope-my-tool".
std::string sanitizeName(std::string_view in) {
  std::string s = text::ToLower(text::TrimSpace(in));
  if (!s.empty() && s.front() == '@') s.erase(0, 1);
  for (char& c : s)
    if (c == '/') c = '-';
  std::string out;
  for (char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      // Hyphens present in the input are kept as they are; only runs of rejected bytes collapse
      // into one.
      out += c;
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  auto trim = [](std::string& v, bool front) {
    auto junk = [](char c) { return c == '-' || c == '.' || c == '_'; };
    while (!v.empty() && junk(v.back())) v.pop_back();
    if (front)
      while (!v.empty() && junk(v.front())) v.erase(0, 1);
  };
  trim(out, true);
  if (out.empty()) return "mcp";
  if (out.size() > 64) {
    out.resize(64);
    // The cut may leave a separator at the end. The front was trimmed above, so only the back
    // needs another pass.
    trim(out, false);
  }
  return out;
}

// A map with no usable key becomes nullopt, so callers have one form of "nothing given". If two
// keys are equal after trimming, the one iterated later wins.
std::optional<StringMap> cleanMap(const std::optional<StringMap>& m) {
  if (!m || m->empty()) return std::nullopt;
  StringMap out;
  for (const auto& [k, v] : *m) {
    std::string key = text::Trimmed(k);
    if (!key.empty()) out[key] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string collapseSpaces(std::string_view t) { return text::Join(text::Fields(t), " "); }

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (!text::TrimSpace(t).empty()) return text::Trimmed(t);
  return "";
}

std::string normalizeKind(std::string_view v) {
  std::string s = lowerTrim(v);
  return s == "mcp" || s == "skill" || s == "plugin" ? s : "auto";
}

std::string normalizeMode(std::string_view v) {
  std::string s = lowerTrim(v);
  return s == "copy" || s == "link" || s == "register" ? s : "auto";
}

std::string normalizeTransport(std::string_view v) {
  std::string s = lowerTrim(v);
  if (s == "sse" || s == "http" || s == "stdio") return s;
  if (s == "streamable-http") return "http";
  return "auto";
}

// The flag says whether the word was known. An unknown word still yields "background", so a caller
// that wants to reject it must look at the flag.
std::pair<std::string, bool> normalizeTier(std::string_view v) {
  std::string s = lowerTrim(v);
  if (s.empty() || s == "lazy" || s == "background") return {"background", true};
  if (s == "eager") return {"eager", true};
  return {"background", false};
}

// Unlike the tier, an empty scope is not given a default and reports false.
std::pair<std::string, bool> normalizeScope(std::string_view v) {
  std::string s = lowerTrim(v);
  if (s == "global" || s == "project") return {s, true};
  return {"", false};
}

bool isValidSkillName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Requiring a letter or digit first rules out ".", ".." and hidden file names.
  if (!alnum(n[0])) return false;
  for (char c : n.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace qm::installsource
