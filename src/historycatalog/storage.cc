// Where the catalog lies, its schema and tokenizer reset, how messages become
// documents, the stored fingerprints and digests, and the status.
#include <filesystem>
#include <optional>
#include <unistd.h>

#include "base/ascii.h"
#include "config/storage.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "historycatalog/catalog.h"
#include "historycatalog/catalog_internal.h"
#include "path/path.h"
#include "platform/host.h"
#include "retrieval/retrieval.h"
#include "text/strings.h"

namespace qm::historycatalog {

namespace {

namespace fs = std::filesystem;

// Debian's SQLite (3.40) has no contentless_delete (3.43), and a contentless
// table refuses DELETE, so history_fts keeps its terms. bm25 reads only the
// index and the row sizes, so ranks are the same; secure_delete still
// overwrites removed terms.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE history_state(
  id INTEGER PRIMARY KEY CHECK(id=1),
  revision INTEGER NOT NULL DEFAULT 0,
  tokenizer_version INTEGER NOT NULL
);
INSERT INTO history_state(id,revision,tokenizer_version) VALUES(1,0,1);
CREATE TABLE history_roots(
  path TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  scope TEXT NOT NULL,
  workspace_root TEXT NOT NULL DEFAULT '',
  signature TEXT NOT NULL DEFAULT '',
  scan_generation INTEGER NOT NULL DEFAULT 0,
  scan_cursor TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'pending',
  error TEXT NOT NULL DEFAULT '',
  indexed INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  completed_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE history_sources(
  path TEXT PRIMARY KEY,
  root TEXT NOT NULL,
  source TEXT NOT NULL,
  scope TEXT NOT NULL,
  workspace_root TEXT NOT NULL DEFAULT '',
  content_revision INTEGER NOT NULL DEFAULT 0,
  content_digest TEXT NOT NULL DEFAULT '',
  content_fingerprint TEXT NOT NULL DEFAULT '',
  meta_fingerprint TEXT NOT NULL DEFAULT '',
  message_count INTEGER NOT NULL DEFAULT 0,
  indexed_message_count INTEGER NOT NULL DEFAULT 0,
  custom_title TEXT NOT NULL DEFAULT '',
  topic_id TEXT NOT NULL DEFAULT '',
  topic_title TEXT NOT NULL DEFAULT '',
  preview TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  last_activity_at INTEGER NOT NULL DEFAULT 0,
  health TEXT NOT NULL DEFAULT 'ok',
  missing_since INTEGER NOT NULL DEFAULT 0,
  seen_generation INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE history_documents(
  id INTEGER PRIMARY KEY,
  source_path TEXT NOT NULL REFERENCES history_sources(path) ON DELETE CASCADE,
  message_index INTEGER NOT NULL,
  part_index INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL,
  kind TEXT NOT NULL,
  tool_name TEXT NOT NULL DEFAULT '',
  token_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE(source_path,message_index,kind,part_index)
);
CREATE VIRTUAL TABLE history_fts USING fts5(terms, tokenize='unicode61 remove_diacritics 2');
CREATE INDEX idx_history_sources_scope_activity ON history_sources(scope, workspace_root, last_activity_at DESC, path ASC);
CREATE INDEX idx_history_documents_source ON history_documents(source_path, message_index, part_index, id);
)sql";

// Stores the tokens joined by single spaces, with their number beside them. Text without any token
// adds nothing, so an assistant turn that only calls tools has no assistant_text document, and
// message indexes may skip numbers.
void addDocument(std::vector<indexedDocument>& out, int64_t message, int64_t part, const std::string& role,
                 std::string_view kind, const std::string& tool, std::string_view text) {
  const std::vector<std::string> tokens = retrieval::Tokens(text::TrimSpace(text));
  if (tokens.empty()) return;
  indexedDocument d{message, part, role, std::string(kind), tool, "", static_cast<int64_t>(tokens.size())};
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) d.terms.push_back(' ');
    d.terms += tokens[i];
  }
  out.push_back(std::move(d));
}

// Feeds the name, size and modification time into the hash, or the name and the word missing. The
// zero bytes keep neighbouring fields apart: size 1 with time 23 differs from size 12 with time 3.
void hashFileRecord(hash::Sha256Hasher& h, const std::string& name) {
  std::string rec = name;
  rec.push_back('\0');
  auto info = fileutil::osfile::Stat(name);
  // An empty name always counts as missing, whatever Stat returned for it.
  if (!name.empty() && info) {
    rec += std::to_string(info->size);
    rec.push_back('\0');
    rec += std::to_string(info->mod_time.time_since_epoch().count());
  } else {
    rec += "missing";
  }
  rec.push_back('\n');
  h.Update(rec);
}

}  // namespace

// Judges by the text alone, ignoring case and outer blanks. The two prefixes count only at the
// very start, while "permission denied" counts anywhere: "Blocked: x" is an error, "an error: x"
// is not.
bool isToolErrorContent(std::string_view content) {
  const std::string s = text::ToLower(text::TrimSpace(content));
  return s.starts_with("error:") || s.starts_with("blocked:") || s.find("permission denied") != std::string::npos;
}

