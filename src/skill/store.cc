/*
 * Turns skill folders into Skill records and answers lookups over them. The constructor fixes the
 * paths, owners and disabled names; roots() orders the folders by precedence, discoverRoot walks
 * one through scanDir, and parseSkill reads a file by way of the parse cache. Discovered joins the
 * results with the built-ins, and List, Read, SlashList and ReadSlash work from it, so their
 * answers come from a fresh scan. The cache and the runtime facts sit behind shared pointers with
 * a mutex each, which lets const methods change them. SlashStamp walks the same roots without
 * parsing and has to follow scanDir's rules.
 */
#include "skill/store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "config/skill_path.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "frontmatter/frontmatter.h"
#include "platform/confined_root.h"
#include "platform/env.h"
#include "platform/pathstat.h"
#include "platform/userdirs.h"
#include "skill/builtin.h"
#include "skill/builtincontent/builtincontent.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::skill {
namespace fs = std::filesystem;
namespace {

// Whether path names something below root, judged by the cleaned names alone.
bool lexicallyBelow(const std::string& root, const std::string& path) {
  // Both sides are normalized first, so a path such as root/a/../../x comes out as ../x and is
  // refused. Whole path elements are compared, so a folder named ..x is not mistaken for the
  // parent.
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  return !rel.empty() && !rel.is_absolute() && *rel.begin() != "..";
}

// Entries must be lower case, because rawMarker lowercases a line's key before comparing it with
// them.
constexpr std::string_view kMarkerKeys[] = {"description",       "name",     "runas",  "context",   "agent",
                                            "allowed-tools",     "model",    "effort", "read-only", "triggers",
                                            "negative-triggers", "auto-use", "cost",   "color",     "invocation",
                                            "requires",          "profiles"};

std::string fieldOf(const std::map<std::string, std::string>& f, std::string_view key) {
  auto it = f.find(std::string(key));
  return it == f.end() ? "" : text::Trimmed(it->second);
}

// "[a, 'b']", "a, b" and a YAML list (already joined) read the same.
std::vector<std::string> csvList(std::string_view raw) {
  std::string_view v = text::TrimSpace(raw);
  // Brackets are dropped just as a pair; the length test keeps a lone bracket from counting as
  // both ends.
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = text::TrimSpace(v.substr(1, v.size() - 2));
  std::vector<std::string> out;
  if (v.empty()) return out;
  for (std::string_view item : text::Split(v, ",")) {
    // Quotes are stripped after the split, so they do not protect a comma: 'a,b' gives a and b.
    // Items left empty are dropped, so a,,b gives two.
    item = text::TrimSpace(item);
    while (!item.empty() && (item.front() == '"' || item.front() == '\'')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == '"' || item.back() == '\'')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

bool boolField(std::string_view v) {
  const std::string l = text::ToLowerASCII(text::TrimSpace(v));
  return l == "1" || l == "on" || l == "yes" || l == "true";
}

// Gives the allowed word in lower case, or an empty string for a word outside the list, so a
// misspelt value reads the same as an absent one.
std::string oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  const std::string l = text::ToLowerASCII(text::TrimSpace(v));
  for (std::string_view a : allowed)
    if (l == a) return l;
  return "";
}

// The raw-line test for front matter that did not parse or held only blank markers.
bool rawMarker(std::string_view content) {
  auto lines = text::Split(content, "\n");
  if (lines.empty() || text::TrimSpace(lines[0]) != "---") return false;
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (text::TrimSpace(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  // Index 0 is the opening marker, so 0 can stand for no closing line. Without one the text is not
  // front matter and its lines are not searched.
  if (close == 0) return false;
  for (size_t i = 1; i < close; ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = text::ToLowerASCII(text::TrimSpace(lines[i].substr(0, colon)));
    for (std::string_view m : kMarkerKeys)
      if (key == m) return true;
  }
  return false;
}

// Parsed fields count when they hold a value; the raw lines are the fallback, where the key alone
// is enough, so a blank description: line still marks the file.
bool hasSkillMarker(std::string_view content, const std::map<std::string, std::string>& fields) {
  for (std::string_view m : kMarkerKeys)
    if (!fieldOf(fields, m).empty()) return true;
  return rawMarker(content);
}

// Shared by scanDir and slashStamper::tree: both must skip the same folders, or a stamp would
// cover a different tree from the one a scan reads. It limits descent alone; a SKILL.md directly
// inside such a folder is looked for separately.
bool skipScanDir(const std::string& name) {
  if (name.starts_with(".")) return true;
  const std::string l = text::ToLowerASCII(name);
  return l == "assets" || l == "scripts" || l == "references" || l == "node_modules";
}

std::string statusOf(const std::string& dir) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  // The error code is examined even though the path does not exist, so that a plain absence is
  // told apart from a failed lookup, such as a denied parent folder.
  if (ec || !fs::exists(st)) return (ec && ec != std::errc::no_such_file_or_directory) ? "unreadable" : "missing";
  if (!fs::is_directory(st)) return "not-directory";
  // Opening the folder is the real test, since a folder can be examined and still refuse to be
  // listed.
  fs::directory_iterator it(dir, ec);
  return ec ? "unreadable" : "ok";
}

// Blank input gives an empty string, which callers skip. A leading ~ counts just when it stands
// alone or before a separator; ~bob is an ordinary relative name and lands under base. The result
// is cleaned by name, without resolving links.
std::string resolveUserPath(std::string_view raw, const std::string& home, const std::string& base) {
  std::string p = text::Trimmed(raw);
  if (p.empty()) return "";
  if (p == "~") {
    p = home;
  } else if (p.starts_with("~/") || p.starts_with("~\\")) {
    p = (fs::path(home) / p.substr(2)).string();
  }
  fs::path path(p);
  if (path.is_relative()) path = fs::path(base) / path;
  return path.lexically_normal().string();
}

std::string mappedAgentTool(const std::string& t) {
  static const std::map<std::string, std::string> table = {
      {"read", "read_file"}, {"write", "write_file"},   {"edit", "edit_file"},
      {"bash", "bash"},      {"grep", "grep"},          {"glob", "glob"},
      {"ls", "ls"},          {"webfetch", "web_fetch"}, {"websearch", "web_search"}};
  auto it = table.find(text::ToLowerASCII(t));
  // An unknown tool keeps its spelling, while known ones match in any case: Read gives read_file,
  // and Foo stays Foo.
  return it == table.end() ? t : it->second;
}

}  // namespace

std::ostream& DiscardWriter() {
  // No buffer: every write fails before touching anything, so concurrent
  // scans can share it.
  static std::ostream out(nullptr);
  return out;
}

int ClampMaxDepth(int64_t depth) {
  if (depth == 0) return 3;
  if (depth < 1) return 1;
  if (depth > 5) return 5;
  // The value lies between 1 and 5 here, so narrowing it loses nothing.
  return static_cast<int>(depth);
}

// Held through a shared pointer so that the const Configure methods can replace the facts, and
// copies of a store see the same ones. Both pointers are read and written under mu.
struct Store::runtimeFacts {
  mutable std::mutex mu;
  std::shared_ptr<const ToolBindings> bindings;
  std::shared_ptr<const InvocationPolicy> policy;
};

// The order matters: the home folder feeds the product folder, and the project root feeds the base
// against which relative custom and excluded paths are resolved. Without a project, that base is
// the working directory at construction time.
Store::Store(Options opts) {
  facts_ = std::make_shared<runtimeFacts>();
  homeDir_ = opts.HomeDir;
  if (homeDir_.empty()) homeDir_ = platform::UserHomeDir().value_or("");
  quillmotHomeDir_ = opts.QuillmotHomeDir;
  if (quillmotHomeDir_.empty()) {
    quillmotHomeDir_ =
        !opts.HomeDir.empty() ? (fs::path(homeDir_) / ".quillmot").string() : config::storageRootDir("home");
  }
  if (!opts.ProjectRoot.empty()) {
    std::error_code ec;
    auto abs = fs::absolute(opts.ProjectRoot, ec);
    projectRoot_ = ec ? opts.ProjectRoot : abs.lexically_normal().string();
  }
  std::string base = projectRoot_;
  if (base.empty()) {
    std::error_code ec;
    base = fs::current_path(ec).string();
  }
  for (const auto& raw : opts.CustomPaths) {
    std::string p = resolveUserPath(raw, homeDir_, base);
    // Repeats are dropped by a linear search instead of a set, because the configured order is
    // also the order of precedence.
    if (!p.empty() && std::find(customPaths_.begin(), customPaths_.end(), p) == customPaths_.end()) {
      customPaths_.push_back(std::move(p));
    }
  }
  // Keys are canonical so that roots() can look a folder up however it was spelled. Two spellings
  // of one folder merge their owners: b, a and a, c become a, b, c. A folder with just blank owner
  // names keeps an empty list.
  auto owners = [](const std::map<std::string, std::vector<std::string>>& in) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [dir, names] : in) {
      const std::string key = config::CanonicalSkillPath(dir);
      if (key.empty()) continue;
      std::set<std::string> uniq;
      for (const auto& n : names)
        if (std::string t = text::Trimmed(n); !t.empty()) uniq.insert(std::move(t));
      auto& list = out[key];
      list.insert(list.end(), uniq.begin(), uniq.end());
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return out;
  };
  pluginPaths_ = owners(opts.PluginPaths);
  pluginAgentPaths_ = owners(opts.PluginAgentPaths);
  for (const auto& raw : opts.ExcludedPaths) {
    std::string p = resolveUserPath(raw, homeDir_, base);
    // Stored in the canonical form that roots() computes for each candidate; a path kept as
    // written would miss a folder reached through a link.
    if (!p.empty()) excludedPaths_.insert(config::CanonicalSkillPath(p));
  }
  // Lookups in this set must go through SkillNameKey as well, as Discovered and Read do.
  for (const auto& name : opts.DisabledSkills)
    if (std::string key = config::SkillNameKey(name); !key.empty()) disabled_.insert(std::move(key));
  maxDepth_ = ClampMaxDepth(opts.MaxDepth);
  disableBuiltins_ = opts.DisableBuiltins;
  disableDiscovery_ = opts.DisableDiscovery;
  // The store borrows this stream, so a caller's stream has to outlive it.
  stderr_ = opts.Stderr ? opts.Stderr : &std::cerr;
  cache_ = std::make_shared<parseCache>();
}

// The order of candidates is the order of precedence, since List keeps the first skill of a name.
// Folder state is taken again on each call, so a folder created later is picked up without a new
// store.
std::vector<Store::discoveryRoot> Store::roots() const {
  std::vector<discoveryRoot> out;
  if (disableDiscovery_) return out;
  struct candidate {
    std::string dir;
    std::string scope;
    bool marker;
  };
  std::vector<candidate> cands;
  if (!projectRoot_.empty()) {
    for (std::string_view conv : config::kConventionFolders) {
      // The marker flag is set for .claude folders: a loose .md file there counts as a skill only
      // if its front matter says so.
      cands.push_back({(fs::path(projectRoot_) / conv / "skills").string(), "project", conv == ".claude"});
    }
  }
  for (const auto& p : customPaths_) cands.push_back({p, "custom", false});
  if (!quillmotHomeDir_.empty()) cands.push_back({(fs::path(quillmotHomeDir_) / "skills").string(), "global", false});
  // A QUILLMOT_HOME that is set to something not blank leaves the user's convention folders out;
  // the product's own folder above remains.
  if (text::TrimSpace(platform::Getenv("QUILLMOT_HOME")).empty() && !homeDir_.empty()) {
    const std::string productKey = quillmotHomeDir_.empty() ? "" : config::CanonicalSkillPath(quillmotHomeDir_);
    for (std::string_view conv : config::kConventionFolders) {
      const std::string convDir = (fs::path(homeDir_) / conv).string();
      // The product folder is itself one of the candidates already, so a convention folder that
      // resolves to it would be scanned twice.
      if (!productKey.empty() && config::CanonicalSkillPath(convDir) == productKey) continue;
      cands.push_back({(fs::path(convDir) / "skills").string(), "global", conv == ".claude"});
    }
  }
  // Resolving a folder's links costs a system call per path element, and a
  // polled page asks for the roots on every request: only a configured
  // exclusion or plugin folder needs the canonical form.
  const bool keyed = !excludedPaths_.empty() || !pluginPaths_.empty() || !pluginAgentPaths_.empty();
  out.reserve(cands.size());
  for (auto& c : cands) {
    const std::string key = keyed ? config::CanonicalSkillPath(c.dir) : std::string();
    if (keyed && excludedPaths_.contains(key)) continue;
    discoveryRoot& r = out.emplace_back();
    // The new element is already in out, hence the minus one: priorities start at 0 and have no
    // gaps where a folder was excluded.
    r.root = Root{c.dir, c.scope, static_cast<int>(out.size() - 1), statusOf(c.dir)};
    r.requireFlatMarker = c.marker;
    if (!keyed) continue;
    if (auto it = pluginPaths_.find(key); it != pluginPaths_.end()) r.plugins = it->second;
    if (auto it = pluginAgentPaths_.find(key); it != pluginAgentPaths_.end()) r.forceSubagent = !it->second.empty();
  }
  return out;
}

std::vector<Root> Store::Roots() const {
  std::vector<Root> out;
  for (auto& r : roots()) out.push_back(r.root);
  return out;
}

std::optional<Skill> ParseSkillText(std::string_view raw, const std::string& path, const std::string& default_name,
                                    const std::string& scope, bool require_marker, std::ostream& warn) {
  // The splitter and the raw marker test both work on this normalized text, so they see the same
  // lines.
  const std::string content = builtincontent::NormalizeText(raw);
  frontmatter::SplitResult split = frontmatter::Split(content);
  const auto& f = split.fields;
  // Tested before the description warning, so an ordinary document in a folder that requires
  // markers is passed over quietly.
  if (require_marker && !hasSkillMarker(content, f)) return std::nullopt;
  Skill s;
  const std::string name = fieldOf(f, "name");
  // An unusable name in the front matter does not reject the file; the caller's default, a file
  // stem or folder name in a scan, takes over.
  s.Name = IsValidName(name) ? name : default_name;
  s.Description = fieldOf(f, "description");
  if (s.Description.empty()) {
    warn << "warning: skill " << text::Quote(s.Name) << " (" << path
         << ") has no description; add a \"description:\" line to its front matter\n";
  }
  s.Body = text::Trimmed(split.body);
  std::string tools = fieldOf(f, "allowed-tools");
  // The tools key is read just when allowed-tools is absent or blank. A value of [] is neither, so
  // it gives an empty list without the fallback.
  if (tools.empty()) tools = fieldOf(f, "tools");
  s.AllowedTools = csvList(tools);
  s.RunAs = runAsFrom(fieldOf(f, "runas"), fieldOf(f, "context"), fieldOf(f, "agent"));
  s.Model = fieldOf(f, "model");
  s.Effort = fieldOf(f, "effort");
  s.ReadOnly = boolField(fieldOf(f, "read-only"));
  s.Triggers = csvList(fieldOf(f, "triggers"));
  s.NegativeTriggers = csvList(fieldOf(f, "negative-triggers"));
  s.AutoUse = oneOf(fieldOf(f, "auto-use"), {"require", "prefer", "suggest", "off"});
  s.Cost = oneOf(fieldOf(f, "cost"), {"low", "medium", "high"});
  s.Color = fieldOf(f, "color");
  // Anything other than manual, a missing field included, means auto.
  s.Invocation = text::EqualFold(fieldOf(f, "invocation"), "manual") ? "manual" : "auto";
  s.Requires = csvList(fieldOf(f, "requires"));
  std::set<std::string> seen;
  // Repeats are found after lowercasing, and unknown words are kept apart instead of being lost:
  // Economy, economy, fast gives economy in Profiles and fast in InvalidProfiles.
  for (const std::string& p : csvList(fieldOf(f, "profiles"))) {
    std::string l = text::ToLowerASCII(text::TrimSpace(p));
    if (l.empty() || !seen.insert(l).second) continue;
    (l == "economy" || l == "balanced" || l == "vedidadu" ? s.Profiles : s.InvalidProfiles).push_back(l);
  }
  s.Scope = scope;
  s.Path = path;
  return s;
}

// The file's modification time may lag behind a write by a clock tick, so
// only files left alone for this long are answered from the cache.
constexpr std::chrono::seconds kSettledAfter{2};
constexpr size_t kMaxCachedFiles = 8192;

// An entry answers for a file only while size and modification time both match. An empty skill is
// a result too: it remembers that the text was no skill. The warning is kept so that a cached
// answer can repeat it. Access to files needs mu.
struct Store::parseCache {
  struct entry {
    int64_t size = 0;
    int64_t modTimeNs = 0;
    std::optional<Skill> skill;
    std::string warning;
  };
  std::mutex mu;
  std::map<std::string, entry> files;
};

// Stats the file, tries the cache, then reads and parses. The lock is not held during the read, so
// two scans may parse the same file at once and the later one overwrites the entry. Failed reads
// are not cached and are tried again at the next scan.
std::optional<Skill> Store::parseSkillFile(const std::string& path, const std::string& default_name,
                                           const std::string& scope, bool require_marker, std::ostream& warn) const {
  auto st = platform::StatPath(path);
  if (!st) return std::nullopt;
  // A file of exactly 1048576 bytes is still read.
  if (st->size > static_cast<int64_t>(kMaxSkillFileBytes)) {
    warn << "warning: skill file " << path << " is " << st->size << " bytes, over the 1 MiB limit; skipped\n";
    return std::nullopt;
  }
  std::string key = path;
  // The record takes its fallback name and scope from the arguments, so both belong in the key. A
  // path cannot hold a NUL, which keeps the parts from running together.
  for (const std::string* part : {&default_name, &scope}) key += '\0' + *part;
  key += require_marker ? "\0m" : "\0-";
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A file written one second ago is read again, one written three seconds ago may come from the
  // cache. A modification time in the future gives a negative age and so counts as unsettled.
  const bool settled =
      now - st->modTimeNs > std::chrono::duration_cast<std::chrono::nanoseconds>(kSettledAfter).count();
  if (settled) {
    std::lock_guard lock(cache_->mu);
    auto it = cache_->files.find(key);
    if (it != cache_->files.end() && it->second.size == st->size && it->second.modTimeNs == st->modTimeNs) {
      warn << it->second.warning;
      return it->second.skill;
    }
  }
  // A project skill is the workspace's: its file is read below the workspace,
  // so a link out of it (to a key, a credentials file) is skipped. Every file
  // is a regular one read without blocking, never a device or a FIFO.
  // A custom root the project names inside the workspace is the workspace's too.
  // A workspace file with other hard links is another file's name: skipped.
  auto bytes = !projectRoot_.empty() && (scope == "project" || lexicallyBelow(projectRoot_, path))
                   ? platform::ReadSoleFileBelow(projectRoot_, path, kMaxSkillFileBytes)
                   : platform::ReadRegularFile(path, kMaxSkillFileBytes);
  if (!bytes) {
    // A file that vanished between the stat and the read is treated like one that was not there,
    // without a warning.
    if (!platform::IsMissing(bytes.error())) warn << "warning: " << bytes.error().Message() << "; skill skipped\n";
    return std::nullopt;
  }
  const std::string raw = fileutil::encoding::DecodeToUTF8(*bytes);
  // Collected apart from warn because the same text goes to the caller now and into the cache
  // entry for later scans.
  std::ostringstream warning;
  std::optional<Skill> s = ParseSkillText(raw, path, default_name, scope, require_marker, warning);
  warn << warning.str();
  if (settled) {
    std::lock_guard lock(cache_->mu);
    if (cache_->files.size() >= kMaxCachedFiles) cache_->files.clear();
    // Size and time come from the stat before the read. If the file changed in between, the next
    // stat no longer matches and the file is parsed again.
    cache_->files[key] = {st->size, st->modTimeNs, s, warning.str()};
  }
  return s;
}

std::optional<Skill> Store::parseSkill(const std::string& path, const std::string& default_name,
                                       const std::string& scope, bool require_marker, std::ostream& warn) const {
  // References and scripts are read on every scan: the cache knows only SKILL.md.
  std::optional<Skill> s = parseSkillFile(path, default_name, scope, require_marker, warn);
  // References are expanded first and scripts work on that result. The cached record keeps the
  // plain body, so neither expansion is stored.
  if (s) s->Body = loadBodyWithScripts(path, loadBodyWithReferences(path, std::move(s->Body)));
  return s;
}

void Store::ConfigureToolBindings(std::shared_ptr<const ToolBindings> bindings) const {
  std::lock_guard lock(facts_->mu);
  facts_->bindings = std::move(bindings);
}

void Store::ConfigureInvocationPolicy(std::shared_ptr<const InvocationPolicy> policy) const {
  std::lock_guard lock(facts_->mu);
  facts_->policy = std::move(policy);
}

// The pointer is copied under the lock and used after it is released, so the lookup does not hold
// up other callers and the bindings stay alive if they are replaced meanwhile. The prepared flag
// keeps a second call from binding again.
Skill Store::Prepare(const Skill& s) const {
  std::shared_ptr<const ToolBindings> bindings;
  {
    std::lock_guard lock(facts_->mu);
    bindings = facts_->bindings;
  }
  if (!bindings || text::Trimmed(s.Plugin).empty() || s.runtimeBindingsPrepared) return s;
  return prepareWithBindings(s, bindings->For(s));
}

Result<> Store::ValidateInvocation(const Skill& s) const {
  std::shared_ptr<const InvocationPolicy> policy;
  {
    std::lock_guard lock(facts_->mu);
    policy = facts_->policy;
  }
  // Without a policy nothing can be judged missing, so the skill passes.
  if (s.Requires.empty() || !policy) return {};
  const std::vector<std::string> missing = policy->Missing(s.Requires);
  if (missing.empty()) return {};
  return Fail(text::GoErrorf("%w: skill %q requires unavailable capabilities: %s", ErrInvocationUnavailable, s.Name,
                             text::Join(missing, ", ")));
}

// Lists one folder, takes its .md files and its subfolders with a SKILL.md as skills, and descends
// into the rest. The root has depth 1, so with a maximum of 3 the deepest find is
// root/a/b/c/SKILL.md.
void Store::scanDir(const std::string& dir, const discoveryRoot& r, int depth, std::set<std::string>& visited,
                    std::vector<Skill>& out, std::ostream& warn) const {
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  const std::string key = (ec ? fs::path(dir) : real).lexically_normal().string();
  // Keyed by the resolved path, so a link back to a folder already walked ends here instead of
  // repeating its skills.
  if (!visited.insert(key).second) return;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return;
  // Directory order is unspecified; sorting makes the winner among equal names in one root the
  // same on each scan.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path entry = fs::path(dir) / name;
    std::error_code sec;
    const auto st = fs::status(entry, sec);  // through a link, its target decides
    if (sec) continue;
    std::optional<Skill> found;
    if (fs::is_regular_file(st)) {
      const auto dot = name.rfind('.');
      if (dot != std::string::npos && text::EqualFold(std::string_view(name).substr(dot), ".md")) {
        const std::string stem = name.substr(0, dot);
        if (IsValidName(stem)) found = parseSkill(entry.string(), stem, r.root.Scope, r.requireFlatMarker, warn);
      }
    } else if (fs::is_directory(st) && IsValidName(name)) {
      std::error_code mec;
      if (fs::is_regular_file(entry / "SKILL.md", mec)) {
        // No marker is asked for here: the file name SKILL.md already says what the file is.
        found = parseSkill((entry / "SKILL.md").string(), name, r.root.Scope, false, warn);
      }
    }
    if (found) {
      // Below the root's own entries a skill needs a description to be listed. Kept or not, a
      // parsed skill folder is not entered, so its other .md files do not turn up as skills.
      if (depth == 1 || !found->Description.empty()) out.push_back(std::move(*found));
      continue;
    }
    // The name rule does not apply to descent: a folder called _x cannot be a skill but is still
    // searched.
    if (depth < maxDepth_ && fs::is_directory(st) && !skipScanDir(name)) {
      scanDir(entry.string(), r, depth + 1, visited, out, warn);
    }
  }
}

