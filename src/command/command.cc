/*
 * Loads prompt commands from Markdown files in a set of folders and expands argument placeholders
 * in their bodies. Each root is walked in name order under a depth and entry budget, and each file
 * becomes a command named by its path below the root. Commands from roots without a plugin go
 * straight into the result by name; plugin commands are collected apart and then added under a
 * prefixed name, with a short alias where it is unambiguous. Problems are gathered as texts and
 * returned as one error beside the commands that did load, so a bad file does not hide the others.
 */
#include "command/command.h"

#include <re2/re2.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "platform/confined_root.h"
#include "text/strings.h"

namespace qm::command {
namespace fs = std::filesystem;
namespace {

// Falls back to the given path when it cannot be resolved, so there is still a key for the visited
// set.
std::string realOr(const fs::path& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  return ec ? p.string() : real.string();
}

bool hasMarkdownExtension(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  return dot != std::string::npos && text::EqualFold(std::string_view(name).substr(dot), ".md");
}

// The name is the file's place in the folder as walked: a link is named by
// itself, never by where it points.
std::string commandName(const fs::path& root, const fs::path& file) {
  // For root /c, the file /c/git/commit.md gives "git/commit.md" and then "git:commit". A path
  // that does not lie below the root falls back to its bare file name.
  const fs::path rel = file.lexically_relative(root);
  const std::string r = rel.generic_string();
  std::string name = (rel.empty() || r == ".." || r.starts_with("../")) ? file.filename().string() : r;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  std::replace(name.begin(), name.end(), '/', ':');
  return name;
}

// A command file larger than this is no prompt template.
constexpr size_t kMaxCommandFileBytes = 1 << 20;

std::optional<Command> parseFile(const fs::path& root, const fs::path& file, bool sole,
                                 std::vector<std::string>& failures) {
  // Command folders come from workspaces and packages: read below the root
  // only; a workspace's file with other hard links is another file's name.
  auto raw = sole ? platform::ReadSoleFileBelow(root.string(), file.string(), kMaxCommandFileBytes)
                  : platform::ReadFileBelow(root.string(), file.string(), kMaxCommandFileBytes);
  if (!raw) {
    failures.push_back(raw.error().Message());
    return std::nullopt;
  }
  const std::string decoded = fileutil::encoding::DecodeToUTF8(*raw);
  const std::string* content = &decoded;
  std::string textv;
  textv.reserve(content->size());
  for (size_t i = 0; i < content->size(); ++i) {
    // Turns CRLF into LF before the front matter is split; a carriage return not followed by a
    // newline is kept.
    if ((*content)[i] == '\r' && i + 1 < content->size() && (*content)[i + 1] == '\n') continue;
    textv += (*content)[i];
  }
  if (textv.starts_with("\xEF\xBB\xBF")) textv.erase(0, 3);
  auto split = frontmatter::Split(textv);
  Command c;
  c.Name = commandName(root, file);
  if (auto it = split.fields.find("description"); it != split.fields.end()) c.Description = it->second;
  if (auto it = split.fields.find("argument-hint"); it != split.fields.end()) c.ArgHint = it->second;
  c.Body = text::Trimmed(split.body);
  c.Source = file.string();
  return c;
}

// A command folder deeper or larger than this is no set of prompt templates
// (a cloned repository may hold one made to stall the walk).
constexpr int kMaxCommandDepth = 16;
constexpr size_t kMaxCommandEntries = 10000;

// One budget is shared by the whole walk of a root, so many small folders count together. The two
// flags keep each message to one per root.
struct walkBudget {
  size_t entries = 0;
  bool tooDeep = false;
  bool tooMany = false;
};

void walk(const fs::path& root, const fs::path& dir, int depth, bool sole, walkBudget& budget,
          std::set<std::string>& visited,
          const std::function<void(Command)>& add, std::vector<std::string>& failures) {
  if (depth > kMaxCommandDepth) {
    if (!budget.tooDeep) failures.push_back(dir.string() + ": folders deeper than 16 levels are skipped");
    budget.tooDeep = true;
    return;
  }
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Entry 10001 stops the listing, but the entries already collected from this folder are still
    // processed. The count stays above the limit, so folders entered later stop at their first
    // entry.
    if (++budget.entries > kMaxCommandEntries) {
      if (!budget.tooMany) failures.push_back(root.string() + ": stopped after 10000 entries");
      budget.tooMany = true;
      break;
    }
    entries.push_back(*it);
  }
  // An error part way through a listing keeps what was read; only a folder that gave nothing is
  // passed over.
  if (ec && entries.empty()) return;
  // Directory order depends on the file system. Sorting makes the result repeatable, including
  // which of two links to the same folder is followed and so names its commands.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    fs::path path = dir / entry.path().filename();
    std::error_code sec;
    auto status = fs::status(path, sec);  // follows links
    if (sec) continue;
    if (fs::is_directory(status)) {
      // Keyed by the resolved path, so a link back to a parent folder ends the descent instead of
      // looping, and a folder reachable twice is loaded once.
      if (visited.insert(realOr(path)).second) walk(root, path, depth + 1, sole, budget, visited, add, failures);
    } else if (fs::is_regular_file(status) && hasMarkdownExtension(path)) {
      if (auto c = parseFile(root, path, sole, failures)) add(std::move(*c));
    }
  }
}

}  // namespace

