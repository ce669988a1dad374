/*
 * Opens projection databases against real SQLite files in a temporary folder and checks the handle
 * that comes back. Most tests build their input with opts and table, call Open, then compare the
 * handle's Status with what the database itself says, usually by reading the applied versions back
 * through versions. The cases cover the choice between disk and memory, quarantine of a damaged
 * file, refusal of a newer schema, migration gaps, and URI escaping. The last ones test the pool
 * directly: lock waiting between two pools and rollback of an abandoned transaction.
 */
#include "projectiondb/opener.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "platform/filesystem_remote.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "text/printf.h"

namespace qm::projectiondb {
namespace {

namespace fs = std::filesystem;
using qm::testing::HasMessage;
using qm::testing::IsOk;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

// The name is captured by value because the step runs after this call has returned. CREATE TABLE
// has no IF NOT EXISTS, so a step that ran twice on one database would fail rather than pass
// unnoticed.
Migration table(int version, std::string name) {
  return {version, [name](const Context&, Tx& tx) -> Error {
            auto r = tx.Exec("CREATE TABLE " + name + "(x INTEGER)");
            return r ? Error() : r.error();
          }};
}

// OpenOptions by position, the rest left empty.
struct opts {
  explicit opts(std::string path = "", std::vector<Migration> steps = {}, bool in_memory = false,
                bool require_disk = false, Clock* now = nullptr, std::string name = "") {
    o.Path = std::move(path);
    o.Migrations = std::move(steps);
    o.InMemory = in_memory;
    o.RequireDisk = require_disk;
    o.Now = now;
    o.Name = std::move(name);
  }
  // The implicit conversion lets a test write opts(...) directly where Open takes its options.
  operator OpenOptions() const { return o; }
  OpenOptions o;
};

// Lists the recorded migration versions in ascending order. An Error tests true when it holds a
// failure, so EXPECT_FALSE means that the query worked; if it fails, the test is marked failed but
// goes on with whatever was gathered.
std::vector<int64_t> versions(DB& db) {
  std::vector<int64_t> out;
  EXPECT_FALSE(db.Query(Background(), "SELECT version FROM schema_migrations ORDER BY version", {}, [&](const Row& r) {
    out.push_back(r.Int(0));
    return Error();
  }));
  return out;
}

class OpenerTest : public qm::testing::TempDirTest {
 protected:
  std::string path() const { return (dir() / "cache" / "p" / "v1.sqlite").string(); }
  // A fixed time in milliseconds, so tests can compare exact values. It shows up both in
  // applied_at and in the suffix of a quarantined file, and its last three digits, 123, would be
  // lost if either were cut to whole seconds.
  FakeClock clock_{Time(std::chrono::milliseconds(1767225600123))};
};

TEST_F(OpenerTest, ANewFileIsOpenedOnDiskMigratedAndPrivate) {
  auto h = Open(Background(), opts(path(), {table(1, "a"), table(2, "b")}, false, false, &clock_));
  ASSERT_THAT(h, IsOk());
  EXPECT_EQ(h->Status.State, "ready");
  EXPECT_EQ(h->Status.Mode, "disk");
  EXPECT_EQ(h->Status.Path, path());
  EXPECT_EQ(versions(*h->DB), (std::vector<int64_t>{1, 2}));
  int64_t applied = 0;
  ASSERT_FALSE(h->DB->QueryRow(Background(), "SELECT applied_at FROM schema_migrations WHERE version=1", {},
                               [&](const Row& r) {
                                 applied = r.Int(0);
                                 return Error();
                               }));
  EXPECT_EQ(applied, 1767225600123);
  std::string mode;
  ASSERT_FALSE(h->DB->QueryRow(Background(), "PRAGMA journal_mode", {}, [&](const Row& r) {
    mode = r.Text(0);
    return Error();
  }));
  EXPECT_EQ(mode, "wal");
  // Only the owner may read or write the file, and only the owner may enter its folder.
  EXPECT_EQ(qm::testing::FileMode(path()), 0600u);
  EXPECT_EQ(qm::testing::FileMode(fs::path(path()).parent_path()), 0700u);
  ASSERT_FALSE(h->DB->Close());

  // Opened again, nothing is applied twice.
  auto again = Open(Background(), opts(path(), {table(1, "a"), table(2, "b")}));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->Status.Mode, "disk");
  // Both steps create tables that already exist by now, so running either again would have failed
  // the open on disk.
  EXPECT_EQ(versions(*again->DB), (std::vector<int64_t>{1, 2}));
}

TEST_F(OpenerTest, PlacesThatCannotHoldAFileGiveMemory) {
  // For the length of this test, a folder with "mapped" in its path is reported as remote. That
  // gives a path which looks local as text but is remote when the file system is asked.
  platform::ScopedFilesystemRemote remote(
      [&](const std::string& folder) { return folder.find("mapped") != std::string::npos; });
  struct row {
    std::string path;
    bool inMemory;
    std::string lastError;
    // Whether the parent folder exists after the open. Only the mapped row expects it, since the
    // other paths are turned down without touching the disk; the same flag picks the refusal text
    // expected below.
    bool folderMade;
  };
  const std::string mapped = (dir() / "mapped" / "x" / "v1.sqlite").string();
  // The rows give one reason each for memory: an empty path, a blank one, a network mount by its
  // prefix, a network share by its leading backslashes, an explicit request, and a folder found to
  // be remote. Only the last leaves a message in LastError, yet its state is still ready.
  const row rows[] = {
      {"", false, "", false},
      {"  \t", false, "", false},
      {"/nfs/qm-opener-test/v1.sqlite", false, "", false},
      {"\\\\server\\share\\v1.sqlite", false, "", false},
      {(dir() / "asked" / "v1.sqlite").string(), true, "", false},
      {mapped, false, "projection cache is on a remote filesystem; using memory", true},
  };
  for (const auto& r : rows) {
    auto h = Open(Background(), opts(r.path, {table(1, "a")}, r.inMemory));
    ASSERT_THAT(h, IsOk()) << r.path;
    EXPECT_EQ(h->Status.Mode, "memory") << r.path;
    EXPECT_EQ(h->Status.State, "ready") << r.path;
    EXPECT_EQ(h->Status.Path, "") << r.path;
    EXPECT_EQ(h->Status.LastError, r.lastError) << r.path;
    EXPECT_EQ(versions(*h->DB), (std::vector<int64_t>{1})) << r.path;
    // A blank path has no parent folder to look for.
    if (!r.path.empty() && !ascii::TrimSpace(r.path).empty()) {
      EXPECT_EQ(fs::exists(fs::path(r.path).parent_path()), r.folderMade) << r.path;
    }
    // With the disk required, each is a refusal.
    auto strict = Open(Background(), opts(r.path, {}, r.inMemory, true));
    EXPECT_THAT(strict, HasMessage(r.folderMade ? "projection cache is on a remote filesystem"
                                                : "projection requires disk storage"))
        << r.path;
  }
  EXPECT_FALSE(fs::exists("/nfs/qm-opener-test"));

  // A status in memory has no path key; the counters are always there.
  auto h = Open(Background(), opts());
  ASSERT_THAT(h, IsOk());
  EXPECT_EQ(StatusJSON(h->Status), R"({"state":"ready","mode":"memory","revision":0,"indexed":0,"total":0,)"
                                   R"("pending":0,"failed":0})");
}

TEST_F(OpenerTest, EachInMemoryOpenIsItsOwnDatabase) {
  // Both opens use the same name, one with characters that have a meaning in a URI, so neither the
  // name nor its escaping may make the two share tables.
  auto a = Open(Background(), opts("", {table(1, "a")}, false, false, nullptr, "same name/;?"));
  auto b = Open(Background(), opts("", {table(1, "b")}, false, false, nullptr, "same name/;?"));
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  ASSERT_THAT(a->DB->Exec(Background(), "INSERT INTO a(x) VALUES(1)"), IsOk());
  // Only table b was created here. The (1) is the SQLite result code that the binding appends to
  // its messages.
  EXPECT_THAT(b->DB->Exec(Background(), "INSERT INTO a(x) VALUES(1)"), HasMessage("no such table: a (1)"));
  // The one connection keeps the database alive between uses.
  int64_t n = 0;
  ASSERT_FALSE(a->DB->QueryRow(Background(), "SELECT COUNT(*) FROM a", {}, [&](const Row& r) {
    n = r.Int(0);
    return Error();
  }));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(a->DB->MaxOpen(), 1);
}

TEST_F(OpenerTest, ANonDatabaseIsQuarantinedWithItsCompanions) {
  // A run of 'x' lacks the header that SQLite expects at the start of a database, so the file is
  // rejected as not being one.
  WriteFile(path(), std::string(8192, 'x'));
  WriteFile(path() + "-wal", "wal garbage");
  WriteFile(path() + "-shm", "shm garbage");
  auto h = Open(Background(), opts(path(), {table(1, "a")}, false, false, &clock_));
  ASSERT_THAT(h, IsOk());
  // The suffix is ".corrupt-" and the clock's milliseconds. The companions add -wal and -shm after
  // that suffix, which is where SQLite would look for them beside the moved file, so the set still
  // belongs together.
  const std::string moved = path() + ".corrupt-1767225600123";
  EXPECT_EQ(h->Status.QuarantinedPath, moved);
  EXPECT_EQ(h->Status.State, "ready");
  EXPECT_EQ(h->Status.Mode, "disk");
  // A quarantine followed by a fresh file counts as a success: the path of the moved file is the
  // only trace in the status.
  EXPECT_EQ(h->Status.LastError, "");
  EXPECT_TRUE(ReadFile(moved) == std::string(8192, 'x'));
  EXPECT_TRUE(ReadFile(moved + "-wal") == "wal garbage");
  // The shared-memory index is SQLite's own scratch: it moves, whatever it holds.
  EXPECT_TRUE(fs::exists(moved + "-shm"));
  EXPECT_EQ(versions(*h->DB), (std::vector<int64_t>{1}));
  EXPECT_NE(StatusJSON(h->Status).find(R"("quarantinedPath":")" + moved + "\""), std::string::npos);
}

