/*
 * Lists the host aliases of an OpenSSH client configuration and works out the settings that apply
 * to one alias. The load functions build an SSHConfigSource from the alias list, gathered through
 * Include files, the parsed text of the main file and a resolver that runs `ssh -G`.
 * EffectiveWithError asks the resolver first and turns to the parsed text when there is no
 * resolver or no ssh program. Its answers, errors included, are kept in a cache guarded by mu_.
 */
#include "remote/sshconfig.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fileutil/fsglob.h"
#include "platform/process.h"
#include "platform/userdirs.h"
#include "remote/host.h"
#include "remote/strings_internal.h"
#include "text/quote.h"

namespace qm::remote {

// EffectiveWithError looks for this with Is to choose the fallback, so code that wraps it must
// keep it as the cause.
const Error ErrSSHNotFound = Error::Sentinel("ssh program not found");

namespace {

using internal::globMatch;
using internal::lowerASCII;
using internal::trimView;



// Returns 0 for anything but a whole number from 1 to 65535, so 0 stands for "no port given".
// "22x" fails because parsing stops before the end, and "70000" fails on the range.
int portOf(std::string_view v) {
  int port = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || port < 1 || port > 65535) return 0;
  return port;
}

// Splits text into lines, none longer than kSSHConfigMaxLine.
Result<std::vector<std::string_view>> boundedLines(std::string_view text) {
  // The lines are views into text, which must outlive them. A final newline adds no empty line:
  // "a\nb\n" gives "a" and "b". One overlong line fails the whole text.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl - start > kSSHConfigMaxLine) return Fail(Error::New("bufio.Scanner: token too long"));
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A config line without its comment, "=" after the keyword turned into a space.
std::string cleanLine(std::string_view raw) {
  std::string_view line = trimView(raw);
  if (line.empty() || line.front() == '#') return "";
  // Holds the open quote character, which only the same character closes. A "#" inside quotes is
  // thus part of the value: `IdentityFile "~/a#b" # work` keeps its path and loses just the last
  // remark.
  char quote = 0;
  size_t cut = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      cut = i;
      break;
    }
  }
  std::string out(trimView(line.substr(0, cut)));
  // Only an "=" before the first blank separates keyword and value: "Port=22" becomes "Port 22",
  // while "SetEnv A=b" keeps its "=".
  size_t eq = out.find('=');
  if (eq != std::string::npos) {
    size_t ws = out.find_first_of(" \t");
    if (ws == std::string::npos || ws > eq) out[eq] = ' ';
  }
  return out;
}

// Splits at runs of spaces and tabs and pays no heed to quotes, so a quoted value with a space
// arrives in several pieces that keep their quote marks.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Strips quote marks of both kinds from both ends, without checking that they pair up.
std::string unquote(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}


bool blockMatches(const SSHConfigBlock& b, std::string_view alias) {
  // No patterns means the block of settings that stand before the first Host line, which apply to
  // every alias.
  if (b.Patterns.empty()) return true;
  bool matched = false;
  for (const auto& p : b.Patterns) {
    if (!p.empty() && p.front() == '!') {
      // A negated pattern that matches rules the block out wherever it stands in the list: `Host
      // *.lan !db.lan` does not apply to db.lan. A block with nothing but negated patterns matches
      // no alias, as matched stays false.
      if (globMatch(p.substr(1), alias)) return false;
    } else if (globMatch(p, alias)) {
      matched = true;
    }
  }
  return matched;
}

// An unknown home directory becomes an empty string, which callers test for.
std::string homeDir() {
  auto home = platform::UserHomeDir();
  return home ? *home : std::string();
}

Result<std::string> readBounded(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Fail(Errorf("open {}: no such file or directory", path));
    return Fail(Errorf("open {}: permission denied", path));
  }
  std::string data;
  // Room for one byte past the limit shows whether the file is too large without asking for its
  // size. A shorter file ends the read early, and gcount then gives its true length.
  data.resize(kSSHConfigMaxBytes + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kSSHConfigMaxBytes) return Fail(Errorf("read {}: file too large", path));
  return data;
}