std::vector<Skill> Store::discoverRoot(const discoveryRoot& r, std::ostream& warn) const {
  // The set is new for each root, so a folder reachable from two roots is found in both and
  // precedence decides between them.
  std::set<std::string> visited;
  std::vector<Skill> out;
  scanDir(r.root.Dir, r, 1, visited, out, warn);
  // Agent files are adapted after parsing: they run as subagents on manual call, and tool names
  // are mapped and made unique, so Read, read, Foo becomes read_file, Foo. The four model words
  // below are cleared; any other model value is kept.
  if (r.forceSubagent) {
    for (Skill& s : out) {
      s.RunAs = "subagent";
      s.Invocation = "manual";
      std::vector<std::string> tools;
      for (const auto& t : s.AllowedTools) {
        std::string m = mappedAgentTool(text::Trimmed(t));
        if (!m.empty() && std::find(tools.begin(), tools.end(), m) == tools.end()) tools.push_back(std::move(m));
      }
      s.AllowedTools = std::move(tools);
      const std::string model = text::ToLowerASCII(text::TrimSpace(s.Model));
      if (model == "opus" || model == "haiku" || model == "sonnet" || model == "inherit") s.Model.clear();
    }
  }
  return out;
}

// Disabled names are dropped here, before precedence, so a disabled skill cannot win a name or
// show up in a slash list. Turning discovery off also leaves out the built-ins.
std::vector<Skill> Store::Discovered() const {
  std::vector<Skill> out;
  if (disableDiscovery_) return out;
  for (const auto& r : roots()) {
    if (r.root.Status != "ok") continue;
    for (Skill& s : discoverRoot(r, *stderr_)) {
      if (disabled_.contains(config::SkillNameKey(s.Name))) continue;
      if (r.plugins.empty()) {
        out.push_back(std::move(s));
        continue;
      }
      // Each owner gets its own copy, so one file in a folder owned by a and b appears as a:deploy
      // and b:deploy.
      for (const auto& plugin : r.plugins) {
        Skill copy = s;
        copy.Plugin = plugin;
        if (r.forceSubagent) copy.SlashPrefix = plugin + ":agent";
        out.push_back(std::move(copy));
      }
    }
  }
  // Added last, so a file with the same name takes precedence over a built-in.
  if (!disableBuiltins_) {
    for (Skill& s : builtinSkills())
      if (!disabled_.contains(config::SkillNameKey(s.Name))) out.push_back(std::move(s));
  }
  return out;
}

