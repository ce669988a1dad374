// Same reader settings as decode.cc: the TOML reader is a shared library.
#define TOML_HEADER_ONLY 0
// Both macros have to be defined before the toml++ include, which reads them while it is
// preprocessed.
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

#include "config/migrate/migrate_deepseek.h"

#include <algorithm>
#include <functional>
#include <set>

#include "config/catalog/catalog_deepseek.h"
#include "config/config_paths.h"
#include "config/decode.h"
#include "config/edit_lock.h"
#include "config/edit_migrate.h"
#include "config/load.h"
#include "config/migrate_provider.h"
#include "config/schema.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "text/strings.h"

namespace qm::config {

namespace {

// Line breaks count as whitespace here because keys and values of an inline array can stand on
// different lines.
constexpr std::string_view kWS = " \t\r\n";

enum class scanState { Outside, Basic, Literal, MultiBasic, MultiLiteral };

// Walks text[from, to) outside strings and comments; visit returns false to
// stop. Fails when the walk ends inside a string.
Result<> scanTOMLOutsideStrings(std::string_view text, size_t from, size_t to,
                                const std::function<bool(size_t, char)>& visit) {
  scanState st = scanState::Outside;
  size_t i = from;
  auto run = [&](char q) {
    size_t n = 0;
    while (i + n < to && text[i + n] == q) ++n;
    return n;
  };
  while (i < to) {
    const char c = text[i];
    switch (st) {
      case scanState::Outside:
        // The skip stops at the newline without consuming it, so the next round passes the newline
        // to visit.
        if (c == '#') {
          while (i < to && text[i] != '\n') ++i;
          continue;
        }
        if (c == '"' || c == '\'') {
          // Three quotes open a multi-line string. Two are an empty string: one quote is consumed
          // as the opening, and the next round sees the second as the closing one.
          const bool multi = run(c) >= 3;
          st = c == '"' ? (multi ? scanState::MultiBasic : scanState::Basic)
                        : (multi ? scanState::MultiLiteral : scanState::Literal);
          i += multi ? 3 : 1;
          continue;
        }
        if (!visit(i, c)) return {};
        ++i;
        break;
      case scanState::Basic:
        // The escaped character is skipped with its backslash, so an escaped quote doesn't end the
        // string. Literal strings have no escapes and lack this step.
        if (c == '\\') {
          i += 2;
          continue;
        }
        if (c == '"') st = scanState::Outside;
        ++i;
        break;
      case scanState::Literal:
        if (c == '\'') st = scanState::Outside;
        ++i;
        break;
      case scanState::MultiBasic:
        if (c == '\\') {
          i += 2;
          continue;
        }
        // The text may go on past the walked range, so a closing delimiter counts only if it lies
        // wholly before to.
        if (text.substr(i, 3) == "\"\"\"" && i + 3 <= to) {
          st = scanState::Outside;
          i += 3;
          continue;
        }
        ++i;
        break;
      case scanState::MultiLiteral:
        if (text.substr(i, 3) == "'''" && i + 3 <= to) {
          st = scanState::Outside;
          i += 3;
          continue;
        }
        ++i;
        break;
    }
  }
  if (st != scanState::Outside) return Fail(Error::New("unterminated TOML string"));
  return {};
}

// The offset where the count of open and close returns to zero.
Result<size_t> scanTOMLDelimitedValue(std::string_view text, size_t from, char open, char close) {
  // The caller passes the offset of an opening character, which raises depth to 1. For "[[1], 2]"
  // depth runs 1, 2, 1, 0 and the result is offset 7. Just the given pair is counted, not other
  // kinds of bracket.
  int depth = 0;
  std::optional<size_t> end;
  bool bad = false;
  QM_TRY(scanTOMLOutsideStrings(text, from, text.size(), [&](size_t i, char c) {
    if (c == open) ++depth;
    if (c == close && --depth <= 0) {
      if (depth < 0) {
        bad = true;
      } else {
        end = i;
      }
      return false;
    }
    return true;
  }));
  if (bad) return Fail(Error::New("invalid TOML array nesting"));
  if (!end) return Fail(Error::New("unterminated TOML inline array"));
  return *end;
}

// The first "=" outside strings at bracket depth 0, or none.
std::optional<size_t> findTOMLAssignmentEquals(std::string_view text, size_t from, size_t to) {
  // The walk stops at the sign, so a string or array that opens after it and ends on a later line
  // does no harm: in "providers = [" the sign is found before the bracket is reached.
  int depth = 0;
  std::optional<size_t> at;
  auto r = scanTOMLOutsideStrings(text, from, to, [&](size_t i, char c) {
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (c == '=' && depth == 0) {
      at = i;
      return false;
    }
    return true;
  });
  if (!r) return std::nullopt;
  return at;
}

// Moves both offsets inward in place. A range of nothing but whitespace ends with from equal to
// to, which callers take as empty.
void trimTOMLWhitespace(std::string_view text, size_t& from, size_t& to) {
  while (from < to && kWS.find(text[from]) != std::string_view::npos) ++from;
  while (to > from && kWS.find(text[to - 1]) != std::string_view::npos) --to;
}

// Takes off one matching pair of quotes, so "kind" in quotes compares equal to the bare key.
// Escapes inside the quotes are not decoded.
std::string unquoteKey(std::string_view k) {
  k = text::TrimSpace(k);
  if (k.size() >= 2 && (k.front() == '"' || k.front() == '\'') && k.back() == k.front()) k = k.substr(1, k.size() - 2);
  return std::string(k);
}

// The first "#" outside quoted text of a single line, or npos.
size_t commentStart(std::string_view line, size_t from) {
  // The walk has to start outside quoted text, since the quote state begins empty. A "#" within
  // quotes, as in "x#y", is passed over.
  char quote = 0;
  for (size_t i = from; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Quotes and backslashes are escaped; control characters and line breaks go through as they are,
// so the value must not hold them.
std::string tomlBasicString(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Line indexes: start is the header line, and end is one past the last line of the block.
struct providerTOMLBlock {
  size_t start, end;
};

// Any section header ends the open block, including one of a subtable, so a block holds just the
// lines directly under its own header. Lines that begin inside a multi-line string are not tested
// as headers; they merely advance the string state.
std::vector<providerTOMLBlock> providerTOMLBlocks(const std::vector<std::string>& lines) {
  std::vector<providerTOMLBlock> out;
  TOMLStringState st = TOMLStringState::Outside;
  std::optional<size_t> open;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (st != TOMLStringState::Outside) {
      st = advanceTOMLStringState(st, lines[i]);
      continue;
    }
    if (!tomlSectionHeader(lines[i]).empty()) {
      if (open) out.push_back({*open, i});
      open.reset();
      if (isProviderArrayTableHeader(lines[i])) open = i;
    }
    st = advanceTOMLStringState(st, lines[i]);
  }
  if (open) out.push_back({*open, lines.size()});
  return out;
}

// Both lines are located before either is changed, so a block that lacks one of the keys fails
// with the lines untouched.
Result<> rewriteDeepSeekProviderBlock(std::vector<std::string>& lines, const providerTOMLBlock& b) {
  std::optional<size_t> kind, base;
  TOMLStringState st = TOMLStringState::Outside;
  for (size_t i = b.start + 1; i < b.end; ++i) {
    const TOMLStringState before = st;
    st = advanceTOMLStringState(st, lines[i]);
    // A line that starts or ends inside a multi-line string is skipped: text in such a string can
    // look like an assignment, and a value running over several lines can't be replaced on one.
    if (before != TOMLStringState::Outside || st != TOMLStringState::Outside) continue;
    if (isTOMLKeyAssignment(lines[i], "kind")) kind = i;
    if (isTOMLKeyAssignment(lines[i], "base_url")) base = i;
  }
  if (!kind || !base) return Fail(Error::New("upgrade DeepSeek protocol: provider table is missing kind or base_url"));
  lines[*kind] = replaceTOMLStringAssignment(lines[*kind], "anthropic");
  lines[*base] = replaceTOMLStringAssignment(lines[*base], kDeepSeekAnthropicBaseURL);
  return {};
}

// Offsets into the whole text, from the value's opening quote to one past its end, without a
// trailing comment. They are empty when the table lacks the key.
struct inlineBlock {
  std::optional<std::pair<size_t, size_t>> kind, baseURL;
};

// Cuts the table at its outermost commas, then splits each part at its equals sign. The walk
// starts behind the opening brace, so depth 0 means directly in this table: the commas in "price =
// { a = 1, b = 2 }" don't cut.
Result<inlineBlock> parseProviderTOMLInlineBlock(std::string_view text, size_t open, size_t close) {
  inlineBlock out;
  std::vector<std::pair<size_t, size_t>> segments;
  int depth = 0;
  bool bad = false;
  size_t segStart = open + 1;
  QM_TRY(scanTOMLOutsideStrings(text, open + 1, close, [&](size_t i, char c) {
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (--depth < 0) {
        bad = true;
        return false;
      }
    }
    if (c == ',' && depth == 0) {
      segments.push_back({segStart, i});
      segStart = i + 1;
    }
    return true;
  }));
  if (bad) return Fail(Error::New("invalid inline provider table nesting"));
  // The last pair has no comma behind it. After a trailing comma, or in an empty table, this part
  // is blank and is skipped below.
  segments.push_back({segStart, close});
  for (auto [s, e] : segments) {
    trimTOMLWhitespace(text, s, e);
    if (s >= e) continue;
    const std::optional<size_t> eq = findTOMLAssignmentEquals(text, s, e);
    if (!eq) return Fail(Error::New("inline provider table contains a value without a key"));
    const std::string key = unquoteKey(text.substr(s, *eq - s));
    size_t vs = *eq + 1, ve = e;
    trimTOMLWhitespace(text, vs, ve);
    // Cutting the text at ve but keeping its beginning leaves the offsets valid for the whole
    // text. Without this step a comment between value and comma would be replaced along with the
    // value.
    const size_t hash = commentStart(text.substr(0, ve), vs);
    if (hash != std::string_view::npos) {
      ve = hash;
      trimTOMLWhitespace(text, vs, ve);
    }
    if (key == "kind") out.kind = std::make_pair(vs, ve);
    if (key == "base_url") out.baseURL = std::make_pair(vs, ve);
  }
  return out;
}

// Reads the text line by line up to the first section header, because a root key can't follow one
// in TOML. The result holds the offsets of the opening and the closing bracket.
Result<std::pair<size_t, size_t>> providerTOMLInlineArrayRange(std::string_view text) {
  TOMLStringState st = TOMLStringState::Outside;
  bool headerSeen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, end - pos);
    if (st == TOMLStringState::Outside && !headerSeen) {
      if (!tomlSectionHeader(line).empty()) {
        headerSeen = true;
      } else if (auto eq = findTOMLAssignmentEquals(text, pos, end);
                 eq && unquoteKey(text.substr(pos, *eq - pos)) == "providers") {
        // The value is sought in the whole text and not just in this line, so the bracket may
        // stand on a later line.
        size_t v = *eq + 1;
        while (v < text.size() && kWS.find(text[v]) != std::string_view::npos) ++v;
        if (v < text.size() && text[v] == '[') {
          QM_ASSIGN_OR_RETURN(size_t close, scanTOMLDelimitedValue(text, v, '[', ']'));
          return std::pair{v, close};
        }
      }
    }
    st = advanceTOMLStringState(st, line);
    pos = end;
  }
  return Fail(Error::New("providers inline array not found"));
}

// The brackets open at each point are kept on a stack with their offsets, so a closing one can be
// checked against its partner and gives the start of its table. The blocks come out in text order,
// which lets callers match them to decoded entries by index.
Result<std::vector<inlineBlock>> providerTOMLInlineBlocks(std::string_view text) {
  QM_ASSIGN_OR_RETURN(auto range, providerTOMLInlineArrayRange(text));
  std::vector<inlineBlock> out;
  std::vector<std::pair<char, size_t>> stack;
  // The visitor can only say stop, so its error is carried out through this variable and checked
  // after the walk.
  Error failed;
  // The range names the closing bracket itself, and the added 1 includes it so that the stack can
  // empty.
  QM_TRY(scanTOMLOutsideStrings(text, range.first, range.second + 1, [&](size_t i, char c) {
    if (c == '[' || c == '{') {
      stack.push_back({c, i});
      return true;
    }
    if (c != ']' && c != '}') return true;
    if (stack.empty() || stack.back().first != (c == ']' ? '[' : '{')) {
      failed = Error::New("invalid providers inline array nesting");
      return false;
    }
    const auto [open, at] = stack.back();
    stack.pop_back();
    // The brace has been popped, so a stack of one holds just the outer bracket. That makes this a
    // provider table and not one nested inside it, such as a price.
    if (open == '{' && stack.size() == 1) {
      auto b = parseProviderTOMLInlineBlock(text, at, i);
      if (!b) {
        failed = b.error();
        return false;
      }
      out.push_back(*b);
    }
    return true;
  }));
  if (failed) return Fail(failed);
  if (!stack.empty() || out.empty()) return Fail(Error::New("providers inline array contains no provider tables"));
  return out;
}

// Whether every raw key is one an untouched legacy entry carries.
bool isUnmodifiedLegacyDeepSeekProvider(const std::set<std::string>& raw, const ProviderEntry& e) {
  // Key names alone don't prove an entry untouched, so the values are compared too. Name, host and
  // key variable have to be the legacy ones; balance URL, context window and price may be missing,
  // but when set must equal the known defaults.
  if (e.Name != "deepseek-flash" && e.Name != "deepseek-pro") return false;
  const auto path = deepSeekOpenAIEndpointPath(e.BaseURL);
  if (!path || !path->empty()) return false;
  if (text::TrimSpace(e.APIKeyEnv) != "DEEPSEEK_API_KEY") return false;
  static const std::set<std::string> allowed = {"name",        "kind",        "base_url",       "model",
                                                "api_key_env", "balance_url", "context_window", "price"};
  for (const std::string& k : raw)
    if (!allowed.contains(k)) return false;
  for (const char* k : {"name", "kind", "base_url", "model", "api_key_env"})
    if (!raw.contains(k)) return false;
  if (!e.BalanceURL.empty()) {
    // Slashes at the end are dropped before the comparison, so they don't count as an edit.
    std::string b = text::Trimmed(e.BalanceURL);
    while (!b.empty() && b.back() == '/') b.pop_back();
    if (b != kDeepSeekBalanceURL) return false;
  }
  if (e.ContextWindow != 0 && e.ContextWindow != kDeepSeekContextWindow) return false;
  if (raw.contains("price") && !isKnownDeepSeekOfficialPricing(e.Model, e.Price)) return false;
  return true;
}

// The providers of the text as decoded entries and as raw key sets.
Result<std::pair<std::vector<ProviderEntry>, std::vector<std::set<std::string>>>> decodeProviders(
    std::string_view text) {
  // Decoding against a record of just the providers field leaves the other settings of the file
  // out of this step.
  static const schema::Record providersOnly{"config.providersOnly", {*schema::ConfigRecord().Find("providers")}};
  Config decoded;
  QM_TRY(decodeTOMLText(text, providersOnly, &decoded, nullptr));
  // The decoded entries don't show which keys the file holds, so a second parse collects the key
  // names.
  std::vector<std::set<std::string>> raw;
  try {
    const toml::table doc = toml::parse(text);
    if (const toml::array* arr = doc["providers"].as_array()) {
      for (const toml::node& n : *arr) {
        // An array element that is not a table still adds an empty set, which keeps index i on the
        // same provider in both lists.
        std::set<std::string> keys;
        if (const toml::table* t = n.as_table()) {
          for (const auto& [k, _] : *t) keys.insert(std::string(k.str()));
        }
        raw.push_back(std::move(keys));
      }
    }
  } catch (const toml::parse_error& err) {
    return Fail(Error::New(std::string(err.description())));
  }
  return std::pair{std::move(decoded.Providers), std::move(raw)};
}

}  // namespace

