/*
 * Runs the client over in-memory pipes against a scripted server and checks both what the client's
 * calls return and which messages reached the server. The handler runs on the server's thread, so
 * what it captures by reference is declared before the server, whose destructor joins that thread.
 * Notifications get no response, so the tests wait until the server has recorded one before they
 * inspect it. An Error tests true when it holds a failure and a Result when it holds a value, so
 * ASSERT_FALSE means success for the first and failure for the second.
 */
#include "lsp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "lsp/lsp_test.h"
#include "platform/host.h"
#include "testing/temp_dir.h"

namespace qm::lsp {
namespace {

using testing::scriptedServer;
using Reply = scriptedServer::Reply;
using nlohmann::json;

Reply result(std::string r) { return Reply{std::move(r), std::nullopt, ""}; }

// Captures the text by value because the handler outlives this call. Methods other than these two
// get an empty Reply, for which the server writes nothing, so a call to one of them would stay
// pending until its context ends or the connection fails.
scriptedServer::Handler initWith(std::string initResult) {
  return [initResult](const std::string& method, const json&) -> Reply {
    if (method == "initialize") return result(initResult);
    if (method == "shutdown") return result("null");
    return Reply{};
  };
}

TEST(Client, InitializeNegotiatesAndAnswersTheServersRequests) {
  struct Case {
    std::string initResult;
    std::string want;
  };
  // The last result is valid JSON of the wrong kind: initialisation must still succeed and keep
  // the default encoding.
  for (const Case& c : {Case{R"({"capabilities":{"positionEncoding":"utf-8"}})", "utf-8"},
                        Case{R"({"capabilities":{}})", "utf-16"}, Case{R"("not an object")", "utf-16"}}) {
    scriptedServer server(initWith(c.initResult));
    auto cl = server.makeClient("cpp", "/work/my app");
    ASSERT_FALSE(cl->initialize(Background()));
    EXPECT_EQ(cl->posEnc(), c.want);

    // The notification has no response, so initialize() may return before the server thread has
    // recorded it; without this wait, got could hold one message only.
    ASSERT_TRUE(server.waitFor([](const json& m) { return m.value("method", "") == "initialized"; }));
    const auto got = server.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0]["id"], 1) << "initialize is the first request";
    EXPECT_EQ(got[0]["method"], "initialize");
    // The space in the root must arrive as %20. Objects compare by content, so the order of the
    // keys here is free.
    const json wantParams = {{"processId", platform::ProcessID()},
                             {"rootUri", "file:///work/my%20app"},
                             {"capabilities",
                              {{"general", {{"positionEncodings", {"utf-8", "utf-16"}}}},
                               {"textDocument",
                                {{"publishDiagnostics", {{"versionSupport", true}}},
                                 {"hover", {{"contentFormat", {"plaintext", "markdown"}}}}}}}}};
    EXPECT_EQ(got[0]["params"], wantParams);
    EXPECT_EQ(got[1], json::parse(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
    cl->close();
  }

  scriptedServer server(initWith("{}"));
  auto cl = server.makeClient();
  ASSERT_FALSE(cl->initialize(Background()));
  server.sendMsg({{"jsonrpc", "2.0"}, {"id", "s1"}, {"method", "window/workDoneProgress/create"}});
  // Three items must give an array of three nulls, one for each item in order.
  server.sendMsg({{"jsonrpc", "2.0"},
                  {"id", 7},
                  {"method", "workspace/configuration"},
                  {"params", {{"items", {json::object(), json::object(), json::object()}}}}});
  server.sendMsg({{"jsonrpc", "2.0"}, {"id", 8}, {"method", "client/registerCapability"}, {"params", {}}});
  // Id 8 was sent last, so once its answer is recorded the earlier requests have had their turn,
  // provided the client answers in order, which the array comparison below demands.
  ASSERT_TRUE(server.waitFor([](const json& m) { return m.contains("id") && m["id"] == 8; }));
  json answers = json::array();
  // Responses carry no method, which separates them from the client's own initialize and
  // initialized messages.
  for (const auto& m : server.received()) {
    if (!m.contains("method")) answers.push_back(m);
  }
  EXPECT_EQ(answers, json::parse(R"([{"jsonrpc":"2.0","id":7,"result":[null,null,null]},
                                     {"jsonrpc":"2.0","id":8,"result":null}])"))
      << "the request with a string id goes unanswered";
  cl->close();
  // A closed pipe still hands out the bytes it holds before it reports the end, so the server can
  // read "exit" even after close() has shut both pipes.
  EXPECT_TRUE(server.waitFor([](const json& m) { return m.value("method", "") == "exit"; }));
  EXPECT_EQ(server.receivedMethod("shutdown").size(), 1u);
}

TEST(Client, AFrameErrorFailsTheConnectionForGood) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The first length is one byte over the cap and no body follows it, so the header alone must
  // cause the failure. The second shows that the header name is matched with its case. In the
  // third, the quoted value keeps its leading space while the number parsed from it does not.
  const Case cases[] = {
      {"Content-Length: 67108865\r\n\r\n", "Content-Length 67108865 exceeds the 67108864-byte frame cap"},
      {"content-length: 2\r\n\r\n{}", "missing Content-Length header"},
      {"Content-Length: 12a\r\n\r\n", "bad Content-Length \" 12a\": strconv.Atoi: parsing \"12a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    scriptedServer server([&](const std::string& method, const json&) -> Reply {
      if (method == "initialize") return Reply{std::nullopt, std::nullopt, c.raw};
      return Reply{};
    });
    auto cl = server.makeClient();
    EXPECT_EQ(cl->initialize(Background()).Message(), c.want);
    // A later call still writes its request, then reports the same failure.
    auto r = cl->callRetry(Background(), "textDocument/hover", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(server.waitFor([](const json& m) { return m.value("method", "") == "textDocument/hover"; }));
    cl->close();
  }
}

TEST(Client, CallsEndWithTheirContextAndLateAnswersAreDropped) {
  std::atomic<int> slow{0};
  scriptedServer server([&](const std::string& method, const json& msg) -> Reply {
    if (method == "initialize") return result("{}");
    if (method == "slow") {
      // Keeps the request's id so that the test can answer it later; atomic because the server
      // thread writes it and the test thread reads it.
      slow = msg["id"].get<int>();
      return Reply{};
    }
    return result(R"({"contents":"fast"})");
  });
  auto cl = server.makeClient();
  ASSERT_FALSE(cl->initialize(Background()));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  auto r = cl->callRetry(ctx, "slow", "{}");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
  // This frame enters the pipe before the answer to "hover", so the client reads it first.
  // Matching by order instead of by id would hand "late" to the next call.
  server.send(encodeFrame(R"({"jsonrpc":"2.0","id":)" + std::to_string(slow.load()) + R"(,"result":"late"})"));
  auto next = cl->callRetry(Background(), "hover", "{}");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, R"({"contents":"fast"})");
  cl->close();
}

