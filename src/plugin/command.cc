/*
 * Turns a server's configured command into a program path plus the environment to start it with.
 * Environment lists are edited by returning changed copies, and the PATH helpers split, merge and
 * search them under the rules of the given OS profile. The resolver puts the login shell's PATH in
 * front, searches it, and only then tries the fallback folders; a command with a slash skips the
 * search. The shell's answer lives in one process-wide cache guarded by a mutex, while file checks
 * come in as probes.
 */
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/ascii.h"
#include "platform/env.h"
#include "platform/process.h"
#include "plugin/command_internal.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::plugin {

namespace {

std::string_view nameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

// Tells an entry with an empty name, such as "=x", from one with no equals sign; nameOf gives an
// empty name for both.
bool hasName(std::string_view entry) { return entry.find('=') != std::string_view::npos; }

// Either slash at the end of the first part counts as a separator, so none is doubled; an empty
// first part adds none, which leaves the result relative.
std::string joinFolder(std::string_view a, std::string_view b, const osProfile& os) {
  std::string out(a);
  const char sep = os.windows ? '\\' : '/';
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back(sep);
  out += b;
  return out;
}

// On Windows a drive needs a slash after its colon: "C:\bin" passes, while "C:bin" and "\bin" do
// not, as both depend on a current drive or folder.
bool isAbsolute(std::string_view p, const osProfile& os) {
  if (os.windows) {
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
      return true;
    return p.starts_with("\\\\") || p.starts_with("//");
  }
  return p.starts_with("/");
}

bool hasPathSeparator(std::string_view s) { return s.find_first_of("/\\") != std::string_view::npos; }

// stat follows symbolic links, so a link to a program counts as a file. A missing or unreadable
// path answers false for both kinds.
bool statIs(const std::string& p, bool dir) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return dir ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode);
}

}  // namespace

osProfile hostProfile() { return osProfile{false}; }

bool envKeyEqual(std::string_view a, std::string_view b, const osProfile& os) {
  return os.windows ? ascii::EqualFold(a, b) : a == b;
}

std::optional<std::string> envValue(const envList& env, std::string_view name, const osProfile& os) {
  std::optional<std::string> out;
  for (const std::string& e : env) {
    // No early exit: with duplicate names the last entry wins. The value starts after the first
    // equals sign, so it may contain others.
    if (hasName(e) && envKeyEqual(nameOf(e), name, os)) out = e.substr(e.find('=') + 1);
  }
  return out;
}

// The new entry takes the place of the first match and later matches are dropped: setting A to 4
// in A=1, B=2, A=3 gives A=4, B=2. Entries without an equals sign pass through unchanged.
envList setEnvValue(const envList& env, std::string_view name, std::string_view value, const osProfile& os) {
  envList out;
  out.reserve(env.size() + 1);
  bool placed = false;
  const std::string entry = std::string(name) + "=" + std::string(value);
  for (const std::string& e : env) {
    if (hasName(e) && envKeyEqual(nameOf(e), name, os)) {
      if (!placed) out.push_back(entry);
      placed = true;
      continue;
    }
    out.push_back(e);
  }
  if (!placed) out.push_back(entry);
  return out;
}

envList mergeEnv(const envList& env, const std::map<std::string, std::string>& vars, const osProfile& os) {
  envList out = env;
  // Map keys come in sorted order, so on Windows, where "PATH" and "Path" are the same name, the
  // value under "Path" is applied last and wins.
  for (const auto& [k, v] : vars) out = setEnvValue(out, k, v, os);
  return out;
}

// Empty parts are kept, so "a::b" gives three parts and an empty list gives one empty part;
// callers must skip them. Windows quotes are removed and protect a semicolon inside a folder name.
std::vector<std::string> splitPathList(std::string_view list, const osProfile& os) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (os.windows && c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == os.listSeparator() && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(std::move(cur));
  return out;
}

// The first list keeps its precedence, and a folder's earliest position counts: "/a:/b" with
// "/b:/c" gives "/a:/b:/c". Folders are compared as exact text.
std::string mergePathLists(std::string_view first, std::string_view second, const osProfile& os) {
  std::vector<std::string> parts;
  for (std::string_view list : {first, second}) {
    for (std::string& p : splitPathList(list, os)) {
      if (p.empty() || std::find(parts.begin(), parts.end(), p) != parts.end()) continue;
      parts.push_back(std::move(p));
    }
  }
  return text::Join(parts, std::string(1, os.listSeparator()));
}

std::vector<std::string> executableNames(std::string_view command, std::string_view pathext, const osProfile& os) {
  std::vector<std::string> out{std::string(command)};
  if (!os.windows) return out;
  size_t dot = command.find_last_of(".");
  size_t sep = command.find_last_of("/\\");
  // Only a dot after the last separator counts as an extension: "tool.cmd" is tried as it stands,
  // while "v1.2\tool" still gets the suffixes.
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) return out;
  std::string_view exts = text::TrimSpace(pathext).empty() ? std::string_view(".COM;.EXE;.BAT;.CMD") : pathext;
  for (std::string_view raw : text::Split(exts, ";")) {
    std::string ext(text::TrimSpace(raw));
    if (ext.empty()) continue;
    // A suffix may be listed without its dot: "npx" with ".EXE;cmd" gives npx, npx.EXE and
    // npx.cmd, in that order.
    if (ext[0] != '.') ext = "." + ext;
    std::string cand = std::string(command) + ext;
    bool dup = false;
    for (const std::string& o : out) dup = dup || ascii::EqualFold(o, cand);
    if (!dup) out.push_back(std::move(cand));
  }
  return out;
}

