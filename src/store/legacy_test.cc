/*
 * Checks the legacy import from its parts up to whole runs, on real files in a temporary folder.
 * The first tests cover the conversion of transcripts, the rebuild from event logs, the format
 * test and the copying of titles and sub-agent files. LegacyImportTest then adds a source, a
 * destination and one known workspace, and runs the import entry points. Its tests follow routing,
 * the marker files and what a second run does, so file times are set by hand where the outcome
 * depends on them.
 */
#include "store/legacy.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/load.h"
#include "store/maintenance_test.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/store_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::store {
namespace {

namespace fs = std::filesystem;
using namespace testmsg;
using testfix::Join;
using testing::IsOk;

class LegacyTest : public testing::TempDirTest {
 protected:
  std::string P(std::string_view name) const { return Join(dir(), name); }
};

TEST_F(LegacyTest, NestedToolCallsComeOutFlatWithSortedKeys) {
  const std::string src = P("old.jsonl");
  testing::WriteFile(
      src,
      R"({"role":"user","content":"a < b"})"
      "\n"
      R"({"role":"assistant", "tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{\"x\":1}","thought_signature":"sig"}},{"id":"c2","function":{"name":"read"}}],"content":"run"})"
      "\n"
      R"({"role":"assistant","tool_calls":[],"content":"none"}  {"role":"assistant","tool_calls":null})"
      "\n"
      R"({"role":"tool","tool_call_id":"c1","content":"out"})"
      "\n");
  // The folder "new" does not exist yet, so this also checks that the conversion creates it.
  const std::string dst = P("new/s.jsonl");
  ASSERT_THAT(transformAndCopyJsonl(src, dst), IsOk());
  EXPECT_EQ(
      testing::ReadFile(dst),
      R"({"role":"user","content":"a \u003c b"})"
      "\n"
      R"({"content":"run","role":"assistant","tool_calls":[{"id":"c1","name":"bash","arguments":"{\"x\":1}","thought_signature":"sig"},{"id":"c2","name":"read","arguments":""}]})"
      "\n"
      R"({"role":"assistant","tool_calls":[],"content":"none"})"
      "\n"
      R"({"role":"assistant","tool_calls":null})"
      "\n"
      R"({"role":"tool","tool_call_id":"c1","content":"out"})"
      "\n");
  auto loaded = LoadSession(dst);
  ASSERT_THAT(loaded, IsOk());
  // Index 1 is the assistant message with calls c1 and c2, read back through the normal loader.
  EXPECT_EQ((*loaded)->Snapshot()[1].ToolCalls.size(), 2u);

  // Never over an existing target; the target stays as it was.
  testing::WriteFile(P("taken.jsonl"), "mine");
  auto r = transformAndCopyJsonl(src, P("taken.jsonl"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsAlreadyExists(r.error()));
  EXPECT_EQ(testing::ReadFile(P("taken.jsonl")), "mine");
  for (const auto& e : fs::directory_iterator(dir())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << "a failed conversion leaves no temporary file";
  }
}

// The fourth record breaks off inside a key. The three before it are kept, the well-formed fifth
// is lost, and the conversion still reports success.
TEST_F(LegacyTest, AMalformedValueEndsTheConversionKeepingWhatCameBefore) {
  testing::WriteFile(P("old.jsonl"),
                     "{\"role\":\"user\",\"content\":\"1\"}\n{\"role\":\"user\",\"content\":\"2\"}\n"
                     "{\"role\":\"user\",\"content\":\"3\"}\n{\"role\":\"user\",\"con\n"
                     "{\"role\":\"user\",\"content\":\"5\"}\n");
  ASSERT_THAT(transformAndCopyJsonl(P("old.jsonl"), P("s.jsonl")), IsOk());
  EXPECT_EQ((*LoadSession(P("s.jsonl")))->Snapshot().size(), 3u);
}

