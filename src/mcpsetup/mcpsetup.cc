/*
 * Turns pasted text into draft server entries and then into risk notes on those entries. Parse
 * chooses the route by the first character after trimming: a brace goes to the JSON reader, a
 * square bracket is refused, and everything else is split by Tokenize and handed to ParseArgs.
 * Where a command line states no server name, NameFromArgv or NameFromURL derives one, and both
 * pass it through SanitizeName. The notes are built last, from the finished entries, so both
 * routes get the same checks.
 */
#include "mcpsetup/mcpsetup.h"

#include <algorithm>
#include <array>

#include "config/mcp_json.h"
#include "json/encode.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "url/url.h"

namespace qm::mcpsetup {

namespace {

using config::PluginEntry;

constexpr std::string_view kEmptyPaste = "粘贴一段 JSON、一行命令，或者一个 https 地址";
constexpr std::string_view kNoName = "这段配置里没有服务名，也推不出一个来";
constexpr std::string_view kNoCommand = "这行里没有可执行的命令";

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The size test must come first, or the subtraction would wrap on a short string. The match is
// case-sensitive, so ".EXE" is not cut by ".exe".
bool trimSuffix(std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size() || std::string_view(s).substr(s.size() - suffix.size()) != suffix) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

// Only the lower-case schemes count; a word with any other start is treated as a command or a
// name.
bool looksLikeRemoteURL(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  return startsWith(t, "http://") || startsWith(t, "https://");
}

// At most one prompt is removed, and only when a blank follows the sign, so "$HOME/bin/x" stays
// whole.
std::string_view stripShellPrompt(std::string_view text) {
  for (std::string_view prompt : {"$ ", "> ", "% "}) {
    if (startsWith(text, prompt)) return text::TrimSpace(text.substr(prompt.size()));
  }
  return text;
}

// The last path part, "/" and "\" both separating.
std::string_view baseName(std::string_view p) {
  // Both separators count on every platform, so "C:\tools\srv.exe" gives "srv.exe". A path that
  // ends in a separator gives an empty name.
  const size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

bool containsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The first word that names what a launcher runs, past its options.
std::string firstCommandOperand(const std::vector<std::string>& words, size_t from) {
  // Options whose value is the next word. In "-p pkg -- -weird@2" the value "pkg" is skipped, "--"
  // ends the options and "-weird@2" is the result. The joined form "--package=pkg" is one word and
  // is skipped by its dash alone.
  static constexpr std::array<std::string_view, 6> kTakesValue = {"-p",     "--package",        "-c",
                                                                  "--call", "--node-options", "--python"};
  bool options = true;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string_view w = text::TrimSpace(words[i]);
    if (options) {
      if (w == "--") {
        options = false;
        continue;
      }
      if (startsWith(w, "-")) {
        // An option not in the list is taken to have no value, so "--with x y.py" yields "x".
        if (std::find(kTakesValue.begin(), kTakesValue.end(), w) != kTakesValue.end()) ++i;
        continue;
      }
    }
    // Blank words are passed over. When nothing is left, the empty result tells the caller to fall
    // back on the command itself.
    if (!w.empty()) return std::string(w);
  }
  return "";
}

// KEY=VALUE of a flag's value; the key as written.
Result<std::pair<std::string, std::string>> keyValue(std::string_view flag, std::string_view value) {
  // Splitting at the first "=" lets the value hold more of them: "A=b=c" gives "A" and "b=c". A
  // blank key is refused, an empty value is not.
  const size_t eq = value.find('=');
  if (eq == std::string_view::npos || text::TrimSpace(value.substr(0, eq)).empty()) {
    return Failf("mcp add: {} expects KEY=VALUE, got {}", flag, text::Q(value));
  }
  return std::pair{std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))};
}

Result<PluginEntry> parseCommandLine(std::string_view line) {
  std::vector<std::string> words = Tokenize(line);
  if (words.empty()) return Failf("{}", kNoCommand);
  // Counted before "--" is put in front, so the limit applies to the pasted words alone.
  if (words.size() > kMaxWords) return Failf("这行命令的词太多了（最多 {} 个）", kMaxWords);
  // The "--" tells ParseArgs that a command follows; without it "npx -y x" would be read as a
  // server named "npx". Addresses and lines that already begin with "--" go through as they are.
  if (words[0] != "--" && !looksLikeRemoteURL(words[0])) words.insert(words.begin(), "--");
  return ParseArgs(words);
}

