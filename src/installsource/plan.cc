// Resolving a source and planning: URLs, GitHub repositories (a .mcp.json
// and the skills found through the contents API), local paths and package
// names. Planning writes nothing.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "installsource/internal.h"
#include "json/decode.h"
#include "text/printf.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::installsource {

namespace fs = std::filesystem;

namespace {

bool hasUnsafeGitHubSourceCharacters(std::string_view t) {
  // The bytes are read as unsigned because with a signed char those above 0x7f would be negative
  // and match c <= 0x20.
  for (unsigned char c : t)
    if (c <= 0x20 || c == 0x7f) return true;
  // Unicode white space and C1 controls, as UTF-8.
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    const unsigned char a = t[i], b = t[i + 1];
    if (a == 0xc2 && (b <= 0x9f || b == 0xa0 || b == 0x85)) return true;
    if (a == 0xe2 && i + 2 < t.size() && b == 0x80) {
      const unsigned char c = t[i + 2];
      if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return true;
    }
    if (a == 0xe3 && b == 0x80 && i + 2 < t.size() && (unsigned char)t[i + 2] == 0x80) return true;
    if (a == 0xe1 && b == 0x9a && i + 2 < t.size() && (unsigned char)t[i + 2] == 0x80) return true;
  }
  return false;
}

}  // namespace

// Accepts a repository root or a "tree" address. "/o/r.git/" gives owner "o", repo "r" and an
// empty ref; "/o/r/tree/main/skills/a" gives ref "main" and path "skills/a". Anything else, "blob"
// pages included, gives nullopt so that the caller can try another reading.
std::optional<repoRef> parseGitHubRepoSource(std::string_view source, std::string_view webHost) {
  auto u = url::Parse(source);
  auto web = url::Parse(webHost);
  if (!u || !web || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  if (!text::EqualFold(u->Hostname(), web->Hostname()) || u->Port() != web->Port()) return std::nullopt;
  // The configured host may carry a port (tests); a source may not add one.
  if (u->user || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) return std::nullopt;
  if (web->Port().empty() && !u->Port().empty()) return std::nullopt;
  if (hasUnsafeGitHubSourceCharacters(source)) return std::nullopt;
  // The path is split while still escaped, so an encoded slash stays inside its segment and is
  // rejected after decoding instead of adding a level.
  std::string p = u->EscapedPath();
  if (!p.starts_with("/")) return std::nullopt;
  p.erase(0, 1);
  // This runs before the trailing slash is removed, so one closing slash is accepted but two are
  // not.
  if (p.find("//") != std::string::npos) return std::nullopt;
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return std::nullopt;
  std::vector<std::string> segs;
  for (std::string_view raw : text::Split(p, "/")) {
    auto seg = url::PathUnescape(raw);
    // Decoding can bring out characters that the check on the whole source could not see, such as
    // a space written as %20, so each segment is checked again. Refusing "." and ".." keeps the
    // later API and raw paths inside the repository.
    if (!seg || seg->empty() || *seg == "." || *seg == ".." || seg->find_first_of("/\\") != std::string::npos ||
        hasUnsafeGitHubSourceCharacters(*seg))
      return std::nullopt;
    segs.push_back(*seg);
  }
  if (segs.size() < 2 || !isNamePart(segs[0])) return std::nullopt;
  std::string repo = segs[1];
  // A repository called just ".git" becomes empty here and is refused by isNamePart below.
  if (repo.size() >= 4 && repo.ends_with(".git")) repo.resize(repo.size() - 4);
  if (!isNamePart(repo)) return std::nullopt;
  repoRef r{segs[0], repo, "", ""};
  if (segs.size() == 2) return r;
  if (segs.size() >= 4 && segs[2] == "tree") {
    // The ref is exactly one segment; all that follows it is the path.
    r.ref = segs[3];
    for (size_t i = 4; i < segs.size(); ++i) r.path += (r.path.empty() ? "" : "/") + segs[i];
    return r;
  }
  return std::nullopt;
}

// Joins with single slashes and no slash at either end, skipping empty parts: {"", "repos", "/o/",
// "r"} gives "repos/o/r". Callers add a leading slash themselves when they need one.
std::string joinURLPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) continue;
    if (!out.empty()) out += "/";
    out += p;
  }
  return out;
}