std::optional<std::string> lookPathInEnv(std::string_view command, const envList& env, const osProfile& os,
                                         const fileProbe& isFile) {
  const std::string path = envValue(env, "PATH", os).value_or("");
  const std::string pathext = os.windows ? envValue(env, "PATHEXT", os).value_or("") : "";
  const std::vector<std::string> names = executableNames(command, pathext, os);
  for (const std::string& folder : splitPathList(path, os)) {
    // Relative and empty folders are skipped, so the result does not depend on the process's
    // current folder.
    if (folder.empty() || !isAbsolute(folder, os)) continue;
    // All names are tried in one folder before the next, so folder order outranks suffix order.
    for (const std::string& n : names) {
      std::string cand = joinFolder(folder, n, os);
      if (isFile(cand)) return cand;
    }
  }
  return std::nullopt;
}

std::string stdioFallbackPATH(const envList& env, const osProfile& os, const fileProbe& isDir) {
  auto get = [&](std::string_view n) { return envValue(env, n, os).value_or(""); };
  std::vector<std::string> cands;
  if (os.windows) {
    std::string pf = get("ProgramFiles"), pf86 = get("ProgramFiles(x86)"), local = get("LOCALAPPDATA"),
                app = get("APPDATA"), user = get("USERPROFILE"), choco = get("ChocolateyInstall");
    if (local.empty() && !user.empty()) local = joinFolder(joinFolder(user, "AppData", os), "Local", os);
    if (app.empty() && !user.empty()) app = joinFolder(joinFolder(user, "AppData", os), "Roaming", os);
    auto at = [&](const std::string& base, std::string_view rest) {
      // With an unset base the bare remainder stays relative, and the absolute-path check below
      // drops it.
      return base.empty() ? std::string(rest) : joinFolder(base, rest, os);
    };
    cands = {at(pf, "nodejs"),
             at(pf86, "nodejs"),
             at(local, "Programs\\nodejs"),
             at(app, "npm"),
             at(local, "Microsoft\\WindowsApps"),
             at(user, "scoop\\shims"),
             at(user, ".bun\\bin"),
             at(user, ".cargo\\bin"),
             at(choco, "bin")};
  } else {
    // Our own list: where per-user and hand-installed programs usually live.
    const std::string home = get("HOME");
    cands = {home.empty() ? std::string(".local/bin") : joinFolder(home, ".local/bin", os), "/usr/local/bin"};
  }
  std::vector<std::string> kept;
  for (const std::string& c : cands) {
    if (!c.empty() && isAbsolute(c, os) && isDir(c)) kept.push_back(c);
  }
  return text::Join(kept, std::string(1, os.listSeparator()));
}

std::string defaultStdioShellPATH(const Context& ctx) {
  const std::string shell = platform::Getenv("SHELL");
  if (shell.empty() || !shell.starts_with("/")) return "";
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(2));
  // A login shell reads the user's profile, where PATH is often extended; printf adds no newline
  // of its own.
  auto cmd = platform::Command::Create(c, shell, {shell, "-lc", "printf %s \"$PATH\""});
  std::string out;
  cmd->Stdout = [&out](std::string_view s) {
    // The limit is tested before appending, so a profile that prints endlessly cannot grow the
    // buffer without bound, though the last chunk may pass 64 KiB.
    if (out.size() < 64 * 1024) out.append(s);
  };
  cmd->CreationFlags |= platform::kCreateNewProcessGroup;
  cmd->WaitDelay = std::chrono::milliseconds(200);
  Error err = cmd->Run();
  cancel();
  if (err) return "";
  return std::string(text::TrimSpace(out));
}

namespace {

struct shellCache {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool running = false;
  std::string value;
};

shellCache& theShellCache() {
  static shellCache c;
  return c;
}

}  // namespace