// Builds the variable name suggested to the user: "my.token" becomes "MY_TOKEN".
std::string envVarName(std::string_view name) {
  const std::string upper = text::ToUpper(text::TrimSpace(name));
  std::string out;
  for (size_t i = 0; i < upper.size();) {
    // Stepping by whole runes turns a multi-byte letter into one underscore, so "tök" becomes
    // "T_K" and not "T__K".
    const auto [r, size] = text::DecodeRune(std::string_view(upper).substr(i));
    out += (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ? static_cast<char>(r) : '_';
    i += size;
  }
  const size_t first = out.find_first_not_of('_');
  // A name such as "__" has nothing usable left, and the suggested "${...}" must not be empty.
  if (first == std::string::npos) return "SECRET";
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

bool literalSecret(std::string_view name, std::string_view value) {
  const std::string_view v = text::TrimSpace(value);
  // A value that begins with "$" after trimming counts as a reference to a variable, so it is not
  // reported.
  if (v.empty() || v.front() == '$') return false;
  return SensitiveKey(name) || SensitiveValue(v);
}

// The note names the field and a variable to use instead; it never repeats the secret value.
void secretRisks(const PluginEntry& e, const config::StringMap& pairs, std::string_view prefix,
                 std::vector<Risk>& out) {
  for (const auto& [name, value] : pairs) {
    if (!literalSecret(name, value)) continue;
    out.push_back({e.Name, "secret", std::string(prefix) + name,
                   "明文写进配置文件；改成 ${" + envVarName(name) + "} 可以只留在环境变量里"});
  }
}

std::vector<Risk> risksFor(const std::vector<PluginEntry>& entries) {
  std::vector<Risk> out;
  for (const PluginEntry& e : entries) {
    const std::string_view command = text::TrimSpace(e.Command);
    if (!command.empty()) {
      // Joined with plain blanks for display, so the quoting is lost and the text may not split
      // back into the same words. The trim below removes the blank left over when there are no
      // arguments.
      const std::string line = std::string(command) + " " + text::Join(e.Args, " ");
      out.push_back({e.Name, "shell", "command", std::string(text::TrimSpace(line))});
    }
    const std::string_view address = text::TrimSpace(e.URL);
    // The note gets the redacted address, while the entry keeps the full one.
    if (!address.empty()) out.push_back({e.Name, "unknown-host", "url", RedactURL(address)});
    secretRisks(e, e.Env, "env.", out);
    secretRisks(e, e.Headers, "headers.", out);
  }
  return out;
}

}  // namespace

Result<Parsed> Parse(std::string_view input) {
  // Measured on the raw input, so surrounding blanks count towards the limit.
  if (input.size() > kMaxInputBytes) return Failf("这段文字太长了（最多 {} 字节）", kMaxInputBytes);
  std::string_view text = text::TrimSpace(input);
  if (text.empty()) return Failf("{}", kEmptyPaste);
  Parsed out;
  // A JSON list names no servers; read as a command it would become one.
  if (text.front() == '[') {
    return Failf("{}", "这段 JSON 是一个列表，不是服务对象：请粘贴 {\"mcpServers\": {\"服务名\": {...}}} 这样的对象、"
                       "一行命令，或者一个 https 地址");
  }
  if (text.front() == '{') {
    // Depth is checked before the JSON reader sees the text, so a deeply nested paste is refused
    // without being parsed.
    if (!json::NestingWithin(text, kMaxJSONDepth)) {
      return Failf("这段 JSON 嵌套太深了（最多 {} 层）", kMaxJSONDepth);
    }
    QM_ASSIGN_OR_RETURN(out.Entries, config::ParseMCPServersJSON(text));
  } else {
    if (!looksLikeRemoteURL(text)) text = stripShellPrompt(text);
    QM_ASSIGN_OR_RETURN(PluginEntry e, parseCommandLine(text));
    out.Entries.push_back(std::move(e));
  }
  // One nameless entry refuses the whole paste. This runs before the notes are built because each
  // note carries its entry's name.
  for (const PluginEntry& e : out.Entries) {
    if (text::TrimSpace(e.Name).empty()) return Failf("{}", kNoName);
  }
  out.Risks = risksFor(out.Entries);
  return out;
}

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: "x '' y" gives three words, while a run of
  // blanks gives none.
  bool started = false;
  char quote = 0;
  for (char c : text) {
    // Only the quote that opened the group closes it; the other kind is kept as text.
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (started) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word.
      word.clear();
      started = false;
    } else if (c == '"' || c == '\'') {
      quote = c;
      started = true;
    } else {
      word += c;
      started = true;
    }
  }
  // A quote left open runs to the end of the text and is not an error.
  if (started) words.push_back(std::move(word));
  return words;
}

