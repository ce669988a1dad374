// Composer completions: the @-reference under the cursor, the command name of
// a slash line and the current argument of a slash command.
#include <algorithm>
#include <filesystem>
#include <set>

#include "control/commands/slash.h"
#include "json/writer.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::control {
namespace fs = std::filesystem;
namespace {

// Bounds the rows taken from one folder. refItems also subtracts the folder rows from it to find
// how much room the search has left.
constexpr size_t kMaxDirItems = 200;
constexpr int kMaxSearchItems = 20;

// Line breaks are left out on purpose of the escaping rule: a backslash can protect a blank, but
// not a line break, so callers test those separately.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The end of a span starting at from: the first blank not after a backslash,
// the first line break, or the end.
size_t spanEnd(std::string_view line, size_t from) {
  for (size_t i = from; i < line.size(); ++i) {
    if (line[i] == '\n' || line[i] == '\r') return i;
    if (isBlank(line[i]) && !(i > 0 && line[i - 1] == '\\')) return i;
  }
  return line.size();
}

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    auto r = text::DecodeRune(s);
    out.push_back(r.rune);
    // A decoded size of zero would leave the view unchanged and the loop endless, so at least one
    // byte is consumed.
    s.remove_prefix(r.size == 0 ? 1 : r.size);
  }
  return out;
}

// Walks the label once and takes the earliest match for each query rune. "/mdl" fits "/model",
// while "/ldm" does not because the order differs. An empty query fits everything.
bool inOrder(const std::vector<char32_t>& query, const std::vector<char32_t>& label) {
  size_t q = 0;
  for (size_t i = 0; i < label.size() && q < query.size(); ++i)
    if (label[i] == query[q]) ++q;
  return q == query.size();
}

}  // namespace

std::string escapeRefBlanks(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (isBlank(c)) out += '\\';
    out += c;
  }
  return out;
}

std::string unescapeRefBlanks(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // Only a backslash directly before a blank is dropped; elsewhere it is an ordinary character
    // of the path and stays.
    if (path[i] == '\\' && i + 1 < path.size() && isBlank(path[i + 1])) continue;
    out += path[i];
  }
  return out;
}

std::string Completion::JSON() const {
  json::Writer w;
  w.BeginObject().KeyString("kind", Kind).KeyUint("from", From).KeyUint("to", To).KeyStringOmitEmpty("query", Query);
  w.Key("items").BeginArray();
  for (const auto& item : Items) {
    w.BeginObject()
        .KeyString("label", item.Label)
        .KeyString("insert", item.Insert)
        .KeyString("hint", item.Hint)
        .KeyBool("descend", item.Descend)
        .KeyStringOmitEmpty("kind", item.Kind)
        .EndObject();
  }
  w.EndArray().EndObject();
  // Finish consumes the writer, so nothing can be added after it. If it fails, the result is an
  // empty object, which still parses.
  auto out = std::move(w).Finish();
  return out ? *out : "{}";
}

// Walks back from the cursor to the "@" that opens the reference. A negative cursor, or one past
// the end, counts as the end of the line.
std::optional<RefToken> ActiveRefToken(std::string_view line, long cursor) {
  size_t cur = (cursor < 0 || static_cast<size_t>(cursor) > line.size()) ? line.size() : static_cast<size_t>(cursor);
  size_t i = cur;
  while (i > 0) {
    size_t at = i - 1;
    char c = line[at];
    // An escaped blank belongs to the path, so the walk steps over it and its backslash together.
    // This test must come before the next one, which would otherwise end the token there.
    if (isBlank(c) && at > 0 && line[at - 1] == '\\') {
      i = at - 1;
      continue;
    }
    if (isBlank(c) || c == '\n' || c == '\r') return std::nullopt;
    if (c == '@') {
      // The "@" has to open the line or follow a blank or line break, so the one inside "a@b"
      // starts no reference.
      if (at > 0) {
        char before = line[at - 1];
        if (!isBlank(before) && before != '\n' && before != '\r') return std::nullopt;
      }
      RefToken t;
      t.start = at;
      // The end covers text behind the cursor, while the token stops at it. For "@src/ma" with the
      // cursor at 5 the token is "src/" and the range is 0 to 7, so accepting a row replaces the
      // whole word.
      t.end = spanEnd(line, at + 1);
      t.token = std::string(line.substr(at + 1, cur - at - 1));
      return t;
    }
    i = at;
  }
  return std::nullopt;
}