namespace {

// Directories that hold supporting material are not searched, which also saves a request for each.
// An entry without a name is skipped too.
bool skipSkillRepoDir(std::string_view name) {
  const std::string n = text::ToLower(text::TrimSpace(name));
  return n.empty() || n == ".git" || n == ".github" || n == "assets" || n == "scripts" || n == "references" ||
         n == "node_modules";
}

struct contentEntry {
  std::string name, path, type, downloadURL;
};

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The stable sort keeps actions of equal kind and name in the order in which they were found.
std::vector<action> sortedByKindName(std::vector<action> acts) {
  std::stable_sort(acts.begin(), acts.end(), [](const action& a, const action& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
  });
  return acts;
}

// Leaves the actions empty, since callers treat a result as usable only when it has actions and no
// error. The warnings explain what was tried before the failure.
planResult failed(Error e, std::vector<std::string> warnings = {}) {
  planResult r;
  r.err = std::move(e);
  r.warnings = std::move(warnings);
  return r;
}

// The GitHub pieces of planning, over one tool's hosts and fetches.
class githubPlanner {
 public:
  // Only references are kept, so the tool state, context and request must outlive the planner.
  // tryGitHubRepo keeps it on its stack for one call.
  githubPlanner(const toolState& t, const Context& ctx, const request& q) : t_(t), ctx_(ctx), q_(q) {}

  // Lists one repository directory at the given ref through the contents API. Entries come back
  // ordered by path, whatever order the server used.
  Result<std::vector<contentEntry>> fetchContents(const repoRef& r, std::string_view ref, std::string_view dir) {
    auto base = url::Parse(trimSlashes(t_.githubAPI));
    if (!base) return Fail(base.error());
    url::URL u = *base;
    // The base's own path comes first, so an API that is served below a prefix works. An empty dir
    // is skipped by joinURLPath and addresses the repository root.
    u.path = "/" + joinURLPath({base->path, "repos", r.owner, r.repo, "contents", dir});
    u.raw_path.clear();
    // Starts from the query of the configured base, so its parameters survive and only "ref" is
    // replaced.
    url::Values query = base->Query();
    query.Set("ref", std::string(ref));
    u.raw_query = query.Encode();
    const std::string address = u.String();
    QM_ASSIGN_OR_RETURN(std::string body, t_.fetchText(ctx_, address));
    auto doc = json::Decode(body);
    std::vector<contentEntry> out;
    auto read = [&](const nlohmann::json& e) {
      if (!e.is_object()) return;
      contentEntry c;
      auto str = [&](const char* k) {
        // A missing or non-string field reads as an empty string; download_url is null for
        // directories, for example. Later steps test for empty instead of failing the whole
        // listing.
        const auto* v = json::FindKeyFold(e, k);
        return v && v->is_string() ? v->get<std::string>() : std::string();
      };
      c.name = str("name");
      c.path = str("path");
      c.type = str("type");
      c.downloadURL = str("download_url");
      out.push_back(std::move(c));
    };
    if (!doc || !(doc->is_array() || doc->is_object())) {
      return Fail(newErr(ErrManifestInvalid,
                         text::Sprintf("%s: invalid GitHub contents response: %s", address,
                                       doc ? std::string("not an array or object") : doc.error().Message())));
    }
    // The API answers with an array for a directory and a single object for a file, so a path that
    // points straight at one file works as well.
    if (doc->is_array()) {
      for (const auto& e : *doc) read(e);
    } else {
      read(*doc);
    }
    // A fixed order makes the walk, its warnings and the point where the limit is met repeatable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
  }

  // Walks depth first, with one request for each directory. The results are gathered in found and
  // warnings, which all levels share. A listing that fails at any level ends the whole walk.
  Result<> scan(const repoRef& r, std::string_view ref, const std::string& dir, int depth,
                std::vector<skillCandidate>& found, std::vector<std::string>& warnings) {
    // skillRepo starts at depth 0, so four levels are listed: "a/b/c/SKILL.md" is found and
    // "a/b/c/d/SKILL.md" is passed over without an error.
    if (depth > 3) return Ok();
    QM_ASSIGN_OR_RETURN(std::vector<contentEntry> entries, fetchContents(r, ref, dir));
    for (const contentEntry& e : entries) {
      // The count covers the whole walk, not one directory, because found is shared by the
      // recursive calls. Meeting the limit is an error, so no partial list is planned.
      if (found.size() >= kMaxSkillCandidates)
        return Fail(newErr(ErrManifestInvalid,
                           text::Sprintf("too many skills under GitHub repo; limit is %d", kMaxSkillCandidates)));
      if (e.type == "dir") {
        if (skipSkillRepoDir(e.name)) continue;
        QM_TRY(scan(r, ref, e.path, depth + 1, found, warnings));
      } else if (e.type == "file") {
        candidate(r, e, found, warnings);
      }
    }
    return Ok();
  }

