// The streamable HTTP and legacy SSE transports against servers on the
// official SDK: sessions, expiry after a restart, errors, redirects and the
// endpoint rule.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "plugin/client.h"
#include "plugin/host.h"
#include "plugin/mcp_servers_test.h"
#include "plugin/http_internal.h"
#include "plugin/sdk_servers_test.h"
#include "testing/temp_dir.h"
#include "tool/call_context.h"

namespace qm::plugin {
namespace {

using Json = nlohmann::json;
using sdktest::SDKServer;

// Marks the spec authorized and allows 20 seconds for startup. The same spec also goes straight to
// newHTTPTransport and newSSETransport in tests that skip the client.
Spec remoteSpec(std::string name, std::string type, std::string url) {
  Spec s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.URL = std::move(url);
  s.Authorized = true;
  s.StartupTimeout = std::chrono::seconds(20);
  return s;
}

// Folds a failed call into the returned text as "error: ...", so a comparison with "Echo: ..."
// prints the reason when it fails. Pass a ctx made by tool::WithProgress to collect progress lines
// during the call.
std::string echoText(Client& c, const std::string& message, const Context& ctx = Background()) {
  Json params = {{"name", "echo"}, {"arguments", {{"message", message}}}};
  auto raw = c.call(ctx, "tools/call", &params);
  if (!raw) return "error: " + raw.error().Message();
  auto v = Json::parse(*raw);
  return v["content"][0]["text"].get<std::string>();
}

// Reads the log afresh on each call, so counts taken before and after an action can be compared.
// Requests with other methods on the same path are dropped, which keeps the indexes equal to the
// order of the posts.
std::vector<Json> posts(const std::filesystem::path& log, const std::string& path) {
  std::vector<Json> out;
  for (auto& j : sdktest::ReadLog(log)) {
    if (j.value("path", "") == path && j.value("method", "") == "POST") out.push_back(j);
  }
  return out;
}

class RemoteTransports : public ::testing::Test {
 protected:
  void SetUp() override { QM_REQUIRE_MCP_SDK(); }
  qm::testing::TempDir tmp_;
};

TEST_F(RemoteTransports, StreamableSessionsAreEchoedAndSurviveARestart) {
  for (const char* mode : {"streamable", "json"}) {
    SCOPED_TRACE(mode);
    // Both passes share tmp_, so each mode needs its own log; otherwise the indexes below would
    // count the other mode's posts.
    const auto log = tmp_.Path() / (std::string(mode) + ".jsonl");
    SDKServer server(mode, {"--log", log.string()});
    auto c = Client::start(Background(), Background(), remoteSpec("x", "http", server.url("/mcp")));
    ASSERT_TRUE(c) << c.error().Message();
    // Progress comes back on the event stream of the call (not in JSON mode).
    std::vector<std::string> progress;
    Context ctx = tool::WithProgress(Background(), [&](std::string_view line) { progress.emplace_back(line); });
    EXPECT_EQ(echoText(**c, "one", ctx), "Echo: one");
    if (std::string(mode) == "streamable") {
      EXPECT_FALSE(progress.empty());
    }

    auto sent = posts(log, "/mcp");
    // Connecting posts initialize and the initialized notification, and the echo adds the call.
    // The bound is a minimum, so further posts during startup do no harm.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0]["session"], "");  // initialize
    // The first post carries no session because the server assigns one in its answer to
    // initialize; from the second post on, each must repeat it.
    const std::string session = sent[1]["session"];
    EXPECT_FALSE(session.empty());
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i]["session"], session) << i;