// One caller runs the provider while the others wait for its answer, so the shell is not started
// several times at once.
std::string cachedShellPATH(const Context& ctx, const shellPATHProvider& provider) {
  shellCache& c = theShellCache();
  std::unique_lock lock(c.mu);
  for (;;) {
    if (c.done) return c.value;
    if (!c.running) break;
    if (ctx.Done()) return "";
    // The timed wait lets a waiter notice that its own context has ended, as nothing signals the
    // condition variable for that.
    c.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  c.running = true;
  // The provider may take seconds, so it runs unlocked; the running flag keeps other callers out
  // meanwhile.
  lock.unlock();
  std::string got(text::TrimSpace(provider ? provider(ctx) : std::string()));
  lock.lock();
  c.running = false;
  // An empty answer is final only if the caller's context is still live; otherwise the next caller
  // asks again.
  if (!got.empty() || !ctx.Done()) {
    c.done = true;
    c.value = got;
  }
  c.cv.notify_all();
  return got;
}

void resetShellPATHCacheForTest() {
  shellCache& c = theShellCache();
  std::lock_guard lock(c.mu);
  c.done = false;
  c.value.clear();
}

Result<resolvedCommand> resolveStdioExecutable(const Context& ctx, envList env, const Spec& spec,
                                               const osProfile& os, const shellPATHProvider& shell,
                                               const fileProbe& isFile, const fileProbe& isDir) {
  const std::string command(text::TrimSpace(spec.Command));
  if (shell) {
    const std::string fromShell = cachedShellPATH(ctx, shell);
    if (!fromShell.empty()) {
      const std::string cur = envValue(env, "PATH", os).value_or("");
      // Shell folders go first, so the user's own choice of version wins over the inherited PATH.
      const std::string merged = mergePathLists(fromShell, cur, os);
      if (merged != cur) env = setEnvValue(env, "PATH", merged, os);
    }
  }
  if (!hasPathSeparator(command)) {
    if (auto found = lookPathInEnv(command, env, os, isFile)) return resolvedCommand{*found, std::move(env)};
    // Read again, because the shell's folders may have been merged in above.
    const std::string cur = envValue(env, "PATH", os).value_or("");
    const std::string widened = mergePathLists(stdioFallbackPATH(env, os, isDir), cur, os);
    if (widened != cur) {
      envList wide = setEnvValue(env, "PATH", widened, os);
      // The widened environment is returned with the path, so the started program also sees the
      // fallback folders on its PATH.
      if (auto found = lookPathInEnv(command, wide, os, isFile)) return resolvedCommand{*found, std::move(wide)};
    }
    return Fail(Error::New(text::Sprintf(
        "stdio plugin %q: command %q not found on PATH; GUI launches and non-interactive sessions may not inherit "
        "your shell PATH. Use an absolute command path or set PATH in the MCP server env. PATH=%q",
        spec.Name, command, widened)));
  }
  // An absolute path is passed on without probing, so a missing file shows up only at launch.
  if (isAbsolute(command, os)) return resolvedCommand{command, std::move(env)};
  std::filesystem::path p(command);
  // A relative command is taken from the server's working folder: "./bin/run" with "/srv/app"
  // becomes "/srv/app/bin/run". With no folder set, the process's current one applies.
  if (const std::string dir = stdioWorkingDir(spec); !dir.empty()) p = std::filesystem::path(dir) / p;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) {
    return Fail(text::GoErrorf("stdio plugin %q: resolve command %q: %w", spec.Name, spec.Command,
                               Error::New(ec.message())));
  }
  return resolvedCommand{abs.lexically_normal().string(), std::move(env)};
}

// A blank state folder leaves the environment as it was. Otherwise folders are made before any
// variable is set, and a failed creation returns an error instead of an environment.
Result<envList> prepareMCPPrivateState(envList env, const Spec& spec, const osProfile& os) {
  const std::string state(text::TrimSpace(spec.StateDir));
  if (state.empty()) return env;
  auto mk = [](const std::string& dir) -> Result<> {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(Error::New(text::Sprintf("mkdir %s: %s", dir, ec.message())));
    (void)::chmod(dir.c_str(), 0700);
    return Ok();
  };
  QM_TRY(mk(state));
  const std::string cache = joinFolder(state, "cache", os), sub = joinFolder(state, "state", os),
                    tmp = joinFolder(state, "tmp", os);
  QM_TRY(mk(cache));
  QM_TRY(mk(sub));
  if (!os.windows) QM_TRY(mk(tmp));
  env = setEnvValue(env, "XDG_CACHE_HOME", cache, os);
  env = setEnvValue(env, "XDG_STATE_HOME", sub, os);
  // The npm, uv and bun folders are only named here, not created. These settings replace inherited
  // values of the same names.
  env = setEnvValue(env, "npm_config_cache", joinFolder(cache, "npm", os), os);
  env = setEnvValue(env, "UV_CACHE_DIR", joinFolder(cache, "uv", os), os);
  env = setEnvValue(env, "BUN_INSTALL_CACHE_DIR", joinFolder(cache, "bun", os), os);
  if (!os.windows) {
    for (const char* v : {"TMP", "TEMP", "TMPDIR"}) env = setEnvValue(env, v, tmp, os);
  }
  return env;
}

// Launcher pinning is not part of this build, so the configured arguments run.
std::vector<std::string> effectiveLaunchArgs(const Spec& spec) {
  // The two lists are never combined: a non-empty LaunchArgs replaces Args entirely.
  return spec.LaunchArgs.empty() ? spec.Args : spec.LaunchArgs;
}

std::string stdioWorkingDir(const Spec& spec) { return spec.Dir; }

fileProbe hostFileProbe() {
  return [](const std::string& p) { return statIs(p, false); };
}
fileProbe hostDirProbe() {
  return [](const std::string& p) { return statIs(p, true); };
}

}  // namespace qm::plugin
