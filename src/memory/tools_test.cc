#include "memory/tools.h"

#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory/fact.h"
#include "memory/save.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::memory {
namespace {

namespace fs = std::filesystem;
using qm::testing::IsOk;
using qm::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr Duration kDay = std::chrono::hours(24);

Time at(std::string_view rfc3339) { return *text::ParseRFC3339(rfc3339); }

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FactStoreTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    store_.Dir = (fs::canonical(dir()) / "project").string();
    store_.GlobalDir = (fs::canonical(dir()) / "global").string();
  }
  Result<std::string> call(tool::Tool& t, std::string_view args) { return t.Execute(qm::Background(), args); }
  Memory fact(std::string name, std::string body, std::string scope = "") {
    Memory m;
    m.Name = std::move(name);
    m.Description = "about " + m.Name;
    m.Body = std::move(body);
    m.Scope = std::move(scope);
    return m;
  }

  FakeClock clock_{at("2026-03-01T10:00:00Z")};
  ScopedDefaultClock scoped_{clock_};
  Store store_;
};

TEST_F(FactStoreTest, FileFormatRoundTrips) {
  Memory m;
  m.ID = "mem-0123456789abcdef0123456789abcdef";
  m.Revision = 3;
  m.CreatedAt = at("2026-01-02T03:04:05.5Z");
  m.UpdatedAt = at("2026-01-03T00:00:00Z");
  m.Title = "Prefers\n tabs";
  m.Description = "yes";  // a word YAML would read as a boolean
  m.Type = "user";
  m.Scope = "";
  m.Activation = " Pinned ";
  m.SubjectKey = "User.Indent Style!";
  m.ExpiresAt = at("2027-01-01T00:00:00Z");
  m.Keywords = "tabs: spaces #indent";
  m.Body = "\n  Use tabs.\n";
  const std::string text = Render("prefers-tabs", m);
  EXPECT_EQ(text,
            "---\nid: mem-0123456789abcdef0123456789abcdef\nrevision: 3\ncreated_at: \"2026-01-02T03:04:05.5Z\"\n"
            "updated_at: \"2026-01-03T00:00:00Z\"\nname: prefers-tabs\ntitle: Prefers tabs\ndescription: \"yes\"\n"
            "keywords: \"tabs: spaces #indent\"\nactivation: pinned\nsubject_key: user.indent_style\n"
            "expires_at: \"2027-01-01T00:00:00Z\"\nmetadata:\n  type: project\n  fact_type: user\n  scope: "
            "project\n---\nUse tabs.\n");
  WriteFile(dir() / "f.md", text);
  auto back = LoadFact((dir() / "f.md").string());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "user");
  EXPECT_EQ(back->Scope, "project");
  EXPECT_EQ(back->Description, "yes");
  EXPECT_EQ(back->Keywords, "tabs: spaces #indent");
  EXPECT_EQ(back->CreatedAt, m.CreatedAt);
  EXPECT_EQ(back->ExpiresAt, m.ExpiresAt);
  EXPECT_EQ(back->Revision, 3);

  // A legacy file: named after the file, revision 1, a stable legacy id, times from the file.
  WriteFile(dir() / "old-note.md", "  just text\n");
  auto legacy = LoadFact((dir() / "old-note.md").string());
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Name, "old-note");
  EXPECT_EQ(legacy->Type, "project");
  EXPECT_EQ(legacy->Revision, 1);
  EXPECT_THAT(legacy->ID, StartsWith("legacy-"));
  EXPECT_EQ(legacy->ID.size(), 7u + 24u);
  EXPECT_EQ(LoadFact((dir() / "old-note.md").string())->ID, legacy->ID);
  EXPECT_FALSE(text::IsZeroTime(legacy->UpdatedAt));
  EXPECT_FALSE(LoadFact((dir() / "missing.md").string()));

  EXPECT_EQ(Slug("Release Branch (beta)!"), "release-branch-beta");
  EXPECT_EQ(Slug("发布 分支"), "发布-分支");
  EXPECT_EQ(Slug(std::string(300, 'a')).size(), 252u);
}