TEST_F(OpenerTest, ANewerSchemaIsLeftUntouched) {
  {
    auto h = Open(Background(), opts(path(), {table(1, "a"), table(2, "b"), table(3, "c")}));
    ASSERT_THAT(h, IsOk());
    ASSERT_FALSE(h->DB->Close());
  }
  // Read after Close, when the last connection has gone and SQLite has folded its log into the
  // main file, so these bytes are the whole database.
  const std::string before = ReadFile(path());
  const bool walBefore = fs::exists(path() + "-wal");
  auto h = Open(Background(), opts(path(), {table(1, "a"), table(2, "b")}));
  ASSERT_THAT(h, IsOk());
  // A newer schema is reported as degraded, unlike a remote folder, which also ends in memory but
  // stays ready.
  EXPECT_EQ(h->Status.State, "degraded");
  EXPECT_EQ(h->Status.Mode, "memory");
  EXPECT_EQ(h->Status.Path, "");
  EXPECT_EQ(h->Status.LastError, "projection schema 3 is newer than supported 2");
  EXPECT_EQ(h->Status.QuarantinedPath, "");
  // The database in memory is built from the caller's own two steps and takes nothing from the
  // file with three.
  EXPECT_EQ(versions(*h->DB), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_EQ(fs::exists(path() + "-wal"), walBefore);
  EXPECT_TRUE(fs::is_empty(fs::path(path()).parent_path()) == false);
  // A newer schema is not corruption, so no renamed copy may appear in the folder.
  for (const auto& e : fs::directory_iterator(fs::path(path()).parent_path())) {
    EXPECT_EQ(e.path().string().find(".corrupt-"), std::string::npos) << e.path();
  }

  auto strict = Open(Background(), opts(path(), {table(1, "a")}, false, true));
  ASSERT_FALSE(strict);
  // With the disk required there is no fallback, and the typed error comes through. Supported is 1
  // here because this open lists a single migration, while the file still holds version 3.
  const auto* future = As<FutureSchemaError>(strict.error());
  ASSERT_NE(future, nullptr);
  EXPECT_EQ(future->Found, 3);
  EXPECT_EQ(future->Supported, 1);
}

TEST_F(OpenerTest, MigrationListsWithGapsFail) {
  // On disk the gap falls back to memory, where the same gap fails the open.
  auto h = Open(Background(), opts(path(), {table(1, "a"), table(3, "c")}));
  EXPECT_THAT(h, HasMessage("projection migration gap after version 1"));

  struct row {
    std::vector<Migration> steps;
    std::string error;
    std::vector<int64_t> applied;
  };
  // The statement stops short, so SQLite fails while compiling it and the step returns that error.
  Migration broken{1, [](const Context&, Tx& tx) -> Error {
                     auto r = tx.Exec("CREATE TABLE");
                     return r ? Error() : r.error();
                   }};
  // Steps are taken in list order against the highest version applied so far. A repeated version
  // is skipped, so a2 is never run and neither is the broken step once version 1 is in. Version 2
  // coming first is a gap after 0 because the list is not sorted, and a step without a function
  // counts as a gap too. A failing step leaves no version behind.
  const row rows[] = {
      {{table(1, "a"), table(1, "a2"), table(2, "b")}, "", {1, 2}},
      {{table(2, "b"), table(1, "a")}, "projection migration gap after version 0", {}},
      {{Migration{1, nullptr}}, "projection migration gap after version 0", {}},
      {{table(1, "a"), broken}, "", {1}},
      {{broken}, "apply projection migration 1: incomplete input (1)", {}},
  };
  for (const auto& r : rows) {
    // Each row gets its own empty database, so tables and versions from one row cannot affect the
    // next.
    auto mem = Open(Background(), opts());
    ASSERT_THAT(mem, IsOk());
    Error err = ApplyMigrations(Background(), *mem->DB, r.steps, nullptr);
    if (r.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), r.error);
    }
    EXPECT_EQ(versions(*mem->DB), r.applied) << r.error;
  }
}

