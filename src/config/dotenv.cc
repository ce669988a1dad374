/*
 * Turns .env text into items, maps and process variables. Parser walks the text; ParseDotEnv runs
 * it strictly and keeps the assignments, while ScanDotEnv runs it leniently and returns the items
 * with their offsets. Files pass through a bounded read, encoding detection and the strict parse,
 * and a failed read or parse gives an absent result. A project's values come back as a filtered
 * map for expansion, whereas loadDotEnvFileAs writes to the process environment and records the
 * origin. The last function lists where older credential files may lie.
 */
#include "config/dotenv.h"

#include <fmt/format.h>

#include "config/credential_source.h"
#include "config/layout.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/encoding/encoding.h"
#include "platform/confined_root.h"
#include "platform/env.h"
#include "secrets/secrets.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// A carriage return counts so that files with CRLF line ends read the same.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Refuses the listed characters instead of allowing a fixed set, so names a shell would not take,
// such as with-dash, pass.
bool ValidDotEnvKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (IsBlank(c) || c == '\n' || c == '"' || c == '\'' || c == '#' || c == '=' || c == '$' || c == '`') {
      return false;
    }
  }
  return true;
}

// Single use: Run starts from the current position and consumes the text. The parser holds a view,
// so the text has to outlive it; the items it returns own their strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {
    // The item start in Run stays 0, so the skipped mark counts as part of the first item and the
    // items still cover the text from its first byte.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // Splits the text into consecutive items. Strict, the first unreadable
  // assignment fails the whole text; otherwise it becomes an item of its own
  // physical line and reading goes on at the next line.
  Result<std::vector<DotEnvItem>> Run(bool strict) {
    std::vector<DotEnvItem> items;
    size_t start = 0;
    // Ends the current item at pos_ and starts the next one there, which keeps the items free of
    // gaps. It has to run after the line break is consumed: A=1\n# c\n gives the ranges 0 to 4 and
    // 4 to 8.
    auto close = [&](DotEnvItem item) {
      item.begin = start;
      item.end = pos_;
      items.push_back(std::move(item));
      start = pos_;
    };
    while (pos_ < s_.size()) {
      SkipBlanks();
      if (pos_ >= s_.size()) break;
      if (s_[pos_] == '\n') {
        Newline();
        close({});
        continue;
      }
      if (s_[pos_] == '#') {
        SkipLine();
        EndLine();
        close({});
        continue;
      }
      // Saved because a quoted value may move line_ on; errors name the line of the key.
      const int64_t key_line = line_;
      size_t eol = s_.find('\n', pos_);
      if (eol == std::string_view::npos) eol = s_.size();
      auto assignment = Assignment(key_line, eol);
      if (!assignment) {
        if (strict) return Fail(assignment.error());
        // A failed value may have read far past this line. With A="open on one line and B=1 on the
        // next, the parser has reached the end of the text by now; going back to the end of the
        // first line lets B=1 be read as its own item.
        pos_ = eol;
        line_ = key_line;
        EndLine();
        close({});
        continue;
      }
      EndLine();
      close(std::move(*assignment));
    }
    // Blanks after the last line break end the loop without an item, so they get one here: A=1\n
    // followed by two blanks ends with the range 4 to 6.
    if (start < s_.size()) close({});
    return items;
  }

 private:
  // The key and its = have to come before eol, but a quoted value may run past it. On failure the
  // position stays where reading stopped, and a lenient Run resets it.
  Result<DotEnvItem> Assignment(int64_t key_line, size_t eol) {
    std::string_view rest = s_.substr(pos_, eol - pos_);
    // The blank after export is required, so export=1 assigns a variable called export.
    if (rest.starts_with("export") && rest.size() > 6 && IsBlank(rest[6])) {
      pos_ += 7;
      SkipBlanks();
      rest = s_.substr(pos_, eol - pos_);
    }
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      return Failf("line {}: expected KEY=VALUE, got {}", key_line, text::Q(text::TrimSpace(rest)));
    }
    std::string key(text::TrimSpace(rest.substr(0, eq)));
    if (!ValidDotEnvKey(key)) return Failf("line {}: invalid variable name {}", key_line, text::Q(key));
    pos_ += eq + 1;
    SkipBlanks();
    QM_ASSIGN_OR_RETURN(std::string value, Value(key_line));
    DotEnvItem item;
    item.key = std::move(key);
    item.value = std::move(value);
    return item;
  }

  // The line break that ends an item belongs to it.
  void EndLine() {
    if (pos_ < s_.size() && s_[pos_] == '\n') Newline();
  }
  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
  }
  void Newline() {
    ++pos_;
    ++line_;
  }
  void SkipLine() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }

  // After a closing quote only blanks and a comment may follow.
  Result<> EndOfLine(int64_t line) {
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == '#') SkipLine();
    if (pos_ < s_.size() && s_[pos_] != '\n') return Failf("line {}: unexpected text after the closing quote", line);
    return Ok();
  }

  // Expects pos_ at the first character of the value. A quoted value ends at the matching quote
  // and may contain line breaks; an unquoted one ends with the line at the latest.
  Result<std::string> Value(int64_t line) {
    if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
      const char quote = s_[pos_++];
      std::string v;
      while (true) {
        if (pos_ >= s_.size()) return Failf("line {}: unterminated quoted value", line);
        const char c = s_[pos_];
        if (c == quote) {
          ++pos_;
          break;
        }
        if (c == '\n') ++line_;
        // Single quotes know no escapes. A backslash that is the last byte of the text has no next
        // character to look at, so it is copied plainly and the loop then reports the missing
        // quote.
        if (quote == '"' && c == '\\' && pos_ + 1 < s_.size()) {
          const char n = s_[pos_ + 1];
          switch (n) {
            case 'n': v += '\n'; break;
            case 'r': v += '\r'; break;
            case 't': v += '\t'; break;
            case '\\':
            case '"':
            case '$':
            case '!':
            case '`': v += n; break;
            default:
              // An unknown escape keeps its backslash, so \q stays two characters.
              v += '\\';
              v += n;
              break;
          }
          // A backslash before a line break takes both characters at once, so the count above does
          // not see this break.
          if (n == '\n') ++line_;
          pos_ += 2;
          continue;
        }
        v += c;
        ++pos_;
      }
      QM_TRY(EndOfLine(line));
      return v;
    }
    size_t end = pos_;
    while (end < s_.size() && s_[end] != '\n') {
      // The # needs a blank before it within the value: a#b stays whole, while a # b gives a.
      if (s_[end] == '#' && end > pos_ && IsBlank(s_[end - 1])) break;
      ++end;
    }
    std::string_view raw = s_.substr(pos_, end - pos_);
    while (!raw.empty() && IsBlank(raw.back())) raw.remove_suffix(1);
    pos_ = end;
    SkipLine();
    return std::string(raw);
  }

  std::string_view s_;
  size_t pos_ = 0;
  int64_t line_ = 1;
};

}  // namespace

