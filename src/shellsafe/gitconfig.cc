// Whether a repository's configuration names a program git would start. A
// git command that only reads still runs a clean filter, a textconv, a
// monitor or a helper when the repository configures one, so outside the
// sandbox such a command is no reader.
#include <array>
#include <string>

#include "base/ascii.h"
#include "shellsafe/shellsafe.h"

namespace qm::shellsafe {

namespace {

constexpr bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

constexpr bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The keys whose values are programs, by section: with a subsection
// ("filter.<name>.clean") or without one ("core.editor"). "*" is every key
// of the section.
struct programKey {
  std::string_view section;
  bool sub;  // named under a subsection
  std::string_view key;
};
constexpr std::array kProgramKeys = {
    programKey{"filter", true, "clean"},
    programKey{"filter", true, "smudge"},
    programKey{"filter", true, "process"},
    programKey{"diff", true, "textconv"},
    programKey{"diff", true, "command"},
    programKey{"diff", false, "external"},
    programKey{"merge", true, "driver"},
    programKey{"core", false, "fsmonitor"},
    programKey{"core", false, "hookspath"},
    programKey{"core", false, "sshcommand"},
    programKey{"core", false, "pager"},
    programKey{"core", false, "editor"},
    programKey{"core", false, "askpass"},
    programKey{"core", false, "gitproxy"},
    programKey{"core", false, "alternaterefscommand"},
    programKey{"credential", false, "helper"},
    programKey{"credential", true, "helper"},
    programKey{"gpg", false, "program"},
    programKey{"gpg", true, "program"},
    programKey{"sequence", false, "editor"},
    programKey{"pager", false, "*"},
    programKey{"interactive", false, "difffilter"},
    programKey{"uploadpack", false, "packobjectshook"},
    programKey{"remote", true, "uploadpack"},
    programKey{"remote", true, "receivepack"},
    programKey{"remote", true, "vcs"},
    programKey{"submodule", true, "update"},
    programKey{"tar", true, "command"},
    programKey{"difftool", true, "cmd"},
    programKey{"mergetool", true, "cmd"},
    programKey{"include", false, "path"},
    programKey{"includeif", true, "path"},
    programKey{"ssh", false, "variant"},
};

bool namesProgram(std::string_view section, bool sub, std::string_view key, std::string_view value) {
  if (section == "core" && !sub && key == "fsmonitor") {
    // A plain switch names no program of the repository's.
    const std::string v = ascii::ToLower(value);
    return !(v == "false" || v == "no" || v == "off" || v == "0" || v.empty());
  }
  for (const auto& k : kProgramKeys)
    if (k.section == section && k.sub == sub && (k.key == "*" || k.key == key)) return true;
  return false;
}

class configReader {
 public:
  explicit configReader(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) s_.remove_prefix(3);
  }

  bool namesProgram() {
    while (at_ < s_.size()) {
      skipBlanks();
      if (at_ >= s_.size()) break;
      const char c = s_[at_];
      if (c == '\n') {
        at_++;
      } else if (c == '#' || c == ';') {
        skipLine();
      } else if (c == '[') {
        if (!header()) return true;  // git would refuse it; nothing here is sure
      } else if (isKeyChar(c)) {
        const std::string key = ascii::ToLower(word());
        skipBlanks();
        std::string value;
        if (at_ < s_.size() && s_[at_] == '=') {
          at_++;
          value = this->value();
          if (bad_) return true;
        } else if (at_ < s_.size() && s_[at_] != '\n' && s_[at_] != '#' && s_[at_] != ';') {
          return true;
        }
        if (!have_section_) return true;
        if (qm::shellsafe::namesProgram(section_, sub_, key, value)) return true;
      } else {
        return true;
      }
    }
    return false;
  }

 private:
  void skipBlanks() {
    while (at_ < s_.size() && isBlank(s_[at_])) at_++;
  }
  void skipLine() {
    while (at_ < s_.size() && s_[at_] != '\n') at_++;
  }
  std::string_view word() {
    const size_t from = at_;
    while (at_ < s_.size() && (isKeyChar(s_[at_]) || s_[at_] == '.')) at_++;
    return s_.substr(from, at_ - from);
  }

  // "[section]", "[section "sub"]" or the older "[section.sub]"; the line
  // may go on with a key.
  bool header() {
    at_++;
    skipBlanks();
    std::string name = ascii::ToLower(word());
    if (name.empty()) return false;
    sub_ = false;
    if (const size_t dot = name.find('.'); dot != std::string::npos) {
      sub_ = true;
      name.resize(dot);
    }
    skipBlanks();
    if (at_ < s_.size() && s_[at_] == '"') {
      at_++;
      while (at_ < s_.size() && s_[at_] != '"') {
        if (s_[at_] == '\n') return false;
        if (s_[at_] == '\\') at_++;
        at_++;
      }
      if (at_ >= s_.size()) return false;
      at_++;
      sub_ = true;
      skipBlanks();
    }
    if (at_ >= s_.size() || s_[at_] != ']') return false;
    at_++;
    section_ = std::move(name);
    have_section_ = true;
    return true;
  }

  // A value to its line's end: quotes joined, escapes taken, a trailing
  // backslash going on to the next line, a comment outside quotes ending it.
  std::string value() {
    std::string out;
    bool quoted = false;
    skipBlanks();
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '\n') {
        bad_ = bad_ || quoted;  // git refuses an open quote at a line's end
        break;
      }
      if (!quoted && (c == '#' || c == ';')) {
        skipLine();
        break;
      }
      at_++;
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && at_ < s_.size()) {
        const char e = s_[at_++];
        if (e != '\n') out.push_back(e);
      } else {
        out.push_back(c);
      }
    }
    while (!out.empty() && isBlank(out.back())) out.pop_back();
    return out;
  }

  std::string_view s_;
  size_t at_ = 0;
  std::string section_;
  bool sub_ = false;
  bool have_section_ = false;
  bool bad_ = false;
};

}  // namespace

bool GitConfigNamesProgram(std::string_view config) { return configReader(config).namesProgram(); }

}  // namespace qm::shellsafe
