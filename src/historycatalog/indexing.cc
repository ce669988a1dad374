// Keeping the tables in step with the transcripts: the scan of one root, the
// indexing of one transcript (incremental when a save only appended), and the
// removal of one.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/foreground.h"
#include "historycatalog/catalog.h"
#include "historycatalog/catalog_internal.h"
#include "platform/heap.h"
#include "store/cleanup.h"
#include "store/display_index.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::historycatalog {

namespace fs = std::filesystem;
using projectiondb::Row;

// What the last indexing left in the history_sources row. indexPathOnce fills it by position, so
// the order of the fields must match the column order of its SELECT.
struct Catalog::storedSource {
  std::string contentFP, metaFP, digest;
  int64_t seenGeneration = 0;
  int64_t contentRevision = 0;
  int64_t indexedMessageCount = 0;
};

namespace {

// The Unix milliseconds of 0001-01-01T00:00:00Z.
constexpr int64_t kZeroTimeMillis = -62135596800000;

// The cast cuts off toward zero: 1.9999 s becomes 1999, and times before 1970 are negative.
int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The defaults stand for a transcript without metadata: the creation time is then the zero time,
// not 1970, while an unknown last activity is 0.
struct sourceMeta {
  std::string customTitle, topicID, topicTitle, preview;
  int64_t createdAt = kZeroTimeMillis;
  int64_t lastActivity = 0;
};

// Has no failure to report: metadata that cannot be loaded leaves the defaults, so a transcript is
// indexed without a title rather than not at all. The last activity comes from the content's
// modification time, not from the metadata.
sourceMeta readSourceMeta(const std::string& path) {
  sourceMeta m;
  if (auto loaded = store::LoadBranchMeta(path)) {
    m.customTitle = loaded->meta.CustomTitle;
    m.topicID = loaded->meta.TopicID;
    m.topicTitle = loaded->meta.TopicTitle;
    m.preview = loaded->meta.Preview;
    if (!text::IsZeroTime(loaded->meta.CreatedAt)) m.createdAt = unixMillis(loaded->meta.CreatedAt);
  }
  const Time mod = store::SessionContentModTime(path);
  // A modification time before 1970 is raised to 0, so the column does not hold a negative
  // activity.
  if (!text::IsZeroTime(mod)) m.lastActivity = std::max<int64_t>(0, unixMillis(mod));
  return m;
}

// Stores the documents of one transcript, message indexes moved by offset.
// A turn that starts meanwhile has the processor and the disk to itself
// until it ends: the indexing waits between small batches.
Error insertDocuments(const Context& ctx, projectiondb::Tx& tx, const std::string& path,
                      const std::vector<indexedDocument>& docs, int64_t offset) {
  constexpr size_t kBatch = 64;
  for (size_t i = 0; i < docs.size(); ++i) {
    const indexedDocument& d = docs[i];
    // True for documents 0, 64, 128 and so on: 150 documents wait at most three times, the first
    // time before anything is stored.
    if (i % kBatch == 0) foreground::WaitIdle(ctx);
    // Checked for each document, not each batch. The callers leave without committing on an error,
    // so a cancelled run keeps none of its documents.
    if (ctx.Done()) return ctx.Err();
    int64_t id = 0;
    // Messages are counted from the start of the slice given: message 3 of a slice that begins at
    // 256 is stored as 259. The id handed back is needed for the search row below.
    if (Error err = tx.QueryRow(
            "INSERT INTO history_documents(source_path,message_index,part_index,role,kind,tool_name,token_count) "
            "VALUES(?,?,?,?,?,?,?) RETURNING id",
            {path, offset + d.message, d.part, d.role, d.kind, d.tool, d.count}, [&](const Row& r) {
              id = r.Int(0);
              return Error();
            })) {
      return err;
    }
    // The search row takes the document's id as its rowid. That is the only link between the two
    // tables here, and each removal in this file finds the search rows through it.
    if (auto r = tx.Exec("INSERT INTO history_fts(rowid,terms) VALUES(?,?)", {id, d.terms}); !r) return r.error();
  }
  return {};
}

}  // namespace

