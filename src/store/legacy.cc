// Legacy session formats and their conversion.
#include <filesystem>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/writer.h"
#include "platform/rename.h"
#include "store/eventlog.h"
#include "store/identity.h"
#include "store/jsontok.h"
#include "store/legacy.h"
#include "store/load.h"
#include "store/maintenance_internal.h"
#include "store/paths.h"
#include "store/session.h"
#include "store/store_internal.h"
#include "store/subagents.h"
#include "text/strings.h"

namespace qm::store {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

namespace {

// 512 << 20 is 536,870,912 bytes. It bounds whole legacy files and also the title index.
constexpr size_t kMaxLegacyBytes = size_t{512} << 20;
// Checked on the raw text before decoding, so a value nested deeper than this never reaches
// json::Decode.
constexpr size_t kMaxLegacyDepth = 512;
constexpr size_t kMaxLegacyMetaBytes = 1u << 20;

// Each JSON value of a stream in turn, as its raw text; stops at the end or
// at the first value that does not decode.
template <class F>
void forEachValue(std::string_view data, F&& each) {
  // The start is noted before the first token and the end after the whole value, so {"a":1}{"b":2}
  // yields two slices without needing line breaks.
  jsontok::Tokenizer tz(data);
  while (tz.More()) {
    const size_t start = tz.pos();
    jsontok::Token first = tz.Next();
    if (jsontok::WalkValue(tz, first).status != jsontok::Walk::Ok) return;
    std::string_view raw = data.substr(start, tz.pos() - start);
    // A value that is too deep ends the whole stream, not just itself; those before it have
    // already been handed over.
    if (!json::NestingWithin(raw, kMaxLegacyDepth)) return;
    if (!each(raw)) return;
  }
}

// One tool call in the older shape, with the name and arguments under "function". Members that are
// absent or null stay empty.
struct nestedCall {
  std::string id, name, arguments, thought_signature;
};

// A list of nested calls ("function": {...}); nullopt when the value is not one.
std::optional<std::vector<nestedCall>> decodeNestedCalls(const nlohmann::json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<nestedCall> out;
  for (const auto& e : v) {
    if (!e.is_object()) return std::nullopt;
    nestedCall c;
    // Returns false only for a present value of the wrong type, and that rejects the whole list: a
    // partly read call is never passed on.
    auto str = [](const nlohmann::json& o, const char* k, std::string& dst) {
      auto it = o.find(k);
      if (it == o.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      dst = it->get<std::string>();
      return true;
    };
    if (!str(e, "id", c.id)) return std::nullopt;
    if (auto f = e.find("function"); f != e.end() && !f->is_null()) {
      if (!f->is_object()) return std::nullopt;
      if (!str(*f, "name", c.name) || !str(*f, "arguments", c.arguments) ||
          !str(*f, "thought_signature", c.thought_signature)) {
        return std::nullopt;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

provider::ToolCall flatCall(const nestedCall& c) {
  provider::ToolCall t;
  t.ID = c.id;
  t.Name = c.name;
  t.Arguments = c.arguments;
  t.ThoughtSignature = c.thought_signature;
  return t;
}

// The value with nested tool calls made flat (keys then in byte order), or
// the value as it stands, compacted.
Result<std::string> convertLegacyValue(std::string_view raw) {
  // The way out for each step that does not apply or fails, so a value that cannot be converted is
  // kept and not lost. Only a failure of the writer itself becomes an error.
  auto unchanged = [&]() -> Result<std::string> {
    json::Writer w;
    w.Raw(raw);
    return std::move(w).Finish();
  };
  auto doc = json::Decode(raw);
  if (!doc || !doc->is_object()) return unchanged();
  auto role = doc->find("role");
  auto calls = doc->find("tool_calls");
  if (role == doc->end() || *role != "assistant" || calls == doc->end()) return unchanged();
  auto nested = decodeNestedCalls(*calls);
  if (!nested || nested->empty()) return unchanged();
  // Decoded a second time, now with each member as raw text, so that only tool_calls is rebuilt
  // and the other members are carried over as written.
  auto members = json::DecodeRawObject(raw);
  if (!members) return unchanged();
  json::Writer list;
  list.BeginArray();
  for (const auto& c : *nested) provider::WriteJSON(list, flatCall(c));
  list.EndArray();
  auto flat = std::move(list).Finish();
  if (!flat) return unchanged();
  (*members)["tool_calls"] = json::Raw(*flat);
  auto out = json::Encode(*members);
  if (!out) return unchanged();
  return out;
}

Result<std::string> readLegacyFile(const std::string& path) {
  // Asks for one byte more than allowed: a file of exactly 536,870,912 bytes passes, while one
  // more byte shows that the file is too long.
  QM_ASSIGN_OR_RETURN(std::string data, osfile::ReadFileLimit(path, kMaxLegacyBytes + 1));
  if (data.size() > kMaxLegacyBytes) return Failf("read {}: file exceeds {} bytes", path, kMaxLegacyBytes);
  return data;
}

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string stringField(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes data into a new temporary file prefix*".tmp" in dir (mode 0600).
Result<std::string> writeTemp(const std::string& dir, std::string_view prefix, std::string_view data) {
  QM_TRY(osfile::MkdirAll(dir, 0755));
  QM_ASSIGN_OR_RETURN(osfile::File f, osfile::CreateTemp(dir, prefix, ".tmp"));
  const std::string tmp = f.Path();
  // The data is synced before the path is returned, so a caller that publishes the file does not
  // give a name to unwritten content. Close runs even after a failed write, the first error wins,
  // and the temporary file is removed.
  auto r = f.WriteAll(data);
  if (r) r = f.Sync();
  auto c = f.Close();
  if (!r || !c) {
    (void)osfile::Remove(tmp);
    return Fail(!r ? r.error() : c.error());
  }
  return tmp;
}

}  // namespace

// A new session at target; an import of the same messages that a crash cut
// short (its log written, its transcript not) is finished, anything else
// found there is left alone.
Result<> saveImportedSession(const std::vector<provider::Message>& msgs, const std::string& target) {
  Session s(msgs);
  auto r = s.SaveIfAbsent(target);
  // Goes on only if the save met an existing file while the transcript itself is not found, the
  // state an interrupted import leaves. A failed lookup counts as not found.
  if (r || !IsAlreadyExists(r.error()) || lstatKind(target).value_or(pathKind::absent) != pathKind::absent) return r;
  auto there = LoadSession(target);
  // The messages must match exactly; otherwise the log belongs to another session and the original
  // error is returned.
  if (!there || !messagesEqualForStorageList((*there)->Snapshot(), msgs)) return r;
  return (*there)->Save(target);
}

bool IsAlreadyExists(const Error& err) {
  // Looks through the wrapped causes, since the refusal may sit below added context. An empty
  // error gives false.
  for (Error e = err; e; e = e.Unwrap()) {
    if (platform::IsExist(e) || e.Message() == "file already exists") return true;
  }
  return false;
}

bool isMessageFormat(const std::string& path) {
  // Reads only the first 64 bytes and compares text without parsing: {"role":"user" matches after
  // leading blanks, while { "role" or another first key does not.
  auto head = osfile::ReadFileLimit(path, 64);
  if (!head) return false;
  std::string_view h = *head;
  while (!h.empty() && (h[0] == ' ' || h[0] == '\t' || h[0] == '\r' || h[0] == '\n')) h.remove_prefix(1);
  return h.starts_with("{\"role\":");
}

bool isNativeSessionEventLog(std::string_view path) {
  std::string p(path);
  // The suffix is 13 characters long, so a.events.jsonl becomes a.jsonl, the path the probe
  // expects.
  if (p.ends_with(".events.jsonl")) p = p.substr(0, p.size() - 13) + ".jsonl";
  auto probe = probeSessionEventLogWithLimits(p);
  // A failed probe, an empty log, an unusable one and another schema all count as not native.
  return probe && probe->Size > 0 && probe->Usable && probe->Schema == 1;
}

Result<> transformAndCopyJsonl(const std::string& source, const std::string& target) {
  QM_ASSIGN_OR_RETURN(std::string data, readLegacyFile(source));
  std::string out;
  Error failed;
  // A damaged value ends the walk without an error, so the lines converted before it are still
  // published. A conversion error is different: it stops the walk and nothing is written.
  forEachValue(data, [&](std::string_view raw) {
    auto line = convertLegacyValue(raw);
    if (!line) {
      failed = line.error();
      return false;
    }
    out += *line;
    out += '\n';
    return true;
  });
  // forEachValue returns nothing, so the error has to be carried out of the callback in this
  // variable.
  if (failed) return Fail(failed);
  // The temporary file is made in the target's folder because a hard link cannot cross file
  // systems.
  QM_ASSIGN_OR_RETURN(std::string tmp, writeTemp(FolderOf(target), ".session.", out));
  return publishFileNoReplace(tmp, target);
}

Result<std::vector<provider::Message>> reconstructSession(const std::string& event_log) {
  QM_ASSIGN_OR_RETURN(std::string data, readLegacyFile(event_log));
  std::vector<provider::Message> out;
  // Results carry only the call's id, so names are remembered from the calls. A call with id c1
  // and name read gives the later result for c1 the name read; a result with no earlier call gets
  // none.
  std::map<std::string, std::string> names;
  forEachValue(data, [&](std::string_view raw) {
    auto doc = json::Decode(raw);
    // Text that does not decode ends the reconstruction with what was gathered so far, while a
    // value that is no object is merely skipped.
    if (!doc) return false;
    if (!doc->is_object()) return true;
    const std::string type = stringField(*doc, "type");
    if (type == "user.message") {
      std::string text = stringField(*doc, "text");
      // An empty user message is dropped. Assistant and tool messages are kept even when empty, so
      // calls and their results stay in sequence.
      if (!text.empty()) {
        provider::Message m;
        m.Role = "user";
        m.Content = std::move(text);
        out.push_back(std::move(m));
      }
    } else if (type == "model.final") {
      provider::Message m;
      m.Role = "assistant";
      m.Content = stringField(*doc, "content");
      m.ReasoningContent = stringField(*doc, "reasoningContent");
      if (auto calls = doc->find("toolCalls"); calls != doc->end()) {
        // A list of calls in another shape is ignored, and the message keeps its text.
        if (auto nested = decodeNestedCalls(*calls)) {
          for (const auto& c : *nested) {
            names[c.id] = c.name;
            m.ToolCalls.push_back(flatCall(c));
          }
        }
      }
      out.push_back(std::move(m));
    } else if (type == "tool.result") {
      provider::Message m;
      m.Role = "tool";
      m.ToolCallID = stringField(*doc, "callId");
      if (auto it = names.find(m.ToolCallID); it != names.end()) m.Name = it->second;
      m.Content = stringField(*doc, "output");
      out.push_back(std::move(m));
    }
    return true;
  });
  return out;
}

Result<> saveNativeSessionCopy(const std::string& source, const std::string& target) {
  QM_ASSIGN_OR_RETURN(SessionPtr s, LoadSession(source));
  // Only the messages travel: the target is written as a new session from the snapshot, with the
  // same rules for existing files as any import.
  return saveImportedSession(s->Snapshot(), target);
}

legacyMeta readLegacyMeta(const std::string& folder, std::string_view stem) {
  legacyMeta out;
  // Every failure below, from a missing file to a value that is no object, returns empty fields,
  // so the caller needs no error path.
  auto text = readBoundedText(joinFolder(folder, std::string(stem) + ".meta.json"), kMaxLegacyMetaBytes);
  if (!text || !json::NestingWithin(*text, kMaxLegacyDepth)) return out;
  auto doc = json::Decode(*text);
  if (!doc || !doc->is_object()) return out;
  out.workspace = text::Trimmed(stringField(*doc, "workspace"));
  out.summary = text::Trimmed(stringField(*doc, "summary"));
  return out;
}

void recordImportedTitle(const std::string& folder, std::string_view stem, std::string_view title) {
  if (title.empty()) return;
  const std::string index = joinFolder(folder, ".titles.json");
  nlohmann::json titles = nlohmann::json::object();
  if (auto text = readBoundedText(index, kMaxLegacyBytes)) {
    if (json::NestingWithin(*text, kMaxLegacyDepth)) {
      if (auto doc = json::Decode(*text); doc && doc->is_object()) {
        for (auto it = doc->begin(); it != doc->end(); ++it) {
          // Keeping strings only is what allows the get<std::string>() below to run without a type
          // check.
          if (it.value().is_string()) titles[it.key()] = it.value();
        }
      }
    }
  }
  const std::string key = std::string(stem) + ".jsonl";
  // A title already in the index wins over the imported one; an empty entry such as {"a.jsonl":
  // ""} is filled in.
  if (auto it = titles.find(key); it != titles.end() && !it->get<std::string>().empty()) return;
  titles[key] = std::string(title);
  auto data = json::EncodeIndent(titles, "", "  ");
  if (!data) return;
  // The index names the user's sessions: readable by the user only.
  (void)replaceFileSynced(index, *data, ".titles.", 0600);
}

Result<> linkFileNoReplace(const std::string& source, const std::string& target) {
  // Creating a hard link checks and creates in one step, so there is no gap in which another
  // process's file could be overwritten.
  return osfile::Link(source, target);
}

Result<> publishFileNoReplace(const std::string& temp, const std::string& target) {
  // After the link both names refer to the same file, so removing the temporary name leaves the
  // target whole. It is removed on failure too, so callers have nothing to clean up.
  auto r = linkFileNoReplace(temp, target);
  (void)osfile::Remove(temp);
  // Syncs the folder so that the new name survives a crash. A failure here is ignored, as the
  // target already exists.
  if (r) (void)osfile::SyncDir(FolderOf(target));
  return r;
}

void copyBranchMetaSidecar(const std::string& source, const std::string& target) {
  // A session without this sidecar is normal, and as nothing is returned, no failure here can stop
  // the copy of the session.
  auto data = readBoundedText(SessionMeta(source), kMaxMetaBytes);
  if (!data) return;
  const std::string dest = SessionMeta(target);
  auto tmp = writeTemp(FolderOf(dest), ".branch.", *data);
  if (!tmp) return;
  // The rename is tried only once the mode is set. If either step fails, the temporary file is
  // removed.
  if (!osfile::Chmod(*tmp, 0600) || !osfile::Rename(*tmp, dest)) (void)osfile::Remove(*tmp);
}

Result<> copyFileIfExists(const std::string& source, const std::string& target) {
  QM_ASSIGN_OR_RETURN(pathKind src, lstatKind(source));
  if (src == pathKind::absent || src == pathKind::folder) return Ok();
  QM_ASSIGN_OR_RETURN(pathKind dst, lstatKind(target));
  // A target that exists counts as done, which lets an interrupted copy be run again.
  if (dst != pathKind::absent) return Ok();
  QM_ASSIGN_OR_RETURN(osfile::FileInfo info, osfile::Stat(source));
  QM_ASSIGN_OR_RETURN(std::string data, readLegacyFile(source));
  QM_ASSIGN_OR_RETURN(std::string tmp, writeTemp(FolderOf(target), ".subagent.", data));
  // Published by link: a file that appeared meanwhile is never replaced.
  auto r = publishFileNoReplace(tmp, target);
  // Losing the race to another writer is success, just like finding the file earlier. The explicit
  // Result<> gives both branches of the conditional the same type.
  if (!r) return IsAlreadyExists(r.error()) ? Result<>(Ok()) : r;
  (void)setModTime(target, info.mod_time);
  return Ok();
}

Result<> copySubagentArtifacts(const std::string& source_folder, const std::string& dest_folder,
                               std::string_view parent_stem) {
  // Source and destination are the same files here, so there is nothing to copy.
  if (sameDirPath(source_folder, dest_folder)) return Ok();
  QM_ASSIGN_OR_RETURN(std::vector<SubagentFiles> runs, listSubagentFiles(source_folder, parent_stem));
  // Errors are collected so that one bad file does not keep the others from being copied; the
  // caller gets them joined. A failed listing, by contrast, ends the call at once.
  std::vector<Error> errs;
  const std::string dest = joinFolder(dest_folder, "subagents");
  for (const auto& run : runs) {
    for (const std::string& f : {run.SessionPath, run.MetaPath}) {
      if (f.empty()) continue;
      // Only the file name is kept, so each file lands directly in the subagents folder of the
      // destination.
      if (auto r = copyFileIfExists(f, joinFolder(dest, fs::path(f).filename().string())); !r) {
        errs.push_back(r.error());
      }
    }
  }
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

bool sameDirPath(const std::string& a, const std::string& b) {
  // Compares text only: /a/./b/../c and /a/c are equal, but two links to one folder are not
  // resolved.
  const fs::path ca = fs::path(a).lexically_normal();
  const fs::path cb = fs::path(b).lexically_normal();
  if (ca == cb) return true;
  std::error_code e1, e2;
  // Needed when one path is relative and the other absolute. If the current folder cannot be
  // determined, the paths count as different.
  const fs::path aa = fs::absolute(ca, e1).lexically_normal();
  const fs::path ab = fs::absolute(cb, e2).lexically_normal();
  if (e1 || e2) return false;
  // Normalizing keeps a trailing slash, so /x/s/ and /x/s would differ without this. The size
  // check leaves the root / intact.
  auto strip = [](std::string s) {
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
  };
  return strip(aa.string()) == strip(ab.string());
}

bool dirExists(const std::string& path) {
  // Any failure to read the path's status gives false, not just a missing folder.
  auto info = osfile::Stat(path);
  return info && info->is_dir;
}

}  // namespace qm::store