TEST(Client, ContentModifiedIsRetriedSixTimesAtMost) {
  struct Case {
    int failures;
    Duration wait;
    std::string want;
    int calls;
  };
  const Case cases[] = {
      {5, std::chrono::milliseconds(400), "ok", 6},  // five waits of 400 ms, as servers expect
      {9, std::chrono::milliseconds(5), "lsp error -32801: content modified", 6},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    scriptedServer server([&](const std::string& method, const json&) -> Reply {
      if (method == "initialize") return result("{}");
      if (method != "textDocument/definition") return Reply{};
      // With failures = 5, calls 1 to 5 get the error and call 6 gets "ok". With failures = 9,
      // call 6 still fails and its error is what the caller sees.
      if (++calls <= c.failures)
        return Reply{std::nullopt, std::pair<int64_t, std::string>{-32801, "content modified"}, ""};
      return result(R"("ok")");
    });
    auto cl = server.makeClient();
    cl->retryWait = c.wait;
    ASSERT_FALSE(cl->initialize(Background()));
    auto r = cl->query(Background(), "textDocument/definition", "file:///a.cc", Position{3, 4});
    // A successful call returns raw JSON text, quotes included, so it is parsed before the
    // comparison.
    EXPECT_EQ(r ? json::parse(*r).get<std::string>() : r.error().Message(), c.want);
    EXPECT_EQ(calls.load(), c.calls);
    const auto sent = server.receivedMethod("textDocument/definition");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]["params"],
              json::parse(R"({"position":{"character":4,"line":3},"textDocument":{"uri":"file:///a.cc"}})"));
    cl->close();
  }
}