// ---- The scan of one root ----

Error Catalog::reconcileRoot(const Context& ctx, const Root& root) {
  {
    std::lock_guard lock(mu_);
    // Noted before the folder is read, so a root whose scan fails counts as attempted too.
    attempted_.insert(root.Path);
  }
  std::vector<std::string> paths;
  std::error_code ec;
  fs::directory_iterator it(root.Path, ec);
  // A folder that does not exist passes as an empty root, and its sources go on to be marked
  // missing below. Any other error stops here, so a folder that is there but cannot be read does
  // not make its transcripts look deleted.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    Error err = Error::New("read history root " + root.Path + ": " + ec.message());
    setError(err);
    return err;
  }
  if (!ec) {
    for (const auto& entry : it) {
      std::error_code e2;
      if (entry.is_directory(e2)) continue;
      const std::string name = entry.path().filename().string();
      if (!store::IsSessionTranscriptName(name)) continue;
      const std::string p = (fs::path(root.Path) / name).string();
      if (store::IsSubagentTranscriptName(p)) continue;
      // A hidden session is left out of the list, so this scan gives it no new generation and
      // treats its source like that of a deleted file. Archive roots keep hidden sessions.
      if (!root.Archive && !store::IsVisibleSession(p)) continue;
      paths.push_back(p);
    }
  }
  // A directory is listed in no fixed order. Sorting gives the signature the same input for the
  // same set of files, and the indexing a repeatable order.
  std::sort(paths.begin(), paths.end());
  const std::string signature = historyRootSignature(paths);

  // The result of the read below is ignored on purpose: with no row, or a failed read, both stay
  // empty and the full scan runs.
  std::string storedSig, storedState;
  (void)db_->QueryRow(ctx, "SELECT signature,state FROM history_roots WHERE path=?", {root.Path}, [&](const Row& r) {
    storedSig = r.Text(0);
    storedState = r.Text(1);
    return Error();
  });
  // The signature alone is not enough, since it is stored when a scan starts. A scan that was cut
  // short leaves the state at 'scanning', so the next one runs in full even if the files are the
  // same.
  if (storedState == "ready" && !storedSig.empty() && storedSig == signature) return {};

  // Read once, so that the missing marks, the cutoff and the completion time of this scan agree.
  const int64_t scanTime = unixMillis(opts_.Now->Now());
  int64_t generation = 0;
  {
    // Committed apart from the rest, so the 'scanning' state is on record while the transcripts
    // are read. A new root starts at generation 1 and each later scan adds one. A source whose
    // seen_generation still differs at the end was not met by this scan.
    auto tx = db_->Begin(ctx);
    if (!tx) return tx.error();
    if (Error err = tx->QueryRow(
            "INSERT INTO history_roots(path,source,scope,workspace_root,signature,scan_generation,state,error,total) "
            "VALUES(?,?,?,?,?,1,'scanning','',?) ON CONFLICT(path) DO UPDATE SET source=excluded.source,"
            "scope=excluded.scope,workspace_root=excluded.workspace_root,signature=excluded.signature,"
            "total=excluded.total,scan_generation=history_roots.scan_generation+1,state='scanning',error='' "
            "RETURNING scan_generation",
            {root.Path, root.Source, root.Scope, root.WorkspaceRoot, signature, static_cast<int64_t>(paths.size())},
            [&](const Row& r) {
              generation = r.Int(0);
              return Error();
            })) {
      return err;
    }
    if (Error err = tx->Commit()) return err;
  }

  int64_t indexed = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    foreground::WaitIdle(ctx);
    if (ctx.Done()) return ctx.Err();
    // An Error is true when something failed, so this counts successes, and one bad transcript
    // does not stop the scan. The -1 rules out the append route: a scan does not know what a save
    // added.
    if (!indexPath(ctx, paths[i], generation, -1, root)) ++indexed;
    if ((i + 1) % 32 == 0) std::this_thread::yield();
  }

  // With a scan at 100000 ms and a grace of 60000 ms the cutoff is 40000: sources missing since
  // then or earlier are removed, later ones wait for another scan.
  const int64_t cutoff =
      scanTime - std::chrono::duration_cast<std::chrono::milliseconds>(opts_.MissingGrace).count();
  uint64_t revision = 0;
  {
    auto tx = db_->Begin(ctx);
    if (!tx) return tx.error();
    // Takes root, generation and cutoff, in that order. The deletes below go from search rows to
    // documents to sources, because each step finds its rows through the table that is deleted
    // after it.
    const std::string gone =
        "SELECT path FROM history_sources WHERE root=? AND seen_generation<>? AND missing_since>0 AND "
        "missing_since<=?";
    // Only the first scan that misses a source sets missing_since; later ones keep it, or the
    // grace would start over each time. A source marked just now passes the cutoff in the same
    // scan only if the grace is zero.
    if (auto r = tx->Exec("UPDATE history_sources SET health='missing',missing_since=CASE WHEN missing_since=0 THEN "
                          "? ELSE missing_since END WHERE root=? AND seen_generation<>?",
                          {scanTime, root.Path, generation});
        !r) {
      return r.error();
    }
    if (auto r = tx->Exec("DELETE FROM history_fts WHERE rowid IN (SELECT id FROM history_documents WHERE "
                          "source_path IN (" + gone + "))",
                          {root.Path, generation, cutoff});
        !r) {
      return r.error();
    }
    if (auto r = tx->Exec("DELETE FROM history_documents WHERE source_path IN (" + gone + ")",
                          {root.Path, generation, cutoff});
        !r) {
      return r.error();
    }
    if (auto r = tx->Exec("DELETE FROM history_sources WHERE root=? AND seen_generation<>? AND missing_since>0 AND "
                          "missing_since<=?",
                          {root.Path, generation, cutoff});
        !r) {
      return r.error();
    }
    // 'ready' is committed together with the cleanup. If any step fails, the root stays at
    // 'scanning' and the next scan does not take the early return.
    if (auto r = tx->Exec("UPDATE history_roots SET state='ready',signature=?,indexed=?,completed_at=?,scan_cursor='' "
                          "WHERE path=?",
                          {signature, indexed, scanTime, root.Path});
        !r) {
      return r.error();
    }
    auto rev = bumpRevision(*tx);
    if (!rev) return rev.error();
    if (Error err = tx->Commit()) return err;
    revision = *rev;
  }
  // Called after the commit and outside the transaction's block, so an observer that reads the
  // catalog at once finds the revision it was told of.
  publish(revision, {root.Path}, "reconcile");
  return {};
}