Result<PluginEntry> ParseArgs(const std::vector<std::string>& argv) {
  if (argv.empty()) return Failf("mcp add: missing server name, command, or URL");
  PluginEntry e;
  if (argv[0] == "--") {
    if (argv.size() < 2) return Failf("mcp add: -- requires a command argv");
    e.Command = argv[1];
    e.Args.assign(argv.begin() + 2, argv.end());
    e.Name = NameFromArgv(e.Command, e.Args);
    return e;
  }
  // An address followed by a plain word is not this form: the address is then the server's name
  // and the word its command.
  if (looksLikeRemoteURL(argv[0]) && (argv.size() == 1 || startsWith(argv[1], "-"))) {
    const std::string name = NameFromURL(argv[0]);
    if (argv.size() == 1) {
      e.Name = name;
      e.Type = "http";
      e.URL = argv[0];
      return e;
    }
    // Rewritten as a named server with "--http" and parsed once more. The derived name has no
    // colon and no leading dash, so the second call cannot take this branch again. A later "--sse"
    // or "--http" replaces the address given first.
    std::vector<std::string> flagged = {name, "--http", argv[0]};
    flagged.insert(flagged.end(), argv.begin() + 1, argv.end());
    return ParseArgs(flagged);
  }
  const std::string_view name = text::TrimSpace(argv[0]);
  if (name.empty() || startsWith(name, "-")) {
    return Failf("mcp add: first argument must be the server name, got {}", text::Q(argv[0]));
  }
  e.Name = std::string(name);
  size_t i = 1;
  if (argv.size() > 1 && argv[1] == "--") {
    if (argv.size() < 3) return Failf("mcp add: -- requires a command argv");
    e.Command = argv[2];
    e.Args.assign(argv.begin() + 3, argv.end());
    // Everything after "--" belongs to the command, so the flag loop and the trailing-command step
    // are both passed over.
    i = argv.size();
  }
  // Stops at the first word without a dash. That word is the command, and later words are its
  // arguments even if they look like flags.
  for (; i < argv.size() && startsWith(argv[i], "-"); ++i) {
    const std::string& word = argv[i];
    const size_t eq = word.find('=');
    // Without "=" the position is npos, and substr then gives the whole word.
    const std::string flag = word.substr(0, eq);
    const bool pair = flag == "--env" || flag == "--header";
    const bool address = flag == "--http" || flag == "--streamable-http" || flag == "--sse";
    if (!pair && !address) return Failf("mcp add: unknown flag {}", text::Q(word));
    std::string value;
    if (eq != std::string::npos) {
      value = word.substr(eq + 1);
    } else {
      if (i + 1 >= argv.size()) return Failf("mcp add: {} needs a value", flag);
      value = argv[++i];
    }
    if (pair) {
      // A repeated key keeps its last value: "--env K=1 --env K=2" leaves K at "2".
      QM_ASSIGN_OR_RETURN(auto kv, keyValue(flag, value));
      (flag == "--env" ? e.Env : e.Headers)[kv.first] = std::move(kv.second);
    } else {
      e.Type = flag == "--sse" ? "sse" : "http";
      e.URL = std::move(value);
    }
  }
  if (i < argv.size()) {
    e.Command = argv[i];
    e.Args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
  }
  // The index test catches an empty command word after an address, which leaves Command empty but
  // is still a command.
  const bool hasCommand = !e.Command.empty() || i < argv.size();
  if (!e.URL.empty() && hasCommand) return Failf("mcp add: specify a command OR a --http/--sse URL, not both");
  if (e.URL.empty() && e.Command.empty()) return Failf("mcp add: need a command (stdio) or a --http/--sse URL");
  return e;
}

std::string NameFromURL(std::string_view address) {
  auto u = url::Parse(text::TrimSpace(address));
  if (u && !u->host.empty()) {
    std::string host = text::ToLower(u->Hostname());
    if (startsWith(host, "www.")) host.erase(0, 4);
    std::string name = SanitizeName(std::string_view(host).substr(0, host.find('.')));
    if (!name.empty()) return name;
  }
  return "remote-mcp";
}