  // Fetches and parses one markdown file. Nothing here stops the walk: a file that cannot be used
  // is either reported as a warning or passed over.
  void candidate(const repoRef& r, const contentEntry& e, std::vector<skillCandidate>& found,
                 std::vector<std::string>& warnings) {
    if (e.downloadURL.empty()) return;
    const fs::path p(e.path);
    if (text::ToLowerASCII(p.extension().string()) != ".md") return;
    const bool isSkillMD = text::ToLowerASCII(p.filename().string()) == "skill.md";
    std::string name = p.stem().string();
    // A SKILL.md is named after its folder, so "skills/foo/SKILL.md" gives "foo", and one at the
    // root takes the repository name. Any other file uses its stem, so "skills/foo.md" also gives
    // "foo".
    if (isSkillMD) name = p.has_parent_path() ? p.parent_path().filename().string() : r.repo;
    auto text = t_.fetchText(ctx_, e.downloadURL);
    if (!text) {
      warnings.push_back(e.downloadURL + ": " + text.error().Message());
      return;
    }
    auto c = parseSkillContent(*text, name, e.downloadURL, q_.strict());
    if (!c) {
      // Ordinary documents such as a README also end in .md and are expected not to parse as
      // skills, so only a SKILL.md that fails is worth a warning.
      if (isSkillMD) warnings.push_back(c.error().Message());
      return;
    }
    found.push_back(std::move(*c));
  }

