#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "environment/environment.h"
#include "fileutil/atomic.h"
#include "fileutil/paths.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/userdirs.h"
#include "proc/run.h"
#include "secrets/secrets.h"
#include "shellparse/shellparse.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::environment {

namespace fs = std::filesystem;

namespace {

constexpr Duration kProbeTimeout = std::chrono::seconds(2);
constexpr Duration kProcessCacheAge = std::chrono::seconds(300);
constexpr Duration kSnapshotAge = std::chrono::hours(24);

path::PathStyle hostStyle() { return platform::HostPathStyle(); }

struct probeInflight {
  bool done = false;
  std::vector<ProbeResult> results;
};

struct probeState {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, std::pair<Time, std::vector<ProbeResult>>> cache;
  std::unordered_map<std::string, std::shared_ptr<probeInflight>> inflight;
};

probeState& state() {
  static probeState s;
  return s;
}

std::string homeDir() {
  auto h = platform::UserHomeDir();
  return h ? *h : std::string();
}

// A link's target, so that a folder reached through a link compares as
// the folder itself; the cleaned path when it cannot be resolved.
std::string realOrClean(const std::string& p) {
  if (auto real = fileutil::EvalSymlinks(p)) return path::Clean(*real, hostStyle());
  return path::Clean(p, hostStyle());
}

std::vector<std::string> normalizedDenyRoots(const std::vector<std::string>& roots) {
  std::set<std::string> out;
  for (const auto& r : roots) {
    std::string p = text::Trimmed(r);
    if (p.empty()) continue;
    p = expandHome(p);
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    out.insert(path::Clean(ec ? p : abs.string(), hostStyle()));
  }
  return {out.begin(), out.end()};
}

std::string probeFingerprint(const std::vector<std::string>& commands, const ProbeOptions& o) {
  std::string fp = "v1";
  for (const auto& c : commands) {
    fp += '\0';
    fp += text::Trimmed(c);
  }
  for (const auto& [name, value] : o.Overrides) {  // std::map: ascending byte order
    if (text::Trimmed(name).empty()) continue;
    fp += '\0';
    fp += name + "=" + expandHome(value);
  }
  for (const auto& root : normalizedDenyRoots(o.DenyRoots)) {
    fp += '\0';
    fp += "deny=" + root;
  }
  return fp;
}

std::string firstLine(std::string_view s) {
  std::string t = text::Trimmed(s);
  if (auto nl = t.find('\n'); nl != std::string::npos) t.resize(nl);
  while (!t.empty() && t.back() == '\r') t.pop_back();
  return t;
}

void sortResults(std::vector<ProbeResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const ProbeResult& a, const ProbeResult& b) {
    if (a.Found != b.Found) return a.Found;
    return a.Binary < b.Binary;
  });
}

// Real paths on both sides: a PATH entry that leads into a denied folder
// through a link is inside it.
bool insideAny(const std::string& exe, const std::vector<std::string>& roots) {
  const bool fold = platform::PathsCaseInsensitive();
  auto key = [&](const std::string& p) { return fold ? text::ToLower(p) : p; };
  const std::string real = key(realOrClean(exe));
  const std::string lexical = key(path::Clean(exe, hostStyle()));
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
    return path::HasPrefixPath(real, key(realOrClean(r)), hostStyle()) ||
           path::HasPrefixPath(lexical, key(r), hostStyle());
  });
}

struct outputBuffers {
  std::mutex mu;
  std::string out;
  std::string err;
};