TEST(Client, DocumentsAreSentWholeOnlyWhenTheFileChanged) {
  // Needs the full qualification: inside qm::lsp, plain testing names qm::lsp::testing.
  qm::testing::TempDir dir;
  const std::string a = (dir.Path() / "a.cc").string();
  auto write = [](const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
  write(a, "int a;\n");
  scriptedServer server(initWith("{}"));
  auto cl = server.makeClient("cpp", dir.Path().string());
  ASSERT_FALSE(cl->initialize(Background()));
  const std::string uri = pathToURI(a, false);

  ASSERT_FALSE(cl->ensureSynced(uri, a));
  ASSERT_FALSE(cl->ensureSynced(uri, a)) << "unchanged: nothing sent";
  // The three texts are 7, 8 and 9 bytes long, so each change shows in the size even if the
  // modification time stays the same.
  write(a, "int ab;\n");
  ASSERT_FALSE(cl->ensureSynced(uri, a));
  write(a, "int abc;\n");
  ASSERT_FALSE(cl->ensureSynced(uri, a));
  // Version 1 for the open and one more for each of the two changes; the unchanged sync used up no
  // number.
  EXPECT_EQ(cl->docVersion(uri), 3);
  EXPECT_EQ(cl->docVersion("file:///never"), 0);
  // New text of the same size with the old modification time goes unnoticed.
  const auto mod = std::filesystem::last_write_time(a);
  write(a, "int xyz;\n");
  std::filesystem::last_write_time(a, mod);
  ASSERT_FALSE(cl->ensureSynced(uri, a));

  // The method is tested first because operator[] on a const json requires the key to exist, and
  // other messages lack these members.
  ASSERT_TRUE(server.waitFor([](const json& m) {
    return m.value("method", "") == "textDocument/didChange" && m["params"]["textDocument"]["version"] == 3;
  }));
  const auto opens = server.receivedMethod("textDocument/didOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["params"],
            (json{{"textDocument", {{"uri", uri}, {"languageId", "cpp"}, {"version", 1}, {"text", "int a;\n"}}}}));
  const auto changes = server.receivedMethod("textDocument/didChange");
  ASSERT_EQ(changes.size(), 2u);
  // One change without a range, which replaces the whole text.
  EXPECT_EQ(changes[1]["params"],
            (json{{"textDocument", {{"uri", uri}, {"version", 3}}}, {"contentChanges", {{{"text", "int abc;\n"}}}}}));

  // A publish without a version counts for the version last sent.
  json publish = json::parse(R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{
      "diagnostics":[{"range":{"start":{"line":0,"character":4},"end":{"line":0,"character":7}},
                      "severity":2,"message":"unused"}]}})");
  publish["params"]["uri"] = uri;
  server.sendMsg(publish);
  // The last version sent is 3, so the publish satisfies this wait once it is stored; 30 s is only
  // the upper limit.
  const auto diags = cl->waitDiagnostics(Background(), uri, 3, std::chrono::seconds(30));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].message, "unused");
  EXPECT_EQ(diags[0].range.start, (Position{0, 4}));
  // A version never published: the wait ends at its time limit with what is stored.
  EXPECT_EQ(cl->waitDiagnostics(Background(), uri, 9, std::chrono::milliseconds(100)).size(), 1u);
  EXPECT_TRUE(cl->waitDiagnostics(Background(), "file:///other", 1, std::chrono::milliseconds(50)).empty());

  // Syncs of one new document at the same moment open it once.
  const std::string b = (dir.Path() / "b.cc").string();
  write(b, "int b;\n");
  const std::string ub = pathToURI(b, false);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&] { EXPECT_FALSE(cl->ensureSynced(ub, b)); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(server.waitFor([&](const json& m) {
    return m.value("method", "") == "textDocument/didOpen" && m["params"]["textDocument"]["uri"] == ub;
  }));
  int opensOfB = 0;
  // Counts every message that names b, not just didOpen, so a stray didChange from one of the
  // eight threads would fail the test too.
  for (const auto& m : server.received()) {
    if (m.contains("params") && m["params"].contains("textDocument") &&
        m["params"]["textDocument"].value("uri", "") == ub) {
      opensOfB++;
    }
  }
  EXPECT_EQ(opensOfB, 1);
  EXPECT_EQ(cl->ensureSynced("file:///missing", (dir.Path() / "missing.cc").string()).Message(),
            "stat " + (dir.Path() / "missing.cc").string() + ": no such file or directory");
  cl->close();
}

}  // namespace
}  // namespace qm::lsp