bool isProviderArrayTableHeader(std::string_view line) {
  std::string_view l = text::TrimSpace(line);
  if (size_t hash = commentStart(l, 0); hash != std::string_view::npos) l = text::TrimSpace(l.substr(0, hash));
  if (!l.starts_with("[[") || !l.ends_with("]]") || l.size() < 4) return false;
  // The length without the four brackets, trimmed, so "[[ providers ]]" matches as well.
  const std::string_view inside = text::TrimSpace(l.substr(2, l.size() - 4));
  if (inside == "providers" || inside == "'providers'") return true;
  if (inside.size() >= 2 && inside.front() == '"' && inside.back() == '"') {
    std::string unq;
    for (size_t i = 1; i + 1 < inside.size(); ++i) {
      // The bound keeps the closing quote from being taken as an escaped character.
      if (inside[i] == '\\' && i + 2 < inside.size()) ++i;
      unq += inside[i];
    }
    return unq == "providers";
  }
  return false;
}

// For "kind = 'openai' # a" the part up to the old opening quote is kept, the new value follows in
// double quotes, and " # a" is put behind it. A line without an equals sign comes back unchanged.
std::string replaceTOMLStringAssignment(std::string_view lineIn, std::string_view value) {
  std::string_view line = lineIn;
  const bool cr = line.ends_with('\r');
  if (cr) line.remove_suffix(1);
  size_t eq = findTOMLAssignmentEquals(line, 0, line.size()).value_or(line.find('='));
  if (eq == std::string_view::npos) return std::string(lineIn);
  size_t head = eq + 1;
  while (head < line.size() && (line[head] == ' ' || line[head] == '\t')) ++head;
  std::string comment;
  if (size_t hash = commentStart(line, eq + 1); hash != std::string_view::npos) {
    // Walks back over the blanks before the "#", so the gap between value and comment survives.
    size_t c = hash;
    while (c > eq + 1 && (line[c - 1] == ' ' || line[c - 1] == '\t')) --c;
    comment = std::string(line.substr(c));
  }
  std::string out = std::string(line.substr(0, head)) + tomlBasicString(value) + comment;
  if (cr) out += '\r';
  return out;
}