ProbeResult runOne(const Context& ctx, const std::string& command, const ProbeOptions& o,
                   const std::vector<std::string>& deny) {
  ProbeResult r;
  r.Command = command;
  r.Binary = command;
  auto parsed = shellparse::ParseStaticCommand(command, true, true);
  if (!parsed) {
    const auto* reject = As<shellparse::StaticRejectError>(parsed.error());
    r.Error = "invalid command: " + (reject ? reject->Message() : parsed.error().Message());
    return r;
  }
  if (parsed->fields.empty()) {
    r.Error = "empty command";
    return r;
  }
  const std::string program = parsed->fields[0];
  r.Binary = program;
  std::string exe;
  auto override = o.Overrides.find(program);
  if (override != o.Overrides.end() && !text::Trimmed(override->second).empty()) {
    exe = expandHome(text::Trimmed(override->second));
    if (!path::IsAbs(exe, hostStyle())) {
      r.Error = "not trusted";
      return r;
    }
    std::error_code ec;
    auto st = fs::status(exe, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) {
      r.Error = "not found";
      return r;
    }
  } else {
    auto found = platform::LookPath(program);
    if (!found) {
      r.Error = "not found";
      return r;
    }
    exe = *found;
  }
  if (insideAny(exe, deny)) {
    r.Error = "not trusted";
    return r;
  }

  auto [probeCtx, cancel] = WithTimeout(ctx, kProbeTimeout);
  auto cmd = platform::Command::Create(probeCtx, exe,
                                       std::vector<std::string>(parsed->fields.begin() + 1, parsed->fields.end()));
  std::vector<std::string> env = secrets::ProcessEnv();
  env.insert(env.end(), parsed->assignments.begin(), parsed->assignments.end());
  cmd->Env = std::move(env);
  auto buffers = std::make_shared<outputBuffers>();
  cmd->Stdout = [buffers](std::string_view chunk) {
    std::lock_guard lock(buffers->mu);
    buffers->out += chunk;
  };
  if (parsed->stderr_to_stdout) {
    cmd->CombinedOutput = true;
  } else {
    cmd->Stderr = [buffers](std::string_view chunk) {
      std::lock_guard lock(buffers->mu);
      buffers->err += chunk;
    };
  }
  cmd->WaitDelay = std::chrono::seconds(1);
  // Untracked: the whole tree is killed when the time limit ends the run.
  proc::RunOptions ro;
  ro.CancelGrace = std::chrono::seconds(1);
  auto [tracker, err] = proc::RunCommand(probeCtx, cmd, ro);
  const bool timedOut = Is(probeCtx.Err(), kDeadlineExceeded) && !ctx.Done();
  cancel();
  std::string output;
  {
    std::lock_guard lock(buffers->mu);
    output = text::Trimmed(buffers->out);
    if (output.empty()) output = text::Trimmed(buffers->err);
  }
  if (err || timedOut) {
    if (timedOut) {
      r.Error = "timeout";
    } else if (!output.empty()) {
      r.Error = firstLine(output);
    } else {
      r.Error = "exit " + err.Message();
    }
    return r;
  }
  r.Found = true;
  r.Output = firstLine(output);
  return r;
}

std::vector<ProbeResult> runProbesUncached(const Context& ctx, const std::vector<std::string>& commands,
                                           const ProbeOptions& o) {
  const std::vector<std::string> deny = normalizedDenyRoots(o.DenyRoots);
  std::vector<ProbeResult> results(commands.size());
  std::vector<std::thread> tasks;
  tasks.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    tasks.emplace_back([&, i] { results[i] = runOne(ctx, commands[i], o, deny); });
  }
  for (auto& t : tasks) t.join();
  sortResults(results);
  return results;
}

// ---- The snapshot file ----

std::string snapshotPath(const std::string& dir, const std::string& fingerprint) {
  const hash::Sha256Digest d = hash::Sha256(fingerprint);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += text::Sprintf("%02x", static_cast<int64_t>(d[i]));
  return (fs::path(dir) / "environment" / ("probes-" + hex + ".json")).string();
}

struct probeSnapshot {
  Time storedAt;
  std::vector<ProbeResult> results;
};

std::optional<probeSnapshot> loadProbeSnapshot(const std::string& dir, const std::string& fingerprint) {
  if (text::Trimmed(dir).empty()) return std::nullopt;
  std::ifstream in(snapshotPath(dir, fingerprint), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  // A snapshot is a small file of our own; anything large is not one.
  if (buf.str().size() > (1 << 20)) return std::nullopt;
  auto doc = json::Decode(buf.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& j = *doc;
  if (!j.contains("version") || !j["version"].is_number_integer() || j["version"].get<int64_t>() != 1) {
    return std::nullopt;
  }
  if (!j.contains("fingerprint") || !j["fingerprint"].is_string() ||
      j["fingerprint"].get<std::string>() != fingerprint) {
    return std::nullopt;
  }
  if (!j.contains("stored_at") || !j["stored_at"].is_string()) return std::nullopt;
  auto at = text::ParseRFC3339(j["stored_at"].get<std::string>());
  if (!at) return std::nullopt;
  probeSnapshot snap;
  snap.storedAt = *at;
  if (j.contains("results") && j["results"].is_array()) {
    for (const auto& e : j["results"]) {
      if (!e.is_object()) return std::nullopt;
      ProbeResult r;
      auto text = [&](const char* key) {
        auto it = e.find(key);
        return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      r.Command = text("Command");
      r.Binary = text("Binary");
      r.Output = text("Output");
      r.Error = text("Error");
      auto found = e.find("Found");
      r.Found = found != e.end() && found->is_boolean() && found->get<bool>();
      snap.results.push_back(std::move(r));
    }
  }
  return snap;
}

void saveProbeSnapshot(const std::string& dir, const std::string& fingerprint, Time at,
                       const std::vector<ProbeResult>& results) {
  if (text::Trimmed(dir).empty()) return;
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["fingerprint"] = fingerprint;
  j["stored_at"] = text::RFC3339UTC(at);
  j["results"] = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    j["results"].push_back(
        {{"Command", r.Command}, {"Binary", r.Binary}, {"Output", r.Output}, {"Found", r.Found}, {"Error", r.Error}});
  }
  std::error_code ec;
  const fs::path target = snapshotPath(dir, fingerprint);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return;
  // A snapshot that cannot be written only costs the next process a probe run.
  (void)fileutil::AtomicWriteFile(target, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                  0644);
}

// A tool that was found before is not reported missing because one probe
// timed out or failed once.
void mergeProbeSnapshot(std::vector<ProbeResult>& fresh, const std::vector<ProbeResult>& old) {
  if (old.empty()) return;
  for (auto& r : fresh) {
    if (r.Found || !(r.Error == "timeout" || r.Error.starts_with("exit "))) continue;
    for (const auto& o : old) {
      if (o.Found && o.Command == r.Command) {
        r = o;
        break;
      }
    }
  }
  sortResults(fresh);
}

void finishProbe(const std::string& fingerprint, const std::vector<ProbeResult>& results, Time at) {
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    s.cache[fingerprint] = {at, results};
    if (auto it = s.inflight.find(fingerprint); it != s.inflight.end()) {
      it->second->results = results;
      it->second->done = true;
      s.inflight.erase(it);
    }
  }
  s.cv.notify_all();
}

}  // namespace

