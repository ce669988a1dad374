/*
 * Runs the reply helpers and the router against a Recorder, which stands in for the connection and
 * keeps the status, headers and body it is given. Many expectations compare the whole body, so key
 * order, escaping and the closing newline are part of what is held fixed. The config test also
 * writes a real file in a temporary folder, to get the same error a settings save would meet. The
 * router test reads no body: its handlers leave their name in a shared string, which shows the
 * route that was picked.
 */
#include "serve/reply.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "config/edit_load.h"
#include "config/last_known_good.h"
#include "config/render/write.h"
#include "serve/recorder_test.h"
#include "serve/router.h"
#include "testing/temp_dir.h"

namespace qm::serve {
namespace {

// Only the first value of a body is judged: what follows a whole one is
// never read, and past the nesting bound the whole body is.
TEST(Refusal, AMalformedBodyIsJudgedByItsFirstValue) {
  // Both sides of the nesting bound: 256 levels are still read, so the words after them are
  // ignored, while 257 are too many.
  const std::string deep = std::string(256, '[') + std::string(256, ']');
  const std::string deeper = std::string(257, '[') + std::string(257, ']');
  const struct {
    std::string body;
    // Offsets count bytes from 1. In {"a":} the closing brace is the 6th byte; the unclosed text
    // ends at its 13th and last. The too deep body is 514 brackets and a space, so the x after
    // them is byte 516.
    int offset;  // 0: not refused
  } cases[] = {
      {R"({"a":"}"} trailing words)", 0},
      {"  [1,2]x", 0},
      {R"("text" more)", 0},
      {"12 x", 0},
      {deep + " x", 0},
      {deeper, 0},
      {deeper + " x", 516},
      {R"({"a":})", 6},
      {R"({"input": "hi)", 13},
  };
  for (const auto& c : cases) {
    Recorder w;
    const bool refused = refuseMalformedBody(w, c.body);
    EXPECT_EQ(refused, c.offset != 0) << c.body.substr(0, 40);
    // The reply is examined only when a refusal was both expected and given; a mismatch has
    // already failed above.
    if (refused && c.offset != 0) {
      EXPECT_EQ(w.status, 400);
      EXPECT_NE(w.body.find(fmt::format("\"offset\":{}", c.offset)), std::string::npos) << w.body.substr(0, 200);
    }
  }
}

TEST(Refusal, BodyKeysAndEscapes) {
  Recorder w;
  refuse(w, 400, "request.bad_body", "a <b> & c", nlohmann::ordered_json::object());
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"code\":\"request.bad_body\",\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
  Recorder m;
  refuseMissing(m, "input");
  EXPECT_EQ(m.body,
            "{\"code\":\"request.missing_field\",\"error\":\"missing input\",\"params\":{\"field\":\"input\"}}\n");
  Recorder b;
  // The allowed values appear twice, joined in the message for a person and as an array for a
  // program, both in the order passed.
  badValue(b, "mode", {"from", "upto"});
  EXPECT_EQ(b.body,
            "{\"code\":\"request.bad_value\",\"error\":\"mode is not one of from, upto\","
            "\"params\":{\"field\":\"mode\",\"allowed\":[\"from\",\"upto\"]}}\n");
}

TEST(Refusal, CodedSurvivesWrappingAndKeepsItsStatus) {
  Error busy = busyErr("busy.switch_model", "cannot switch model while active work or background jobs are running");
  Error wrapped = Wrap(busy, "switch");
  Recorder w;
  // The 500 is only a fallback: the coded error brings its own 409, and it is found although Wrap
  // put another error around it.
  writeErr(w, 500, wrapped);
  EXPECT_EQ(w.status, 409);
  EXPECT_NE(w.body.find("\"code\":\"busy.switch_model\""), std::string::npos);
  // The cause is still found through the refusal.
  Error sentinel = Error::Sentinel("sentinel");
  EXPECT_TRUE(Is(Refusal(400, "x.y", sentinel), sentinel));

  Recorder plain;
  // An error without a code takes the fallback status and goes out as plain text with a newline,
  // not as JSON.
  writeErr(plain, 500, Errorf("cannot compact while a turn is running"));
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(plain.body, "cannot compact while a turn is running\n");
}

TEST(Refusal, AConfigFileThatDoesNotParse) {
  testing::TempDir tmp;
  const std::string path = (tmp.Path() / "config.toml").string();
  const std::string text = "default_model = \"a/b\"\n[agent]\nsystem_prompt_file = \"C:\\Users\\me\\p.md\"\n";
  testing::WriteFile(path, text);
  // A save of a file that was loaded from a broken one is refused, as a settings route meets it.
  config::Config cfg = config::loadForEdit(path, false);
  auto saved = config::SaveTo(cfg, path);
  // Has to stop the test here, because the next line reads the error, which exists only after a
  // failed save.
  ASSERT_FALSE(saved);
  const Error err = Wrap(saved.error(), "save config");
  // Compared as parsed JSON, where key order does not count; the exact order is checked further
  // down with the problem that has no line.
  const nlohmann::json params = {{"path", path},
                                 {"line", 3},
                                 {"excerpt", "system_prompt_file = \"C:\\Users\\me\\p.md\""},
                                 {"repair", "system_prompt_file = \"C:\\\\Users\\\\me\\\\p.md\""},
                                 {"recovered", "defaults"}};
  // The same error goes through both ways a route may report it. They pass different fallbacks,
  // 500 and 400, and both must give way to 409 and the same body.
  for (int route = 0; route < 2; ++route) {
    Recorder w;
    if (route == 0) {
      writeErr(w, 500, err);
    } else {
      saveFailed(w, 400, "memory.forget_failed", err);
    }
    EXPECT_EQ(w.status, 409) << route;
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json; charset=utf-8");
    auto body = nlohmann::json::parse(w.body);
    EXPECT_EQ(body["code"], "config.unparsed");
    EXPECT_EQ(body["error"], err.Message());
    EXPECT_EQ(body["params"], params) << "no key, no detail";
  }
  EXPECT_EQ(testing::ReadFile(path), text) << "the refused save left the file alone";

  // A problem without a line still sends every key.
  config::UnparsedFile u;
  u.Path = "x.toml";
  u.err = Error::New("bad");
  Recorder noLine;
  // True means that the reply has been written. The typed error carries the UnparsedFile itself,
  // from which the params are filled; fields never set are sent as 0 or empty text.
  EXPECT_TRUE(refuseUnparsedConfig(noLine, Error::Typed(u, u.Error())));
  EXPECT_EQ(noLine.body,
            "{\"code\":\"config.unparsed\",\"error\":\"config x.toml does not parse: bad\",\"params\":{\"path\":"
            "\"x.toml\",\"line\":0,\"excerpt\":\"\",\"repair\":\"\",\"recovered\":\"\"}}\n");

  // Any other failure: the route's own refusal, or nothing at all.
  Recorder other;
  // With an ordinary error the code and status passed in are used, and the message is repeated
  // under "detail".
  saveFailed(other, 400, "memory.forget_failed", Errorf("no such memory"));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body,
            "{\"code\":\"memory.forget_failed\",\"error\":\"no such memory\",\"params\":{\"detail\":\"no such "
            "memory\"}}\n");
  Recorder none;
  // False promises an untouched reply, body and headers alike, so the caller can still write its
  // own.
  EXPECT_FALSE(refuseUnparsedConfig(none, Errorf("no such memory")));
  EXPECT_TRUE(none.body.empty());
  EXPECT_TRUE(none.header.Get("Content-Type").empty());
}

