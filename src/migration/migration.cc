/*
 * Finds data in older storage places and brings it into the current roots: memory and state
 * folders by plain file copy, sessions through the store importers. The two source-based importers
 * first build a list of folders, drop duplicates, then work through it, collecting imports and
 * warnings in an importRun, and a failing source does not stop the ones after it. The capitalised
 * entry points do nothing when a root is pinned; the two Migrate ones also drop the collected
 * warnings. File copies end in copyFileIfMissing, so a repeated run finds its earlier copies in
 * place and skips them.
 */
#include "migration/migration.h"
#include "migration/migration_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "config/storage.h"
#include "config/well_known.h"
#include "event/notice.h"
#include "fileutil/atomic.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/userdirs.h"
#include "store/legacy.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::migration {

namespace fs = std::filesystem;

// A null sink is allowed and simply drops the text, so callers need no check of their own.
void notice(const event::SinkPtr& sink, std::string text, event::Level level) {
  if (sink) sink->Emit(event::Notice(level, std::move(text)));
}

std::string cleanAbs(std::string_view p) {
  std::string t = text::Trimmed(p);
  if (t.empty()) return "";
  std::error_code ec;
  fs::path abs = fs::absolute(t, ec);
  // When fs::absolute fails, the trimmed text is cleaned as it stands, so a non-blank path still
  // gets a comparable form.
  return path::Clean(ec ? t : abs.string(), platform::HostPathStyle());
}

bool samePath(std::string_view a, std::string_view b) {
  const std::string ca = cleanAbs(a), cb = cleanAbs(b);
  // Two blank paths do not count as the same, so an unknown root never matches another unknown
  // root.
  return !ca.empty() && ca == cb;
}

bool isDir(const std::string& p) {
  std::error_code ec;
  // The error_code overload does not throw; a missing or unreadable path counts as no directory.
  return fs::is_directory(p, ec);
}

namespace {

// The quiet start-up runs leave data alone when a root is pinned by the environment.
bool rootsPinned() {
  return !config::cleanEnvDir("QUILLMOT_HOME").empty() || !config::cleanEnvDir("QUILLMOT_STATE_HOME").empty();
}

}  // namespace

std::string legacyHomeFolder() {
  auto home = platform::UserHomeDir();
  if (!home || home->empty()) return "";
  return (fs::path(*home) / ".quillmot").string();
}

namespace {

// Brings over three top-level files, the memory tree and each project's memory tree. The first
// error ends the walk with the count so far; files already copied stay, and a later run passes
// over them.
copyResult copyLegacyMemoryRoot(const std::string& source, const std::string& state) {
  copyResult out;
  if (samePath(source, state)) return out;
  for (const char* name : {"QUILLMOT.md", "AGENTS.md", "CLAUDE.md"}) {
    auto r = copyFileIfMissing((fs::path(source) / name).string(), (fs::path(state) / name).string());
    out.count += r.count;
    if (r.err) {
      out.err = r.err;
      return out;
    }
  }
  auto r = copyMissingTree((fs::path(source) / "memory").string(), (fs::path(state) / "memory").string());
  out.count += r.count;
  if (r.err) {
    out.err = r.err;
    return out;
  }
  const fs::path projects = fs::path(source) / "projects";
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) {
    // A legacy root without a projects folder is normal; other failures to list it are reported.
    if (ec != std::errc::no_such_file_or_directory) out.err = Error::New(projects.string() + ": " + ec.message());
    return out;
  }
  for (const auto& e : it) {
    std::error_code dec;
    if (!e.is_directory(dec)) continue;
    const std::string p = e.path().filename().string();
    // A project without a memory folder adds zero and no error, because copyMissingTree accepts a
    // missing source.
    auto sub = copyMissingTree((e.path() / "memory").string(), (fs::path(state) / "projects" / p / "memory").string());
    out.count += sub.count;
    if (sub.err) {
      out.err = sub.err;
      return out;
    }
  }
  return out;
}

struct sessionSource {
  std::string dir, dest, label;
  bool configDir = false;  // the config-folder importer, else the legacy-folder one
};

// Adds one source per project folder below r, each mapped to the same project name under the state
// root. When r is the state root itself, source and destination would coincide, so nothing is
// added. A projects folder that can't be listed adds nothing and gives no warning.
void addProjectSources(std::vector<sessionSource>& out, const std::string& r, const std::string& state) {
  if (text::Trimmed(r).empty() || state.empty() || samePath(r, state)) return;
  std::error_code ec;
  fs::directory_iterator it(fs::path(r) / "projects", ec);
  if (ec) return;
  for (const auto& e : it) {
    std::error_code dec;
    if (!e.is_directory(dec)) continue;
    const std::string p = e.path().filename().string();
    const std::string dir = (e.path() / "sessions").string();
    out.push_back({dir, (fs::path(state) / "projects" / p / "sessions").string(), dir, true});
  }
}

}  // namespace