TEST_F(FactStoreTest, FreshnessAndExpiry) {
  const Time now = at("2026-06-01T00:00:00Z");
  struct Case {
    std::string type, volatility;
    Duration age;
    std::string want;
  };
  for (const Case& c : {Case{"project", "", 30 * kDay, "fresh"}, Case{"project", "", 180 * kDay, "current"},
                        Case{"project", "", 180 * kDay + 1s, "stale"}, Case{"reference", "", 15 * kDay, "current"},
                        Case{"user", "", 90 * kDay, "fresh"}, Case{"project", "volatile", 8 * kDay, "current"},
                        Case{"project", "evergreen", 5000 * kDay, "fresh"}, Case{"project", "", -kDay, "current"}}) {
    Memory m;
    m.Type = c.type;
    m.Volatility = c.volatility;
    m.UpdatedAt = now - c.age;
    EXPECT_EQ(Freshness(now, m), c.want) << c.type << " " << c.volatility;
  }
  Memory m;
  m.Volatility = "evergreen";
  m.UpdatedAt = now - 5000 * kDay;
  m.ExpiresAt = now;
  EXPECT_EQ(Freshness(now, m), "fresh");  // not yet at the instant itself
  EXPECT_EQ(Freshness(now + 1s, m), "expired");
  m.UpdatedAt = now - 400 * kDay;
  m.Volatility = "";
  m.ExpiresAt = text::kZeroTime;
  m.LastVerifiedAt = now - kDay;  // measured from the verification
  EXPECT_EQ(Freshness(now, m), "fresh");

  // An expired fact leaves the background index; a live one stays.
  Memory live = fact("live", "x");
  Memory dead = fact("dead", "y");
  dead.ExpiresAt = clock_.Now() + kDay;
  ASSERT_THAT(SaveWithOptions(store_, live), IsOk());
  ASSERT_THAT(SaveWithOptions(store_, dead), IsOk());
  EXPECT_THAT(IndexAt(ListAll(store_), clock_.Now()), HasSubstr("project/dead.md"));
  const std::string later = IndexAt(ListAll(store_), clock_.Now() + 2 * kDay);
  EXPECT_THAT(later, HasSubstr("project/live.md"));
  EXPECT_EQ(later.find("dead"), std::string::npos);
}