// ---- One transcript ----

Error Catalog::indexPath(const Context& ctx, const std::string& path, int64_t generation, int64_t appendFrom,
                         const Root& root, int64_t appendedOnto) {
  // A save landing while a long transcript is read in slices: it is read
  // again once the save is through, rather than marked corrupt because a
  // session past the replay limits cannot be loaded whole. A transcript that
  // keeps changing is left to the request its next save queues, or to the
  // next scan.
  constexpr int kTries = 4;
  // Only a transcript that changed under the read is tried again; any other result, good or bad,
  // returns at once. The pauses are 25, 50 and 75 ms, and the fourth try is the last.
  for (int tries = 1;; ++tries) {
    bool changed = false;
    Error err = indexPathOnce(ctx, path, generation, appendFrom, appendedOnto, root, changed);
    if (!changed) return err;
    if (tries == kTries) {
      // Giving up during a scan still stamps the generation, or the end of the scan would mark as
      // missing a file that is there. Generation 0 means the call came from outside a scan and has
      // nothing to stamp.
      if (generation != 0) {
        (void)db_->Exec(ctx, "UPDATE history_sources SET seen_generation=?,missing_since=0 WHERE path=?",
                        {generation, path});
      }
      return {};
    }
    if (!Sleep(ctx, std::chrono::milliseconds(25 * tries))) return ctx.Err();
  }
}