TEST_F(OpenerTest, CorruptionIsToldByResultCodeOrIntegritySentinel) {
  struct row {
    Error err;
    bool corrupt;
  };
  // The extended code SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff gives 11, SQLITE_CORRUPT, so it
  // counts. Codes are found through a wrapped error as well. A busy database is only locked for
  // now and a newer schema is intact, so neither may be taken for damage.
  const row rows[] = {
      {Error(), false},
      {Error::Typed(SqliteError{SQLITE_CORRUPT}, "database disk image is malformed"), true},
      {Error::Typed(SqliteError{SQLITE_CORRUPT_INDEX}, "corrupt index"), true},
      {WrapMessage(Error::Typed(SqliteError{SQLITE_NOTADB}, "file is not a database"), "open"), true},
      {Error::Typed(SqliteError{SQLITE_BUSY}, "database is locked"), false},
      {text::GoErrorf("%w: %s", ErrIntegrity, "row 3 missing from index"), true},
      {Error::Typed(FutureSchemaError{3, 2}, "projection schema 3 is newer than supported 2"), false},
      {Error::New("projection integrity check failed"), false},  // the same text is not the sentinel
  };
  for (const auto& r : rows) EXPECT_EQ(isCorruptionError(r.err), r.corrupt) << r.err.Message();
}