TEST(Reply, JSONAndEntityTags) {
  Recorder empty;
  // An empty array and a null are written out as JSON values, never as an empty body.
  writeJSON(empty, nlohmann::ordered_json::array());
  EXPECT_EQ(empty.body, "[]\n");
  Recorder null;
  writeJSON(null, nullptr);
  EXPECT_EQ(null.body, "null\n");

  // The ordered type keeps "b" before "a", as the body expected below shows.
  nlohmann::ordered_json v = {{"b", 1}, {"a", "x"}};
  Request r = MakeRequest("GET", "/todos");
  Recorder first, second;
  // Unlike writeJSON, the cached form ends without a newline. Equal values must give equal tags,
  // or a later request could never be answered with 304.
  writeJSONCached(first, r, v);
  writeJSONCached(second, r, v);
  std::string tag = first.header.Get("ETag");
  ASSERT_EQ(tag.size(), 66u);
  EXPECT_EQ(tag, second.header.Get("ETag"));
  EXPECT_EQ(first.header.Get("Cache-Control"), "private, max-age=0, must-revalidate");
  EXPECT_EQ(first.body, R"({"b":1,"a":"x"})");

  r.Header.Set("If-None-Match", tag);
  Recorder cached;
  writeJSONCached(cached, r, v);
  // A match sends the status alone, with neither the body nor the tag.
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
  EXPECT_FALSE(cached.header.Has("ETag"));
  // The header must equal the tag exactly. A weak form or a list that contains it counts as no
  // match and gets the full body, which costs bytes but is never stale.
  for (std::string other : {"W/" + tag, tag + ", \"x\""}) {
    r.Header.Set("If-None-Match", other);
    Recorder full;
    writeJSONCached(full, r, v);
    EXPECT_EQ(full.status, 200) << other;
  }
}