  planResult skillRepo(const repoRef& r, std::string_view ref) {
    std::vector<skillCandidate> found;
    planResult out;
    // The warnings are collected directly in the result, so they reach the caller even when the
    // scan fails.
    if (auto s = scan(r, ref, r.path, 0, found, out.warnings); !s) {
      out.err = s.error();
      return out;
    }
    if (found.empty()) {
      out.err = newErr(ErrNoInstallableManifest,
                       text::Sprintf("no SKILL.md or <name>.md skills found under GitHub repo path %s",
                                     r.path.empty() ? "." : r.path));
      return out;
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    // Remote skills are planned as "copy" whatever mode was asked for, as there is no local folder
    // to link or register.
    for (const auto& c : found) out.actions.push_back(t_.skillAction("copy", q_, c));
    std::stable_sort(out.actions.begin(), out.actions.end(),
                     [](const action& a, const action& b) { return a.name < b.name; });
    return out;
  }

 private:
  const toolState& t_;
  const Context& ctx_;
  const request& q_;
};

}  // namespace

// Tries a URL first, then an existing path, then a package name. The request is not const because
// the "git:" form is rewritten in place, and the later steps must see the new source.
planResult toolState::plan(const Context& ctx, request& q) const {
  // "git:github.com/..." reads as the https URL of the same repository.
  if (auto web = url::Parse(githubWeb); web) {
    const std::string prefix = "git:" + web->host + "/";
    if (q.source.starts_with(prefix)) q.source = web->scheme + "://" + web->host + "/" + q.source.substr(prefix.size());
  }
  if (isURL(q.source)) return planURL(ctx, q);
  const std::string path = resolvePath(q.source);
  struct stat info {};
  // An existing path wins, so a package name is considered only if nothing by that name is on
  // disk.
  if (::stat(path.c_str(), &info) != 0) {
    // A package can only become an MCP server, so the kinds "skill" and "plugin" go on to the
    // error.
    if ((q.kind == "auto" || q.kind == "mcp") && looksLikePackage(q.source)) {
      planResult r;
      r.actions.push_back(packageMCPAction(q));
      return r;
    }
    return failed(newErr(ErrSourceNotReadable,
                         text::Sprintf("source %q is not a readable local path, URL, or supported package name",
                                       q.source)));
  }
  return planLocal(path, info, q);
}

// Tries the readings of a URL from the most specific to the loosest: plugin package, direct file,
// repository, remote endpoint. An explicit kind stops at its own reading with that error, while
// "auto" moves on to the next.
planResult toolState::planURL(const Context& ctx, const request& q) const {
  const std::string download = rawGitHubBlobURL(q.source, githubWeb, githubRaw);
  if (q.kind == "auto" || q.kind == "plugin") {
    planResult p = planGitHubPluginPackage(ctx, q);
    if (!p.actions.empty() && !p.err) return p;
    if (q.kind == "plugin") return p;
    for (action& a : p.actions)
      if (auto c = std::exchange(a.cleanup, nullptr)) c();
  }
  const bool direct = looksLikeMarkdownURL(download) || looksLikeMCPJSONURL(download);
  // With kind "mcp", an address that is neither markdown nor .mcp.json is taken as the endpoint
  // itself, without any fetch.
  if (q.kind == "mcp" && !direct) {
    planResult r;
    r.actions.push_back(remoteMCPAction(download, q));
    return r;
  }
  // A download that differs from the source was rewritten from a blob page, so it names a file
  // even if its extension is unknown.
  if (direct || download != q.source) {
    planResult r = planDownloadedURL(ctx, download, q);
    if (!r.actions.empty() && !r.err) return r;
    if (q.kind != "auto") return r;
  }
  if (planResult r = tryGitHubRepo(ctx, q); !r.actions.empty()) return r;
  if (q.kind == "skill")
    return failed(newErr(ErrKindMismatch,
                         text::Sprintf("URL %q is not a direct markdown skill file or GitHub SKILL.md", q.source)));
  // No manifest was found by now. The address is accepted only if its wording suggests an
  // endpoint, so that an ordinary web page is not planned as a server.
  if (!looksLikeRemoteMCPEndpoint(q.source))
    return failed(newErr(ErrKindMismatch,
                         text::Sprintf("URL %q is not a direct MCP endpoint or skill manifest; provide a raw "
                                       "SKILL.md, .mcp.json, or use kind='mcp' for a remote MCP endpoint",
                                       q.source)));
  planResult r;
  r.actions.push_back(remoteMCPAction(q.source, q));
  return r;
}

// Fetches once and lets the content decide. MCP JSON is tried first, and under "auto" a body
// without server entries is then read as a skill.
planResult toolState::planDownloadedURL(const Context& ctx, std::string_view address, const request& q) const {
  auto text = fetchText(ctx, address);
  if (!text) return failed(text.error());
  if (q.kind == "auto" || q.kind == "mcp") {
    mcpParse m = parseMCPJSON(*text);
    if (!m.err && !m.entries.empty()) {
      planResult r;
      for (auto& e : m.entries) r.actions.push_back(mcpEntryAction(q, address, std::move(e)));
      r.warnings = std::move(m.warnings);
      return r;
    }
  }
  if (q.kind == "auto" || q.kind == "skill") {
    std::string name = text::Trimmed(q.name);
    // The requested name is preferred; otherwise the last path element supplies one, so
    // ".../foo.md" gives "foo".
    if (name.empty()) name = nameFromURL(address);
    auto c = parseSkillContent(*text, name, address, q.strict());
    if (!c) return failed(c.error());
    planResult r;
    r.actions.push_back(skillAction("copy", q, *c));
    return r;
  }
  return failed(newErr(ErrKindMismatch,
                       text::Sprintf("downloaded URL did not contain a requested %s install source", q.kind)));
}

// Never sets an error. No actions means that this reading does not apply, and planURL goes on to
// its next one. Failed attempts are kept as warnings.
planResult toolState::tryGitHubRepo(const Context& ctx, const request& q) const {
  if (q.kind != "auto" && q.kind != "skill" && q.kind != "mcp") return {};
  auto r = parseGitHubRepoSource(q.source, githubWeb);
  if (!r) return {};
  // Without a ref in the address the two usual default branches are tried in turn. All readings of
  // "main" come before "master", and the first that yields actions wins.
  std::vector<std::string> refs = r->ref.empty() ? std::vector<std::string>{"main", "master"}
                                                 : std::vector<std::string>{r->ref};
  std::vector<std::string> warnings;
  githubPlanner gh(*this, ctx, q);
  for (const std::string& ref : refs) {
    if (q.kind == "auto" || q.kind == "mcp") {
      // joinURLPath avoids a doubled slash when the path is empty: ref "main" gives
      // ".../main/.mcp.json", and path "tools" gives ".../main/tools/.mcp.json".
      const std::string address =
          trimSlashes(githubRaw) + "/" + r->owner + "/" + r->repo + "/" + ref + "/" + joinURLPath({r->path, ".mcp.json"});
      request mq = q;
      // The copy is narrowed to "mcp" because under "auto" planDownloadedURL would go on to read a
      // bad .mcp.json as a skill.
      mq.kind = q.kind == "auto" ? "mcp" : q.kind;
      planResult p = planDownloadedURL(ctx, address, mq);
      if (!p.actions.empty() && !p.err) return {std::move(p.actions), warnings, Error()};
      if (p.err) warnings.push_back(address + ": " + p.err.Message());
    }
    if (q.kind == "auto" || q.kind == "skill") {
      planResult p = gh.skillRepo(*r, ref);
      warnings.insert(warnings.end(), p.warnings.begin(), p.warnings.end());
      if (!p.actions.empty() && !p.err) return {std::move(p.actions), warnings, Error()};
      if (p.err)
        warnings.push_back(text::Sprintf("github repo %s/%s@%s: %s", r->owner, r->repo, ref, p.err.Message()));
    }
  }
  planResult out;
  out.warnings = std::move(warnings);
  return out;
}

// Unlike a URL, a local path under "auto" can give several results at once: MCP entries or an
// executable, together with skills. Only a plugin package or a zip is returned alone.
planResult toolState::planLocal(const std::string& path, const struct stat& info, const request& q) const {
  const bool isDir = S_ISDIR(info.st_mode);
  if (!isDir && looksLikeZip(path)) return planZipPlugin(path, q);
  std::vector<action> acts;
  std::vector<std::string> warnings;
  if (isDir && (q.kind == "auto" || q.kind == "plugin")) {
    planResult p = localPluginPackageAction(path, q);
    if (!p.err) return p;
    if (q.kind == "plugin") return p;
    // Under "auto" a folder that is not a plugin package is normal, so the reason is kept as a
    // warning and the search continues.
    warnings.push_back(p.err.Message());
  }
  if (q.kind == "plugin")
    return failed(newErr(ErrNoInstallableManifest, text::Sprintf("%s is not a plugin package folder or .zip", path)));
  if (q.kind == "auto" || q.kind == "mcp") {
    // A folder is searched for the manifest directly inside it; a file must be the manifest
    // itself, which the exact name test below decides.
    const std::string mcpFile = isDir ? (fs::path(path) / ".mcp.json").string() : path;
    mcpParse m;
    if (fs::path(mcpFile).filename() == ".mcp.json") {
      m = readMCPJSON(mcpFile);
      if (!m.err && !m.entries.empty()) {
        for (auto& e : m.entries) acts.push_back(mcpEntryAction(q, mcpFile, std::move(e)));
        warnings.insert(warnings.end(), m.warnings.begin(), m.warnings.end());
      }
    } else {
      m.err = newErr(ErrNoInstallableManifest, text::Sprintf("%s is not a .mcp.json file", mcpFile));
    }
    // An explicit "mcp" must end in a server or an error here. Under "auto" the lack of a manifest
    // is no failure, since skills may still be found.
    if (q.kind == "mcp" && (m.err || m.entries.empty())) {
      // An executable is still an MCP source of its own.
      if (!isDir && isExecutable(path, info) && fs::path(path).filename() != ".mcp.json") {
        return {{localExecutableMCPAction(path, q)}, {}, Error()};
      }
      return failed(m.err ? m.err : newErr(ErrNoInstallableManifest, ".mcp.json has no mcpServers"));
    }
    // The name test keeps a .mcp.json that happens to have its execute bit set from being planned
    // as a program.
    if (!isDir && isExecutable(path, info) && fs::path(path).filename() != ".mcp.json")
      acts.push_back(localExecutableMCPAction(path, q));
  }
  if (q.kind == "auto" || q.kind == "skill") {
    auto skills = localSkillActions(path, info, q);
    if (!skills) {
      // The skill error is final only if a skill was asked for; otherwise it joins the warnings
      // beside any MCP actions found.
      if (q.kind == "skill") return failed(skills.error());
      warnings.push_back(skills.error().Message());
    } else {
      for (auto& a : *skills) acts.push_back(std::move(a));
    }
  }
  if (!acts.empty()) return {sortedByKindName(std::move(acts)), std::move(warnings), Error()};
  return failed(newErr(ErrNoInstallableManifest,
                       text::Sprintf("no installable MCP server, skill, or plugin package found at %s", path)),
                std::move(warnings));
}

// Handles three shapes: a folder with its own SKILL.md, a folder that holds several skills, and a
// single markdown file. The first and last end in single().
Result<std::vector<action>> toolState::localSkillActions(const std::string& path, const struct stat& info,
                                                         const request& q) const {
  const bool strict = q.strict();
  std::vector<action> out;
  // The requested name is applied only here, because one name cannot serve a folder of several
  // skills. Mode "auto" means "copy" for one skill.
  auto single = [&](skillCandidate c) {
    if (!q.name.empty()) c.Name = q.name;
    if (q.mode == "register") {
      out.push_back(skillRootAction(c.RootPath.empty() ? fs::path(path).parent_path().string() : c.RootPath,
                                    {c.Name}, q));
    } else {
      out.push_back(skillAction(q.mode == "link" ? "link" : "copy", q, c));
    }
  };
  if (S_ISDIR(info.st_mode)) {
    const fs::path marker = fs::path(path) / "SKILL.md";
    std::error_code ec;
    // symlink_status does not follow links, so a SKILL.md that is a symlink does not count and the
    // folder is scanned as a collection. The error code overload keeps a missing file from
    // throwing.
    if (!fs::is_regular_file(fs::symlink_status(marker, ec))) {
      QM_ASSIGN_OR_RETURN(std::vector<skillCandidate> found, scanSkillRoot(path, strict));
      if (found.empty())
        return Fail(newErr(ErrNoInstallableManifest,
                           text::Sprintf("no SKILL.md or <name>.md skills found under %s", path)));
      // For a collection "auto" means "register", in contrast to the copy made for a single skill.
      const std::string mode = q.mode == "auto" ? "register" : q.mode;
      if (mode == "register") {
        std::map<std::string, std::vector<std::string>> roots;
        // Skills are grouped so that each root gets one action listing its names. The map orders
        // the roots and the names are sorted below, so the plan is the same on each run.
        for (const auto& c : found) roots[c.RootPath.empty() ? path : c.RootPath].push_back(c.Name);
        for (auto& [r, names] : roots) {
          std::sort(names.begin(), names.end());
          out.push_back(skillRootAction(r, names, q));
        }
      } else {
        for (const auto& c : found) out.push_back(skillAction(mode, q, c));
      }
      return out;
    }
    QM_ASSIGN_OR_RETURN(skillCandidate c, readSkillFile(marker.string(), fs::path(path).filename().string(), strict));
    // The skill is the whole folder, not just its SKILL.md: for "/x/foo" the source is "/x/foo"
    // and the root to register is "/x".
    c.IsDir = true;
    c.SourcePath = path;
    c.RootPath = fs::path(path).parent_path().string();
    single(std::move(c));
    return out;
  }
  const fs::path p(path);
  if (text::ToLowerASCII(p.extension().string()) != ".md")
    return Fail(newErr(ErrKindMismatch, text::Sprintf("not a markdown skill file: %s", path)));
  const bool isSkillMD = text::ToLowerASCII(p.filename().string()) == "skill.md";
  // Follows the same naming as the repository scan: "/x/foo/SKILL.md" and "/x/foo.md" both give
  // "foo".
  const std::string name = isSkillMD ? p.parent_path().filename().string() : p.stem().string();
  QM_ASSIGN_OR_RETURN(skillCandidate c, readSkillFile(path, name, strict));
  // Naming the SKILL.md file directly gives the same source and root as naming its folder, so both
  // spellings lead to the same plan.
  if (isSkillMD) {
    c.IsDir = true;
    c.SourcePath = p.parent_path().string();
    c.RootPath = p.parent_path().parent_path().string();
  } else {
    c.RootPath = p.parent_path().string();
  }
  single(std::move(c));
  return out;
}

}  // namespace qm::installsource