// Builds a degraded status without touching a database, so it can be given where there is no
// catalog to ask.
Status AbsentStatus() {
  Status s;
  s.State = std::string(projectiondb::kStateDegraded);
  s.Mode = std::string(projectiondb::kModeMemory);
  s.LastError = "history catalog unavailable";
  return s;
}

// Returns an empty string when no cache folder is known, so callers must handle that case. A
// folder /var/c gives /var/c/history-search/v1.sqlite.
std::string DefaultPath() {
  const std::string root(text::TrimSpace(config::storageRootDir("cache")));
  if (root.empty()) return "";
  return (fs::path(root) / "history-search" / "v1.sqlite").string();
}

// The schema's CREATE statements have no IF NOT EXISTS, so this step can succeed only once on a
// database; later changes to the tables need an entry of their own.
std::vector<projectiondb::Migration> migrations() {
  return {{1, [](const Context&, projectiondb::Tx& tx) {
             auto r = tx.Exec(kSchema);
             return r ? Error() : r.error();
           }}};
}

// The message index is the position in the given list, so a caller that passes part of a
// transcript gets indexes counted from the start of that part. Roles other than user, assistant
// and tool give no documents.
std::vector<indexedDocument> documents(const std::vector<provider::Message>& messages) {
  std::vector<indexedDocument> out;
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    const auto idx = static_cast<int64_t>(i);
    if (m.Role == "user") {
      addDocument(out, idx, 0, m.Role, "user_text", "", m.Content);
    } else if (m.Role == "assistant") {
      addDocument(out, idx, 0, m.Role, "assistant_text", "", m.Content);
      // The call's position becomes the part index, which keeps several calls of one message apart
      // under the table's UNIQUE key.
      for (size_t j = 0; j < m.ToolCalls.size(); ++j) {
        const provider::ToolCall& c = m.ToolCalls[j];
        addDocument(out, idx, static_cast<int64_t>(j), m.Role, "tool_input", c.Name, c.Name + " " + c.Arguments);
      }
    } else if (m.Role == "tool") {
      const std::string body = m.Name + " " + m.Content;
      // The test looks at Content, not at body: with the tool's name in front, "bash Error: x"
      // would no longer start with the prefix. An error is filed in addition to the output; both
      // use part 0 and differ by kind.
      if (isToolErrorContent(m.Content)) addDocument(out, idx, 0, m.Role, "tool_error", m.Name, body);
      addDocument(out, idx, 0, m.Role, "tool_output", m.Name, body);
    }
  }
  return out;
}

// Joins size and modification time, as in 120:1700. The bytes are not read, so equal values mean
// equal size and time only. An empty result stands for an empty path or a failed Stat.
std::string fileFingerprint(std::string_view path) {
  if (path.empty()) return "";
  auto info = fileutil::osfile::Stat(std::string(path));
  if (!info) return "";
  return std::to_string(info->size) + ":" + std::to_string(info->mod_time.time_since_epoch().count());
}

// Each path adds a second record for its .meta file, so a change to the metadata alone also
// changes the signature. The paths must come sorted, because the same set in another order hashes
// differently.
std::string historyRootSignature(const std::vector<std::string>& sortedPaths) {
  hash::Sha256Hasher h;
  for (const std::string& p : sortedPaths) {
    hashFileRecord(h, p);
    hashFileRecord(h, p.empty() ? std::string() : p + ".meta");
  }
  return h.SumHex();
}

// Covers the terms in document order, not the role, kind or position. The zero byte after each
// document makes "ab","c" differ from "a","bc".
std::string catalogDigest(const std::vector<indexedDocument>& docs) {
  hash::Sha256Hasher h;
  for (const indexedDocument& d : docs) {
    h.Update(d.terms);
    // The length is given because a view made from the bare literal would end at its zero byte and
    // be empty.
    h.Update(std::string_view("\0", 1));
  }
  return h.SumHex();
}

// Makes both paths absolute and asks for the way from the root to the path. The path lies outside
// when that way begins with a step up. Blank input, or a path that cannot be made absolute, counts
// as outside.
bool pathWithin(std::string_view path_in, std::string_view root_in, path::PathStyle style) {
  std::string p = text::Trimmed(path_in), r = text::Trimmed(root_in);
  if (p.empty() || r.empty()) return false;
  auto absolute = [style](std::string s) -> std::optional<std::string> {
    if (path::IsAbs(s, style)) return path::Clean(s, style);
    // Relative paths are the host's, relative to its working folder.
    if (style != platform::HostPathStyle()) return std::nullopt;
    // With the error code a working folder that cannot be read gives a plain "not within" instead
    // of an exception.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    return path::Join({cwd.string(), s}, style);
  };
  auto ap = absolute(p), ar = absolute(r);
  if (!ap || !ar) return false;
  auto rel = path::Rel(*ar, *ap, style);
  if (!rel) return false;
  const std::string& s = *rel;
  if (s == ".") return true;
  if (s == "..") return false;
  // Two dots mean a step up only when a separator follows. For root /a/b, /a/bc/x gives ../bc/x
  // and is outside, while /a/b/..notes gives ..notes and is inside.
  return !(s.size() > 2 && s[0] == '.' && s[1] == '.' && path::IsPathSeparator(s[2], style));
}