// With arguments a and b, "$1 of $ARGUMENTS costs $$5" becomes "a of a b costs $5". The body is
// scanned once from left to right and inserted text is not scanned again, so an argument
// containing "$2" stays as it is.
std::string RenderBody(std::string_view body, const std::vector<std::string>& args) {
  static const RE2 pattern(R"(\$(\$|ARGUMENTS|[0-9]+))");
  std::string out;
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= body.size() && pattern.Match(input, pos, body.size(), RE2::UNANCHORED, match, 2)) {
    size_t start = static_cast<size_t>(match[0].data() - body.data());
    out.append(body.substr(pos, start - pos));
    std::string_view what(match[1].data(), match[1].size());
    if (what == "$") {
      out += '$';
    } else if (what == "ARGUMENTS") {
      out += text::Join(args, " ");
    } else {
      // A number too long to be an argument position is out of range.
      size_t n = 0;
      // Nine digits at most fit in size_t without wrapping; for longer numbers n may wrap, but it
      // is then not used.
      bool small = what.size() < 10;
      for (char c : what) n = n * 10 + static_cast<size_t>(c - '0');
      // Positions count from 1. $0 and positions past the last argument are replaced by nothing.
      if (small && n >= 1 && n <= args.size()) out += args[n - 1];
    }
    pos = start + match[0].size();
  }
  if (pos < body.size()) out.append(body.substr(pos));
  return out;
}

std::string Command::Render(const std::vector<std::string>& args) const { return RenderBody(Body, args); }

std::pair<std::vector<Command>, Error> LoadRoots(const std::vector<Root>& roots) {
  std::map<std::string, Command> result;
  std::map<std::string, std::map<std::string, Command>> byPlugin;
  std::vector<std::string> failures;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path abs = fs::absolute(root.Path, ec);
    if (ec) continue;
    abs = abs.lexically_normal();
    std::string plugin = text::Trimmed(root.Plugin);
    // Seeded with the root itself, so a link inside that leads back to it is not walked again.
    std::set<std::string> visited{realOr(abs)};
    walkBudget budget;
    walk(
        abs, abs, 0, plugin.empty(), budget, visited,
        [&](Command c) {
          if (plugin.empty()) {
            // A later root replaces a command of the same name from an earlier one; the same holds
            // below between roots of one plugin.
            result[c.Name] = std::move(c);
          } else {
            c.Plugin = plugin;
            auto& table = byPlugin[plugin];
            table[c.Name] = std::move(c);
          }
        },
        failures);
  }
  std::map<std::string, std::vector<const Command*>> shortNames;
  for (auto& [plugin, table] : byPlugin) {
    for (auto& [name, c] : table) {
      c.ShortName = name;
      // The pointers refer to entries in byPlugin, which is not changed after this point, and map
      // entries do not move.
      shortNames[name].push_back(&c);
      std::string full = plugin + ":" + name;
      // A file x/y.md in a root without a plugin is already named "x:y", and it wins over command
      // y of plugin x.
      if (result.contains(full)) continue;
      Command entry = c;
      entry.Name = full;
      result.emplace(full, std::move(entry));
    }
  }
  for (const auto& [name, list] : shortNames) {
    // An alias is made only if exactly one plugin has the name and nothing else uses it. With
    // plugins a and b both offering "x", only "a:x" and "b:x" exist.
    if (list.size() != 1 || result.contains(name)) continue;
    Command alias = *list.front();
    alias.Name = name;
    alias.Hidden = true;
    result.emplace(name, std::move(alias));
  }
  std::vector<Command> out;
  out.reserve(result.size());
  // The map is ordered, so the commands come out sorted by name.
  for (auto& [name, c] : result) out.push_back(std::move(c));
  Error err;
  if (!failures.empty()) err = Error::New("command load: " + text::Join(failures, "; "));
  return {std::move(out), std::move(err)};
}

std::pair<std::vector<Command>, Error> Load(const std::vector<std::string>& paths) {
  std::vector<Root> roots;
  // An empty plugin name marks the folder as a workspace's own, so its files are read with the
  // stricter rule on hard links and keep their plain names.
  for (const auto& p : paths) roots.push_back({p, ""});
  return LoadRoots(roots);
}

}  // namespace qm::command
