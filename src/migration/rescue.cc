/*
 * Runs the /migrate command: it parses the arguments, then either imports sessions from one named
 * folder or checks the known places for config, memory and sessions in turn. Progress goes to the
 * sink as notices, while imports and warnings gather in a RescueResult whose Summary closes both
 * kinds of run. Problems become warnings in that result, and later steps still run where there are
 * any. The scanning of known places is shared with the quiet start-up imports, called here in
 * verbose form.
 */
#include "migration/rescue.h"

#include <filesystem>
#include <set>

#include "config/storage.h"
#include "config/well_known.h"
#include "event/sync_sink.h"
#include "migration/migration_internal.h"
#include "store/legacy.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::migration {

namespace fs = std::filesystem;

namespace {

// Without a sink the notices are dropped.
event::SinkPtr rescueSink(const event::SinkPtr& sink) { return event::NewSyncSink(sink); }

bool isBlankSpace(char c) { return c == ' ' || c == '\t'; }

void warn(const event::SinkPtr& sink, const std::string& text) { notice(sink, text, event::Level::kWarn); }

}  // namespace

// Words the outcome in one of three ways: with warnings, with nothing imported, or as a list of
// what came across. Warnings take precedence, and that form gives both counts even when they are
// zero.
std::string RescueResult::Summary() const {
  int memory = 0, sessions = 0;
  for (const auto& m : MemoryImports) memory += m.Count;
  for (const auto& s : SessionImports) sessions += s.Count;
  // A config error counts as one more warning: two memory warnings and a config error give 3.
  const size_t warnings = MemoryWarnings.size() + SessionWarnings.size() + (ConfigErr ? 1 : 0);
  if (warnings > 0) {
    return text::Sprintf("migration rescue completed with %d warning(s): imported %d memory file(s) and %d past session(s)",
                         static_cast<int64_t>(warnings), static_cast<int64_t>(memory), static_cast<int64_t>(sessions));
  }
  if (!ConfigMigration && memory < 1 && sessions < 1) return "migration rescue complete: no legacy data needed migration";
  std::vector<std::string> parts;
  if (ConfigMigration) parts.emplace_back("config/credentials");
  if (memory >= 1) parts.push_back(text::Sprintf("%d memory file(s)", static_cast<int64_t>(memory)));
  if (sessions >= 1) parts.push_back(text::Sprintf("%d past session(s)", static_cast<int64_t>(sessions)));
  std::string out = "migration rescue complete: imported ";
  // Joins the parts that apply, for example "config/credentials and 3 memory file(s)".
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " and " : "") + parts[i];
  return out;
}

// Removes one pair of equal quotes at most, and keeps spaces inside them. The length check leaves
// a lone quote character as it is, since it would otherwise serve as both ends.
std::string trimMatchingQuotes(std::string_view s) {
  std::string t = text::Trimmed(s);
  if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    return t.substr(1, t.size() - 2);
  }
  return t;
}

// Blank arguments give neither an error nor a folder, which the caller takes as the full rescue.
// Otherwise err is set, or folder is non-empty and given is true.
rescueArgs parseLegacyRescueArgs(std::string_view args) {
  rescueArgs out;
  const std::string t = text::Trimmed(args);
  if (t.empty()) return out;
  const Error missing = Error::New("--from requires a legacy directory path");
  std::string value;
  if (t == "--from") {
    out.err = missing;
    return out;
  }
  if (t.starts_with("--from=")) {
    value = text::Trimmed(std::string_view(t).substr(7));
  } else if (t.starts_with("--from") && isBlankSpace(t[6])) {
    value = text::Trimmed(std::string_view(t).substr(6));
  } else {
    // The message quotes just the first word, not the arguments after it.
    const size_t cut = t.find_first_of(" \t");
    const std::string option = cut == std::string::npos ? t : t.substr(0, cut);
    out.err = Error::New(text::Sprintf("unknown /migrate option %q; use /migrate --from <legacy-dir>", option));
    return out;
  }
  // The rest of the line is one path, so "--from /old data" works without quotes. Checking for
  // emptiness afterwards also catches --from="".
  value = trimMatchingQuotes(value);
  if (value.empty()) {
    out.err = missing;
    return out;
  }
  out.folder = std::move(value);
  out.given = true;
  return out;
}

bool legacySessionArtifactName(std::string_view name) {
  return name.ends_with(".jsonl") || name.ends_with(".jsonl.bak");
}

// Judges by file names alone, reading no content: one matching name directly inside or one folder
// further down is enough. A folder that can't be listed is a plain no.
bool dirLooksLikeLegacySessionDir(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  std::vector<fs::path> subs;
  for (const auto& e : it) {
    std::error_code dec;
    if (e.is_directory(dec)) {
      // Files inside subagents alone don't make the parent a session folder.
      if (e.path().filename() != "subagents") subs.push_back(e.path());
      continue;
    }
    if (legacySessionArtifactName(e.path().filename().string())) return true;
  }
  // Subfolders wait until the direct entries gave no match; one that can't be opened is passed
  // over.
  for (const auto& sub : subs) {
    fs::directory_iterator inner(sub, ec);
    if (ec) continue;
    for (const auto& e : inner) {
      std::error_code dec;
      if (!e.is_directory(dec) && legacySessionArtifactName(e.path().filename().string())) return true;
    }
  }
  return false;
}

