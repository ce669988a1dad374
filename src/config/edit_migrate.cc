#include "config/edit_migrate.h"

#include "config/config_paths.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/toml_assignment.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "log/log.h"
#include "text/strings.h"

namespace qm::config {

StripResult stripTOMLKeyLines(std::string_view text, std::string_view section, const std::vector<std::string>& keys) {
  StripResult out;
  const std::vector<tomlLineSpan> lines = tomlLineSpans(text);
  std::string current;
  TOMLStringState carried = TOMLStringState::Outside;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i].text;
    if (carried != TOMLStringState::Outside) {
      out.text += line;
      carried = advanceTOMLStringState(carried, line);
      continue;
    }
    if (std::string header = tomlSectionHeader(line); !header.empty()) current = std::move(header);
    const TOMLStringState end = advanceTOMLStringState(TOMLStringState::Outside, line);
    bool drop = false;
    if (current == section) {
      for (const std::string& k : keys) drop = drop || isTOMLKeyAssignment(line, k);
    }
    if (!drop) {
      out.text += line;
      carried = end;
      continue;
    }
    // The value's continuation lines go with it: an array's further lines,
    // or the rest of a multi-line string (to the end of the text when it
    // never closes).
    size_t last = tomlValueEndSpan(lines, i);
    TOMLStringState state = last == i ? end : TOMLStringState::Outside;
    while (state != TOMLStringState::Outside && last + 1 < lines.size()) {
      state = advanceTOMLStringState(state, lines[++last].text);
    }
    out.changed = true;
    i = last;
  }
  if (!out.changed) {
    out.text = std::string(text);
  } else if (!text.ends_with("\n") && out.text.ends_with("\n")) {
    out.text.pop_back();
  }
  return out;
}

StripResult stripLegacyMCPTierLines(std::string_view text) { return stripTOMLKeyLines(text, "plugins", {"tier"}); }
StripResult stripLegacyAgentStepLimitLines(std::string_view text) {
  return stripTOMLKeyLines(text, "agent", {"max_steps", "planner_max_steps"});
}
StripResult stripLegacyRedactToolOutputLines(std::string_view text) {
  return stripTOMLKeyLines(text, "secrets", {"redact_tool_output"});
}
StripResult stripLegacyMemoryCompilerLines(std::string_view text) {
  return stripTOMLKeyLines(text, "agent", {"memory_compiler"});
}
StripResult stripLegacyMultiThresholdCompactionLines(std::string_view text) {
  return stripTOMLKeyLines(
      text, "agent",
      {"soft_compact_ratio", "tool_result_snip_ratio", "compact_force_ratio", "cold_resume_prune", "context_editing"});
}

namespace {

// Whether the file is missing or holds nothing to strip, read without the
// lock: every start and every runtime load asks, and nearly always the answer
// is no. A read failure goes to the locked edit, which reports it.
bool retiredKeysAbsent(std::string_view path, const StripFunc& strip) {
  auto st = statConfigPath(path);
  if (!st) return false;
  if (!st->exists) return true;
  auto text = fileutil::encoding::ReadFileUTF8(st->path);
  return text && !strip(*text).changed;
}

}  // namespace

namespace {

using LockFunc = std::function<Result<EditRelease>(std::string_view path)>;

Result<bool> migrateRetiredKeysLocked(std::string_view path, const StripFunc& strip, const LockFunc& lock) {
  if (retiredKeysAbsent(path, strip)) return false;
  QM_ASSIGN_OR_RETURN(EditRelease release, lock(path));
  auto run = [&]() -> Result<bool> {
    QM_ASSIGN_OR_RETURN(ConfigStat st, statConfigPath(path));
    if (!st.exists) return false;
    QM_ASSIGN_OR_RETURN(fileutil::osfile::FileInfo info, fileutil::osfile::Stat(st.path));
    QM_ASSIGN_OR_RETURN(std::string text, fileutil::encoding::ReadFileUTF8(st.path));
    StripResult stripped = strip(text);
    if (!stripped.changed) return false;
    // A strip that leaves a file the loader cannot read would turn a
    // retired setting into a broken file: keep the file for the user.
    if (auto valid = ValidateBytes(stripped.text); !valid) {
      return Fail(Wrap(valid.error(), "{} left as it is: it would not parse without its retired keys", path));
    }
    auto written = fileutil::AtomicWriteFile(st.path, stripped.text, info.mode & 0777);
    noteConfigWritten();
    QM_TRY(written);
    return true;
  };
  auto result = run();
  release();
  return result;
}

}  // namespace

Result<bool> migrateRetiredConfigKeysFile(std::string_view path, const StripFunc& strip) {
  return migrateRetiredKeysLocked(path, strip,
                                  [](std::string_view p) { return lockConfigFilesEdits({std::string(p)}); });
}

Result<> mergeRuntimeTOMLFileSnapshot(Config& config, std::string_view path, Metadata* metadata) {
  if (fileutil::osfile::Stat(std::string(path))) {
    // Loads also run inside edits that hold the process's edit mutex, so
    // this strip takes only the file's own lock.
    auto r = migrateRetiredKeysLocked(path, stripLegacyMCPTierLines, [](std::string_view p) {
      return acquireConfigFileEditLockWithTimeout(p, kConfigEditLockTimeout);
    });
    if (!r) log::Warn("config: legacy mcp tier migration failed", {{"path", std::string(path)}, {"err", r.error()}});
  }
  return mergeFileSnapshot(config, path, metadata);
}

}  // namespace qm::config
