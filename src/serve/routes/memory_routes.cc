// The memory routes: the facts of the store with what the last recall used,
// editing a fact's text and activation, forgetting it, and its revisions.
// They read through the session's memory set and write only through the
// controller, which reloads the set and tells the next turn.
#include <filesystem>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "memory/fact.h"
#include "memory/save.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::serve {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Lists the facts of the session's store as JSON and carries out edits, removals and restores
// through the controller. Each handler reads the body or query, refuses an empty name, then asks
// memoryOn whether the session has a store at all. The listing joins the stored facts by name with
// the hits of the last recall. A save starts from the stored fact and replaces only what the page
// edits. Nothing here writes to the store itself: SaveMemory, ForgetMemory and RestoreMemory do.
std::string memoryDate(Time t) {
  if (text::IsZeroTime(t)) return {};
  // The first ten characters of the RFC 3339 text are the year, month and day in UTC, so a time
  // shortly after local midnight can show the day before.
  return text::RFC3339UTC(t).substr(0, 10);
}

// Empty text leaves the key out, so a client reads an absent key as empty. Both the listing and
// the revisions rely on this.
void putText(ojson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

ojson memoryEntry(const memory::Memory& m) {
  ojson o;
  o["name"] = m.Name;
  putText(o, "title", m.Title);
  putText(o, "description", m.Description);
  putText(o, "body", m.Body);
  putText(o, "type", m.Type);
  putText(o, "scope", m.Scope);
  // The resolved activation is sent, not the raw field, so the key is present even when the fact
  // stores none.
  o["activation"] = memory::ResolveActivation(m);
  return o;
}

void putTimes(ojson& o, const memory::Memory& m) {
  // Revision 0 stands for no revision here and is left out, as are zero times, which memoryDate
  // turns into empty text.
  if (m.Revision != 0) o["revision"] = m.Revision;
  putText(o, "createdAt", memoryDate(m.CreatedAt));
  putText(o, "updatedAt", memoryDate(m.UpdatedAt));
}

std::string factPath(const memory::Store& s, const memory::Memory& m) {
  const std::string& dir = memory::NormalizeFactScope(m.Scope) == "global" ? s.GlobalDir : s.Dir;
  // Without this check an empty directory would give a bare relative file name. Empty text makes
  // putText drop the path instead.
  if (dir.empty()) return {};
  return (fs::path(dir) / (memory::Slug(m.Name) + ".md")).string();
}

constexpr size_t kMemoryBodyLimit = 65536;

// The body's object, or null when it is not one or runs past the limit.
nlohmann::json memoryBody(const Request& r) {
  // The size is tested before parsing, so an oversized body costs no parse. A body of exactly
  // 65536 bytes still passes.
  if (r.Body.size() > kMemoryBodyLimit) return nullptr;
  auto v = decodeLenient(r.Body);
  if (!v || !v->is_object()) return nullptr;
  return std::move(*v);
}

std::string textField(const nlohmann::json& b, const char* key) {
  // A null body from memoryBody reads as having no fields. An oversized or malformed request
  // therefore ends in the caller's missing-name refusal, with no separate error.
  if (!b.is_object()) return {};
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The session's memory set while memory is on. With memory loading turned
// off the set still carries the instruction files but no store: that is no
// memory to list or edit.
memory::SetPtr memoryOn(const control::SessionAPIPtr& c) {
  memory::SetPtr set = c->MemoryAdmin().Memory();
  // One directory is enough: a store with only GlobalDir set still counts as memory.
  if (!set || (set->MemoryStore.Dir.empty() && set->MemoryStore.GlobalDir.empty())) return nullptr;
  return set;
}

void memoryUnavailable(ResponseWriter& w) {
  refuse(w, 409, "memory.unavailable", "memory is not enabled for this session");
}

}  // namespace

void Server::registerMemoryRoutes(Router& rt) {
  rt.Handle("GET /memory", [this](ResponseWriter& w, const Request&) {
    memory::SetPtr set = memoryOn(ctl());
    ojson out;
    if (!set) {
      out["memories"] = ojson::array();
      out["recallQuery"] = "";
      return writeJSON(w, out);
    }
    const memory::RecallResult recall = ctl()->MemoryAdmin().LastMemoryRecall();
    std::map<std::string, std::string> why;
    // Keyed by fact name, so when two hits share a name the later reason replaces the earlier one.
    for (const memory::RecallHit& h : recall.Hits) why[h.Memory.Name] = text::Trimmed(h.Reason);
    const Time now = DefaultClock().Now();
    ojson list = ojson::array();
    for (const memory::Memory& m : memory::ListAll(set->MemoryStore)) {
      ojson e = memoryEntry(m);
      putText(e, "path", factPath(set->MemoryStore, m));
      putTimes(e, m);
      // A zero expiry means the fact is not marked. An expired fact stays in the list and only
      // gains the flag.
      if (!text::IsZeroTime(m.ExpiresAt) && m.ExpiresAt < now) e["expired"] = true;
      // Being in the map is what marks the fact as used. A hit with a blank reason still gets
      // usedLastTurn, only without why.
      if (auto it = why.find(m.Name); it != why.end()) {
        e["usedLastTurn"] = true;
        putText(e, "why", it->second);
      }
      list.push_back(std::move(e));
    }
    out["memories"] = std::move(list);
    out["recallQuery"] = recall.Query;
    if (!set->MemoryStore.Dir.empty()) out["indexPath"] = (fs::path(set->MemoryStore.Dir) / "MEMORY.md").string();
    writeJSON(w, out);
  });

  rt.Handle("POST /memory/forget", [this](ResponseWriter& w, const Request& r) {
    const std::string name = text::Trimmed(textField(memoryBody(r), "name"));
    if (name.empty()) return refuseMissing(w, "name");
    // Unlike save and restore, which answer 409 without a store, forgetting succeeds here because
    // the wanted state already holds.
    if (!memoryOn(ctl())) return w.WriteHeader(204);  // nothing to forget
    if (Error err = ctl()->MemoryAdmin().ForgetMemory(name)) return saveFailed(w, 400, "memory.forget_failed", err);
    w.WriteHeader(204);
  });

  rt.Handle("POST /memory/save", [this](ResponseWriter& w, const Request& r) {
    const nlohmann::json b = memoryBody(r);
    const std::string name = text::Trimmed(textField(b, "name"));
    if (name.empty()) return refuseMissing(w, "name");
    const std::string activation = text::Trimmed(textField(b, "activation"));
    // An empty activation passes this check and later leaves the stored value as it is.
    if (!activation.empty() && activation != "relevant" && activation != "pinned") {
      return badValue(w, "activation", {"relevant", "pinned"});
    }
    memory::SetPtr set = memoryOn(ctl());
    if (!set) return memoryUnavailable(w);
    std::optional<memory::Memory> found;
    for (memory::Memory& m : memory::ListAll(set->MemoryStore)) {
      if (m.Name == name) {
        // Taking the whole stored fact keeps what the body cannot set, such as its type and scope.
        // The loop must stop here, since the listed entry has been moved from.
        found = std::move(m);
        break;
      }
    }
    if (!found) {
      return refuse(w, 404, "request.not_found", "no memory named " + name, {{"kind", "memory"}, {"name", name}});
    }
    // These texts are replaced as a set: a key the body leaves out is saved as empty, so a client
    // sends all of them.
    found->Title = text::Trimmed(textField(b, "title"));
    found->Description = text::Trimmed(textField(b, "description"));
    found->Keywords = text::Trimmed(textField(b, "keywords"));
    // The body is not trimmed, so its leading and trailing white space is kept.
    found->Body = textField(b, "body");
    if (!activation.empty()) found->Activation = activation;
    auto saved = ctl()->MemoryAdmin().SaveMemory(*found);
    if (!saved) return writeErr(w, 500, saved.error());
    writeJSON(w, ojson{{"path", *saved}});
  });

  rt.Handle("GET /memory/revisions", [this](ResponseWriter& w, const Request& r) {
    const std::string name = text::Trimmed(r.Query().Get("name"));
    if (name.empty()) return refuseMissing(w, "name");
    if (!memoryOn(ctl())) return memoryUnavailable(w);
    ojson list = ojson::array();
    for (const memory::Memory& m : ctl()->MemoryAdmin().MemoryRevisions(name)) {
      ojson e = memoryEntry(m);
      putTimes(e, m);
      list.push_back(std::move(e));
    }
    writeJSON(w, ojson{{"revisions", std::move(list)}});
  });

  rt.Handle("POST /memory/restore", [this](ResponseWriter& w, const Request& r) {
    const nlohmann::json b = memoryBody(r);
    const std::string name = text::Trimmed(textField(b, "name"));
    if (name.empty()) return refuseMissing(w, "name");
    int64_t revision = 0;
    // Anything but an integer, such as "3" in quotes or 2.5, leaves revision at 0, and that 0 is
    // what the controller is given.
    if (auto it = b.find("revision"); it != b.end() && it->is_number_integer()) revision = it->get<int64_t>();
    if (!memoryOn(ctl())) return memoryUnavailable(w);
    auto restored = ctl()->MemoryAdmin().RestoreMemory(name, revision);
    if (!restored) return writeErr(w, 400, restored.error());
    writeJSON(w, ojson{{"name", restored->Name}, {"revision", restored->Revision}});
  });
}

}  // namespace qm::serve