std::string NameFromArgv(std::string_view command, const std::vector<std::string>& args) {
  std::string launcher(baseName(command));
  // Endings are cut before lower-casing, so "NPX.cmd" becomes "npx" but "NPX.CMD" keeps its
  // ending.
  for (std::string_view ext : {".exe", ".cmd", ".bat"}) trimSuffix(launcher, ext);
  launcher = text::ToLower(launcher);

  std::string operand;
  if (launcher == "npx" || launcher == "uvx" || launcher == "bunx" || launcher == "node") {
    operand = firstCommandOperand(args, 0);
  } else if (launcher == "uv" && !args.empty() && args[0] == "run") {
    // Starts at 1 to pass over the word "run" itself.
    operand = firstCommandOperand(args, 1);
  } else if (launcher == "py" || launcher == "python" || launcher == "python3") {
    // The bound guarantees a word after "-m". With a lone "-m" the search below finds no operand
    // either.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-m") {
        operand = args[i + 1];
        break;
      }
    }
    if (operand.empty()) operand = firstCommandOperand(args, 0);
  }
  const bool itself = operand.empty();
  if (itself) operand = std::string(command);

  std::string base(baseName(operand));
  // A sign past the first character starts a version, so "pkg@latest" gives "pkg". A leading one
  // stays here and is dropped by SanitizeName.
  if (const size_t at = base.find('@'); at != std::string::npos && at > 0) base.resize(at);
  for (std::string_view ext : {".js", ".exe", ".cmd", ".bat"}) trimSuffix(base, ext);
  const std::string name = SanitizeName(base);
  static constexpr std::array<std::string_view, 8> kBare = {"py",   "uv",   "npx",    "uvx",
                                                            "bunx", "node", "python", "python3"};
  // A launcher with no operand says nothing about the server, so it gets the generic name. Other
  // commands, such as "docker", may name themselves.
  const bool bare = itself && std::find(kBare.begin(), kBare.end(), launcher) != kBare.end();
  if (name.empty() || bare) return "mcp-server";
  return name;
}

std::string SanitizeName(std::string_view text) {
  const std::string lower = text::ToLower(text::TrimSpace(text));
  std::string kept;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      kept += c;
    } else if (c == '-' || c == '.' || c == '_') {
      // Runs of separators become one dash and none may lead. Characters outside both groups
      // vanish without a dash, so "my tool" gives "mytool".
      if (!kept.empty() && kept.back() != '-') kept += '-';
    }
  }
  while (!kept.empty() && kept.back() == '-') kept.pop_back();
  return kept;
}

bool SensitiveKey(std::string_view name) {
  const std::string k = text::ToLower(text::TrimSpace(name));
  return containsAny(k, {"auth", "token", "secret", "credential", "api_key", "api-key", "apikey", "cookie"});
}

bool SensitiveQueryKey(std::string_view name) {
  // "key" must match the whole parameter name; as a fragment it would also hit names such as
  // "keys".
  return text::EqualFold(text::TrimSpace(name), "key") || SensitiveKey(name);
}

bool SensitiveValue(std::string_view value) {
  const std::string v = text::ToLower(value);
  // "bearer " includes its blank, so the word alone does not count as a credential.
  return containsAny(v, {"access_token", "id_token", "refresh_token", "api_key", "api-key", "apikey", "bearer "});
}

std::string RedactURL(std::string_view address) {
  const std::string_view t = text::TrimSpace(address);
  if (t.empty()) return std::string(address);
  auto u = url::Parse(t);
  // No single parameter can be picked out of an address that does not parse, so the whole text is
  // hidden if it looks sensitive.
  if (!u) return SensitiveValue(t) ? "<redacted>" : std::string(address);
  url::Values q = u->Query();
  bool replaced = false;
  // The keys are gathered first because Set changes the entries being walked.
  std::vector<std::string> keys;
  for (const auto& [k, v] : q.entries()) {
    if (SensitiveQueryKey(k)) keys.push_back(k);
  }
  for (const std::string& k : keys) {
    q.Set(k, "<redacted>");
    replaced = true;
  }
  // Returning the input here keeps its parameter order and escaping, which encoding the query
  // again could change.
  if (!replaced) return std::string(address);
  u->raw_query = q.Encode();
  return u->String();
}

}  // namespace qm::mcpsetup