TEST(Reply, StrictAndLenientBodies) {
  nlohmann::json out;
  struct Case {
    std::string body;
    bool ok;
  };
  // The text around the id takes 9 bytes, so this filler of 65524 makes a body of 65533, just
  // under 65536. Ten more characters make 65543, which is over.
  std::string big(65536 - 12, 'x');
  for (const Case& c : std::vector<Case>{
           {R"({"id":"a"})", true},
           {R"({"ID":"a"})", true},             // keys match without case
           {R"({"id":"a","extra":1})", false},  // unknown key
           {"", false},
           {"{not json", false},
           {R"({"id":"a"} trailing)", true},  // whatever follows the value is not read
           {"{\"id\":\"" + big + "\"}", true},
           {"{\"id\":\"" + big + "xxxxxxxxxx\"}", false},  // the value needs more than 64 KiB
       }) {
    Recorder w;
    Request r = MakeRequest("POST", "/approve", c.body);
    EXPECT_EQ(decodeBody(w, r, {"id"}, out), c.ok) << c.body.substr(0, 40);
    if (!c.ok) {
      // Bad syntax, an unknown key and an oversized value share one answer, so a client cannot
      // tell them apart by the body.
      EXPECT_EQ(w.body, "{\"code\":\"request.bad_body\",\"error\":\"the request body could not be read\"}\n");
    }
  }
  // The lenient reader accepts unknown keys but still has a nesting bound, which 1000 levels
  // exceed.
  EXPECT_TRUE(decodeLenient(R"({"id":"a","extra":1})"));
  EXPECT_FALSE(decodeLenient(std::string(1000, '[') + std::string(1000, ']')));
}

TEST(Router, SpecificRoutesCatchAllAndMethods) {
  Router rt;
  std::string hit;
  // Makes a handler that records its name and, if the path gave one, the id, as in "session:abc".
  // The name is captured by value because the handler outlives this call.
  auto tag = [&](std::string name) {
    return [&hit, name](ResponseWriter& w, const Request& r) {
      hit = name + (r.PathValue("id").empty() ? "" : ":" + r.PathValue("id"));
      w.WriteHeader(200);
    };
  };
  // Registered first on purpose of the check: /sessions/abc must still reach its own route, so the
  // order of registration does not decide.
  rt.Handle("GET /", tag("index"));
  rt.Handle("GET /sessions/{id}", tag("session"));
  rt.Handle("GET /sessions", tag("list"));
  rt.Handle("POST /submit", tag("submit"));
  struct Case {
    std::string method, path, want;
    int status;
  };
  // {id} stands for one segment, so /sessions/a/b falls to the index. HEAD is served by the GET
  // route. POST /nowhere gets 405 rather than 404, since "GET /" covers that path under another
  // method.
  for (const Case& c : std::vector<Case>{
           {"GET", "/sessions/abc", "session:abc", 200},
           {"GET", "/sessions", "list", 200},
           {"GET", "/sessions/a/b", "index", 200},
           {"HEAD", "/anything", "index", 200},
           {"GET", "/submit", "index", 200},
           {"POST", "/submit", "submit", 200},
           {"POST", "/nowhere", "", 405},
           {"DELETE", "/sessions", "", 405},
       }) {
    // Otherwise a name left by the case before could hide that no handler ran.
    hit.clear();
    Recorder w;
    rt.Serve(w, MakeRequest(c.method, c.path));
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(hit, c.want) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(w.header.Get("Allow"), "GET, HEAD");
    }
  }
}

}  // namespace
}  // namespace qm::serve