// Tries the cheapest way first: nothing to do, metadata only, append, slices, then the whole load.
// A way that does not fit answers false and the next one is tried, while an error ends the
// attempt. Setting changed asks indexPath for another try.
Error Catalog::indexPathOnce(const Context& ctx, const std::string& path, int64_t generation, int64_t appendFrom,
                             int64_t appendedOnto, const Root& root, bool& changed) {
  if (!root.Archive && !store::IsVisibleSession(path)) return Purge(ctx, path);
  // Both fingerprints are taken before the content is read, and these are the ones stored. A write
  // that lands in between leaves an outdated fingerprint in the row, so the next pass sees a
  // difference and looks again.
  const std::string contentFP = fileFingerprint(path);
  const std::string metaFP = fileFingerprint(path + ".meta");
  std::string identityDigest;
  int64_t identityRevision = 0;
  // Without a known identity the digest stays empty. That closes the metadata, append and slice
  // routes, which need a revision and digest to compare, and leaves the whole load.
  if (auto id = store::SessionContentIdentity(path); id && id->second) {
    identityDigest = id->first.DigestHex;
    identityRevision = id->first.Revision;
  }

  storedSource stored;
  Error readErr = db_->QueryRow(ctx,
                                "SELECT content_fingerprint,meta_fingerprint,content_digest,seen_generation,"
                                "content_revision,indexed_message_count FROM history_sources WHERE path=?",
                                {path}, [&](const Row& r) {
                                  stored = {r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4), r.Int(5)};
                                  return Error();
                                });
  // A missing row is a read error as well, so a new transcript is not taken for unchanged. With no
  // identity digest the two fingerprints decide alone.
  const bool unchanged = !readErr && stored.contentFP == contentFP && stored.metaFP == metaFP &&
                         (identityDigest.empty() || identityDigest == stored.digest);
  if (unchanged) {
    // Nothing is read again, but the row must carry this scan's generation, or the scan would end
    // by marking it missing.
    if (generation != 0 && generation != stored.seenGeneration) {
      (void)db_->Exec(ctx, "UPDATE history_sources SET seen_generation=?,missing_since=0,health='ok' WHERE path=?",
                      {generation, path});
    }
    return {};
  }
  const bool exists = !readErr;
  // No row just means a transcript not indexed before. Any other error is not taken for that, and
  // ends the attempt.
  if (readErr && !Is(readErr, projectiondb::ErrNoRows)) return readErr;
  // Only the metadata moved (the transcript as it was, the same content
  // revision): nothing to read again.
  if (exists && stored.contentFP == contentFP && !identityDigest.empty() && identityDigest == stored.digest &&
      identityRevision == stored.contentRevision) {
    auto refreshed = refreshSourceMeta(ctx, path, generation, stored, root, contentFP, metaFP);
    if (!refreshed) return refreshed.error();
    // False means the row was no longer the one read above, or was not healthy; the transcript is
    // then read after all.
    if (*refreshed) return {};
  }
  // appendFrom is the index of the first message the save added, and is negative when the caller
  // does not know it.
  if (exists && !identityDigest.empty() && appendFrom >= 0) {
    auto applied = tryAppendPath(ctx, path, generation, appendFrom, appendedOnto, stored, root, identityDigest,
                                 identityRevision, contentFP, metaFP);
    if (!applied) return applied.error();
    if (*applied) return {};
  }

  if (!identityDigest.empty()) {
    // A whole transcript is indexed on top of what the turn that saved it
    // freed: that goes back first, so the indexing does not add to it.
    platform::ReleaseFreeHeap();
    auto sliced = indexInSlices(ctx, path, generation, root, identityDigest, identityRevision, contentFP, metaFP);
    if (!sliced) return sliced.error();
    if (*sliced) return {};
    // The slices did not fit, for one of two reasons. If the identity or a fingerprint has moved,
    // a save came in between and another try is due. If all are as before, the display index does
    // not match the transcript, and the whole load takes over.
    auto now = store::SessionContentIdentity(path);
    if (!now || !now->second || now->first.DigestHex != identityDigest || now->first.Revision != identityRevision ||
        fileFingerprint(path) != contentFP || fileFingerprint(path + ".meta") != metaFP) {
      changed = true;
      return {};
    }
  }
  auto loaded = store::LoadSession(path);
  // Too long to load whole while it has an index its slices disagreed with:
  // a save was half through, which the next try or save settles; only a
  // session with no index to read it by is past indexing.
  if (!loaded && !identityDigest.empty() && Is(loaded.error(), store::ErrSessionHistoryExceedsLimits) &&
      store::LoadSessionDisplayIndexHead(store::SessionDisplayIndexPath(path))) {
    changed = true;
    return {};
  }
  // Only the source row is written here. Documents indexed earlier stay in place, and an existing
  // row keeps its titles, digest and revision.
  if (!loaded) {
    (void)db_->Exec(ctx,
                    "INSERT INTO history_sources(path,root,source,scope,workspace_root,content_fingerprint,"
                    "meta_fingerprint,health,last_error,seen_generation) VALUES(?,?,?,?,?,?,?,'corrupt',?,?) "
                    "ON CONFLICT(path) DO UPDATE SET health='corrupt',last_error=excluded.last_error,"
                    "content_fingerprint=excluded.content_fingerprint,meta_fingerprint=excluded.meta_fingerprint,"
                    "seen_generation=excluded.seen_generation",
                    {path, root.Path, root.Source, root.Scope, root.WorkspaceRoot, contentFP, metaFP,
                     loaded.error().Message(), generation});
    setError(loaded.error());
    return loaded.error();
  }
  const provider::SharedMessages messages = (*loaded)->Snapshot();
  const std::vector<indexedDocument> docs = documents(messages);
  // Without an identity the digest is worked out from the documents, and the revision below is
  // stored as 0.
  const std::string digest = identityDigest.empty() ? catalogDigest(docs) : identityDigest;
  auto replaced =
      replaceSource(ctx, path, generation, root, identityDigest.empty() ? 0 : identityRevision, digest, contentFP,
                    metaFP, static_cast<int64_t>(messages.size()), [&](projectiondb::Tx& tx) -> Result<bool> {
                      if (Error err = insertDocuments(ctx, tx, path, docs, 0)) return Fail(err);
                      return true;
                    });
  return replaced ? Error() : replaced.error();
}