store::WorkspaceSessionResolver resolver() {
  return [](const std::string& ws) { return config::ProjectSessionDir(ws); };
}

std::string sessionNotice(int count, const std::string& label) {
  return text::Sprintf("imported %d past session(s) from %s — resume them with --resume or the history panel",
                       static_cast<int64_t>(count), label);
}

copyResult copyFileIfMissing(const std::string& source, const std::string& destination) {
  copyResult out;
  std::error_code ec;
  // fs::status follows links, so a source that is a link to a regular file is copied as that
  // file's content.
  auto st = fs::status(source, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) out.err = Error::New(source + ": " + ec.message());
    return out;
  }
  if (!fs::is_regular_file(st)) return out;
  // symlink_status looks at the link itself, so even a dangling link at the destination counts as
  // existing and is left alone.
  if (fs::exists(fs::symlink_status(destination, ec))) return out;  // nothing is ever overwritten
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    out.err = Error::New("open " + source + ": cannot read");
    return out;
  }
  std::stringstream buf;
  // The whole file is held in memory. An empty source sets the failbit on buf, but buf.str() is
  // still the empty string, so empty files are copied too.
  buf << in.rdbuf();
  fs::create_directories(fs::path(destination).parent_path(), ec);
  if (ec) {
    out.err = Error::New("mkdir " + fs::path(destination).parent_path().string() + ": " + ec.message());
    return out;
  }
  // Keeps the read, write and execute bits and drops the special ones: 04755 becomes 0755, and a
  // private 0600 file stays 0600.
  const unsigned mode = static_cast<unsigned>(st.permissions()) & 0777;
  if (auto r = fileutil::AtomicCreateFile(destination, buf.str(), mode); !r) {
    // Another writer got there first: still nothing overwritten.
    if (fs::exists(fs::symlink_status(destination, ec))) return out;
    out.err = r.error();
    return out;
  }
  out.count = 1;
  return out;
}

copyResult copyMissingTree(const std::string& source, const std::string& destination) {
  copyResult out;
  std::error_code ec;
  auto st = fs::status(source, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) out.err = Error::New(source + ": " + ec.message());
    return out;
  }
  // A source that is not a directory is handed on as a single file, with destination as the full
  // target name.
  if (!fs::is_directory(st)) return copyFileIfMissing(source, destination);
  fs::recursive_directory_iterator it(source, ec), end;
  if (ec) {
    out.err = Error::New(source + ": " + ec.message());
    return out;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      out.err = Error::New(source + ": " + ec.message());
      return out;
    }
    // The path below source is rebuilt below destination: with source /old/memory, the entry
    // /old/memory/a/b.md has rel a/b.md and lands in destination/a/b.md.
    const fs::path rel = fs::relative(it->path(), source, ec);
    const fs::path target = fs::path(destination) / rel;
    // The entry's own type is needed here: with fs::status a link to a folder would pass as a
    // directory, and a link to a file would be copied.
    auto est = it->symlink_status(ec);
    if (fs::is_directory(est)) {
      // Empty folders are recreated as well, but they don't add to count, which is about files. A
      // folder that already exists is no error.
      fs::create_directories(target, ec);
      if (ec) {
        out.err = Error::New("mkdir " + target.string() + ": " + ec.message());
        return out;
      }
      continue;
    }
    if (!fs::is_regular_file(est)) continue;  // links, devices and the like stay behind
    auto r = copyFileIfMissing(it->path().string(), target.string());
    out.count += r.count;
    if (r.err) {
      out.err = r.err;
      return out;
    }
  }
  return out;
}

importRun migrateLegacyMemorySources(const event::SinkPtr& sink, bool verbose) {
  importRun run;
  const std::string state = text::Trimmed(config::storageRootDir("state"));
  if (state.empty()) return run;
  std::vector<std::pair<std::string, std::string>> sources;  // folder, label
  // If the state root is still the legacy folder, there is nothing to move and the source is left
  // out.
  if (std::string legacy = legacyHomeFolder(); !legacy.empty() && !samePath(legacy, state)) {
    sources.emplace_back(legacy, "~/.quillmot");
  }
  for (const auto& p : config::LegacyUserConfigPaths()) {
    const std::string dir = fs::path(p).parent_path().string();
    if (!text::Trimmed(dir).empty() && !samePath(dir, state)) sources.emplace_back(text::Trimmed(dir), dir);
  }
  // Sources are compared in cleaned absolute form, so two spellings of one folder are walked once.
  // The order matters: when two sources hold the same file, the earlier one wins, because the
  // later copy finds the destination taken.
  std::set<std::string> seen;
  for (const auto& [dir, label] : sources) {
    const std::string key = cleanAbs(dir);
    if (key.empty() || !seen.insert(key).second) continue;
    auto r = copyLegacyMemoryRoot(dir, state);
    if (r.err) {
      run.warnings.push_back(text::GoErrorf("%s: %w", label, r.err));
      if (verbose) {
        notice(sink, "migration rescue: skipped memory from " + label + ": " + r.err.Message(), event::Level::kWarn);
      }
    } else if (r.count > 0) {
      run.imports.push_back({label, state, r.count});
      // Sent in quiet runs too, unlike the warning above and the closing line below.
      notice(sink, text::Sprintf("imported %d memory file(s) from %s", static_cast<int64_t>(r.count), label));
    }
  }
  if (verbose && run.imports.empty() && run.warnings.empty()) {
    notice(sink, "migration rescue: no legacy memory needed migration");
  }
  return run;
}

