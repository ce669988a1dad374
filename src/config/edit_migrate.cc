#include "config/edit_migrate.h"

#include "config/config_paths.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "log/log.h"
#include "text/strings.h"

namespace qm::config {

TOMLStringState advanceTOMLStringState(TOMLStringState state, std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    switch (state) {
      case TOMLStringState::MultiBasic:
        if (line[i] == '\\') {
          i += 2;
        } else if (line.substr(i, 3) == "\"\"\"") {
          state = TOMLStringState::Outside;
          i += 3;
        } else {
          ++i;
        }
        break;
      case TOMLStringState::MultiLiteral:
        if (line.substr(i, 3) == "'''") {
          state = TOMLStringState::Outside;
          i += 3;
        } else {
          ++i;
        }
        break;
      case TOMLStringState::Outside: {
        const char c = line[i];
        if (c == '#') return state;
        if (line.substr(i, 3) == "\"\"\"") {
          state = TOMLStringState::MultiBasic;
          i += 3;
        } else if (line.substr(i, 3) == "'''") {
          state = TOMLStringState::MultiLiteral;
          i += 3;
        } else if (c == '"') {
          ++i;
          while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
          ++i;
        } else if (c == '\'') {
          ++i;
          while (i < line.size() && line[i] != '\'') ++i;
          ++i;
        } else {
          ++i;
        }
        break;
      }
    }
  }
  return state;
}

std::string tomlSectionHeader(std::string_view line) {
  std::string_view l = text::TrimSpace(line);
  if (l.empty() || l.front() != '[') return "";
  if (const size_t hash = l.find('#'); hash != std::string_view::npos) l = text::TrimSpace(l.substr(0, hash));
  if (l.starts_with("[[") && l.ends_with("]]") && l.size() >= 4) {
    return std::string(text::TrimSpace(l.substr(2, l.size() - 4)));
  }
  if (!l.ends_with("]")) return "other";
  return std::string(text::TrimSpace(l.substr(1, l.rfind(']') - 1)));
}

bool isTOMLKeyAssignment(std::string_view line, std::string_view key) {
  std::string_view l = text::TrimSpace(line);
  if (l.empty() || l.front() == '#') return false;
  std::string_view name;
  if (l.front() == '"' || l.front() == '\'') {
    const size_t close = l.find(l.front(), 1);
    if (close == std::string_view::npos) return false;
    name = l.substr(1, close - 1);
    l = l.substr(close + 1);
  } else {
    size_t end = 0;
    while (end < l.size() && l[end] != '=' && l[end] != ' ' && l[end] != '\t') ++end;
    name = l.substr(0, end);
    l = l.substr(end);
    if (name.find('.') != std::string_view::npos) return false;
  }
  return name == key && text::TrimSpace(l).starts_with("=");
}

StripResult stripTOMLKeyLines(std::string_view text, std::string_view section, const std::vector<std::string>& keys) {
  StripResult out;
  std::string current;
  TOMLStringState carried = TOMLStringState::Outside;
  bool first = true;
  for (std::string_view line : text::Split(text, "\n")) {
    auto keep = [&] {
      if (!first) out.text += '\n';
      out.text += line;
      first = false;
    };
    if (carried != TOMLStringState::Outside) {
      keep();
      carried = advanceTOMLStringState(carried, line);
      continue;
    }
    if (std::string header = tomlSectionHeader(line); !header.empty()) current = std::move(header);
    const TOMLStringState end = advanceTOMLStringState(TOMLStringState::Outside, line);
    bool drop = false;
    if (current == section && end == TOMLStringState::Outside) {
      for (const std::string& k : keys) drop = drop || isTOMLKeyAssignment(line, k);
    }
    if (drop) {
      out.changed = true;
      continue;
    }
    keep();
    carried = end;
  }
  if (!out.changed) out.text = std::string(text);
  return out;
}

StripResult stripLegacyMCPTierLines(std::string_view text) { return stripTOMLKeyLines(text, "plugins", {"tier"}); }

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

Result<bool> migrateRetiredConfigKeysFile(std::string_view path, const StripFunc& strip) {
  if (retiredKeysAbsent(path, strip)) return false;
  QM_ASSIGN_OR_RETURN(EditRelease release, acquireConfigFileEditLockWithTimeout(path, kConfigEditLockTimeout));
  auto run = [&]() -> Result<bool> {
    QM_ASSIGN_OR_RETURN(ConfigStat st, statConfigPath(path));
    if (!st.exists) return false;
    QM_ASSIGN_OR_RETURN(fileutil::osfile::FileInfo info, fileutil::osfile::Stat(st.path));
    QM_ASSIGN_OR_RETURN(std::string text, fileutil::encoding::ReadFileUTF8(st.path));
    StripResult stripped = strip(text);
    if (!stripped.changed) return false;
    auto written = fileutil::AtomicWriteFile(st.path, stripped.text, info.mode & 0777);
    noteConfigWritten();
    QM_TRY(written);
    return true;
  };
  auto result = run();
  release();
  return result;
}

Result<> mergeRuntimeTOMLFileSnapshot(Config& config, std::string_view path, Metadata* metadata) {
  if (fileutil::osfile::Stat(std::string(path))) {
    if (auto r = migrateRetiredConfigKeysFile(path, stripLegacyMCPTierLines); !r) {
      log::Warn("config: legacy mcp tier migration failed", {{"path", std::string(path)}, {"err", r.error()}});
    }
  }
  return mergeFileSnapshot(config, path, metadata);
}

}  // namespace qm::config