Result<bool> Catalog::indexInSlices(const Context& ctx, const std::string& path, int64_t generation, const Root& root,
                                    const std::string& identityDigest, int64_t identityRevision,
                                    const std::string& contentFP, const std::string& metaFP) {
  // A slice of a long transcript at a time, read from its start, so indexing
  // it never holds all of its messages (and their documents) at once, nor
  // the entries of its display index: its fields vouch for the transcript.
  // A turn that starts meanwhile finds it holding one small slice.
  constexpr size_t kSlice = 256;
  const std::string indexPath = store::SessionDisplayIndexPath(path);
  auto head = store::LoadSessionDisplayIndexHead(indexPath);
  // The head must describe the very revision and digest being indexed. Answering false here costs
  // nothing, as no table has been touched yet.
  if (!head || !head->RevisionKnown || head->Revision != identityRevision || head->ContentDigest != identityDigest) {
    return false;
  }
  const int64_t count = head->MessageCount;
  return replaceSource(ctx, path, generation, root, identityRevision, identityDigest, contentFP, metaFP, count,
                       [&](projectiondb::Tx& tx) -> Result<bool> {
                         // Carries an insert error out of the callback, which can itself only say
                         // whether to read on.
                         Error failed;
                         auto read = store::ReadSessionTranscriptInSlices(
                             path, *head, kSlice,
                             [&](std::vector<provider::Message>& messages, int64_t from) -> Result<bool> {
                               // The documents of a slice count their messages from 0; from moves
                               // them to their place in the transcript.
                               failed = insertDocuments(ctx, tx, path, documents(messages), from);
                               return !failed;
                             });
                         // Comes before the look at read: a failed insert also stops the reading,
                         // and would otherwise pass for a transcript that changed.
                         if (failed) return Fail(failed);
                         if (!read || !*read) return false;  // changed meanwhile: the whole load decides
                         // Still the index read from: else the whole load decides.
                         auto now = store::LoadSessionDisplayIndexHead(indexPath);
                         // A false here makes replaceSource roll back, so the slices already
                         // inserted do not stay behind as half a transcript or a mix of two
                         // versions.
                         return now && now->ContentDigest == identityDigest && now->Revision == identityRevision &&
                                now->MessageCount == count && now->TranscriptSize == head->TranscriptSize;
                       });
}