// Six whole records and a broken tail give four messages: the empty user message and the unknown
// type add nothing, and the tail ends the reading without an error.
TEST_F(LegacyTest, LegacyEventLogsRebuildTheConversation) {
  testing::WriteFile(
      P("x.events.jsonl"),
      R"({"type":"user.message","text":"hello"})"
      R"({"type":"user.message","text":""})"
      R"({"type":"model.final","content":"","reasoningContent":"think","toolCalls":[{"id":"c1","function":{"name":"bash","arguments":"{}"}}]})"
      R"({"type":"tool.result","callId":"c1","output":"ok"})"
      R"({"type":"tool.result","callId":"zz","output":"?"})"
      R"({"type":"other"})"
      "\n{broken");
  auto msgs = reconstructSession(P("x.events.jsonl"));
  ASSERT_THAT(msgs, IsOk());
  ASSERT_EQ(msgs->size(), 4u);
  EXPECT_EQ((*msgs)[0].Content, "hello");
  EXPECT_EQ((*msgs)[1].Role, "assistant");
  EXPECT_EQ((*msgs)[1].ReasoningContent, "think");
  EXPECT_EQ((*msgs)[1].ToolCalls.at(0).Name, "bash");
  // A tool result carries only a call ID, so its name comes from the earlier call c1. The next
  // one, "zz", matches no call and keeps an empty name.
  EXPECT_EQ((*msgs)[2].Name, "bash");
  EXPECT_EQ((*msgs)[3].Name, "");
  EXPECT_FALSE(isNativeSessionEventLog(P("x.events.jsonl")));

  testing::WriteFile(P("empty.events.jsonl"), "");
  EXPECT_FALSE(isNativeSessionEventLog(P("empty.jsonl")));
  // An empty log is a conversation without messages, whereas the missing log below is an error.
  EXPECT_TRUE(reconstructSession(P("empty.events.jsonl"))->empty());
  testfix::SaveSession(P("native.jsonl"), Conversation(2));
  EXPECT_TRUE(isNativeSessionEventLog(P("native.events.jsonl")));
  EXPECT_FALSE(reconstructSession(P("missing.events.jsonl")));
}

// Four leading whitespace characters are accepted, but 57 blanks are too many. A byte order mark
// or a blank after the brace also fails, because the bytes of the prefix must match exactly.
TEST_F(LegacyTest, MessageFormatIsTheExactPrefix) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{\"role\":\"user\"}", true},
      {" \t\r\n{\"role\":\"user\"}", true},
      {"\xEF\xBB\xBF{\"role\":\"user\"}", false},
      {"{ \"role\":\"user\"}", false},
      {std::string(57, ' ') + "{\"role\":\"user\"}", false},
      {"{\"type\":\"user.message\"}", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string p = P("f" + std::to_string(i));
    testing::WriteFile(p, cases[i].first);
    EXPECT_EQ(isMessageFormat(p), cases[i].second) << i;
  }
  EXPECT_FALSE(isMessageFormat(P("missing")));
}

// The first title for a session stays and an empty one adds no entry, so three calls leave a
// single line in the file.
TEST_F(LegacyTest, TitlesAndSubagentCopiesOnlyAdd) {
  recordImportedTitle(dir().string(), "s", "First");
  recordImportedTitle(dir().string(), "s", "Second");
  recordImportedTitle(dir().string(), "t", "");
  EXPECT_EQ(testing::ReadFile(dir() / ".titles.json"), "{\n  \"s.jsonl\": \"First\"\n}");
  // Readable and writable by the owner only.
  EXPECT_EQ(testing::FileMode(dir() / ".titles.json"), 0600u);

  // Replaces the sub-agent lister for the rest of this test, so that the artifacts are found from
  // the plain files written below.
  testfix::ScopedSubagentLister subagents(testfix::FileSubagentLister());
  testing::WriteFile(P("src/subagents/sa_1.meta.json"), "s");
  testing::WriteFile(P("src/subagents/sa_1.jsonl"), "theirs");
  testing::WriteFile(P("src/subagents/sa_2.meta.json"), "s");
  testing::WriteFile(P("src/subagents/sa_2.jsonl"), "two");
  testing::WriteFile(P("dst/subagents/sa_1.jsonl"), "mine");
  ASSERT_THAT(copySubagentArtifacts(P("src"), P("dst"), "s"), IsOk());
  // Existing files are judged one by one and not per sub-agent: sa_1 keeps its own transcript and
  // still receives the metadata file it lacked.
  EXPECT_EQ(testing::ReadFile(P("dst/subagents/sa_1.jsonl")), "mine");
  EXPECT_EQ(testing::ReadFile(P("dst/subagents/sa_2.jsonl")), "two");
  EXPECT_TRUE(fs::exists(P("dst/subagents/sa_1.meta.json")));
}