TEST_F(FactStoreTest, SavingUpdatesKeepsRevisionsAndGuards) {
  Memory first = fact("Release Branch!", "v1");
  first.Keywords = "branch";
  first.ExpiresAt = at("2027-01-01T00:00:00Z");
  auto created = SaveWithOptions(store_, first);
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->Fact.Name, "release-branch");
  EXPECT_EQ(created->Fact.Revision, 1);
  EXPECT_FALSE(created->Previous);
  const std::string v1 = readAll(created->Path);

  // An update by name: revision 2, a byte-for-byte snapshot, unset fields kept, the type not inherited.
  clock_.Advance(1h);
  Memory second = fact("release-branch", "v2");
  auto updated = SaveWithOptions(store_, second);
  ASSERT_THAT(updated, IsOk());
  EXPECT_EQ(updated->Fact.ID, created->Fact.ID);
  EXPECT_EQ(updated->Fact.Revision, 2);
  EXPECT_EQ(updated->Fact.Keywords, "branch");
  EXPECT_EQ(updated->Fact.ExpiresAt, first.ExpiresAt);
  ASSERT_TRUE(updated->Previous);
  EXPECT_EQ(readAll(fs::path(store_.Dir) / ".revisions" / created->Fact.ID / "000000001.md"), v1);

  struct Case {
    std::string what;
    Memory m;
    SaveOptions opts;
    std::string err;
  };
  Memory byID = fact("", "x");
  byID.ID = "mem-ffffffffffffffffffffffffffffffff";
  Memory conflict = fact("project/x.md", "x", "global");
  for (const Case& c : {
           Case{"stale revision",
                fact("release-branch", "x"),
                {.ExpectedRevision = 1, .RequireExpectedRevision = true},
                "memory revision conflict: expected 1, found 2"},
           Case{"create-only",
                fact("release-branch", "x"),
                {.RequireCreate = true},
                "memory \"release-branch\" already exists; automatic writes are create-only"},
           Case{"unknown id", byID, {}, "memory id \"mem-ffffffffffffffffffffffffffffffff\" not found"},
           Case{"no name", fact("", "x"), {}, "memory needs a name"},
           Case{"punctuation", fact("!!!", "x"), {}, "memory name needs at least one letter or digit"},
           Case{"scope conflict",
                conflict,
                {},
                "memory reference scope \"project\" conflicts with explicit scope \"global\""},
       }) {
    auto r = SaveWithOptions(store_, c.m, c.opts);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.err) << c.what;
  }
  EXPECT_THAT(readAll(updated->Path), HasSubstr("\nv2\n"));  // nothing written by the refusals

  // Renaming by id moves the file; a plain name then leaves one fact across both folders.
  Memory renamed = fact("release-train", "v3");
  renamed.ID = created->Fact.ID;
  auto moved = SaveWithOptions(store_, renamed, {.ClearExpiry = true});
  ASSERT_THAT(moved, IsOk());
  EXPECT_FALSE(fs::exists(updated->Path));
  EXPECT_TRUE(text::IsZeroTime(moved->Fact.ExpiresAt));
  ASSERT_THAT(SaveWithOptions(store_, fact("global/style.md", "global one")), IsOk());
  ASSERT_THAT(SaveWithOptions(store_, fact("project/style.md", "project one")), IsOk());
  EXPECT_TRUE(fs::exists(fs::path(store_.GlobalDir) / "style.md"));
  auto plain = SaveWithOptions(store_, fact("style", "project two"));
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->Fact.Revision, 2);
  EXPECT_FALSE(fs::exists(fs::path(store_.GlobalDir) / "style.md"));
  EXPECT_TRUE(fs::is_directory(fs::path(store_.GlobalDir) / ".archive"));
  // An explicit scope moves a fact between the folders under its id.
  auto toGlobal = SaveWithOptions(store_, fact("style", "now global", "global"));
  ASSERT_THAT(toGlobal, IsOk());
  EXPECT_EQ(toGlobal->Fact.ID, plain->Fact.ID);
  EXPECT_FALSE(fs::exists(fs::path(store_.Dir) / "style.md"));
  EXPECT_TRUE(fs::exists(fs::path(store_.GlobalDir) / "style.md"));

  // The subject key names one fact per scope.
  Memory pm = fact("pm", "pnpm");
  pm.SubjectKey = "project.package_manager";
  ASSERT_THAT(SaveWithOptions(store_, pm), IsOk());
  Memory pm2 = fact("pm2", "npm");
  pm2.SubjectKey = "Project.Package Manager";
  auto held = SaveWithOptions(store_, pm2);
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().Message(),
              StartsWith("subject \"project.package_manager\" is already tracked by memory id="));
}