// Swaps the whole index of one transcript in a single transaction: old rows out, source row in,
// new documents from fill. If fill fails or answers false nothing of it is committed, and the
// documents held before remain.
Result<bool> Catalog::replaceSource(const Context& ctx, const std::string& path, int64_t generation, const Root& root,
                                    int64_t revision, const std::string& digest, const std::string& contentFP,
                                    const std::string& metaFP, int64_t count,
                                    const std::function<Result<bool>(projectiondb::Tx&)>& fill) {
  const sourceMeta meta = readSourceMeta(path);
  // Committed on its own, before the swap. If the swap fails or is rolled back, the old documents
  // can still be searched and the row says 'stale', which also keeps refreshSourceMeta from
  // accepting it.
  if (auto r = db_->Exec(ctx, "UPDATE history_sources SET health='stale',last_error='' WHERE path=?", {path}); !r) {
    return Fail(r.error());
  }
  uint64_t published = 0;
  {
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(tx.error());
    // The search rows go first, while the documents that hold their ids still exist.
    if (auto r = tx->Exec(
            "DELETE FROM history_fts WHERE rowid IN (SELECT id FROM history_documents WHERE source_path=?)", {path});
        !r) {
      return Fail(r.error());
    }
    if (auto r = tx->Exec("DELETE FROM history_documents WHERE source_path=?", {path}); !r) return Fail(r.error());
    // Count goes into both message_count and indexed_message_count; tryAppendPath later compares
    // the second with the start of an append. A row that exists is overwritten and its missing
    // mark cleared.
    if (auto r = tx->Exec(
            "INSERT INTO history_sources(path,root,source,scope,workspace_root,content_revision,content_digest,"
            "content_fingerprint,meta_fingerprint,message_count,indexed_message_count,custom_title,topic_id,"
            "topic_title,preview,created_at,last_activity_at,health,missing_since,seen_generation,last_error) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'ok',0,?,'') ON CONFLICT(path) DO UPDATE SET "
            "root=excluded.root,source=excluded.source,scope=excluded.scope,workspace_root=excluded.workspace_root,"
            "content_revision=excluded.content_revision,content_digest=excluded.content_digest,"
            "content_fingerprint=excluded.content_fingerprint,meta_fingerprint=excluded.meta_fingerprint,"
            "message_count=excluded.message_count,indexed_message_count=excluded.indexed_message_count,"
            "custom_title=excluded.custom_title,topic_id=excluded.topic_id,topic_title=excluded.topic_title,"
            "preview=excluded.preview,created_at=excluded.created_at,last_activity_at=excluded.last_activity_at,"
            "health='ok',missing_since=0,seen_generation=excluded.seen_generation,last_error=''",
            {path, root.Path, root.Source, root.Scope, root.WorkspaceRoot, revision, digest, contentFP, metaFP, count,
             count, meta.customTitle, meta.topicID, meta.topicTitle, meta.preview, meta.createdAt, meta.lastActivity,
             generation});
        !r) {
      return Fail(r.error());
    }
    // Three outcomes: an error is passed on, false leaves without a commit so that the caller can
    // try another way, and true goes on to raise the revision and commit.
    auto filled = fill(*tx);
    if (!filled) return Fail(filled.error());
    if (!*filled) return false;  // the transaction rolls back
    auto rev = bumpRevision(*tx);
    if (!rev) return Fail(rev.error());
    if (Error err = tx->Commit()) return Fail(err);
    published = *rev;
  }
  publish(published, {root.Path}, "source-indexed");
  return true;
}

