// A repository in Claude Code's marketplace layout: a catalogue of plugin
// packages, each inside the repository or pinned to a full commit of
// another one. Every entry's folder must lie inside its clone.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "installsource/internal.h"
#include "platform/confined_root.h"
#include "json/decode.h"
#include "path/path.h"
#include "pluginpkg/state.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::installsource {

namespace fs = std::filesystem;

namespace {

// Turns a repository's plugin catalogue into install actions. planClaudeMarketplace checks the
// listing, then resolves an entry's source in one of two ways: a relative path becomes a folder of
// the given clone, while a URL object is fetched through pluginSource and moved to its pinned
// commit. Both ways meet at ParseDir and pluginPackageAction. An unsupported source stops the plan
// when the request names that plugin and is skipped with a warning otherwise. A fetched tree must
// be released here until its release passes to an action's cleanup.
constexpr std::string_view kMarketplaceFile = ".claude-plugin/marketplace.json";
constexpr size_t kMaxMarketplaceEntries = 64;
// 1 << 20 is 1048576 bytes; a larger listing is an error and is not cut short.
constexpr int64_t kMaxMarketplaceBytes = 1 << 20;

// Takes 40 hex digits in either case, so a short SHA, a branch or a tag fails. The planner lowers
// the case before it compares.
bool isFullSHA(std::string_view s) {
  if (s.size() != 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A missing key, a non-string value and a non-object all give "", so a list entry such as 5 is
// treated as nameless.
std::string stringAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool marketplaceSourceIsExternal(std::string_view source) {
  const std::string_view t = text::TrimSpace(source);
  return t.find("://") != std::string_view::npos || t.starts_with("git@");
}

// Brings a listing path to "/" form: ".\plugins\fmt" becomes "./plugins/fmt", then "plugins/fmt".
// Leading ".." parts are not refused here; claudeMarketplaceRelativePath judges them after the
// join.
Result<std::string> cleanMarketplaceRelPath(std::string_view label, std::string_view value) {
  std::string v = text::Trimmed(value);
  if (v.empty()) return Fail(Error::New(text::Sprintf("%s is empty", label)));
  const std::string shown = v;
  if (v.starts_with("./")) v.erase(0, 2);
  std::replace(v.begin(), v.end(), '\\', '/');
  // Must follow the backslash step, so that \\server\share shows as //server/share, and precede
  // the stripping of leading slashes, which would hide it.
  if ((v.size() >= 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':') || v.starts_with("//"))
    return Fail(Error::New(
        text::Sprintf("%s %q must be a relative path inside the marketplace repository", label, shown)));
  // One leading "/" names no drive or volume: it stays inside the repository.
  while (!v.empty() && v.front() == '/') v.erase(0, 1);
  return path::Clean(v.empty() ? "." : v, path::PathStyle::Posix);
}

// Joins first and judges after, so a source may climb out of pluginRoot but not out of the
// repository: root "plugins" with "../extra" gives "extra", while "../../extra" gives "../extra"
// and is refused.
Result<std::string> claudeMarketplaceRelativePath(std::string_view pluginRoot, std::string_view source) {
  const std::string rootText = text::TrimSpace(pluginRoot).empty() ? "." : std::string(pluginRoot);
  QM_ASSIGN_OR_RETURN(std::string root, cleanMarketplaceRelPath("metadata.pluginRoot", rootText));
  QM_ASSIGN_OR_RETURN(std::string src, cleanMarketplaceRelPath("source", source));
  const std::string joined = path::Clean(root + "/" + src, path::PathStyle::Posix);
  if (joined == "." || joined == ".." || joined.starts_with("../"))
    return Fail(Error::New(text::Sprintf("source %q escapes or does not identify a plugin subdirectory", source)));
  return joined;
}

planResult toolState::planClaudeMarketplace(const Context& ctx, const std::string& root, std::string_view commit,
                                            const request& q, const repoRef& ref) const {
  planResult out;
  std::vector<action> acts;
  // Error exits below go through this. Trees already handed to earlier actions are removed, since
  // dropping the actions would leave them on disk. The exchange empties cleanup first so that it
  // cannot run twice. Warnings gathered so far stay in the result.
  auto fail = [&](Error e) {
    for (action& a : acts)
      if (auto c = std::exchange(a.cleanup, nullptr)) c();
    out.actions.clear();
    out.err = std::move(e);
    return out;
  };
  // The listing is the repository's own: read below the clone, never through a link out of it.
  auto listing = platform::ReadFileBelow(root, (fs::path(root) / std::string(kMarketplaceFile)).string(),
                                         static_cast<size_t>(kMaxMarketplaceBytes));
  if (!listing) {
    if (platform::IsMissing(listing.error()))
      return fail(Error::New(text::Sprintf("open %s: no such file or directory", kMarketplaceFile)));
    if (Is(listing.error(), platform::ErrFileTooLarge))
      return fail(Error::New(text::Sprintf("%s is larger than %d bytes", kMarketplaceFile, kMaxMarketplaceBytes)));
    return fail(listing.error());
  }
  auto doc = json::Decode(*listing);
  if (!doc || !doc->is_object())
    return fail(Error::New(text::Sprintf("parse %s: %s", kMarketplaceFile,
                                         doc ? std::string("not a JSON object") : doc.error().Message())));
  if (text::TrimSpace(stringAt(*doc, "name")).empty())
    return fail(Error::New(text::Sprintf("%s has no marketplace name", kMarketplaceFile)));
  std::string pluginRoot;
  if (auto m = doc->find("metadata"); m != doc->end()) pluginRoot = stringAt(*m, "pluginRoot");
  const auto plugins = doc->find("plugins");
  if (plugins == doc->end() || !plugins->is_array() || plugins->empty())
    return fail(Error::New(text::Sprintf("%s contains no plugins", kMarketplaceFile)));
  // Counts the whole listing before the name filter: 65 entries fail even when one plugin is asked
  // for.
  if (plugins->size() > kMaxMarketplaceEntries)
    return fail(Error::New(text::Sprintf("%s contains %d plugins; limit is %d", kMarketplaceFile, plugins->size(),
                                         kMaxMarketplaceEntries)));

  std::string branch = text::Trimmed(ref.ref);
  if (branch.empty()) branch = currentPluginGitBranch(ctx, root);
  if (branch.empty()) branch = "main";
  const std::string selected = text::Trimmed(q.name);
  std::string web = githubWeb;
  while (!web.empty() && web.back() == '/') web.pop_back();
  std::set<std::string> seen;
  bool found = false;
  // The request's name picks the catalogue entry, so the copy passed to pluginPackageAction goes
  // without it.
  request entryReq = q;
  entryReq.name.clear();

  for (const nlohmann::json& entry : *plugins) {
    const std::string name = text::Trimmed(stringAt(entry, "name"));
    // Filtering comes before the entry checks, so a fault in another entry cannot block the named
    // plugin.
    if (!selected.empty() && name != selected) continue;
    found = true;
    if (name.empty()) {
      out.warnings.emplace_back("skipped Claude marketplace entry with an empty name");
      continue;
    }
    if (!pluginpkg::IsValidName(name)) {
      if (!selected.empty())
        return fail(Error::New(text::Sprintf("marketplace plugin %q is not a valid plugin name", name)));
      out.warnings.push_back(text::Sprintf("skipped Claude marketplace plugin %q: not a valid plugin name", name));
      continue;
    }
    // The name is recorded before its source is looked at, so a repeat fails the plan even if the
    // first one is then skipped as external.
    if (!seen.insert(name).second)
      return fail(Error::New(text::Sprintf("%s contains duplicate plugin name %q", kMarketplaceFile, name)));

    const nlohmann::json* src = entry.is_object() && entry.contains("source") ? &entry["source"] : nullptr;
    std::string folder, address, entryCommit;
    preparedSource own{"", "", nullptr};
    if (src && src->is_string()) {
      const std::string s = src->get<std::string>();
      if (marketplaceSourceIsExternal(s)) {
        if (!selected.empty())
          return fail(Error::New(
              text::Sprintf("marketplace plugin %q: external source %q must use a pinned URL object", name, s)));
        out.warnings.push_back(text::Sprintf(
            "skipped Claude marketplace plugin %q: external source %q must use a pinned URL object", name, s));
        continue;
      }
      auto rel = claudeMarketplaceRelativePath(pluginRoot, s);
      // A path that leaves the repository stops the whole plan, selected or not, unlike the
      // external sources skipped above.
      if (!rel) return fail(Error::New(text::Sprintf("plugin %q: %s", name, rel.error().Message())));
      // The joined folder, links resolved, must stay inside the clone.
      auto inside = pluginRootFromClone(root, *rel);
      if (!inside) {
        if (Is(inside.error(), ErrKindMismatch))
          return fail(Error::New(text::Sprintf(
              "plugin %q: source %q escapes or does not identify a plugin subdirectory", name, s)));
        return fail(Error::New(text::Sprintf("plugin %q: %s", name, inside.error().Message())));
      }
      folder = *inside;
      // rel counts from root, so ref.path goes in front of it: branch "main", path "tools" and rel
      // "plugins/fmt" end in /tree/main/tools/plugins/fmt.
      address = web + "/" + ref.owner + "/" + ref.repo + "/tree/" + branch + "/" + joinURLPath({ref.path, *rel});
      entryCommit = std::string(commit);
    } else {
      const std::string kind = src ? stringAt(*src, "source") : "";
      const std::string urlText = src ? text::Trimmed(stringAt(*src, "url")) : "";
      const std::string sha = src ? text::Trimmed(stringAt(*src, "sha")) : "";
      if (!src || !src->is_object() || kind != "url" || !isFullSHA(sha)) {
        if (!selected.empty())
          return fail(Error::New(text::Sprintf("marketplace plugin %q: object source requires source=url, a GitHub "
                                               "URL, and a full 40-character SHA",
                                               name)));
        out.warnings.push_back(
            text::Sprintf("skipped Claude marketplace plugin %q: object source is not a pinned GitHub URL", name));
        continue;
      }
      if (!parseGitHubRepoSource(urlText, githubWeb)) {
        if (!selected.empty())
          return fail(Error::New(
              text::Sprintf("marketplace plugin %q: pinned URL %q is not a GitHub repository", name, urlText)));
        out.warnings.push_back(
            text::Sprintf("skipped Claude marketplace plugin %q: pinned URL is not a GitHub repository", name));
        continue;
      }
      auto prepared = pluginSource(ctx, urlText, "copy");
      if (!prepared) return fail(Error::New(text::Sprintf("marketplace plugin %q: %s", name, prepared.error().Message())));
      own = *prepared;
      const std::string want = text::ToLowerASCII(sha);
      // The fetched tree may stand at another commit than the pinned one. If the checkout fails,
      // the tree is released here, because no action owns it yet.
      if (text::ToLowerASCII(own.commit) != want) {
        if (auto moved = checkoutPluginCommit(ctx, own.root, want); !moved) {
          own.release();
          return fail(Error::New(text::Sprintf("marketplace plugin %q: %s", name, moved.error().Message())));
        }
      }
      folder = own.root;
      address = urlText;
      entryCommit = want;
    }
    // Releases a fetched tree at most once and does nothing for a folder of the marketplace clone.
    // The exits below call it before fail, which reaches only trees that an action owns.
    auto releaseOwn = [&] {
      if (own.release) std::exchange(own.release, nullptr)();
    };
    auto parsed = pluginpkg::ParseDir(folder);
    if (!parsed) {
      releaseOwn();
      return fail(Error::New(text::Sprintf("plugin %q: %s", name, parsed.error().Message())));
    }
    out.warnings.insert(out.warnings.end(), parsed->warnings.begin(), parsed->warnings.end());
    if (parsed->package.Manifest.Name != name) {
      releaseOwn();
      return fail(Error::New(
          text::Sprintf("marketplace plugin %q points to manifest named %q", name, parsed->package.Manifest.Name)));
    }
    auto a = pluginPackageAction(address, entryReq, *parsed);
    if (!a) {
      releaseOwn();
      return fail(a.error());
    }
    a->source = address;
    a->commit = entryCommit;
    a->preparedRoot = folder;
    if (own.release) {
      // An apply in the same call still needs the tree, so its release moves to the action, where
      // fail can also reach it. A plan alone removes the tree now and clears preparedRoot, which
      // would otherwise name a deleted folder.
      if (q.apply) {
        a->cleanup = std::exchange(own.release, nullptr);
      } else {
        releaseOwn();
        a->preparedRoot.clear();
      }
    }
    acts.push_back(std::move(*a));
  }
  if (!selected.empty() && !found)
    return fail(Error::New(text::Sprintf("%s does not contain plugin %q", kMarketplaceFile, selected)));
  // Reached when no plugin was named and the entries were all skipped; a named one has failed or
  // yielded an action by now.
  if (acts.empty()) return fail(Error::New(text::Sprintf("%s contains no supported plugins", kMarketplaceFile)));
  std::stable_sort(acts.begin(), acts.end(), [](const action& a, const action& b) { return a.name < b.name; });
  // unique drops only neighbours, so equal warnings must be sorted together first.
  std::sort(out.warnings.begin(), out.warnings.end());
  out.warnings.erase(std::unique(out.warnings.begin(), out.warnings.end()), out.warnings.end());
  out.actions = std::move(acts);
  return out;
}

}  // namespace qm::installsource