TEST_F(FactStoreTest, RememberAndForget) {
  RememberTool remember(store_);
  ForgetTool forget(store_);
  auto saved = call(remember, R"({"description":"Deploys go through the staging cluster","body":"Use staging."})");
  ASSERT_THAT(saved, IsOk());
  EXPECT_THAT(*saved, StartsWith("Saved memory id=mem-"));
  EXPECT_THAT(*saved, HasSubstr("revision=1 (project background) as "
                                "project/deploys-go-through-the-staging-cluster.md (it applies now"));
  EXPECT_EQ(saved->find(store_.Dir), std::string::npos);

  ASSERT_THAT(
      call(remember, R"({"name":"rel","description":"d","body":"b","expires_at":"2025-03-01","scope":" Global "})"),
      IsOk());
  auto rel = FindActive(store_, "global/rel.md");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->Fact.ExpiresAt, at("2025-03-01T00:00:00Z"));
  ASSERT_THAT(call(remember, R"({"name":"global/rel.md","description":"d","body":"b2","expires_at":""})"), IsOk());
  EXPECT_EQ(FindActive(store_, "global/rel.md")->Fact.ExpiresAt, at("2025-03-01T00:00:00Z"));
  ASSERT_THAT(call(remember, R"({"name":"global/rel.md","description":"d","body":"b3","expires_at":"NEVER"})"), IsOk());
  EXPECT_TRUE(text::IsZeroTime(FindActive(store_, "global/rel.md")->Fact.ExpiresAt));

  struct Case {
    std::string args, err;
  };
  for (const Case& c : {
           Case{R"({"description":"","body":"b"})", "description and body are required"},
           Case{R"({"description":"d","body":"b","scope":"team"})", "scope must be one of project, global"},
           Case{R"({"description":"d","body":"b","activation":"always"})",
                "activation must be one of relevant, pinned"},
           Case{R"({"description":"d","body":"b","volatility":"x"})",
                "volatility must be one of evergreen, stable, volatile"},
           Case{R"({"description":"d","body":"b","expires_at":"tomorrow"})",
                "expires_at must be RFC3339, YYYY-MM-DD, or \"never\""},
           Case{R"({"description":1,"body":"b"})", "invalid arguments: "},
       }) {
    auto r = call(remember, c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_THAT(r.error().Message(), StartsWith(c.err)) << c.args;
  }

  auto gone = call(forget, R"({"name":"global/rel.md"})");
  ASSERT_THAT(gone, IsOk());
  EXPECT_EQ(*gone,
            "Forgot memory \"global/rel.md\" (it no longer applies and will not load in future sessions; archived "
            "from global/rel.md).");
  EXPECT_FALSE(FindActive(store_, "global/rel.md"));
  EXPECT_EQ(call(forget, R"({"name":"nothing-here"})").error().Message(), "memory \"nothing-here\" not found");
  EXPECT_EQ(call(forget, R"({"name":""})").error().Message(), "name is required");
}

// A queue that records its notes and holds grants for exact argument bytes.
class recordingQueue final : public Queue, public autoMemoryWriteClaimer {
 public:
  void QueueMemory(std::string_view note) override { notes.emplace_back(note); }
  bool ClaimAutoMemoryWrite(std::string_view raw) override {
    auto it = grants.find(std::string(raw));
    if (it == grants.end()) return false;
    grants.erase(it);
    return true;
  }
  std::vector<std::string> notes;
  std::multiset<std::string> grants;
};

TEST_F(FactStoreTest, ToolsTellTheSessionAndAutomaticWritesOnlyCreate) {
  auto queue = std::make_shared<recordingQueue>();
  const Context ctx = ContextWithQueue(qm::Background(), queue);
  RememberTool remember(store_);
  ForgetTool forget(store_);
  const std::string args = R"({"name":"tabs","description":"Use  tabs\nalways","body":"  Indent with tabs. "})";
  ASSERT_THAT(remember.Execute(ctx, args), IsOk());
  EXPECT_THAT(queue->notes, ::testing::ElementsAre("Saved memory \"tabs\" (project): Use tabs always\nIndent with tabs."));

  // A granted call is create-only: the same name now exists, so it fails, and the grant is gone.
  queue->grants.insert(args);
  auto again = remember.Execute(ctx, args);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "memory \"tabs\" already exists; automatic writes are create-only");
  EXPECT_TRUE(queue->grants.empty());
  EXPECT_EQ(queue->notes.size(), 1u);
  // Without a grant the same call updates.
  ASSERT_THAT(remember.Execute(ctx, args), IsOk());
  EXPECT_EQ(FindActive(store_, "tabs")->Fact.Revision, 2);

  // A header name that differs from the file's stem is still archived.
  WriteFile(fs::path(store_.Dir) / "stem.md", "---\nname: Header Name\ndescription: d\n---\nbody\n");
  queue->notes.clear();
  auto gone = forget.Execute(ctx, R"({"name":"header-name"})");
  ASSERT_THAT(gone, IsOk());
  EXPECT_FALSE(FindActive(store_, "header-name"));
  EXPECT_THAT(queue->notes,
              ::testing::ElementsAre("Forgot memory \"header-name\" — disregard its loaded guidance and "
                                     "background-index entry for the rest of this session."));
  ASSERT_FALSE(forget.Execute(ctx, R"({"name":"header-name"})"));
  EXPECT_EQ(queue->notes.size(), 1u);  // a failed forget queues nothing

  // NoQueue swallows notes and grants nothing.
  const Context none = ContextWithQueue(ctx, NoQueue());
  EXPECT_FALSE(ClaimAutoMemoryWriteFromContext(none, args));
  EXPECT_FALSE(ClaimAutoMemoryWriteFromContext(qm::Background(), args));
}