TEST_F(OpenerTest, NamesAndPathsAreEscapedForTheirURIs) {
  // Slashes stay, as they separate folders, while a space becomes %20 and a question mark %3F so
  // that it cannot start the query part early.
  EXPECT_EQ(diskFileDSN("/cache/history search/v1?.sqlite"),
            "file:///cache/history%20search/v1%3F.sqlite?_pragma=busy_timeout%28150%29&_pragma=foreign_keys%281%29");
  // Of this punctuation only % and # are escaped in a path, to %25 and %23.
  EXPECT_EQ(diskFileDSN("/a/$&+,:;=@~-_./%#"),
            "file:///a/$&+,:;=@~-_./%25%23?_pragma=busy_timeout%28150%29&_pragma=foreign_keys%281%29");
  // The time enters the name as nanoseconds, which keeps databases with the same label apart.
  EXPECT_EQ(memoryDSN("usage-catalog", Time(std::chrono::nanoseconds(42))),
            "file:quillmot-usage-catalog-42?mode=memory&cache=shared");
  // A name is escaped more strictly than a path: here the slash, semicolon and comma are encoded
  // too.
  EXPECT_EQ(memoryDSN("a/b;c,d?e f", Time(std::chrono::nanoseconds(7))),
            "file:quillmot-a%2Fb%3Bc%2Cd%3Fe%20f-7?mode=memory&cache=shared");
  // A path with characters that mean something in a URI still opens its own file.
  const std::string odd = (dir() / "odd #?% dir" / "v1.sqlite").string();
  auto h = Open(Background(), opts(odd, {table(1, "a")}));
  ASSERT_THAT(h, IsOk());
  EXPECT_EQ(h->Status.Mode, "disk");
  // Left raw, the # or ? would cut the file name short, so finding the file under its literal name
  // shows that the escapes are undone correctly.
  EXPECT_TRUE(fs::exists(odd));
}