const std::vector<std::string>& DefaultProbes() {
  static const std::vector<std::string> probes = {
      "go version",     "python3 --version", "python --version", "node --version",
      "npm --version",  "rustc --version",   "cargo --version",  "git version",
      "make --version", "rg --version",      "docker --version",
  };
  return probes;
}

std::string expandHome(std::string_view p) {
  std::string t = text::Trimmed(p);
  if (t.empty() || t == "~" || !t.starts_with("~/")) return t;
  const std::string home = homeDir();
  if (home.empty()) return t;
  return path::Join({home, std::string_view(t).substr(2)}, hostStyle());
}

std::string redactHome(std::string_view p) {
  std::string t = expandHome(p);
  if (t.empty()) return t;
  t = path::Clean(t, hostStyle());
  if (const std::string home = homeDir(); !home.empty()) {
    const std::string h = path::Clean(home, hostStyle());
    if (t == h) {
      t = "~";
    } else if (t.starts_with(h + "\\") || t.starts_with(h + "/")) {
      t = "~" + t.substr(h.size());
    }
  }
  std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

std::vector<ProbeResult> RunProbesWithOptions(const Context& ctx, const std::vector<std::string>& commands,
                                              const ProbeOptions& options) {
  const std::string fp = probeFingerprint(commands, options);
  Clock& clock = DefaultClock();
  const Time now = clock.Now();
  auto& s = state();
  {
    std::unique_lock lock(s.mu);
    if (auto it = s.cache.find(fp); it != s.cache.end()) {
      if (now - it->second.first < kProcessCacheAge) return it->second.second;
      s.cache.erase(it);
    }
    if (auto it = s.inflight.find(fp); it != s.inflight.end()) {
      auto waiting = it->second;
      s.cv.wait(lock, [&] { return waiting->done; });
      return waiting->results;
    }
    s.inflight[fp] = std::make_shared<probeInflight>();
  }
  auto snapshot = loadProbeSnapshot(options.SnapshotDir, fp);
  if (snapshot && now - snapshot->storedAt < kSnapshotAge) {
    finishProbe(fp, snapshot->results, clock.Now());
    return snapshot->results;
  }
  std::vector<ProbeResult> results = runProbesUncached(ctx, commands, options);
  if (snapshot) mergeProbeSnapshot(results, snapshot->results);
  saveProbeSnapshot(options.SnapshotDir, fp, now, results);
  finishProbe(fp, results, clock.Now());
  return results;
}

void resetProbeCache() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.cache.clear();
}

std::string WorkspaceVCS(std::string_view folder) {
  std::string dir = path::Clean(folder, hostStyle());
  if (folder.empty() || dir == ".") {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return "";
    dir = cwd.string();
  }
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (!ec) dir = path::Clean(abs.string(), hostStyle());
  static const std::pair<const char*, const char*> markers[] = {
      {".jj", "jj"}, {".git", "git"}, {".hg", "hg"}, {".svn", "svn"}};
  for (;;) {
    for (const auto& [marker, name] : markers) {
      std::error_code sec;
      if (fs::exists(fs::symlink_status(fs::path(dir) / marker, sec))) return name;
    }
    std::string parent = path::Dir(dir, hostStyle());
    if (parent == dir) return "";
    dir = parent;
  }
}

}  // namespace qm::environment