Result<bool> Catalog::tryAppendPath(const Context& ctx, const std::string& path, int64_t generation,
                                    int64_t appendFrom, int64_t appendedOnto, const storedSource& stored,
                                    const Root& root, const std::string& identityDigest, int64_t identityRevision,
                                    const std::string& contentFP, const std::string& metaFP) {
  // What is held must be the very content the save appended to: the
  // revision right before, or the one the save names (a turn's steps each
  // take a revision of their own, all appends onto it).
  const bool onto = identityRevision == stored.contentRevision + 1 ||
                    (appendedOnto > 0 && appendedOnto == stored.contentRevision && identityRevision > appendedOnto);
  // With revision 7 and 40 messages held, a save of revision 8 that starts at message 40 fits.
  // Revision 10 fits only if the save names 7 as its base. A start at 38 does not fit, since
  // messages already indexed would have been rewritten.
  if (appendFrom != stored.indexedMessageCount || !onto) return false;
  auto index = store::LoadSessionDisplayIndex(store::SessionDisplayIndexPath(path));
  // The display index must belong to the identity read earlier; one that lags behind or has moved
  // ahead would give the wrong messages for this revision.
  if (!index || !index->RevisionKnown || index->Revision != identityRevision ||
      index->ContentDigest != identityDigest) {
    return false;
  }
  // Fewer messages than the starting point means the transcript is no longer an extension of what
  // is held. An equal count is allowed: no documents are added and only the source row moves on.
  if (index->MessageCount < appendFrom) return false;
  // Read through the index just checked; a transcript that moved on since
  // fails its size check and is indexed whole.
  auto added = store::ReadSessionDisplayMessages(path, *index, appendFrom, index->MessageCount);
  if (!added) return false;
  const int64_t count = index->MessageCount;
  const sourceMeta meta = readSourceMeta(path);
  uint64_t revision = 0;
  {
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(tx.error());
    // The WHERE clause repeats the revision and count read before the transaction, so a row that
    // another writer changed meanwhile matches nothing. Generation is bound twice, for the test
    // and the value; 0, from outside a scan, keeps the stored one.
    auto changed = tx->Exec(
        "UPDATE history_sources SET root=?,source=?,scope=?,workspace_root=?,content_revision=?,content_digest=?,"
        "content_fingerprint=?,meta_fingerprint=?,message_count=?,indexed_message_count=?,custom_title=?,topic_id=?,"
        "topic_title=?,preview=?,created_at=?,last_activity_at=?,health='ok',missing_since=0,"
        "seen_generation=CASE WHEN ?>0 THEN ? ELSE seen_generation END,last_error='' "
        "WHERE path=? AND content_revision=? AND indexed_message_count=?",
        {root.Path, root.Source, root.Scope, root.WorkspaceRoot, identityRevision, identityDigest, contentFP, metaFP,
         count, count, meta.customTitle, meta.topicID, meta.topicTitle, meta.preview, meta.createdAt,
         meta.lastActivity, generation, generation, path, stored.contentRevision, stored.indexedMessageCount});
    if (!changed) return Fail(changed.error());
    if (*changed != 1) return false;  // the transaction rolls back
    // Runs only once the update has confirmed the row. Only the added messages are indexed, moved
    // by appendFrom, and the earlier documents are left as they are.
    if (Error err = insertDocuments(ctx, *tx, path, documents(*added), appendFrom)) return Fail(err);
    auto rev = bumpRevision(*tx);
    if (!rev) return Fail(rev.error());
    if (Error err = tx->Commit()) return Fail(err);
    revision = *rev;
  }
  publish(revision, {root.Path}, "source-appended");
  return true;
}