TEST_F(FactStoreTest, RememberPolicy) {
  ASSERT_THAT(SaveWithOptions(store_, fact("deploy-notes", "Deploy on Fridays.")), IsOk());
  Memory titled = fact("other", "x");
  titled.Title = "Release Train";
  ASSERT_THAT(SaveWithOptions(store_, titled), IsOk());
  struct Case {
    std::string args, reason;
  };
  const std::string big(6001, 'x');
  for (const Case& c : {
           Case{R"({"description":"Build with make","body":"Run make.","type":"project"})",
                "new low-risk project fact"},
           Case{R"({"description":"Ticket board","body":"See JIRA-12.","type":" Reference "})",
                "new low-risk project fact"},
           Case{R"({"description":"d","body":"b"})", "only explicitly classified project/reference facts are low-risk"},
           Case{R"({"description":"d","body":"b","type":"user"})",
                "only explicitly classified project/reference facts are low-risk"},
           Case{"not json", "invalid remember request"},
           Case{R"({"name":"global/x.md","scope":"project","description":"d","body":"b","type":"project"})",
                "memory reference scope conflicts with explicit scope"},
           Case{R"({"description":"d","body":"  ","type":"project"})", "description and body are required"},
           Case{R"({"description":"d","body":"b","type":"project","scope":"global"})",
                "global memory requires confirmation"},
           Case{R"({"name":"global/x.md","description":"d","body":"b","type":"project"})",
                "global memory requires confirmation"},
           Case{R"({"id":"mem-1","description":"d","body":"b","type":"project"})",
                "memory updates require confirmation"},
           Case{R"({"expected_revision":2,"description":"d","body":"b","type":"project"})",
                "memory updates require confirmation"},
           Case{R"({"description":"!!!","body":"b","type":"project"})", "memory name cannot be derived"},
           Case{R"({"description":"d","body":")" + big + R"(","type":"project"})",
                "memory body exceeds the automatic-write budget"},
           Case{R"({"description":"Contact","body":"Mail ops@example.com.","type":"project"})",
                "memory may contain sensitive information"},
           Case{R"({"description":"Key","body":"-----BEGIN OPENSSH PRIVATE KEY-----","type":"project"})",
                "memory may contain sensitive information"},
           Case{R"({"description":"Token","body":"token sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789","type":"project"})",
                "memory may contain sensitive information"},
           Case{R"({"name":"deploy-notes","description":"x","body":"b","type":"project"})",
                "an existing memory may already cover this fact"},
           Case{R"({"title":"release train!","description":"new","body":"b","type":"project"})",
                "an existing memory may already cover this fact"},
           Case{R"({"description":"About  deploy-notes","body":"b","type":"project"})",
                "an existing memory may already cover this fact"},
       }) {
    const RememberWriteAssessment a = AssessRememberWrite(store_, c.args);
    EXPECT_EQ(a.Reason, c.reason) << c.args;
    EXPECT_EQ(a.Allowed, c.reason == "new low-risk project fact") << c.args;
  }
  EXPECT_EQ(AssessRememberWrite(Store{}, R"({"description":"d","body":"b","type":"project"})").Reason,
            "project memory store is unavailable");
}