// Turns the folder the user named into session folders to import. A blank, unreadable or
// non-directory path is an error, whereas a proper folder without sessions gives an empty list.
Result<std::vector<explicitSessionSource>> explicitLegacySessionSources(std::string_view folder) {
  const std::string dir = text::Trimmed(folder);
  if (dir.empty()) return Fail(Error::New("--from requires a legacy directory path"));
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  // A path that does not exist also ends here, as fs::status reports it through ec.
  if (ec) {
    return Fail(text::GoErrorf("legacy directory %s is not readable: %w", dir, Error::New(ec.message())));
  }
  if (!fs::is_directory(st)) return Fail(Error::New(text::Sprintf("legacy path %s is not a directory", dir)));
  std::vector<explicitSessionSource> out;
  std::set<std::string> seen;
  for (const char* rel : {"sessions", ".quillmot/sessions", "quillmot/sessions"}) {
    const std::string candidate = (fs::path(dir) / rel).string();
    if (!seen.insert(cleanAbs(candidate)).second) continue;
    if (dirLooksLikeLegacySessionDir(candidate)) out.push_back({candidate, candidate});
  }
  // The named folder itself is a fallback. If /old/sessions qualifies, /old is not added as well,
  // though it would match through that same subfolder.
  if (out.empty() && dirLooksLikeLegacySessionDir(dir)) out.push_back({dir, dir});
  return out;
}

RescueResult RunLegacySessionImportFrom(std::string_view folder, const event::SinkPtr& given) {
  const event::SinkPtr sink = rescueSink(given);
  RescueResult result;
  const std::string dir = text::Trimmed(folder);
  notice(sink, "migration rescue: scanning explicit legacy sessions from " + dir);
  auto sources = explicitLegacySessionSources(dir);
  if (!sources) {
    result.SessionWarnings.push_back(sources.error());
    warn(sink, "migration rescue: " + sources.error().Message());
    notice(sink, result.Summary());
    return result;
  }
  // Finding nothing is not a warning, so the summary reads as a completed run with nothing to
  // migrate.
  if (sources->empty()) {
    notice(sink, "migration rescue: no legacy session directories found under " + dir);
    notice(sink, result.Summary());
    return result;
  }
  const std::string sessions = config::SessionDir();
  for (const auto& src : *sources) {
    auto r = store::MigrateLegacySessionsFromExplicitDir(src.dir, sessions, resolver());
    // A source can fail after importing some sessions, so the error and the count are recorded
    // independently.
    if (r.err) {
      result.SessionWarnings.push_back(text::GoErrorf("%s: %w", src.label, r.err));
      warn(sink, "migration rescue: skipped " + src.label + ": " + r.err.Message());
    }
    if (r.count > 0) {
      result.SessionImports.push_back({src.label, sessions, r.count});
      notice(sink, sessionNotice(r.count, src.label));
    }
  }
  if (result.SessionImports.empty() && result.SessionWarnings.empty()) {
    notice(sink, "migration rescue: no legacy sessions needed migration from " + dir);
  }
  notice(sink, result.Summary());
  return result;
}

// Works through config, memory and sessions; a failure in one is recorded and the next still runs.
RescueResult RunLegacyRescue(const event::SinkPtr& given) {
  const event::SinkPtr sink = rescueSink(given);
  RescueResult result;
  // Just QUILLMOT_HOME stops the rescue. With QUILLMOT_STATE_HOME alone it goes on, because the
  // lower-case importers called below don't make the pinned-root check of the quiet entry points.
  if (!config::cleanEnvDir("QUILLMOT_HOME").empty()) {
    notice(sink, "migration rescue: QUILLMOT_HOME is set; implicit legacy migration is skipped");
    notice(sink, result.Summary());
    return result;
  }
  notice(sink, "migration rescue: checking legacy config and credentials");
  config::LegacyMigration cfg = config::MigrateLegacyIfNeededForRoot(".");
  result.ConfigMigration = cfg.Migrated;
  result.ConfigErr = cfg.Err;
  if (cfg.Err) {
    warn(sink, "migration rescue: config migration warning: " + cfg.Err.Message());
  } else if (cfg.Migrated) {
    notice(sink, cfg.Migrated->Notice());
  } else {
    notice(sink, "migration rescue: current config is already present or no legacy config was found");
  }
  notice(sink, "migration rescue: scanning legacy memory");
  importRun memory = migrateLegacyMemorySources(sink, true);
  result.MemoryImports = std::move(memory.imports);
  result.MemoryWarnings = std::move(memory.warnings);
  notice(sink, "migration rescue: scanning legacy sessions");
  importRun sessions = migrateLegacySessionSources(sink, true);
  result.SessionImports = std::move(sessions.imports);
  result.SessionWarnings = std::move(sessions.warnings);
  // Must come after the three results are stored, since Summary reads its counts from them.
  notice(sink, result.Summary());
  return result;
}

RescueResult RunLegacyRescueCommand(std::string_view args, const event::SinkPtr& given) {
  const event::SinkPtr sink = rescueSink(given);
  rescueArgs parsed = parseLegacyRescueArgs(args);
  if (parsed.err) {
    warn(sink, "migration rescue: " + parsed.err.Message());
    RescueResult r;
    // The parse error is filed as a session warning, so a caller asking for Summary sees one
    // warning instead of a clean finish.
    r.SessionWarnings.push_back(parsed.err);
    return r;
  }
  if (parsed.given) return RunLegacySessionImportFrom(parsed.folder, sink);
  return RunLegacyRescue(sink);
}

}  // namespace qm::migration