// The broader of the two tests: it accepts "/v1" and the name deepseek, which
// isUnmodifiedLegacyDeepSeekProvider refuses. The automatic rewrite needs both to pass.
bool CanUpgradeDeepSeekProviderProtocol(const ProviderEntry& e) {
  if (text::ToLowerASCII(text::TrimSpace(e.Kind)) != "openai") return false;
  const auto path = deepSeekOpenAIEndpointPath(e.BaseURL);
  if (!path || (!path->empty() && *path != "/v1")) return false;
  if (text::TrimSpace(e.APIKeyEnv).empty()) return false;
  std::vector<std::string> models = e.Models;
  if (models.empty() && !e.Model.empty()) models = {e.Model};
  for (std::string& m : models) m = text::Trimmed(m);
  const std::string name = text::Trimmed(e.Name);
  // The model list has to match exactly, so an entry with one model more is not upgraded.
  if (name == "deepseek-pro") return models == std::vector<std::string>{std::string(kProModel)};
  if (name == "deepseek-flash") return models == std::vector<std::string>{std::string(kFlashModel)};
  if (name == "deepseek") {
    return !models.empty() && std::all_of(models.begin(), models.end(), [](const std::string& m) {
      return m == kProModel || m == kFlashModel || m == "deepseek-v4-flash-vision-exp";
    });
  }
  return false;
}