Result<StringMap> ParseDotEnv(std::string_view text) {
  QM_ASSIGN_OR_RETURN(std::vector<DotEnvItem> items, Parser(text).Run(true));
  StringMap out;
  for (DotEnvItem& item : items) {
    // Items without a key are blank lines and comments; bad lines have already failed the strict
    // run. Assigning through the index makes DUP=1 followed by DUP=2 give 2.
    if (item.key) out[*item.key] = std::move(item.value);
  }
  return out;
}

// The unchecked dereference relies on Run returning an error in strict mode alone.
std::vector<DotEnvItem> ScanDotEnv(std::string_view text) { return *Parser(text).Run(false); }

std::optional<StringMap> dotEnvFile::filtered(const std::function<bool(std::string_view)>& accept) const {
  StringMap out;
  for (const auto& [k, v] : values) {
    const std::string_view name = text::TrimSpace(k);
    if (name.empty()) continue;
    if (accept && !accept(name)) continue;
    out[std::string(name)] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// A .env larger than this is no .env of ours.
constexpr size_t kMaxDotEnvBytes = 1 << 20;

// Takes the read result as it is, so both readers share one path for failures. The parse is
// strict: one unreadable line discards the whole file, including the good assignments before it.
std::optional<dotEnvFile> parseDotEnvFile(std::string_view path, Result<std::string> raw) {
  if (!raw) return std::nullopt;
  auto values = ParseDotEnv(fileutil::encoding::DecodeToUTF8(*raw));
  if (!values) return std::nullopt;
  return dotEnvFile{std::string(path), std::move(*values)};
}

}  // namespace

std::optional<dotEnvFile> readDotEnvFile(std::string_view path) {
  // Never waits on a FIFO nor reads a device, whatever the file links to.
  return parseDotEnvFile(path, platform::ReadRegularFile(std::string(path), kMaxDotEnvBytes));
}

std::optional<dotEnvFile> readProjectDotEnvFile(std::string_view root) {
  const std::string r = root.empty() || root == "." ? "." : cleanPath(root);
  const std::string file = r == "." ? ".env" : joinPath({r, ".env"});
  // The workspace's file is outside input: read below the workspace, bounded,
  // never through a link out of it, from a device or FIFO, or as another
  // name (a hard link) of a file elsewhere.
  return parseDotEnvFile(file, platform::ReadSoleFileBelow(r, file, kMaxDotEnvBytes));
}

// Names match exactly, case included. A key with an empty value gives an empty string, not an
// absent result. The file is read and parsed anew on each call.
std::optional<std::string> envFileValue(std::string_view path, std::string_view name) {
  auto f = readDotEnvFile(path);
  if (!f) return std::nullopt;
  auto it = f->values.find(std::string(name));
  if (it == f->values.end()) return std::nullopt;
  return it->second;
}

bool isProjectDotEnvControlKey(std::string_view name) {
  const std::string_view n = text::TrimSpace(name);
  if (n.empty()) return true;
  // Comparing in upper case means that home is refused as well as HOME.
  const std::string up = text::ToUpper(n);
  if (up.starts_with("QUILLMOT_")) return true;
  return up == "HOME" || up == "APPDATA" || up == "USERPROFILE" || up == "XDG_CACHE_HOME" || up == "XDG_STATE_HOME" ||
         up == "XDG_CONFIG_HOME";
}

std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root) {
  const std::string r = root.empty() || root == "." ? "." : cleanPath(root);
  const std::string file = r == "." ? ".env" : joinPath({r, ".env"});
  // Comes before the read so that credentials are not offered as project values when the root is
  // the folder that holds them.
  if (const std::string creds = UserCredentialsPath(); !creds.empty() && samePath(creds, file)) {
    return std::nullopt;
  }
  auto f = readProjectDotEnvFile(r);
  if (!f) return std::nullopt;
  return f->filtered([](std::string_view name) { return !isProjectDotEnvControlKey(name); });
}