// Answers from the parsed text when ssh itself cannot be asked. The alias serves as the host name
// unless a matching block sets another.
EffectiveSSHConfig parserEffective(const std::optional<ParsedSSHConfig>& parsed, const std::string& alias) {
  EffectiveSSHConfig eff;
  eff.HostName = alias;
  if (!parsed) return eff;
  if (auto v = parsed->Get(alias, "hostname"); !v.empty()) eff.HostName = v;
  eff.User = parsed->Get(alias, "user");
  eff.ProxyJump = parsed->Get(alias, "proxyjump");
  eff.Port = portOf(parsed->Get(alias, "port"));
  eff.IdentitiesOnly = lowerASCII(parsed->Get(alias, "identitiesonly")) == "yes";
  // Identity files add up over all matching blocks, unlike the other settings, where the first
  // value counts. "none" is recorded as a flag and not as a path.
  for (const auto& v : parsed->GetAll(alias, "identityfile")) {
    if (lowerASCII(v) == "none") {
      eff.IdentityFileNone = true;
    } else if (!v.empty() && v != "~/.ssh/identity") {
      eff.IdentityFiles.push_back(expandHome(v));
    }
  }
  return eff;
}

}  // namespace

bool matchSSHPattern(std::string_view pattern, std::string_view name) { return globMatch(pattern, name); }

// The first matching value in file order wins, as in OpenSSH. With `Host db` setting port 2222
// ahead of `Host *` setting 22, db gets 2222. Keys are stored in lower case, so key must be given
// that way; an empty result means not set.
std::string ParsedSSHConfig::Get(std::string_view alias, std::string_view key) const {
  for (const auto& b : Blocks) {
    if (!blockMatches(b, alias)) continue;
    for (const auto& [k, v] : b.Settings) {
      if (k == key) return v;
    }
  }
  return "";
}

std::vector<std::string> ParsedSSHConfig::GetAll(std::string_view alias, std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& b : Blocks) {
    if (!blockMatches(b, alias)) continue;
    for (const auto& [k, v] : b.Settings) {
      if (k == key) out.push_back(v);
    }
  }
  return out;
}

ParsedSSHConfig parseSSHConfigText(std::string_view text) {
  ParsedSSHConfig cfg;
  // This first block has no patterns and takes the settings that come before any Host line.
  cfg.Blocks.emplace_back();
  auto lines = boundedLines(text);
  // An overlong line yields a configuration with just that empty block, not an error.
  if (!lines) return cfg;
  for (auto raw : *lines) {
    std::string line = cleanLine(raw);
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::string key = lowerASCII(f[0]);
    if (key == "host") {
      SSHConfigBlock b;
      for (size_t i = 1; i < f.size(); ++i) b.Patterns.push_back(unquote(f[i]));
      cfg.Blocks.push_back(std::move(b));
      continue;
    }
    if (key == "match") {
      // A Match block is never taken for an alias here: `ssh -G` is the authority.
      SSHConfigBlock b;
      // The pattern negates "*", so blockMatches rejects the block for every alias. Opening a
      // block is still necessary: otherwise the settings under Match would land in the Host block
      // before it.
      b.Patterns.push_back("!*");
      cfg.Blocks.push_back(std::move(b));
      continue;
    }
    // Joins the pieces that fields cut apart, so `"~/my key"` becomes whole again before its
    // quotes are removed. Several blanks in a row come back as one.
    std::string value;
    for (size_t i = 1; i < f.size(); ++i) {
      if (i > 1) value += ' ';
      value += f[i];
    }
    // The setting belongs to the block opened last. An Include line is stored here like any other
    // setting and its files are not read.
    cfg.Blocks.back().Settings.emplace_back(key, unquote(value));
  }
  return cfg;
}

// Reads the "keyword value" lines that `ssh -G` prints, where ssh has already settled which blocks
// apply. Repeated identityfile lines add up; for the other keywords a later line replaces an
// earlier one.
Result<EffectiveSSHConfig> parseOpenSSHEffectiveConfig(std::string_view output, std::string_view alias) {
  auto lines = boundedLines(output);
  if (!lines) return Fail(lines.error());
  EffectiveSSHConfig eff;
  for (auto raw : *lines) {
    std::string_view line = trimView(raw);
    // Cuts at the first space alone, so a value may contain spaces. Lines without a value are
    // skipped.
    size_t sp = line.find(' ');
    if (line.empty() || sp == std::string_view::npos) continue;
    std::string key = lowerASCII(line.substr(0, sp));
    std::string value(trimView(line.substr(sp + 1)));
    if (key == "hostname") {
      eff.HostName = value;
    } else if (key == "user") {
      eff.User = value;
    } else if (key == "port") {
      if (int p = portOf(value); p != 0) eff.Port = p;
    } else if (key == "identityfile") {
      if (lowerASCII(value) == "none") {
        eff.IdentityFileNone = true;
      } else if (!value.empty()) {
        eff.IdentityFiles.push_back(expandHome(value));
      }
    } else if (key == "proxyjump") {
      // "none" leaves ProxyJump empty, which is the same as having no jump host.
      if (lowerASCII(value) != "none") eff.ProxyJump = value;
    } else if (key == "identitiesonly") {
      eff.IdentitiesOnly = lowerASCII(value) == "yes";
    }
  }
  // Guarantees a host name for a non-empty alias. EffectiveWithError relies on this, because it
  // takes an empty name as the sign that ssh gave no answer.
  if (eff.HostName.empty()) eff.HostName = std::string(alias);
  return eff;
}