// Works by position: the decoded entries tell which providers qualify, the text scan tells where
// they stand, and index i has to mean the same provider in both. Table headers are tried first,
// then the inline array, and a form is used only if its count equals both decoded counts.
Result<DeepSeekRewrite> rewriteLegacyDeepSeekProtocol(std::string_view textIn) {
  QM_ASSIGN_OR_RETURN(auto providers, decodeProviders(textIn));
  const auto& [entries, raw] = providers;
  std::vector<bool> upgrade;
  for (size_t i = 0; i < entries.size(); ++i) {
    upgrade.push_back(CanUpgradeDeepSeekProviderProtocol(entries[i]) && i < raw.size() &&
                      isUnmodifiedLegacyDeepSeekProvider(raw[i], entries[i]));
  }
  std::vector<std::string> lines;
  // Splitting at the newline leaves a carriage return at the end of its line, and joining with
  // newlines later restores the same line ends.
  for (std::string_view l : text::Split(textIn, "\n")) lines.emplace_back(l);
  const std::vector<providerTOMLBlock> blocks = providerTOMLBlocks(lines);
  // Text without providers has zero blocks and zero entries, so it matches here and returns
  // unchanged. Two inline providers give zero blocks against two entries and go on to the inline
  // scan.
  if (blocks.size() == entries.size() && blocks.size() == raw.size()) {
    bool changed = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!upgrade[i]) continue;
      QM_TRY(rewriteDeepSeekProviderBlock(lines, blocks[i]));
      changed = true;
    }
    if (!changed) return DeepSeekRewrite{std::string(textIn), false};
    return DeepSeekRewrite{text::Join(lines, "\n"), true};
  }
  auto inlined = providerTOMLInlineBlocks(textIn);
  if (inlined && inlined->size() == entries.size() && inlined->size() == raw.size()) {
    struct replacement {
      size_t start, end;
      std::string value;
    };
    std::vector<replacement> reps;
    for (size_t i = 0; i < inlined->size(); ++i) {
      if (!upgrade[i]) continue;
      const inlineBlock& b = (*inlined)[i];
      if (!b.kind || !b.baseURL) {
        return Fail(Error::New("upgrade DeepSeek protocol: inline provider table is missing kind or base_url"));
      }
      reps.push_back({b.kind->first, b.kind->second, tomlBasicString("anthropic")});
      reps.push_back({b.baseURL->first, b.baseURL->second, tomlBasicString(kDeepSeekAnthropicBaseURL)});
    }
    if (reps.empty()) return DeepSeekRewrite{std::string(textIn), false};
    std::sort(reps.begin(), reps.end(), [](const replacement& a, const replacement& b) { return a.start < b.start; });
    std::string out(textIn);
    // Replaced from the back because lengths change: "openai" to "anthropic" adds three
    // characters, which would shift the offsets of values behind it.
    for (auto it = reps.rbegin(); it != reps.rend(); ++it) out.replace(it->start, it->end - it->start, it->value);
    return DeepSeekRewrite{std::move(out), true};
  }
  // Neither form gave matching counts, so writing by index could change the wrong provider; the
  // caller gets an error and no text.
  return Fail(Error::New("upgrade DeepSeek protocol: could not map provider tables safely"));
}

