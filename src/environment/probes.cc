#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "environment/probes.h"
#include "fileutil/atomic.h"
#include "fileutil/paths.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/field_tree.h"
#include "json/fields.h"
#include "json/record.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/env.h"
#include "platform/host.h"
#include "platform/pathstat.h"
#include "platform/process.h"
#include "platform/userdirs.h"
#include "proc/proc.h"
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
  // Ended by its caller: the results of killed probes, which are no answer.
  bool cut = false;
  std::vector<ProbeResult> results;
};

struct probeState {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, std::pair<Time, std::vector<ProbeResult>>> cache;
  std::unordered_map<std::string, std::shared_ptr<probeInflight>> inflight;
};

// Never destroyed: a runtime's probes run on a detached task that may still
// be finishing while static objects are torn down at exit.
probeState& state() {
  static probeState* s = new probeState;
  return *s;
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

// A probe up to the point where its program would start: decided already
// (a parse error, no such program, a refused path), or the executable and
// the key of its per-machine result.
struct resolvedProbe {
  ProbeResult decided;
  bool early = true;
  std::string exe;
  shellparse::StaticCommand parsed;
  std::string machineKey;
};

// The files by which version managers pick a program's version for a
// folder and its subfolders (pyenv, nvm, asdf, rustup, Go toolchains).
std::vector<std::string_view> versionFilesFor(std::string_view program) {
  std::vector<std::string_view> files = {".tool-versions"};
  if (program == "python" || program == "python3") files.push_back(".python-version");
  if (program == "node" || program == "npm") {
    files.insert(files.end(), {".nvmrc", ".node-version", "package.json"});
  }
  if (program == "go") files.insert(files.end(), {"go.mod", "go.work"});
  if (program == "rustc" || program == "cargo") files.insert(files.end(), {"rust-toolchain", "rust-toolchain.toml"});
  return files;
}

// The "engines" of a package.json, read confined to its folder; empty when
// it has none (a package.json alone picks no version).
std::string packageEngines(const std::string& folder) {
  auto root = platform::ConfinedRoot::Open(folder);
  if (!root) return "";
  auto info = (*root)->Lstat("package.json");
  if (!info || !info->isRegular) return "";
  auto file = (*root)->OpenFile("package.json", false);
  if (!file) return "";
  constexpr size_t kLimit = 1 << 20;
  auto body = (*file)->ReadUpTo(kLimit);
  if (!body || body->size() >= kLimit) return "";
  auto doc = json::Decode(*body);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("engines");
  return it == doc->end() ? "" : it->dump();
}

// What in the folder and above it can change the program's answer: each
// version file that applies, by path, size and modification time.
std::string folderVersionInputs(std::string_view program, const std::string& folder) {
  std::string dir = folder;
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::current_path(ec).string();
    if (ec) return "";
  }
  dir = path::Clean(dir, hostStyle());
  const auto files = versionFilesFor(program);
  std::string out;
  for (;;) {
    for (std::string_view name : files) {
      const std::string p = path::Join({dir, name}, hostStyle());
      auto st = platform::StatPath(p);
      if (!st || st->isDir) continue;
      if (name == "package.json") {
        std::string engines = packageEngines(dir);
        if (engines.empty()) continue;
        out += p + "\x1f" + engines + "\x1e";
        continue;
      }
      out += p + "\x1f" + std::to_string(st->size) + "\x1f" + std::to_string(st->modTimeNs) + "\x1e";
    }
    std::string parent = path::Dir(dir, hostStyle());
    if (parent == dir) return out;
    dir = parent;
  }
}

// The variables by which version managers pick a version regardless of the folder.
std::string versionSelectors() {
  std::string out;
  for (const char* name : {"PYENV_VERSION", "RUSTUP_TOOLCHAIN", "GOTOOLCHAIN", "ASDF_DEFAULT_TOOL_VERSIONS_FILENAME"}) {
    if (auto v = platform::LookupEnv(name)) out += std::string(name) + "=" + *v + "\x1e";
  }
  return out;
}

// The key of a probe's per-machine result: the command, the program's real
// path and identity, and what the folder and the environment select.
std::string machineKeyFor(const std::string& command, std::string_view program, const std::string& exe,
                          const std::string& folder) {
  auto real = fileutil::EvalSymlinks(exe);
  const std::string target = real ? *real : exe;
  auto st = platform::StatPath(target);
  if (!st) return "";
  std::string key = "m1";
  key += '\0' + text::Trimmed(command);
  key += '\0' + target;
  key += '\0' + std::to_string(st->size) + '\0' + std::to_string(st->modTimeNs);
  key += '\0' + versionSelectors();
  key += '\0' + folderVersionInputs(program, folder);
  return hash::Sha256Hex(key);
}