bool catalogPathWithin(std::string_view path, std::string_view root) {
  return pathWithin(path, root, platform::HostPathStyle());
}

// ---- The catalog's bookkeeping ----

Error Catalog::ensureTokenizerVersion(const Context& ctx) {
  // Terms stored under another tokenizer version would not match the words of new queries, so a
  // differing version empties the whole catalog. If the versions agree, nothing is written.
  int64_t version = 0;
  if (Error err = db_->QueryRow(ctx, "SELECT tokenizer_version FROM history_state WHERE id=1", {},
                                [&](const projectiondb::Row& r) {
                                  version = r.Int(0);
                                  return Error();
                                })) {
    return err;
  }
  if (version == kTokenizerVersion) return {};
  auto tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  // No foreign key ties history_fts to the documents, so no cascade would empty it and it needs a
  // DELETE of its own.
  for (std::string_view sql : {"DELETE FROM history_fts", "DELETE FROM history_documents", "DELETE FROM history_sources",
                               "DELETE FROM history_roots"}) {
    if (auto r = tx->Exec(sql); !r) return r.error();
  }
  // The new version is written in the same transaction as the deletes, so it can never be
  // committed beside old terms.
  if (auto r = tx->Exec("UPDATE history_state SET tokenizer_version=?,revision=revision+1 WHERE id=1",
                        {kTokenizerVersion});
      !r) {
    return r.error();
  }
  return tx->Commit();
}

// Works inside the caller's transaction, so the new number is committed together with the changes
// it stands for. The schema starts the row at 0, so the first call returns 1.
Result<uint64_t> bumpRevision(projectiondb::Tx& tx) {
  if (auto r = tx.Exec("UPDATE history_state SET revision=revision+1 WHERE id=1"); !r) return Fail(r.error());
  int64_t rev = 0;
  if (Error err = tx.QueryRow("SELECT revision FROM history_state WHERE id=1", {}, [&](const projectiondb::Row& r) {
        rev = r.Int(0);
        return Error();
      })) {
    return Fail(err);
  }
  return static_cast<uint64_t>(rev);
}

// Collects all the numbers first and takes statusMu_ only to store them, so readers of Status do
// not wait for the queries.
void Catalog::refreshStatus(const Context& ctx) {
  // Errors are ignored here: a count that cannot be read is 0.
  auto count = [&](std::string_view sql, std::optional<std::string> arg = std::nullopt) {
    int64_t n = 0;
    auto read = [&](const projectiondb::Row& r) {
      n = r.Int(0);
      return Error();
    };
    if (arg) {
      (void)db_->QueryRow(ctx, sql, {*arg}, read);
      return n;
    }
    (void)db_->QueryRow(ctx, sql, {}, [&](const projectiondb::Row& r) {
      n = r.Int(0);
      return Error();
    });
    return n;
  };
  const int64_t indexed = count("SELECT COUNT(*) FROM history_sources WHERE health='ok'");
  // SUM over no rows is NULL, which COALESCE turns into 0 for a catalog without roots.
  const int64_t total = count("SELECT COALESCE(SUM(total),0) FROM history_roots");
  int64_t pending = count("SELECT COUNT(*) FROM history_roots WHERE state<>'ready'");
  // A registered root that has no row yet waits in the root channel: it is
  // pending too, until its first scan is under way.
  std::vector<std::string> unseen;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, _] : roots_) {
      if (!attempted_.contains(p)) unseen.push_back(p);
    }
  }
  // The paths were copied under mu_ so that these queries run without holding it. Only a root
  // without a row is added, because one with a row was already counted above if it is not ready.
  for (const std::string& p : unseen) {
    if (count("SELECT COUNT(*) FROM history_roots WHERE path=?", p) == 0) ++pending;
  }
  const int64_t failed = count("SELECT COUNT(*) FROM history_sources WHERE health='corrupt'");
  std::unique_lock lock(statusMu_);
  status_.Indexed = indexed;
  status_.Total = total;
  status_.Pending = pending;
  // This replaces whatever setError added, so Failed returns to the number of corrupt sources at
  // each refresh.
  status_.Failed = failed;
  status_.Revision = revision_.load();
}

// The message outlasts the next refreshStatus, which leaves LastError alone.
void Catalog::setError(const Error& err) {
  std::unique_lock lock(statusMu_);
  status_.LastError = err.Message();
  ++status_.Failed;
}

historycatalog::Status Catalog::Status() const {
  std::shared_lock lock(statusMu_);
  // The caller gets a copy made under the lock, so its numbers belong together and do not change
  // later.
  return status_;
}

// The revision must be stored first, because refreshStatus copies it into the status the observer
// receives. The observer is called last, with neither lock held by this method, so it may call
// Status itself.
void Catalog::publish(uint64_t revision, std::vector<std::string> roots, std::string_view reason) {
  revision_.store(revision);
  refreshStatus(Background());
  if (opts_.OnRevision) opts_.OnRevision->OnRevision(Status(), roots, reason);
}

}  // namespace qm::historycatalog