// Rewrites titles, preview, times and fingerprints in the source row and leaves the documents
// alone. Answers false without changing anything if the row no longer matches what was read.
Result<bool> Catalog::refreshSourceMeta(const Context& ctx, const std::string& path, int64_t generation,
                                        const storedSource& stored, const Root& root, const std::string& contentFP,
                                        const std::string& metaFP) {
  const sourceMeta meta = readSourceMeta(path);
  uint64_t revision = 0;
  {
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(tx.error());
    // Health must be 'ok' as well: a row left 'stale' or 'corrupt' by a failed indexing needs its
    // content read, and a metadata change must not turn it healthy.
    auto changed = tx->Exec(
        "UPDATE history_sources SET root=?,source=?,scope=?,workspace_root=?,content_fingerprint=?,"
        "meta_fingerprint=?,custom_title=?,topic_id=?,topic_title=?,preview=?,created_at=?,last_activity_at=?,"
        "health='ok',missing_since=0,seen_generation=CASE WHEN ?>0 THEN ? ELSE seen_generation END,last_error='' "
        "WHERE path=? AND content_revision=? AND content_digest=? AND health='ok'",
        {root.Path, root.Source, root.Scope, root.WorkspaceRoot, contentFP, metaFP, meta.customTitle, meta.topicID,
         meta.topicTitle, meta.preview, meta.createdAt, meta.lastActivity, generation, generation, path,
         stored.contentRevision, stored.digest});
    if (!changed) return Fail(changed.error());
    if (*changed != 1) return false;  // the transaction rolls back
    // The documents are the same, but the titles and preview in the index have changed, so this
    // counts as a revision too.
    auto rev = bumpRevision(*tx);
    if (!rev) return Fail(rev.error());
    if (Error err = tx->Commit()) return Fail(err);
    revision = *rev;
  }
  publish(revision, {root.Path}, "source-refreshed");
  return true;
}

// ---- Removal ----

Error Catalog::Purge(const Context& ctx, std::string_view path_in) {
  const std::string path(path_in);
  uint64_t revision = 0;
  {
    auto tx = db_->Begin(ctx);
    if (!tx) return tx.error();
    // Must come before the source row is deleted: the search rows are found through the documents
    // of this path.
    if (auto r = tx->Exec(
            "DELETE FROM history_fts WHERE rowid IN (SELECT id FROM history_documents WHERE source_path=?)", {path});
        !r) {
      return r.error();
    }
    // Deleting a path that is not held is no error; the revision still goes up and the purge is
    // still published.
    if (auto r = tx->Exec("DELETE FROM history_sources WHERE path=?", {path}); !r) return r.error();
    auto rev = bumpRevision(*tx);
    if (!rev) return rev.error();
    if (Error err = tx->Commit()) return err;
    revision = *rev;
  }
  (void)db_->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  (void)db_->Exec(ctx, "PRAGMA incremental_vacuum(64)");
  // The list of roots is empty because only the path is known here, while the other publishes in
  // this file name the root.
  publish(revision, {}, "purge");
  return {};
}

}  // namespace qm::historycatalog