// One source, one default destination and one workspace that the resolver knows.
class LegacyImportTest : public LegacyTest {
 protected:
  void SetUp() override {
    src = P("old");
    dst = P("sessions");
    ws = P("workspace");
    ws_sessions = P("ws-sessions");
    // The workspace folder has to exist, since the import asks the resolver only about existing
    // folders. The session folders are left for the import to create.
    fs::create_directories(ws);
    // An empty answer stands for an unknown workspace.
    resolver = [this](const std::string& root) { return root == ws ? ws_sessions : std::string(); };
  }
  std::string src, dst, ws, ws_sessions;
  WorkspaceSessionResolver resolver;
};

// One run over the different kinds of source file, followed by two later runs that find the
// markers in place.
TEST_F(LegacyImportTest, ImportsRoutesAndNeverReplaces) {
  // A legacy event log whose session belongs to a workspace.
  testing::WriteFile(src + "/a.events.jsonl", R"({"type":"user.message","text":"from log"})");
  // The blanks around the title are there to be trimmed; the titles file is expected to hold
  // "Title A".
  testing::WriteFile(src + "/a.meta.json", "{\"workspace\":\"" + ws + "\",\"summary\":\" Title A \"}");
  // A legacy event log with a newer transcript beside it: the transcript wins.
  testing::WriteFile(src + "/b.events.jsonl", R"({"type":"user.message","text":"old log"})");
  // Makes the log two hours older than the transcript written next, which lets the transcript win.
  testfix::SetAge(src + "/b.events.jsonl", std::chrono::hours(2));
  testing::WriteFile(src + "/b.jsonl", "{\"role\":\"user\",\"content\":\"from transcript\"}\n");
  // A plain legacy transcript, a sub-agent transcript and a foreign folder.
  testing::WriteFile(src + "/c.jsonl", "{\"role\":\"user\",\"content\":\"c\"}\n");
  testing::WriteFile(src + "/subagent-x.jsonl", "{\"role\":\"user\",\"content\":\"x\"}\n");
  testing::WriteFile(src + "/subagents/sa_1.jsonl", "{\"role\":\"user\",\"content\":\"x\"}\n");
  testing::WriteFile(src + "/nested/n.jsonl", "{\"role\":\"user\",\"content\":\"n\"}\n");
  // What the destination holds already stays.
  testing::WriteFile(dst + "/c.jsonl", "{\"role\":\"user\",\"content\":\"kept\"}\n");

  auto r = MigrateLegacySessions(src, dst, resolver);
  EXPECT_FALSE(r.err);
  // c is not counted because the destination already has it, and the sub-agent transcripts are not
  // sessions.
  EXPECT_EQ(r.count, 3);  // a (routed), b, n
  EXPECT_EQ((*LoadSession(ws_sessions + "/a.jsonl"))->Snapshot().at(0).Content, "from log");
  EXPECT_EQ((*LoadSession(dst + "/b.jsonl"))->Snapshot().at(0).Content, "from transcript");
  EXPECT_EQ((*LoadSession(dst + "/c.jsonl"))->Snapshot().at(0).Content, "kept");
  EXPECT_TRUE(fs::exists(dst + "/n.jsonl"));
  EXPECT_FALSE(fs::exists(dst + "/subagent-x.jsonl"));
  EXPECT_FALSE(fs::exists(dst + "/sa_1.jsonl"));
  EXPECT_THAT(testing::ReadFile(ws_sessions + "/.titles.json"), ::testing::HasSubstr("\"a.jsonl\": \"Title A\""));
  // The target carries the event log's time.
  EXPECT_EQ(fs::last_write_time(dst + "/b.jsonl"), fs::last_write_time(src + "/b.events.jsonl"));
  for (const char* m : {".legacy-imported.v2-routed", ".legacy-imported", ".legacy-imported.v0-events-home",
                        ".legacy-imported.v0-events-config", ".legacy-imported.v3-jsonl"}) {
    EXPECT_TRUE(fs::exists(dst + "/" + m)) << m;
  }
  // A second run brings only transcripts changed since, of other workspaces.
  testfix::SetAge(dst + "/.legacy-imported.v2-routed", std::chrono::minutes(1));
  testing::WriteFile(src + "/d.jsonl", "{\"role\":\"user\",\"content\":\"d\"}\n");
  testing::WriteFile(src + "/d.jsonl.meta", "{\"id\":\"d\",\"scope\":\"project\",\"workspace_root\":\"" + ws + "\"}");
  testing::WriteFile(src + "/e.jsonl", "{\"role\":\"user\",\"content\":\"e\"}\n");
  auto again = MigrateLegacySessions(src, dst, resolver);
  // Only d names a workspace. The others that are newer than the marker, e among them, have no
  // workspace and stay where they are.
  EXPECT_EQ(again.count, 1);
  EXPECT_TRUE(fs::exists(ws_sessions + "/d.jsonl"));
  EXPECT_TRUE(fs::exists(ws_sessions + "/d.jsonl.meta"));
  EXPECT_FALSE(fs::exists(dst + "/e.jsonl"));
  // The run before moved the marker's time forward and d has its target, so nothing is left to
  // bring.
  EXPECT_EQ(MigrateLegacySessions(src, dst, resolver).count, 0);
}