TEST_F(OpenerTest, PathsThatLookRemote) {
  struct row {
    std::string path;
    bool remote;
  };
  // Backslashes count as slashes, and dot segments are resolved first, so /a/../nfs/x is judged as
  // /nfs/x. The mount name must be a whole component with something below it: /nfs alone and
  // /nfsx/y are both local.
  const row rows[] = {
      {"\\\\server\\share\\x", true}, {"//server/share/x", true}, {"/nfs/x", true},  {"/net/host/x", true},
      {"/afs/cell/x", true},          {"\\nfs\\x", true},         {"/nfs", false},   {"/nfsx/y", false},
      {"/home/u/.cache/x", false},    {"", false},                {"C:\\cache", false}, {"/a/../nfs/x", true},
  };
  for (const auto& r : rows) EXPECT_EQ(PathLooksRemote(r.path), r.remote) << r.path;
}

// Two pools on one file play two processes: a writer holding the write lock
// makes the other wait its busy time-out, not forever, then fail as busy.
TEST_F(OpenerTest, TwoPoolsOnOneFileWaitTheBusyTimeout) {
  auto a = Open(Background(), opts(path(), {table(1, "t")}));
  auto b = Open(Background(), opts(path(), {table(1, "t")}));
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->Status.Mode, "disk");
  // Begin takes the write lock at once, so the other pool would be blocked even without the insert
  // below.
  auto tx = a->DB->Begin(Background());
  ASSERT_THAT(tx, IsOk());
  ASSERT_THAT(tx->Exec("INSERT INTO t(x) VALUES(1)"), IsOk());
  const auto started = std::chrono::steady_clock::now();
  auto blocked = b->DB->Begin(Background());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(blocked);
  EXPECT_EQ(SqlitePrimaryCode(blocked.error()), SQLITE_BUSY) << blocked.error().Message();
  // The busy time-out is 150 ms; the bound sits 10 ms lower to allow for coarse timers. The upper
  // bound is loose and only rules out an endless wait.
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::seconds(5));
  ASSERT_FALSE(tx->Commit());
  // Committed, the other pool sees the row; its foreign keys are on.
  int64_t rows = 0, fk = 0;
  ASSERT_FALSE(b->DB->QueryRow(Background(), "SELECT COUNT(*) FROM t", {}, [&](const Row& r) {
    rows = r.Int(0);
    return Error();
  }));
  ASSERT_FALSE(b->DB->QueryRow(Background(), "PRAGMA foreign_keys", {}, [&](const Row& r) {
    fk = r.Int(0);
    return Error();
  }));
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(fk, 1);
}

// A transaction not committed is rolled back when it goes away, and its
// connection returns to the pool.
TEST_F(OpenerTest, AnAbandonedTransactionRollsBack) {
  auto h = Open(Background(), opts("", {table(1, "t")}));
  ASSERT_THAT(h, IsOk());
  {
    auto tx = h->DB->Begin(Background());
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(tx->Exec("INSERT INTO t(x) VALUES(?)", {int64_t{5}}), IsOk());
  }
  int64_t rows = -1;
  // This pool has a single connection, so the query can only run if the dropped transaction gave
  // its connection back; otherwise it would wait without end. The start value of -1 tells a
  // callback that never ran from a count of 0.
  ASSERT_FALSE(h->DB->QueryRow(Background(), "SELECT COUNT(*) FROM t", {}, [&](const Row& r) {
    rows = r.Int(0);
    return Error();
  }));
  EXPECT_EQ(rows, 0);
  // COUNT gives a row even for an empty table, whereas a plain SELECT gives none and must report
  // ErrNoRows.
  EXPECT_TRUE(Is(h->DB->QueryRow(Background(), "SELECT x FROM t", {}, [](const Row&) { return Error(); }), ErrNoRows));
}

}  // namespace
}  // namespace qm::projectiondb
