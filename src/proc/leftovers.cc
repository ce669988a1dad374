/*
 * Keeps a file of the process groups this program has running and, at the next start, ends those
 * that a dead run left. RecordGroupsIn goes first: it works through the old records, then takes a
 * lock and opens this process's own record. From then on each GroupRecord adds its entry when
 * built and removes it when destroyed, rewriting the file both times. One process-wide record
 * behind one mutex holds all of this, including the ended commands until TakeStoppedCommands hands
 * them out.
 */
#include "proc/leftovers.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/host.h"
#include "platform/random.h"

namespace qm::proc {

namespace fs = std::filesystem;

namespace {

struct entry {
  uint64_t group = 0;
  uint64_t started = 0;
  std::string owner;
  std::string command;
};

// The lock in owner is held for as long as the process lives, and that is how other starts tell
// this record from a dead one. Everything below the mutex is read and changed under it.
struct record {
  std::mutex mu;
  bool started = false;
  std::string file;  // "" while nothing is recorded
  filelock::Lock owner;
  std::string boot;
  uint64_t next = 0;
  std::map<uint64_t, entry> entries;
  std::vector<StoppedCommand> stopped;
};

// Allocated once and never destroyed, so a GroupRecord that ends during static destruction still
// finds a usable mutex and map.
record& theRecord() {
  static record* r = new record;
  return *r;
}

// The file's members in its key order.
struct entryFields {
  // One visitor serves both directions, writing with a FieldWriter and reading with a FieldReader,
  // so the two cannot drift apart in their keys.
  template <class V, class M>
  void operator()(V& v, M& e) const {
    v.String("command", e.command);
    v.Uint("group", e.group);
    v.String("owner", e.owner);
    v.Uint("started", e.started);
  }
};

// Under mu. Written whole (a few lines at most), never flushed: the groups it
// names die with the machine, and a command waits on no disk.
void writeLocked(record& r) {
  if (r.file.empty()) return;
  json::Writer w({.escape_html = false, .prefix = "", .indent = "", .multiline = false, .trailing_newline = true});
  w.BeginObject().KeyString("boot", r.boot).Key("groups").BeginArray();
  for (const auto& [id, e] : r.entries) json::FieldWriter(w).Record(e, entryFields{});
  w.EndArray().EndObject();
  auto body = std::move(w).Finish();
  if (!body) {
    log::Warn("proc: record tool process groups", {{"file", r.file}, {"err", body.error()}});
    return;
  }
  if (auto wr = fileutil::AtomicWriteFileUnsynced(r.file, *body, 0600); !wr) {
    log::Warn("proc: record tool process groups", {{"file", r.file}, {"err", wr.error()}});
  }
}

// The groups of one dead run's record, ended when they are of this boot. A
// group of the wrong shape is passed over.
void endLeftovers(const fs::path& file, const std::string& boot, std::vector<StoppedCommand>& out) {
  // An unreadable or malformed record ends nothing and reports nothing; the caller deletes the
  // file all the same.
  auto text = fileutil::osfile::ReadFile(file);
  if (!text) return;
  auto j = json::Decode(*text);
  if (!j || !j->is_object()) return;
  const auto groups = j->find("groups");
  if (groups == j->end() || !groups->is_array()) return;
  const auto b = j->find("boot");
  // Group numbers start afresh after a reboot and may then belong to strangers, so an unknown or
  // different boot rules out any kill.
  const bool sameBoot = !boot.empty() && b != j->end() && b->is_string() && b->get<std::string>() == boot;
  for (const auto& g : *groups) {
    if (!g.is_object()) continue;
    entry e;
    if (!json::FieldReader(json::Record(&g, "entry")).Fill(e, entryFields{})) continue;
    StoppedCommand s;
    s.Owner = e.owner;
    s.Command = e.command;
    // Group 0 marks a command without a group of its own. On POSIX, signalling 0 reaches the
    // caller's own group and -1 every process it may signal, so neither 0 nor 1 may get through.
    if (sameBoot && e.group > 1 && e.started > 0) {
      s.Killed = platform::KillProcessGroup(static_cast<uint32_t>(e.group), e.started);
    }
    // Reported even when nothing was killed, with Killed at 0, so the owner still learns that the
    // command was cut off.
    out.push_back(std::move(s));
  }
}

}  // namespace

std::vector<StoppedCommand> RecordGroupsIn(const std::string& folder) {
  record& r = theRecord();
  std::lock_guard lock(r.mu);
  if (r.started) return r.stopped;
  // Set before anything can fail, so a folder that could not be made is not tried again. Later
  // calls return the commands that have not been taken yet.
  r.started = true;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log::Warn("proc: tool process group folder", {{"folder", folder}, {"err", ec.message()}});
    return {};
  }
  r.boot = platform::BootID();
  // The paths are collected first because the loop below deletes files from the same folder.
  std::vector<fs::path> records;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") records.push_back(it->path());
  }
  for (const auto& file : records) {
    const fs::path lockFile = fs::path(file).replace_extension(".lock");
    // A run holds this lock until it dies, so getting it proves that the run is gone.
    auto held = filelock::TryAcquire(lockFile.string());
    if (!held) continue;  // its run is alive
    endLeftovers(file, r.boot, r.stopped);
    // The record goes before its lock file. The other way round, another start could create and
    // take a new lock while the record was still there to be processed again.
    fs::remove(file, ec);
    fs::remove(lockFile, ec);
    held->Release();
  }
  for (const auto& s : r.stopped) {
    log::Info("proc: stopped a command a dead run left", {{"command", s.Command}, {"killed", s.Killed}});
  }
  // Process numbers are reused, so the random part keeps this record from sharing a name with an
  // older one.
  uint8_t salt[4] = {};
  (void)platform::CryptoRandom(salt);
  const std::string name =
      fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", platform::ProcessID(), salt[0], salt[1], salt[2], salt[3]);
  // The lock comes before the record file exists. A start running at the same moment would take a
  // record with a free lock for a dead run's.
  auto mine = filelock::TryAcquire((fs::path(folder) / (name + ".lock")).string());
  if (!mine) {
    log::Warn("proc: tool process group record", {{"folder", folder}, {"err", mine.error()}});
    return r.stopped;
  }
  r.owner = std::move(*mine);
  r.file = (fs::path(folder) / (name + ".json")).string();
  writeLocked(r);
  return r.stopped;
}

std::vector<std::string> TakeStoppedCommands(std::string_view owner) {
  record& r = theRecord();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  // An empty owner matches nothing, so commands recorded without one are not handed out here. The
  // text is moved out only for rows that are erased straight after.
  std::erase_if(r.stopped, [&](StoppedCommand& s) {
    if (owner.empty() || s.Owner != owner) return false;
    out.push_back(std::move(s.Command));
    return true;
  });
  return out;
}

GroupRecord::GroupRecord(platform::JobHandle group, uint64_t started, std::string owner, std::string command) {
  record& r = theRecord();
  std::lock_guard lock(r.mu);
  if (r.file.empty()) return;
  // Numbering starts at 1, which leaves 0 to mean that nothing was recorded.
  id_ = ++r.next;
  r.entries[id_] = entry{group, started, std::move(owner), std::move(command)};
  writeLocked(r);
}

GroupRecord::~GroupRecord() {
  if (id_ == 0) return;
  record& r = theRecord();
  std::lock_guard lock(r.mu);
  // The file is rewritten without the entry, so that a later start does not go after a group that
  // ended normally.
  if (r.entries.erase(id_) > 0) writeLocked(r);
}

}  // namespace qm::proc