std::vector<Skill> Store::List() const {
  std::vector<Skill> out;
  std::set<std::string> names;
  for (Skill& s : Discovered())
    if (names.insert(s.Name).second) out.push_back(std::move(s));
  std::sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) { return a.Name < b.Name; });
  return out;
}

std::vector<Skill> Store::SlashList() const { return VisibleSlashSkills(Discovered()); }

// A walk over more than scanDir reads: every folder it could enter (found
// skills and repeated folders are not pruned, the depth bound is the same)
// and every file whose text it could parse, so no change to a list escapes.
struct Store::slashStamper {
  std::string out;
  Time now;
  bool unsettled = false;
  int maxDepth;

  // Identity, size and time; false when the path cannot be examined.
  bool stamp(const std::string& path, fileutil::osfile::FileInfo* kind = nullptr) {
    auto info = fileutil::osfile::Stat(path);
    out += path;
    if (!info) {
      // Absence is written down as well, so a SKILL.md that appears later changes the stamp.
      out += "=-;";
      return false;
    }
    out += '=' + std::to_string(info->volume) + ':' + std::to_string(info->file_id) + ':' +
           std::to_string(info->size) + ':' + std::to_string(info->mod_time.time_since_epoch().count()) + ';';
    // A time within a tick of a write may not move again at the next one.
    if (now - info->mod_time < kSettledAfter) unsettled = true;
    if (kind) *kind = *info;
    return true;
  }