    // The restarted server no longer knows the session: one re-initialize, one retry.
    server.restart();
    // Counted after the restart and before the call, so index before + 0 is the call with the old
    // session, + 1 the initialize without one and + 3 the retry with the new one. The exact total
    // below also rules out a second retry.
    const size_t before = posts(log, "/mcp").size();
    EXPECT_EQ(echoText(**c, "two"), "Echo: two");
    auto after = posts(log, "/mcp");
    ASSERT_EQ(after.size(), before + 4) << "expired call, initialize, initialized, retry";
    EXPECT_EQ(after[before]["session"], session);
    EXPECT_EQ(after[before + 1]["session"], "");
    EXPECT_NE(after[before + 3]["session"], session);
    EXPECT_NE(after[before + 3]["session"], "");
    (*c)->close();
  }
}

TEST_F(RemoteTransports, ErrorsAndRedirects) {
  SDKServer server("streamable");
  Json params = {{"name", "echo"}, {"arguments", {{"message", "x"}}}};

  // Building the transport succeeds even though the page does not exist; the 404 shows up only on
  // the first call.
  auto missing = newHTTPTransport(remoteSpec("x", "http", server.url("/missing")));
  ASSERT_TRUE(missing);
  auto r = (*missing)->call(Background(), "tools/call", &params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "plugin \"x\": tools/call: http 404: no such page");
  // The status alone must not count as expiry: this 404 has a plain text body, so no new session
  // may be started for it.
  EXPECT_FALSE(isHTTPSessionExpired(r.error()));

  // Another host name is another origin: the redirect itself is the answer.
  auto cross = newHTTPTransport(remoteSpec("x", "http", server.url("/cross-redirect")));
  ASSERT_TRUE(cross);
  r = (*cross)->call(Background(), "initialize", &params);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("plugin \"x\": initialize: http 307"), std::string::npos) << r.error().Message();

  // The redirected post has to reach the target with its body intact, or the echo could not return
  // the message.
  auto same = Client::start(Background(), Background(), remoteSpec("x", "http", server.url("/same-redirect")));
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(echoText(**same, "followed"), "Echo: followed");

  EXPECT_EQ(newHTTPTransport(remoteSpec("x", "http", "")).error().Message(), "http plugin \"x\": url is required");
  // The path plays no part. Here the scheme and host differ only in case, and the missing port
  // counts as 80; further down, equal hosts still differ by port, 80 against 443 and 8080 against
  // 80.
  EXPECT_TRUE(sameHTTPOrigin("http://a.test/x", "HTTP://A.test:80/y"));
  EXPECT_TRUE(sameHTTPOrigin("https://a.test/x", "https://a.test:443"));
  EXPECT_FALSE(sameHTTPOrigin("http://a.test/x", "https://a.test/x"));
  EXPECT_FALSE(sameHTTPOrigin("http://a.test:8080/x", "http://a.test/x"));
}

TEST_F(RemoteTransports, LegacySSE) {
  SDKServer server("sse");
  auto c = Client::start(Background(), Background(), remoteSpec("old", "sse", server.url("/sse")));
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<std::string> progress;
  Context ctx = tool::WithProgress(Background(), [&](std::string_view line) { progress.emplace_back(line); });
  EXPECT_EQ(echoText(**c, "legacy", ctx), "Echo: legacy");
  EXPECT_FALSE(progress.empty());
  (*c)->close();

  // The announced endpoint has the same host but the server's port plus one, so the port alone
  // makes it another origin and the start must fail.
  auto cross = Client::start(Background(), Background(), remoteSpec("old", "sse", server.url("/sse-cross")));
  ASSERT_FALSE(cross);
  EXPECT_NE(cross.error().Message().find("server announced cross-origin endpoint http://127.0.0.1:" +
                                         std::to_string(server.port() + 1) + "/messages"),
            std::string::npos)
      << cross.error().Message();

  EXPECT_EQ(newSSETransport(Background(), remoteSpec("old", "sse", "nohost")).error().Message(),
            "sse plugin \"old\": invalid url \"nohost\"");
}