// The folder part keeps its slash, so "src/main.c" gives "src/" and "main.c", and joining both
// parts restores the token. Without a slash the folder is empty.
std::pair<std::string, std::string> SplitPathToken(std::string_view token) {
  size_t slash = token.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(token)};
  return {std::string(token.substr(0, slash + 1)), std::string(token.substr(slash + 1))};
}

// Maps the folder part of a token to a directory to list. With scoped set, a missing root, an
// absolute folder or a path that leaves the root gives no result. It works on the path text alone,
// so the directory need not exist.
std::optional<std::string> resolveRefDir(std::string_view root, std::string_view dir, bool scoped) {
  if (root.empty()) {
    if (scoped) return std::nullopt;
    return dir.empty() ? std::string(".") : std::string(dir);
  }
  if (dir.empty()) return std::string(root);
  fs::path d(dir);
  if (d.is_absolute()) {
    if (scoped) return std::nullopt;
    return std::string(dir);
  }
  std::string native(dir);
  std::replace(native.begin(), native.end(), '/', static_cast<char>(fs::path::preferred_separator));
  // Normalizing folds ".." before the comparison below. With root "/w" and dir "a/../../x" the
  // joined path is "/x", which lies at "../x" from the root and is refused when scoped.
  fs::path joined = (fs::path(root) / native).lexically_normal();
  if (!scoped) return joined.string();
  fs::path rel = joined.lexically_relative(fs::path(root).lexically_normal());
  if (rel.empty()) return std::nullopt;
  std::string r = rel.generic_string();
  // Comparing with the slash keeps a folder whose name merely begins with two dots inside the
  // root.
  if (r == ".." || r.starts_with("../")) return std::nullopt;
  return joined.string();
}

std::vector<SlashItem> RefDirItems(std::string_view root, std::string_view token, bool scoped) {
  auto [folder, rest] = SplitPathToken(token);
  // The disk lookup needs real names, so both parts are unescaped. The insert texts below reuse
  // the folder as it was typed, since it already carries its backslashes.
  std::string prefix = unescapeRefBlanks(rest);
  auto dir = resolveRefDir(root, unescapeRefBlanks(folder), scoped);
  if (!dir) return {};
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;  // name, is folder
  // The error-code forms do not throw on a missing or unreadable directory; the loop ends and what
  // was read so far is used.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    entries.emplace_back(it->path().filename().string(), it->is_directory(dec));
  }
  std::sort(entries.begin(), entries.end());
  // Moves folders ahead of files. The partition has to be stable, or the name order from the sort
  // would be lost within each group.
  std::stable_partition(entries.begin(), entries.end(), [](const auto& e) { return e.second; });
  bool hidden = prefix.starts_with(".");
  std::vector<SlashItem> out;
  for (const auto& [name, isDir] : entries) {
    // Counts accepted rows, not entries read, so names filtered out do not use up the limit.
    if (out.size() >= kMaxDirItems) break;
    if (name.starts_with(".") && !hidden) continue;
    if (!name.starts_with(prefix)) continue;
    // A folder row ends in a slash and descends: once accepted, the next token has that folder as
    // its first part and its content is listed.
    if (isDir)
      out.push_back({name + "/", "@" + folder + escapeRefBlanks(name) + "/", "", true, "dir"});
    else
      out.push_back({name, "@" + folder + escapeRefBlanks(name), "", false, "file"});
  }
  return out;
}

std::vector<SlashItem> RefSearchItems(const RefSearchFunc& search, std::string_view root, std::string_view query,
                                      int limit) {
  // An unset search function must not be called, and refItems passes a limit of zero when the
  // folder rows have filled the list.
  if (limit < 1 || !search) return {};
  std::vector<SlashItem> out;
  for (const auto& r : search(root.empty() ? "." : root, query, limit)) {
    if (r.IsDir)
      out.push_back({r.Path + "/", "@" + escapeRefBlanks(r.Path) + "/", "", true, "dir"});
    else
      out.push_back({r.Path, "@" + escapeRefBlanks(r.Path), "", false, "file"});
  }
  return out;
}