importRun migrateLegacySessionSources(const event::SinkPtr& sink, bool verbose) {
  importRun run;
  const std::string sessions = text::Trimmed(config::SessionDir());
  if (sessions.empty()) return run;
  const std::string state = text::Trimmed(config::storageRootDir("state"));
  std::vector<sessionSource> sources;
  if (std::string legacy = legacyHomeFolder(); !legacy.empty()) {
    sources.push_back({(fs::path(legacy) / "sessions").string(), sessions, "~/.quillmot/sessions", false});
    // With an empty state root this adds no project sources; the flat sessions folder is still
    // imported.
    addProjectSources(sources, legacy, state);
  }
  for (const auto& p : config::LegacyUserConfigPaths()) {
    const std::string dir = fs::path(p).parent_path().string();
    const std::string s = (fs::path(dir) / "sessions").string();
    sources.push_back({s, sessions, s, true});
    addProjectSources(sources, dir, state);
  }
  // The current session folder is also scanned in place, with source and destination equal. It
  // comes last, so it is skipped if an earlier source already named the same pair.
  sources.push_back({sessions, sessions, sessions, true});

  std::set<std::string> seen;
  for (auto& src : sources) {
    if (text::Trimmed(src.dir).empty()) continue;
    std::string dest = text::Trimmed(src.dest);
    if (dest.empty()) dest = sessions;
    const auto style = platform::HostPathStyle();
    // The key joins both ends, such as "/a/sessions=>/b/sessions", so one source may still feed
    // two destinations. The importer flag is not part of it: for equal pairs the first entry
    // decides which importer runs.
    if (!seen.insert(path::Clean(src.dir, style) + "=>" + path::Clean(dest, style)).second) continue;
    if (!isDir(src.dir)) continue;
    store::LegacyImportResult r = src.configDir ? store::MigrateLegacySessionsFromConfigDir(src.dir, dest, resolver())
                                                : store::MigrateLegacySessions(src.dir, dest, resolver());
    // Error and count are looked at separately, so a partly imported source yields both a warning
    // and an import entry.
    if (r.err) {
      run.warnings.push_back(text::GoErrorf("%s: %w", src.label, r.err));
      if (verbose) {
        notice(sink, "migration rescue: skipped " + src.label + ": " + r.err.Message(), event::Level::kWarn);
      }
    }
    if (r.count > 0) {
      run.imports.push_back({src.label, dest, r.count});
      notice(sink, sessionNotice(r.count, src.label));
    }
  }
  if (verbose && run.imports.empty() && run.warnings.empty()) {
    notice(sink, "migration rescue: no legacy sessions needed migration");
  }
  return run;
}

std::vector<MemoryImport> MigrateLegacyMemorySources(const event::SinkPtr& sink) {
  if (rootsPinned()) return {};
  return migrateLegacyMemorySources(sink, false).imports;
}

std::vector<SessionImport> MigrateLegacySessionSources(const event::SinkPtr& sink) {
  if (rootsPinned()) return {};
  return migrateLegacySessionSources(sink, false).imports;
}

// Copies whole folders from the home root to the state root; the originals stay where they are.
// The returned names are those for which at least one file was copied, even if the copy then
// failed.
std::vector<std::string> AdoptRelocatedStateEntries(const event::SinkPtr& sink) {
  std::vector<std::string> names;
  if (rootsPinned()) return names;
  const std::string state = config::storageRootDir("state");
  const std::string home = config::storageRootDir("home");
  if (state.empty() || home.empty() || samePath(state, home)) return names;
  for (const char* name : {"appearance", "themes", "repair"}) {
    const std::string from = (fs::path(home) / name).string();
    const std::string to = (fs::path(state) / name).string();
    // A folder already present under the state root settles the matter, so its content is not
    // merged with the one in the home root.
    if (!isDir(from) || isDir(to)) continue;
    auto r = copyMissingTree(from, to);
    if (r.err) {
      notice(sink, text::Sprintf("could not bring %s across from the previous storage location: %v", name, r.err),
             event::Level::kWarn);
    }
    if (r.count > 0) names.emplace_back(name);
  }
  if (!names.empty()) {
    std::string list = "[";
    // Gives a bracketed list separated by spaces: appearance and themes become "[appearance
    // themes]".
    for (size_t i = 0; i < names.size(); ++i) list += (i ? " " : "") + names[i];
    notice(sink, text::Sprintf("brought %s across from the previous storage location", list + "]"));
  }
  return names;
}

}  // namespace qm::migration