TEST(SSEEventReader, EventsLinesAndLimits) {
  // Hands out at most 7 bytes per read, so lines are split across reads: the 16 bytes of "event:
  // endpoint" with its line end arrive as 7, 7 and 2. At the end of the text k is 0, which the
  // reader takes as end of stream.
  auto readAll = [](std::string text) {
    size_t at = 0;
    sseEventReader r([&](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min<size_t>({n, text.size() - at, 7});
      std::memcpy(buf, text.data() + at, k);
      at += k;
      return k;
    });
    std::vector<std::pair<std::string, std::string>> out;
    sseEventReader::Event ev;
    while (r.next(ev) == sseEventReader::Step::kEvent) out.emplace_back(ev.name, ev.data);
    return out;
  };
  using Events = std::vector<std::pair<std::string, std::string>>;
  // The second event shows that the name endpoint does not carry over, the comment line is
  // skipped, the space after the colon is optional, and two data lines are joined by a line feed.
  // The block with only an id yields nothing, and the tail comes out although no blank line closes
  // it.
  EXPECT_EQ(readAll("event: endpoint\ndata: /m\n\n: comment\ndata:a\r\ndata: b\n\nid: 3\n\ndata: tail"),
            (Events{{"endpoint", "/m"}, {"", "a\nb"}, {"", "tail"}}));
  EXPECT_EQ(readAll("event: only\n\n"), Events{});

  // Data past 16 MiB ends the stream with an error naming the limit.
  std::string line = "data: " + std::string(1 << 20, 'x') + "\n";
  // Each line holds 1 MiB of data, far below the line limit, and no blank line ever ends the
  // event, so the cap on event data is the one reached. Stopping after 20 lines is enough to pass
  // 16 MiB and keeps the source finite.
  size_t sent = 0;
  sseEventReader big([&](char* buf, size_t n) -> Result<size_t> {
    if (sent >= 20u * line.size()) return size_t{0};
    // The one line is replayed as an endless pattern: off is the place within it, and k stops at
    // its end so the next read starts again at 0.
    size_t off = sent % line.size();
    size_t k = std::min(n, line.size() - off);
    std::memcpy(buf, line.data() + off, k);
    sent += k;
    return k;
  });
  sseEventReader::Event ev;
  ASSERT_EQ(big.next(ev), sseEventReader::Step::kError);
  EXPECT_EQ(big.err().Message(), "SSE event data exceeds 16 MiB");
}

TEST(HTTPSessionExpiry, OnlyTheSDKsSessionNotFoundAnswer) {
  // Status 404, code -32001 and the message, in any case, must all be present; the three lines
  // after it break the body, the status and the code in turn.
  EXPECT_TRUE(isHTTPSessionExpiredResponse(404, R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session NOT found"},"id":null})"));
  EXPECT_FALSE(isHTTPSessionExpiredResponse(404, "not found"));
  EXPECT_FALSE(isHTTPSessionExpiredResponse(400, R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"session not found"}})"));
  EXPECT_FALSE(isHTTPSessionExpiredResponse(404, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"session not found"}})"));
  EXPECT_EQ(newHTTPSessionExpiredError(404, "").Message(), "http 404: MCP session expired");
  // rfind with position 0 tests for a prefix, leaving the JSON parser's own wording open.
  EXPECT_EQ(decodeRPCResult("", "x").error().Message().rfind("plugin \"x\": decode response: ", 0), 0u);
  EXPECT_EQ(decodeRPCResult(R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})", "x").error().Message(),
            "plugin \"x\": rpc error -1: no");
  // White space around the answer is accepted, and only the result member comes back, as JSON
  // text. The function is given no expected id, so 9 is as good as any.
  EXPECT_EQ(*decodeRPCResult(R"( {"jsonrpc":"2.0","id":9,"result":{"a":1}} )", "x"), R"({"a":1})");
}

}  // namespace
}  // namespace qm::plugin