  // Unlike scanDir this keeps no set of visited folders; a link loop ends at the depth bound.
  // Names are sorted so that an unchanged tree gives the same text each time.
  void tree(const std::string& dir, int depth) {
    if (!stamp(dir)) return;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      out += "?;";
      return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string entry = (fs::path(dir) / name).string();
      fileutil::osfile::FileInfo info;
      if (!stamp(entry, &info)) continue;
      if (info.is_dir) {
        // Stamped in its own right, because editing a file in place need not change the time of
        // the folder that holds it.
        stamp((fs::path(entry) / "SKILL.md").string());
        if (depth < maxDepth && !skipScanDir(name)) tree(entry, depth + 1);
      }
    }
  }
};

std::string Store::SlashStamp() const {
  slashStamper st{.out = {}, .now = std::chrono::system_clock::now(), .maxDepth = maxDepth_};
  for (const discoveryRoot& r : roots()) {
    // These settings change how the same files become skills, so they are part of the stamp. A
    // readable .claude project folder without owners starts with project|ok|m-||.
    st.out += r.root.Scope + '|' + r.root.Status + '|' + (r.requireFlatMarker ? "m" : "-") +
              (r.forceSubagent ? "a" : "-") + '|';
    for (const std::string& plugin : r.plugins) st.out += plugin + ',';
    st.out += '|';
    if (r.root.Status == "ok") {
      st.tree(r.root.Dir, 1);
    } else {
      st.out += r.root.Dir + ';';
    }
    st.out += '\n';
  }
  // One recent change anywhere voids the whole stamp.
  return st.unsettled ? std::string() : std::move(st.out);
}

std::optional<Skill> Store::Read(std::string_view name) const {
  if (!IsValidName(name) || disabled_.contains(config::SkillNameKey(name))) return std::nullopt;
  // Goes through List, so the answer is the winner of the name and not a shadowed skill.
  for (Skill& s : List())
    if (s.Name == name) return std::move(s);
  return std::nullopt;
}

std::optional<Skill> Store::ReadSlash(std::string_view slash) const { return ResolveSlashSkill(Discovered(), slash); }

StorePtr New(Options opts) { return std::make_shared<const Store>(std::move(opts)); }

}  // namespace qm::skill