// The flat copy stands for an import made before the metadata named a workspace. It has to be
// moved, not imported a second time beside itself.
TEST_F(LegacyImportTest, AFlatImportMovesOnceTheWorkspaceIsKnown) {
  testing::WriteFile(src + "/f.events.jsonl", R"({"type":"user.message","text":"flat"})");
  // An earlier import without the workspace put the session in the default folder.
  const std::string flat = dst + "/f.jsonl";
  testing::WriteFile(flat, "{\"role\":\"user\",\"content\":\"flat\"}\n");
  // The matching time is what identifies the flat file as an import of this log.
  fs::last_write_time(flat, fs::last_write_time(src + "/f.events.jsonl"));
  testing::WriteFile(src + "/f.meta.json", "{\"workspace\":\"" + ws + "\"}");
  auto r = MigrateLegacySessions(src, dst, resolver);
  EXPECT_EQ(r.count, 1);
  EXPECT_FALSE(fs::exists(flat));
  EXPECT_EQ((*LoadSession(ws_sessions + "/f.jsonl"))->Snapshot().at(0).Content, "flat");
}

TEST_F(LegacyImportTest, MarkersAndMissingSources) {
  // A relative and an absolute spelling of one folder must share a marker, or the folder would be
  // imported twice.
  EXPECT_EQ(explicitLegacyImportMarker(src), explicitLegacyImportMarker(fs::relative(src).string()));
  EXPECT_THAT(explicitLegacyImportMarker(src), ::testing::MatchesRegex("\\.legacy-imported\\.explicit\\.[0-9a-f]{16}"));
  auto r = MigrateLegacySessionsFromExplicitDir(P("missing"), dst, resolver);
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.err);
  // A missing source leaves nothing behind, not even the destination folder for a marker.
  EXPECT_FALSE(fs::exists(dst));

  // One failed sub-agent copy leaves the markers unwritten.
  testing::WriteFile(src + "/g.jsonl", "{\"role\":\"user\",\"content\":\"g\"}\n");
  // A scope other than "project" keeps the session in the destination but sets carry, so the
  // sub-agent copy is attempted and meets the failing lister.
  testing::WriteFile(src + "/g.jsonl.meta", "{\"id\":\"g\",\"scope\":\"global\"}");
  testfix::ScopedSubagentLister failing([](std::string_view, std::string_view) -> Result<std::vector<SubagentFiles>> {
    return Fail(Error::New("unreadable"));
  });
  // The session itself counts as imported; only the markers are held back.
  EXPECT_EQ(MigrateLegacySessionsFromConfigDir(src, dst, resolver).count, 1);
  EXPECT_FALSE(fs::exists(dst + "/.legacy-imported.v3-jsonl"));
  EXPECT_TRUE(fs::exists(dst + "/g.jsonl.meta"));
}

}  // namespace
}  // namespace qm::store