std::vector<SlashItem> RefResourceItems(const std::vector<plugin::Resource>& resources, std::string_view server,
                                        std::string_view query) {
  std::vector<SlashItem> out;
  for (const auto& r : resources) {
    std::string ref = r.Server + ":" + r.URI;
    // Without a server the query is compared with "server:uri" from its start, so part of a server
    // name is enough. With one, the server must match exactly and the query concerns the URI
    // alone.
    bool keep = server.empty() ? ref.starts_with(query) : (r.Server == server && r.URI.starts_with(query));
    if (!keep) continue;
    out.push_back({"@" + ref, "@" + ref, r.Name.empty() ? r.Server : r.Name, false, "resource"});
  }
  return out;
}

// Gathers the rows for a reference from the folder listing, the workspace search and the
// resources, in that order. The prefix of a known server selects its resources alone; with an
// unknown prefix the token is still tried as a path.
std::vector<SlashItem> CompletionData::refItems(std::string_view token) const {
  size_t colon = token.find(':');
  if (colon != std::string_view::npos && colon != 0) {
    std::string_view server = token.substr(0, colon);
    if (std::find(ServerNames.begin(), ServerNames.end(), server) != ServerNames.end())
      return RefResourceItems(Resources, server, token.substr(colon + 1));
  }
  auto items = RefDirItems(WorkspaceRoot, token, Scoped);
  // A slash means the user is walking through folders, so the wider search and the resources are
  // left out.
  if (token.find('/') != std::string_view::npos) return items;
  // The folder listing and the search can find the same entry. The insert text is the key because
  // it is what tells two rows apart for the user.
  std::set<std::string> listed;
  for (const auto& item : items) listed.insert(item.Insert);
  // With 195 folder rows the search may add 5, with 200 none, and never more than 20. The casts
  // keep the subtraction signed.
  int limit = std::min<int>(kMaxSearchItems, static_cast<int>(kMaxDirItems) - static_cast<int>(items.size()));
  for (auto& item : RefSearchItems(Search, WorkspaceRoot, unescapeRefBlanks(token), limit))
    if (!listed.contains(item.Insert)) items.push_back(std::move(item));
  for (auto& item : RefResourceItems(Resources, "", token)) items.push_back(std::move(item));
  return items;
}

// Labels that begin with the query come before those that only contain its runes in order, and
// each group keeps the order of names. Both sides are lowered first, so case does not matter.
std::vector<SlashItem> FuzzySlashNames(const std::vector<SlashItem>& names, std::string_view query) {
  if (query.empty()) return names;
  std::string q = text::ToLower(query);
  auto qr = runes(q);
  std::vector<SlashItem> first, second;
  for (const auto& n : names) {
    std::string label = text::ToLower(n.Label);
    if (label.starts_with(q))
      first.push_back(n);
    else if (inOrder(qr, runes(label)))
      second.push_back(n);
  }
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Tries the reference at the cursor first, then the command name, then its argument. A stage
// without rows does not end the search, so "/theme @zz" can still go on to the argument stage. The
// range returned is what the insert text replaces.
Completion Complete(std::string_view line, long cursor, const CompletionData& data) {
  if (auto tok = ActiveRefToken(line, cursor)) {
    std::string_view span = line.substr(tok->start, tok->end - tok->start);
    std::vector<SlashItem> items;
    // A row equal to the text already in the span is dropped, so a finished reference does not
    // keep the menu open.
    for (auto& item : data.refItems(tok->token))
      if (item.Insert != span) items.push_back(std::move(item));
    if (!items.empty()) {
      auto [folder, rest] = SplitPathToken(tok->token);
      return {"ref", tok->start, tok->end, unescapeRefBlanks(rest), std::move(items)};
    }
  }
  if (line.starts_with("/")) {
    if (line.find_first_of(" \t\n\r") == std::string_view::npos) {
      std::vector<SlashItem> items;
      // "/new" disappears once fully typed, while "/compact" stays because its insert text adds a
      // blank.
      for (auto& item : FuzzySlashNames(data.Names, line))
        if (item.Insert != line) items.push_back(std::move(item));
      if (!items.empty()) return {"slash", 0, line.size(), std::string(line), std::move(items)};
    } else {
      // The whole line is passed, not the part before the cursor, so it is the last argument that
      // gets completed.
      auto [items, start] = SlashArgItems(line, data);
      if (!items.empty()) {
        size_t end = spanEnd(line, start);
        return {"slash-arg", start, end, std::string(line.substr(start, end - start)), std::move(items)};
      }
    }
  }
  return {};
}

}  // namespace qm::control