void loadDotEnvFileAs(std::string_view path, std::string_view kind, std::string_view label) {
  auto f = readDotEnvFile(path);
  if (!f) return;
  const bool credentials = kind == "credentials";
  std::vector<std::string> names;
  for (const auto& [rawName, value] : f->values) {
    const std::string name(text::TrimSpace(rawName));
    if (name.empty()) continue;
    // Collected before Setenv is tried, so a key is registered even if setting it fails.
    if (credentials) names.push_back(name);
    // For kinds other than credentials an inherited variable wins: its origin is recorded and the
    // file's value is dropped.
    if (!credentials && platform::LookupEnv(name)) {
      recordExistingCredentialSource(name);
      continue;
    }
    if (!platform::Setenv(name, value)) continue;
    if (!kind.empty()) recordCredentialSource(name, value, kind, path, label);
  }
  if (credentials) secrets::RegisterCredentialEnvKeys(names);
}

// Lists candidates without checking that they exist, in the order OS support folder, state folder,
// old XDG folders. The current credentials path is left out so that it is not taken for an old
// one, and paths are cleaned first so that different spellings of one path drop out as duplicates.
std::vector<std::string> legacyCredentialsPaths() {
  std::vector<std::string> out;
  const std::string current = UserCredentialsPath();
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    const std::string c = cleanPath(p);
    if (!current.empty() && samePath(c, current)) return;
    for (const std::string& e : out) {
      if (e == c) return;
    }
    out.push_back(c);
  };
  if (const std::string support = legacyOSSupportDir(); !support.empty()) add(joinPath({support, "credentials"}));
  if (const std::string state = storageRootDir("state"); !state.empty()) {
    add(joinPath({state, "credentials"}));
    add(joinPath({state, ".env"}));
  }
  for (const std::string& xdg : legacyXDGConfigPaths()) add(joinPath({dirOf(xdg), "credentials"}));
  return out;
}

}  // namespace qm::config