Result<std::vector<std::string>> discoverSSHAliases(const std::string& path, int depth,
                                                   std::vector<std::string>& visited) {
  std::vector<std::string> out;
  // Past the depth limit the result is empty rather than an error, so the aliases found so far
  // survive.
  if (depth > kSSHConfigMaxDepth) return out;
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) abs = path;
  // visited is shared by the whole recursion, so files that include each other come to an end, and
  // a file included twice gives its aliases once. Paths are compared by their normalized text,
  // without resolving links.
  for (const auto& v : visited) {
    if (v == abs) return out;
  }
  visited.push_back(abs);
  QM_ASSIGN_OR_RETURN(std::string data, readBounded(path));
  std::string home = homeDir();
  return aliasesOfText(data, [&](const std::string& raw) {
    std::vector<std::string> found;
    std::string pattern = expandHome(raw);
    if (!pattern.empty() && pattern.front() != '/' && !home.empty()) pattern = home + "/.ssh/" + pattern;
    auto matches = fileutil::Glob(pattern);
    if (!matches) return found;
    for (const auto& m : *matches) {
      auto sub = discoverSSHAliases(m, depth + 1, visited);
      // An included file that cannot be read is skipped, so an error reaches the outside only from
      // the top file.
      if (sub) found.insert(found.end(), sub->begin(), sub->end());
    }
    return found;
  });
}

// Collects Host patterns in file order and puts the aliases of an Include where its line stands.
// Wildcards and negations are still among them; SSHConfigSource::Aliases filters them out.
Result<std::vector<std::string>> aliasesOfText(
    std::string_view text, const std::function<std::vector<std::string>(const std::string&)>& include) {
  std::vector<std::string> out;
  auto lines = boundedLines(text);
  for (auto raw : lines ? *lines : std::vector<std::string_view>{}) {
    std::string line = cleanLine(raw);
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::string key = lowerASCII(f[0]);
    if (key == "host") {
      for (size_t i = 1; i < f.size(); ++i) out.push_back(unquote(f[i]));
    } else if (key == "include") {
      for (size_t i = 1; i < f.size(); ++i) {
        auto sub = include(unquote(f[i]));
        out.insert(out.end(), sub.begin(), sub.end());
      }
    }
  }
  if (!lines) return Fail(lines.error());
  return out;
}

Result<EffectiveSSHConfig> SSHConfigSource::EffectiveWithError(std::string_view rawAlias) {
  std::string alias(trimView(rawAlias));
  if (alias.empty()) return EffectiveSSHConfig{};
  {
    // The lock covers just the lookup and is released before ssh runs, which may take up to 15
    // seconds. Two threads may therefore resolve the same alias at once; the later one overwrites
    // the cache entry.
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(alias); it != cache_.end()) {
      if (it->second.second) return Fail(it->second.second);
      return it->second.first;
    }
  }
  EffectiveSSHConfig eff;
  Error err;
  if (resolver) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(15));
    auto out = resolver(ctx, alias);
    cancel();
    if (!out) {
      // A missing ssh program is not an error here: err stays empty and the parsed text answers
      // below. Other failures are reported and do not fall back, so a guess never hides a
      // configuration that ssh rejected.
      if (!Is(out.error(), ErrSSHNotFound)) err = Wrap(out.error(), "resolve OpenSSH config for {}", text::Quote(alias));
    } else {
      auto parsedOut = parseOpenSSHEffectiveConfig(*out, alias);
      if (!parsedOut) {
        err = Wrap(parsedOut.error(), "parse OpenSSH config for {}", text::Quote(alias));
      } else {
        eff = std::move(*parsedOut);
      }
    }
  }
  if (!err && eff.HostName.empty()) eff = parserEffective(parsed, alias);
  std::lock_guard lock(mu_);
  // Failures are stored as well, so a repeated request gets the same error without starting ssh
  // again.
  cache_[alias] = {eff, err};
  if (err) return Fail(err);
  return eff;
}