resolvedProbe resolveOne(const std::string& command, const ProbeOptions& o, const std::vector<std::string>& deny) {
  resolvedProbe out;
  ProbeResult& r = out.decided;
  r.Command = command;
  r.Binary = command;
  auto parsed = shellparse::ParseStaticCommand(command, true, true);
  if (!parsed) {
    const auto* reject = As<shellparse::StaticRejectError>(parsed.error());
    r.Error = "invalid command: " + (reject ? reject->Message() : parsed.error().Message());
    return out;
  }
  if (parsed->fields.empty()) {
    r.Error = "empty command";
    return out;
  }
  const std::string program = parsed->fields[0];
  r.Binary = program;
  std::string exe;
  auto override = o.Overrides.find(program);
  if (override != o.Overrides.end() && !text::Trimmed(override->second).empty()) {
    exe = expandHome(text::Trimmed(override->second));
    if (!path::IsAbs(exe, hostStyle())) {
      r.Error = "not trusted";
      return out;
    }
    std::error_code ec;
    auto st = fs::status(exe, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) {
      r.Error = "not found";
      return out;
    }
  } else {
    auto found = platform::LookPath(program);
    if (!found) {
      r.Error = "not found";
      return out;
    }
    exe = *found;
  }
  if (insideAny(exe, deny)) {
    r.Error = "not trusted";
    return out;
  }
  out.early = false;
  out.exe = std::move(exe);
  out.parsed = std::move(*parsed);
  if (!text::Trimmed(o.MachineDir).empty()) out.machineKey = machineKeyFor(command, program, out.exe, o.Folder);
  return out;
}

