/*
 * Pins the text that the plugin layer puts on the wire and shows to the user, mostly by comparing
 * whole strings, so a change of key order, spacing or wording fails here. The cases call the
 * functions directly and start no server. Those on command lookup pass in an operating system
 * profile and lambdas for the file probes and the shell, so both rule sets run on one host. The
 * shell PATH cache outlives a single call, so the test that resolves a command resets it before
 * and after.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugin/client.h"
#include "plugin/command_internal.h"
#include "plugin/remote_tool_internal.h"
#include "plugin/rpc_internal.h"
#include "plugin/transport.h"
#include "testing/temp_dir.h"

namespace qm::plugin {
namespace {

using Json = nlohmann::json;

TEST(RPC, RequestsAndRepliesOnTheWire) {
  Json params = {{"b", 1}, {"a", "<x>"}};
  EXPECT_EQ(*encodeRequest(3, "tools/call", &params),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"a":"\u003cx\u003e","b":1}})");
  EXPECT_EQ(*encodeRequest(0, "notifications/initialized", nullptr),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The raw id is copied as received: "s1" keeps its quotes and 4 stays a number.
  EXPECT_EQ(serverRequestReply(R"("s1")", "ping", {}), R"({"jsonrpc":"2.0","id":"s1","result":{}})");
  EXPECT_EQ(serverRequestReply("4", "roots/list", {}), R"({"jsonrpc":"2.0","id":4,"result":{"roots":[]}})");
  EXPECT_EQ(serverRequestReply("5", "notifications/progress", {}),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(*cancelNotice("tools/call", 4, kDeadlineExceeded),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"client deadline exceeded","requestId":4}})");
  EXPECT_FALSE(cancelNotice("initialize", 1, kCanceled));

  // An answer whose id is a string is unreadable; a null id is a notification.
  EXPECT_FALSE(decodeResponse(R"({"jsonrpc":"2.0","id":"1","result":{}})"));
  // Decoding does not insist on the jsonrpc member.
  EXPECT_EQ(decodeResponse(R"({"id":2,"error":{"code":-1,"message":"no"}})")->Err->Message, "no");
  EXPECT_TRUE(isNotificationID(" null "));
  EXPECT_TRUE(isNotificationID(""));
  // Zero is a real id on an inbound message, although encodeRequest takes 0 to mean that there is
  // none.
  EXPECT_FALSE(isNotificationID("0"));
}

TEST(RPC, ProgressKeysAndTexts) {
  EXPECT_EQ(progressTokenKey(Json(7)), "7");
  // 7 and 7.0 must give one key, so that a token which comes back as a float still finds its sink.
  EXPECT_EQ(progressTokenKey(Json(7.0)), "7");
  EXPECT_EQ(progressTokenKey(Json(1.5)), "1.5");
  EXPECT_EQ(progressTokenKey(Json("t")), "t");
  EXPECT_EQ(progressTokenKey(Json::array()), "");
  // The message is trimmed and whole doubles print without a fraction. A total with no progress
  // adds nothing, as the third case shows.
  EXPECT_EQ(formatMCPProgress(" step ", 3.0, 10.0), "step (3/10)\n");
  EXPECT_EQ(formatMCPProgress("", 3.0, std::nullopt), "MCP progress (3)\n");
  EXPECT_EQ(formatMCPProgress("m", std::nullopt, 10.0), "m\n");

  progressRouter r;
  std::string got;
  // The sink is registered under the string "7" and found by the JSON number 7. The returned
  // function takes it out again, after which the same token is refused.
  auto un = r.registerProgress("7", [&](std::string_view l) { got = l; });
  EXPECT_TRUE(r.dispatchProgress(R"({"progressToken":7,"progress":1})"));
  EXPECT_EQ(got, "MCP progress (1)\n");
  EXPECT_FALSE(r.dispatchProgress(R"({"progressToken":8})"));
  un();
  EXPECT_FALSE(r.dispatchProgress(R"({"progressToken":7})"));
}

TEST(RPC, RootsAreFileURIs) {
  // The trailing slash has to go before the last component is taken, or the name would be empty.
  // Only the URI is percent-encoded; the name keeps its space.
  auto roots = mcpRoots("/home/me/my work/");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].URI, "file:///home/me/my%20work");
  EXPECT_EQ(roots[0].Name, "my work");
  EXPECT_TRUE(mcpRoots("  ").empty());
}

TEST(StartupFailure, InnermostStageWinsAndTimesRound) {
  // The start lies 1.5 seconds back and only the prefix "1.5" is compared, which leaves the test
  // itself just under 100 ms to run.
  const Time start = DefaultClock().Now() - std::chrono::milliseconds(1500);
  Error inner = newStartupFailure("initialize", start, "tail password=hunter2hunter2", Error::New("boom"));
  // The inner failure is reached through Wrap, so the search has to follow the whole chain and
  // report initialize, not the outer connect.
  Error outer = newStartupFailure("connect", DefaultClock().Now(), "", Wrap(inner, "list tools"));
  EXPECT_EQ(startupFailureDetails(outer).Stage, "initialize");
  EXPECT_THAT(inner.Message(), ::testing::StartsWith("MCP startup initialize failed after 1.5"));
  EXPECT_THAT(inner.Message(), ::testing::Not(::testing::HasSubstr("hunter2hunter2")));
  // An empty cause gives an empty error, so the call can be made without checking first.
  EXPECT_FALSE(newStartupFailure("launch", start, "", Error()));
  // 1.234567 s is rounded to milliseconds, giving 1.235s, while 850 stays in microseconds.
  EXPECT_EQ(formatElapsed(std::chrono::microseconds(1234567)), "1.235s");
  EXPECT_EQ(formatElapsed(std::chrono::microseconds(850)), "850µs");
  EXPECT_EQ(formatTimeout(std::chrono::seconds(300)), "300s");
  EXPECT_EQ(formatTimeout(std::chrono::milliseconds(1500)), "1.5s");
}

TEST(ToolResult, TextImagesAndServerErrors) {
  // The audio item adds nothing, and the two texts are joined with no separator.
  auto two = parseToolResult(R"({"content":[{"type":"text","text":"a"},{"type":"audio"},{"type":"text","text":"b"}]})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Output, "ab");
  // An image the bytes do not bear out is left out with its reason.
  auto img = parseToolResult(R"({"content":[{"type":"image","mimeType":"image/png","data":"AAAA"},{"type":7}]})");
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->Images.empty());
  EXPECT_EQ(img->Output,
            "[image omitted: image does not fit the vision budget: no decoder for  here, so its dimensions cannot be "
            "checked]");
  auto leaky = parseToolResult(
      R"({"isError":true,"content":[{"type":"text","text":"rejected api_key=sk-test-0123456789abcdefghijklmnop"}]})");
  ASSERT_FALSE(leaky);
  // Only the tail of the key is looked for, so a masked form that keeps the prefix would still
  // pass.
  EXPECT_EQ(leaky.error().Message().find("0123456789abcdefghijklmnop"), std::string::npos) << leaky.error().Message();
  auto failed = parseToolResult(R"({"isError":true})");
  ASSERT_FALSE(failed);
  // With no content the message stops after the colon and space, but the result is still an error.
  EXPECT_EQ(failed.error().Message(), "plugin tool reported error: ");
  auto bad = parseToolResult("[1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("decode tool result: "));
}

TEST(GoneError, KeepsTheTextAndIsRecognised) {
  // Marking leaves the message alone; only Is can tell that the connection ended.
  Error e = markGone(Error::New("plugin \"x\": read: EOF"));
  EXPECT_EQ(e.Message(), "plugin \"x\": read: EOF");
  EXPECT_TRUE(Is(e, errConnectionEnded));
}

// Environment and PATH rules, under both profiles.
TEST(CommandResolution, EnvironmentAndPathRules) {
  const osProfile win{true}, posix{false};
  // X appears twice and NOEQ has no equals sign: the last value wins on reading, setting leaves a
  // single X, and the malformed entry is carried along.
  const envList env = {"Path=C:\\a", "HOME=/h", "X=1", "X=2", "NOEQ"};
  EXPECT_EQ(envValue(env, "X", posix), "2");
  EXPECT_EQ(setEnvValue(env, "X", "3", posix), (envList{"Path=C:\\a", "HOME=/h", "X=3", "NOEQ"}));
  // Under the Windows profile names match without regard to case, so path replaces Path where it
  // stood. Under the other profile it is a new name and goes to the end.
  EXPECT_EQ(setEnvValue(env, "path", "C:\\b", win), (envList{"path=C:\\b", "HOME=/h", "X=1", "X=2", "NOEQ"}));
  EXPECT_EQ(setEnvValue(env, "path", "/b", posix).back(), "path=/b");
  // Empty entries are dropped and a repeated folder keeps its first place.
  EXPECT_EQ(mergePathLists("a;b", ";b;c", win), "a;b;c");
  EXPECT_EQ(mergePathLists("/x:/y", "/y:/z", posix), "/x:/y:/z");
  // Quotes protect the semicolon inside a folder name and are then removed.
  EXPECT_EQ(splitPathList(R"("C:\x;y";D:\)", win), (std::vector<std::string>{"C:\\x;y", "D:\\"}));

  EXPECT_EQ(executableNames("node.exe", "", win), std::vector<std::string>{"node.exe"});
  EXPECT_EQ(executableNames("node", "", win),
            (std::vector<std::string>{"node", "node.COM", "node.EXE", "node.BAT", "node.CMD"}));
  // Each extension is trimmed, given a dot if it lacks one, and dropped when blank.
  EXPECT_EQ(executableNames("cmd", " exe ; .cmd ;;", win), (std::vector<std::string>{"cmd", "cmd.exe", "cmd.cmd"}));
  EXPECT_EQ(executableNames("node", ".EXE", posix), std::vector<std::string>{"node"});

  // Each folder is searched for every name before the next folder.
  std::vector<std::string> probed;
  auto probe = [&](const std::string& p) {
    probed.push_back(p);
    return p == "C:\\two\\node.CMD";
  };
  // The relative folder rel is not probed at all, which is why four paths are recorded and not
  // six.
  EXPECT_EQ(lookPathInEnv("node", {"PATH=C:\\one;rel;C:\\two", "PATHEXT=.CMD"}, win, probe), "C:\\two\\node.CMD");
  EXPECT_EQ(probed, (std::vector<std::string>{"C:\\one\\node", "C:\\one\\node.CMD", "C:\\two\\node",
                                               "C:\\two\\node.CMD"}));

  // Every folder is said to exist, so the result shows the full candidate list in its order of
  // preference.
  auto allDirs = [](const std::string&) { return true; };
  EXPECT_EQ(stdioFallbackPATH({"USERPROFILE=C:\\Users\\me", "ProgramFiles=C:\\PF"}, win, allDirs),
            "C:\\PF\\nodejs;C:\\Users\\me\\AppData\\Local\\Programs\\nodejs;C:\\Users\\me\\AppData\\Roaming\\npm;"
            "C:\\Users\\me\\AppData\\Local\\Microsoft\\WindowsApps;C:\\Users\\me\\scoop\\shims;C:\\Users\\me\\.bun\\bin;"
            "C:\\Users\\me\\.cargo\\bin");
  EXPECT_EQ(stdioFallbackPATH({"HOME=/home/me"}, posix, allDirs), "/home/me/.local/bin:/usr/local/bin");
}

TEST(CommandResolution, NotFoundNamesThePathAndStateFoldersOverride) {
  resetShellPATHCacheForTest();
  Spec s;
  s.Name = "srv";
  s.Command = "npx";
  const osProfile posix{false};
  auto none = [](const std::string&) { return false; };
  // The shell's folders go ahead of those in the environment, as the PATH quoted in the error
  // shows.
  auto shell = [](const Context&) { return std::string("/from/shell"); };
  auto got = resolveStdioExecutable(Background(), {"PATH=/usr/bin"}, s, posix, shell, none, none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "stdio plugin \"srv\": command \"npx\" not found on PATH; GUI launches and non-interactive sessions may not "
            "inherit your shell PATH. Use an absolute command path or set PATH in the MCP server env. "
            "PATH=\"/from/shell:/usr/bin\"");
  // Without this, /from/shell could reach a later test through the cache.
  resetShellPATHCacheForTest();

  ::qm::testing::TempDir dir;
  s.StateDir = (dir.Path() / "state").string();
  auto env = prepareMCPPrivateState({"npm_config_cache=/shared", "A=1"}, s, posix);
  ASSERT_TRUE(env);
  // The private folder wins over a value that the environment already had.
  EXPECT_EQ(envValue(*env, "npm_config_cache", posix), s.StateDir + "/cache/npm");
  EXPECT_EQ(envValue(*env, "TMPDIR", posix), s.StateDir + "/tmp");
  EXPECT_TRUE(std::filesystem::is_directory(s.StateDir + "/state"));
  s.StateDir.clear();
  EXPECT_EQ(*prepareMCPPrivateState({"A=1"}, s, posix), envList{"A=1"});
}

// Lines come out the same whatever pieces they arrive in; a line past the
// limit ends the framing and is never kept whole.
TEST(LineFramer, PiecesLimitAndTheLastLine) {
  const std::string input = "  one \r\n\n\ntwo\nlog text\nlast";
  // One byte at a time parts the CR from its LF, three bytes cut through words, and the full size
  // sends everything at once.
  for (size_t piece : {size_t{1}, size_t{3}, input.size()}) {
    lineFramer f(16);
    std::vector<std::string> lines;
    auto keep = [&](std::string_view l) { lines.emplace_back(l); };
    for (size_t at = 0; at < input.size(); at += piece) {
      ASSERT_FALSE(f.feed(std::string_view(input).substr(at, piece), keep)) << piece;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "log text"})) << piece;
    f.finish(keep);
    EXPECT_EQ(lines.back(), "last");
  }
  lineFramer f(16);
  std::vector<std::string> lines;
  auto keep = [&](std::string_view l) { lines.emplace_back(l); };
  // The ten bytes held back fit in 16, so there is no error yet. Ten more make 20, which fails,
  // and the line next in the same chunk is not delivered.
  EXPECT_FALSE(f.feed("fits\n0123456789", keep));
  Error err = f.feed("0123456789\nnext\n", keep);
  EXPECT_EQ(err.Message(), "inbound message longer than the 16-byte line limit");
  EXPECT_EQ(lines, std::vector<std::string>{"fits"});
  // The failure lasts: later input is refused and finish has nothing to hand over.
  EXPECT_TRUE(f.feed("more\n", keep));
  f.finish(keep);
  EXPECT_EQ(lines, std::vector<std::string>{"fits"});
  EXPECT_EQ(kMaxInboundLine, size_t{16} << 20);
}

}  // namespace
}  // namespace qm::plugin