std::vector<ImportedHost> SSHConfigSource::Aliases() const {
  std::vector<ImportedHost> out;
  std::vector<std::string> seen;
  for (const auto& a : aliases) {
    // Names with "*", "?" or "!" are patterns, not hosts to connect to. From db, *.lan, db, web
    // the result is db, web, in order of first appearance.
    if (a.empty() || a.find_first_of("*?!") != std::string::npos) continue;
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == a;
    if (dup) continue;
    seen.push_back(a);
    ImportedHost h;
    h.Alias = a;
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::string> runOpenSSHEffectiveConfig(const Context& ctx, const std::string& configPath,
                                              const std::string& alias) {
  auto path = platform::LookPath("ssh");
  // Keeps ErrSSHNotFound as the cause beneath the message, so that the caller can tell a missing
  // program from a failed run.
  if (!path) return Fail(Wrap(Error::WithCause(path.error().Message(), ErrSSHNotFound), "ssh -G {}", text::Quote(alias)));
  // -G makes ssh print the settings for the host and exit without connecting.
  std::vector<std::string> args{"-G"};
  // -F makes ssh read this file in place of its usual user and system files, so a blank path
  // leaves the option out.
  if (!std::string(trimView(configPath)).empty()) {
    args.push_back("-F");
    args.push_back(configPath);
  }
  // Ends the options, so an alias that begins with "-" is read as a host name.
  args.push_back("--");
  args.push_back(alias);
  auto cmd = platform::Command::Create(ctx, *path, args);
  std::string out;
  bool tooLong = false;
  cmd->Stdout = [&](std::string_view chunk) {
    // A piece that would pass the limit is dropped and noted, while the process runs on to its
    // end. The flag then turns the incomplete output into an error.
    if (out.size() + chunk.size() > kSSHConfigMaxBytes) {
      tooLong = true;
      return;
    }
    out.append(chunk);
  };
  if (Error err = cmd->Run()) return Fail(Wrap(err, "ssh -G {}", text::Quote(alias)));
  if (tooLong) return Fail(Errorf("ssh -G {}: output too large", text::Quote(alias)));
  return out;
}

Result<std::unique_ptr<SSHConfigSource>> LoadSSHConfig(const std::string& path) {
  auto src = std::make_unique<SSHConfigSource>();
  src->path = path;
  src->sshGPath = path;
  // Set before the file is looked for, so a source without a config file can still resolve aliases
  // through ssh.
  src->resolver = [p = path](const Context& ctx, const std::string& alias) {
    return runOpenSSHEffectiveConfig(ctx, p, alias);
  };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return src;
  QM_ASSIGN_OR_RETURN(std::string data, readBounded(path));
  std::vector<std::string> visited;
  auto aliases = discoverSSHAliases(path, 0, visited);
  // If the aliases cannot be gathered, the list stays empty and the source is still usable; a
  // failure to read the main file above ends the load.
  if (aliases) src->aliases = std::move(*aliases);
  src->parsed = parseSSHConfigText(data);
  return src;
}

Result<std::unique_ptr<SSHConfigSource>> LoadUserSSHConfig() {
  std::string home = homeDir();
  if (home.empty()) {
    // Without a home directory there is no file to list aliases from, but ssh can still resolve a
    // name that is given.
    auto src = std::make_unique<SSHConfigSource>();
    src->resolver = [](const Context& ctx, const std::string& alias) { return runOpenSSHEffectiveConfig(ctx, "", alias); };
    return src;
  }
  QM_ASSIGN_OR_RETURN(auto src, LoadSSHConfig(home + "/.ssh/config"));
  // The default file needs no -F. Replacing the resolver with one that passes an empty path lets
  // ssh apply the system-wide configuration along with the user's own.
  src->sshGPath.clear();
  src->resolver = [](const Context& ctx, const std::string& alias) { return runOpenSSHEffectiveConfig(ctx, "", alias); };
  return src;
}

}  // namespace qm::remote