ProbeResult runResolved(const Context& ctx, const resolvedProbe& p, const ProbeOptions& o) {
  ProbeResult r = p.decided;
  const auto& parsed = p.parsed;
  auto [probeCtx, cancel] = WithTimeout(ctx, kProbeTimeout);
  auto cmd = platform::Command::Create(probeCtx, p.exe,
                                       std::vector<std::string>(parsed.fields.begin() + 1, parsed.fields.end()));
  // Version managers answer for the folder a program runs in.
  if (!text::Trimmed(o.Folder).empty()) cmd->Dir = o.Folder;
  std::vector<std::string> env = secrets::ProcessEnv();
  env.insert(env.end(), parsed.assignments.begin(), parsed.assignments.end());
  cmd->Env = std::move(env);
  auto buffers = std::make_shared<outputBuffers>();
  cmd->Stdout = [buffers](std::string_view chunk) {
    std::lock_guard lock(buffers->mu);
    buffers->out += chunk;
  };
  if (parsed.stderr_to_stdout) {
    cmd->CombinedOutput = true;
  } else {
    cmd->Stderr = [buffers](std::string_view chunk) {
      std::lock_guard lock(buffers->mu);
      buffers->err += chunk;
    };
  }
  cmd->WaitDelay = std::chrono::seconds(1);
  // Background work for the prompt: the running turn goes first.
  proc::LowPriority(*cmd);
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

// ---- Per-machine results ----

struct machineEntry {
  Time storedAt;
  ProbeResult result;
};
using machineResults = std::unordered_map<std::string, machineEntry>;

constexpr size_t kMachineEntryLimit = 512;

std::string machinePath(const std::string& dir) {
  return (fs::path(dir) / "environment" / "machine-probes.json").string();
}

struct probeResultFields {
  template <class V, class M>
  void operator()(V& v, M& r) const {
    v.String("Command", r.Command);
    v.String("Binary", r.Binary);
    v.String("Output", r.Output);
    v.Bool("Found", r.Found);
    v.String("Error", r.Error);
  }
};

// One probe's kept result in the machine's file.
struct machineEntryFile {
  std::string storedAt;
  std::optional<ProbeResult> result;
};
struct machineEntryFields {
  template <class V, class M>
  void operator()(V& v, M& e) const {
    v.String("stored_at", e.storedAt);
    v.Object("result", e.result, "ProbeResult", "environment.ProbeResult", probeResultFields{});
  }
};

// A folder's snapshot of its probes' results.
struct probeSnapshotFile {
  int64_t version = 0;
  std::string fingerprint;
  std::string storedAt;
  std::vector<ProbeResult> results;
};
struct probeSnapshotFields {
  template <class V, class M>
  void operator()(V& v, M& f) const {
    v.Int("version", f.version);
    v.String("fingerprint", f.fingerprint);
    v.String("stored_at", f.storedAt);
    v.Records("results", f.results, "ProbeResult", "environment.ProbeResult", probeResultFields{});
  }
};

// A file that does not read as its record is not kept: the probes run again.
template <class T, class F>
std::optional<T> readKept(const nlohmann::json& doc, F fields) {
  if (!doc.is_object()) return std::nullopt;
  const json::Record r(&doc, "kept");
  T out;
  if (!json::FieldReader(r).Fill(out, fields)) return std::nullopt;
  return out;
}

std::string readSmallFile(const std::string& p) {
  // A file of our own is small; anything large, or not a regular file, is not one.
  auto data = platform::ReadRegularFile(p, 1 << 20);
  return data ? std::move(*data) : std::string();
}

machineResults loadMachineResults(const std::string& dir) {
  machineResults out;
  if (text::Trimmed(dir).empty()) return out;
  auto doc = json::Decode(readSmallFile(machinePath(dir)));
  if (!doc || !doc->is_object() || doc->value("version", 0) != 1) return out;
  auto entries = doc->find("entries");
  if (entries == doc->end() || !entries->is_object()) return out;
  for (const auto& [key, e] : entries->items()) {
    auto entry = readKept<machineEntryFile>(e, machineEntryFields{});
    if (!entry || !entry->result) continue;
    if (auto at = text::ParseRFC3339(entry->storedAt)) out[key] = {*at, std::move(*entry->result)};
  }
  return out;
}

// The fresh result kept for a probe, with this probe's command.
std::optional<ProbeResult> machineLookup(const machineResults& m, const resolvedProbe& p, Time now) {
  if (p.machineKey.empty()) return std::nullopt;
  auto it = m.find(p.machineKey);
  if (it == m.end() || now - it->second.storedAt >= kSnapshotAge || now < it->second.storedAt) return std::nullopt;
  ProbeResult r = it->second.result;
  r.Command = p.decided.Command;
  r.Binary = p.decided.Binary;
  return r;
}

// Adds the results that ran to the file; another process's entries stay.
// A timeout says nothing about the program and is not kept. Probes of this
// process save as each ends, so their read-merge-write goes one at a time.
void saveMachineResults(const std::string& dir, const std::vector<std::pair<std::string, ProbeResult>>& ran, Time at) {
  if (text::Trimmed(dir).empty() || ran.empty()) return;
  static std::mutex saveMu;
  std::lock_guard lock(saveMu);
  machineResults m = loadMachineResults(dir);
  bool changed = false;
  for (const auto& [key, r] : ran) {
    if (key.empty() || r.Error == "timeout") continue;
    m[key] = {at, r};
    changed = true;
  }
  if (!changed) return;
  std::vector<std::pair<std::string, machineEntry>> entries;
  for (auto& [k, e] : m) {
    if (at - e.storedAt < kSnapshotAge) entries.emplace_back(k, std::move(e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.second.storedAt > b.second.storedAt; });
  if (entries.size() > kMachineEntryLimit) entries.resize(kMachineEntryLimit);
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["entries"] = nlohmann::ordered_json::object();
  for (const auto& [k, e] : entries) {
    j["entries"][k] = json::FieldTree::Of(machineEntryFile{text::RFC3339UTC(e.storedAt), e.result}, machineEntryFields{});
  }
  std::error_code ec;
  const fs::path target = machinePath(dir);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return;
  // Results that cannot be kept only cost another probe run, and so does a
  // file a power loss left empty: no flush, which would hold up the syncs of
  // the turn running beside the probes.
  (void)fileutil::AtomicWriteFileUnsynced(target, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                  0644);
}

std::vector<ProbeResult> runProbesUncached(const Context& ctx, const std::vector<std::string>& commands,
                                           const ProbeOptions& o) {
  const std::vector<std::string> deny = normalizedDenyRoots(o.DenyRoots);
  const machineResults machine = loadMachineResults(o.MachineDir);
  const Time now = DefaultClock().Now();
  std::vector<ProbeResult> results(commands.size());
  std::vector<resolvedProbe> probes(commands.size());
  std::vector<std::thread> tasks;
  tasks.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    tasks.emplace_back([&, i] {
      probes[i] = resolveOne(commands[i], o, deny);
      if (probes[i].early) {
        results[i] = probes[i].decided;
      } else if (auto kept = machineLookup(machine, probes[i], now)) {
        results[i] = std::move(*kept);
      } else {
        results[i] = runResolved(ctx, probes[i], o);
        // A probe the caller's end cut short says nothing about the program.
        // One that ended is kept at once: a process that stops before its
        // slowest probe keeps what finished.
        if (!ctx.Done()) saveMachineResults(o.MachineDir, {{probes[i].machineKey, results[i]}}, now);
      }
    });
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
  auto doc = json::Decode(readSmallFile(snapshotPath(dir, fingerprint)));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto file = readKept<probeSnapshotFile>(*doc, probeSnapshotFields{});
  if (!file || file->version != 1 || file->fingerprint != fingerprint) return std::nullopt;
  auto at = text::ParseRFC3339(file->storedAt);
  if (!at) return std::nullopt;
  probeSnapshot snap;
  snap.storedAt = *at;
  snap.results = std::move(file->results);
  return snap;
}

void saveProbeSnapshot(const std::string& dir, const std::string& fingerprint, Time at,
                       const std::vector<ProbeResult>& results) {
  if (text::Trimmed(dir).empty()) return;
  const nlohmann::ordered_json j =
      json::FieldTree::Of(probeSnapshotFile{1, fingerprint, text::RFC3339UTC(at), results}, probeSnapshotFields{});
  std::error_code ec;
  const fs::path target = snapshotPath(dir, fingerprint);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return;
  // A snapshot that cannot be written, or that a power loss left empty, only
  // costs the next process a probe run: no flush.
  (void)fileutil::AtomicWriteFileUnsynced(target, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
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

// keep: whether the results are kept for later callers; a run its caller
// cut short only releases its waiters, who run the probes again.
void finishProbe(const std::string& fingerprint, const std::vector<ProbeResult>& results, Time at, bool keep = true) {
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    if (keep) s.cache[fingerprint] = {at, results};
    if (auto it = s.inflight.find(fingerprint); it != s.inflight.end()) {
      if (keep) it->second->results = results;
      it->second->cut = !keep;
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
    // The waiter's own end wakes it too.
    const uint64_t woken = ctx.OnDone([&s] {
      std::lock_guard lock(s.mu);
      s.cv.notify_all();
    });
    struct unhook {
      const Context& ctx;
      uint64_t id;
      ~unhook() { ctx.RemoveOnDone(id); }
    } hook{ctx, woken};
    std::unique_lock lock(s.mu);
    for (;;) {
      if (auto it = s.cache.find(fp); it != s.cache.end()) {
        if (now - it->second.first < kProcessCacheAge) return it->second.second;
        s.cache.erase(it);
      }
      auto it = s.inflight.find(fp);
      if (it == s.inflight.end()) break;
      auto waiting = it->second;
      s.cv.wait(lock, [&] { return waiting->done || ctx.Done(); });
      // A caller that ended takes nothing; its own caller discards the answer.
      if (ctx.Done()) return {};
      if (!waiting->cut) return waiting->results;
      // The run was ended by its own caller: its killed probes answered
      // nothing, so this caller runs them (or joins the next run).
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
  // Probes killed because the caller ended would report present tools
  // missing for a day: such a run is neither snapshotted nor cached.
  const bool cut = ctx.Done();
  if (!cut) saveProbeSnapshot(options.SnapshotDir, fp, now, results);
  finishProbe(fp, results, clock.Now(), !cut);
  return results;
}

KnownProbes KnownProbeResults(const std::vector<std::string>& commands, const ProbeOptions& options) {
  const std::string fp = probeFingerprint(commands, options);
  const Time now = DefaultClock().Now();
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (auto it = s.cache.find(fp); it != s.cache.end() && now - it->second.first < kProcessCacheAge) {
      return {it->second.second, true};
    }
  }
  if (auto snapshot = loadProbeSnapshot(options.SnapshotDir, fp); snapshot && now - snapshot->storedAt < kSnapshotAge) {
    return {std::move(snapshot->results), true};
  }
  const std::vector<std::string> deny = normalizedDenyRoots(options.DenyRoots);
  const machineResults machine = loadMachineResults(options.MachineDir);
  KnownProbes out;
  out.complete = true;
  for (const auto& c : commands) {
    resolvedProbe p = resolveOne(c, options, deny);
    if (p.early) {
      out.results.push_back(std::move(p.decided));
    } else if (auto kept = machineLookup(machine, p, now)) {
      out.results.push_back(std::move(*kept));
    } else {
      out.complete = false;
    }
  }
  sortResults(out.results);
  return out;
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