namespace {

// The file's text, decoded, and the encoding to write it back in.
struct deepSeekSource {
  std::string text;
  fileutil::encoding::Kind kind;
};

Result<deepSeekSource> readDeepSeekSource(const std::string& resolved) {
  QM_ASSIGN_OR_RETURN(std::string bytes, fileutil::osfile::ReadFile(resolved));
  const fileutil::encoding::Kind kind = fileutil::encoding::Detect(bytes);
  return deepSeekSource{fileutil::encoding::Decode(bytes, kind), kind};
}

// Whether the file is missing or holds nothing to rewrite, read without the
// lock: every start asks, and nearly always the answer is no. Anything
// unclear (a read or parse failure) goes to the locked edit, which reads
// the file again and reports it.
bool deepSeekRewriteNotNeeded(std::string_view path) {
  auto st = statConfigPath(path);
  if (!st) return false;
  if (!st->exists) return true;
  auto src = readDeepSeekSource(st->path);
  if (!src) return false;
  auto rw = rewriteLegacyDeepSeekProtocol(src->text);
  return rw && !rw->changed;
}

}  // namespace

// The check without the lock settles the usual case. The edit under the lock starts again from the
// file, since another editor may have changed it in between.
Result<bool> editLegacyDeepSeekProtocolFile(std::string_view path) {
  if (deepSeekRewriteNotNeeded(path)) return false;
  QM_ASSIGN_OR_RETURN(EditRelease release, acquireConfigFileEditLockWithTimeout(path, kConfigEditLockTimeout));
  // The steps sit in a lambda so that an early return from any of them still reaches the release
  // below.
  auto run = [&]() -> Result<bool> {
    QM_ASSIGN_OR_RETURN(ConfigStat st, statConfigPath(path));
    if (!st.exists) return false;
    QM_ASSIGN_OR_RETURN(fileutil::osfile::FileInfo info, fileutil::osfile::Stat(st.path));
    QM_ASSIGN_OR_RETURN(deepSeekSource src, readDeepSeekSource(st.path));
    QM_ASSIGN_OR_RETURN(DeepSeekRewrite rw, rewriteLegacyDeepSeekProtocol(src.text));
    if (!rw.changed) return false;
    // Writes to the resolved path, in the encoding that was read and with the file's permission
    // bits.
    auto written = fileutil::AtomicWriteFile(st.path, fileutil::encoding::Encode(rw.text, src.kind), info.mode & 0777);
    // Called before the write result is checked, so it also runs after a failed write.
    noteConfigWritten();
    QM_TRY(written);
    return true;
  };
  auto result = run();
  release();
  return result;
}

Result<bool> MigrateLegacyDeepSeekProtocolUserConfig() {
  const std::string path = userConfigLoadPath();
  // Without a user config path there is nothing to migrate, which is reported as no change.
  if (text::TrimSpace(path).empty()) return false;
  return editLegacyDeepSeekProtocolFile(path);
}

}  // namespace qm::config