namespace qm::plugin {
namespace {

TEST_F(RemoteTransports, PromptsAndResourcesAreListedAfterConnecting) {
  SDKServer server("streamable");
  auto host = std::make_shared<Host>();
  auto tools = host->EnsureConnected(Background(), remoteSpec("docs", "http", server.url("/mcp")));
  ASSERT_TRUE(tools) << tools.error().Message();
  // The lists may still be filling when EnsureConnected returns, so they are polled until both are
  // complete.
  ASSERT_TRUE(Eventually([&] { return host->Prompts().size() == 2 && host->Resources().size() == 2; }));
  auto prompts = host->Prompts();
  // Sorting removes any dependence on listing order and puts "review" at index 0.
  std::sort(prompts.begin(), prompts.end(), [](const Prompt& a, const Prompt& b) { return a.Raw < b.Raw; });
  const Prompt p = prompts[0];
  // A name changed by normalisation carries a hash; the server still gets its own name.
  EXPECT_EQ(prompts[1].Name.rfind("mcp__docs__summarize_file_", 0), 0u) << prompts[1].Name;
  // The prefix has 26 characters and the hash adds 6, making 32; the hash value itself is not
  // pinned.
  EXPECT_EQ(prompts[1].Name.size(), std::string("mcp__docs__summarize_file_").size() + 6);
  EXPECT_EQ(*prompts[1].Get(Background(), prompts[1].Raw, {}), "first\n\nsecond");
  EXPECT_EQ(p.Name, "mcp__docs__review");
  EXPECT_EQ(p.Raw, "review");
  ASSERT_EQ(p.Args.size(), 1u);
  EXPECT_EQ(p.Args[0].Name, "path");
  EXPECT_TRUE(p.Args[0].Required);
  EXPECT_EQ(*p.Get(Background(), p.Raw, {{"path", "a.cc"}}), "Review a.cc");
  auto resources = host->Resources();
  std::sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) { return a.URI > b.URI; });
  // One resource can hold several contents, joined here by a blank line. Binary content is
  // replaced by a note whose size counts the base64 text, not the decoded bytes.
  EXPECT_EQ(*host->ReadResource(Background(), "docs", "file:///pair"),
            "words\n\n[binary resource file:///pair.bin, application/octet-stream — 4 base64 bytes omitted]");
  const Resource r = resources[0];
  EXPECT_EQ(r.URI, "file:///readme.md");
  EXPECT_EQ(r.Name, "readme");
  EXPECT_EQ(r.Description, "The readme");
  EXPECT_EQ(r.MimeType, "text/markdown");
  EXPECT_EQ(resources[1].Description, "");
  EXPECT_EQ(resources[1].MimeType, "application/octet-stream");
  EXPECT_EQ(*host->ReadResource(Background(), "docs", r.URI), "# Readme");
  host->Close();
}

}  // namespace
}  // namespace qm::plugin

namespace qm::plugin {
namespace {

TEST_F(RemoteTransports, AToolResultImageArrivesFitted) {
  SDKServer server("json");
  auto c = Client::start(Background(), Background(), remoteSpec("pics", "http", server.url("/mcp")));
  ASSERT_TRUE(c) << c.error().Message();
  auto tools = (*c)->listTools(Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  tool::ToolPtr image;
  for (const auto& t : *tools) {
    // The listed name joins the spec's name and the server's tool name, so changing "pics" above
    // changes this string too.
    if (t->Name() == "mcp__pics__image") image = t;
  }
  ASSERT_TRUE(image);
  auto* with_images = tool::Capability<tool::ImageTool>(image);
  ASSERT_TRUE(with_images);
  auto out = with_images->ExecuteWithImages(Background(), "{}");
  ASSERT_TRUE(out) << out.error().Message();
  // The tool's text and the image note are joined without a separator.
  EXPECT_EQ(out->Output, "a picture[image: image/png]");
  ASSERT_EQ(out->Images.size(), 1u);
  // Only the start of the data URL is compared, so the test does not depend on the full encoding
  // of the fitted image.
  EXPECT_EQ(out->Images[0].rfind("data:image/png;base64,iVBOR", 0), 0u);
  (*c)->close();
}

}  // namespace
}  // namespace qm::plugin