TEST_F(FactStoreTest, RecallListsReadsAndSearches) {
  RecallTool recall(store_);
  for (int i = 0; i < 10; ++i)
    ASSERT_THAT(SaveWithOptions(store_, fact("note-" + std::to_string(i), "filler")), IsOk());
  ASSERT_THAT(SaveWithOptions(store_, fact("style", "project tabs")), IsOk());
  Memory global = fact("global/style.md", "global spaces");
  ASSERT_THAT(SaveWithOptions(store_, global), IsOk());
  Memory expired = fact("kubernetes-cluster", "the kubernetes cluster is at k8s.internal");
  expired.ExpiresAt = clock_.Now() - kDay;
  ASSERT_THAT(SaveWithOptions(store_, expired), IsOk());

  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
  EXPECT_EQ(count(*call(recall, R"({"operation":" list "})")), 1 + 8);
  EXPECT_EQ(count(*call(recall, R"({"operation":"list","limit":50})")), 1 + 13);
  EXPECT_EQ(*call(recall, R"({"operation":"list","type":"user"})"), "No saved memories found.");
  EXPECT_EQ(call(recall, R"({"operation":"List"})").error().Message(), "unknown operation \"List\"");
  EXPECT_EQ(call(recall, R"({"operation":"list","type":"note"})").error().Message(),
            "type must be one of user, feedback, project, reference");
  EXPECT_EQ(call(recall, R"({"operation":"read","name":""})").error().Message(), "memory \"\" not found");

  auto read = call(recall, R"({"operation":"read","name":"global/style.md"})");
  ASSERT_THAT(read, IsOk());
  EXPECT_THAT(*read, StartsWith("Memory style\nid: mem-"));
  EXPECT_THAT(*read, HasSubstr("scope: global\ntype: project\ndescription: about global/style.md\nreference: "
                               "global/style.md\n\nglobal spaces"));
  EXPECT_THAT(*call(recall, R"({"operation":"read","name":"style"})"), HasSubstr("\n\nproject tabs"));

  auto found = call(recall, R"({"operation":"search","query":"kubernetes"})");
  ASSERT_THAT(found, IsOk());
  EXPECT_THAT(*found, StartsWith("Memory search results for \"kubernetes\":\n\n1. score="));
  EXPECT_THAT(*found, HasSubstr("reference: project/kubernetes-cluster.md"));
  EXPECT_THAT(*found, HasSubstr("snippet: kubernetes-cluster"));
  auto none = call(recall, R"({"operation":"search","query":"<zebra>"})");
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, StartsWith("No saved memories matched \"\\u003czebra\\u003e\".\n\n0 results"));
  EXPECT_THAT(*none, HasSubstr("use the history tool"));
  EXPECT_EQ(call(recall, R"({"operation":"search","query":"--"})").error().Message(),
            "query must contain at least one letter or number");

  Store none_store;
  EXPECT_EQ(*RecallTool(none_store).Execute(qm::Background(), R"({"operation":"list"})"),
            "Memory store is unavailable.");
}

// The tool finds what automatic recall finds: CJK text by character pairs, a
// word joined by "_" as one token, and a snippet cut around the match, not the
// first matching line clipped from its start.
TEST_F(FactStoreTest, RecallSearchTokenisesAsRetrievalAndTheSnippetHoldsTheMatch) {
  RecallTool recall(store_);
  ASSERT_THAT(SaveWithOptions(store_, fact("deploy-host", "部署服务器在上海机房，端口是八零八零")), IsOk());
  ASSERT_THAT(SaveWithOptions(store_, fact("long-line", std::string(600, 'x') + " the zebrafish marker " +
                                                            std::string(600, 'y'))),
              IsOk());
  ASSERT_THAT(SaveWithOptions(store_, fact("snake", "call build_release before shipping")), IsOk());
  struct Case {
    std::string query, reference, inSnippet;
  };
  for (const Case& c : std::vector<Case>{
           {"上海", "project/deploy-host.md", "上海"},
           {"机房", "project/deploy-host.md", "机房"},
           {"zebrafish", "project/long-line.md", "zebrafish"},
           {"build_release", "project/snake.md", "build_release"},
       }) {
    auto found = call(recall, R"({"operation":"search","query":")" + c.query + R"("})");
    ASSERT_THAT(found, IsOk()) << c.query;
    EXPECT_THAT(*found, HasSubstr("reference: " + c.reference)) << c.query << "\n" << *found;
    const size_t at = found->find("   snippet: ");
    ASSERT_NE(at, std::string::npos) << *found;
    const std::string snippet = found->substr(at, found->find('\n', at) - at);
    EXPECT_THAT(snippet, HasSubstr(c.inSnippet)) << c.query;
  }
}

}  // namespace
}  // namespace qm::memory
