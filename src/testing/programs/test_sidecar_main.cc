// qm_test_sidecar: an extension sidecar for tests. It plays the script file
// named by its first argument and records what it received, one JSON line
// each, in the file the script names under "record": first its argv and
// environment, then every frame read, then every page of content it read.
//
// Script keys (all optional):
//   "record"        file to append to
//   "stderr"        text written to standard error at start
//   "stderrBytes"   that many bytes of 'x' written to standard error first
//   "early"         frames (objects without "jsonrpc") sent before the
//                   initialize answer; requests among them wait for theirs
//   "handshake"     "answer" (default), "silent" (never answer), "exit"
//   "handshakeDelayMs"
//   "declaration"   the initialize result (a minimal one by default)
//   "initializeError" an error object answered instead
//   "after"         steps run once "extension/initialized" arrives:
//                   {"send": frame}, {"raw": line}, {"longLineBytes": n},
//                   {"sleepMs": n}, {"exit": code}; in their frames the
//                   texts "$sessionId" and "$generation" become the session's
//                   id and generation
//   "intercepts"    per event: {"delayMs" (answered late on a task of its
//                   own), "before" (frames sent first), "exit", "result",
//                   "error", "readContent", "append": {"field", "text"}
//                   (replaces the payload with text added to that field),
//                   "trailing" (frames written in the same write as the
//                   answer, or just after it with "trailingApart")};
//                   the default answer is {"decision":"continue"}
//   "answers"       per method: a result for host requests other than
//                   intercepts (ui/action, ui/submit, provider/*)
//   "shutdown"      "answer" (default), "ignore" (no answer, exit on EOF),
//                   "hang" (no answer, ignore end of input), "afterAnswers"
//                   (answered once every request of "after" has its answer)
//   "echo"          true: answer every "bench/echo" request with its params
//   "answerDelays"  per method: milliseconds to wait before answering
//   "stream"        how "extension/provider/stream/open" is served:
//                   {"accepted" (default true), "frames": notifications sent
//                   after the answer, every text "$stream" replaced by the
//                   stream id; "textChunks": n in-order chunks of "textChunk"
//                   then an end, "burst" of them at a time with
//                   "burstSleepMs" between, or with "window": {"file",
//                   "chunks"} never more than that many ahead of the count
//                   of chunks read, which the reader keeps as a native
//                   64-bit integer at the start of that file; "flood": n
//                   in-order chunks and no end}
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/swar.h"
#include "json/span.h"

extern char** environ;

namespace {

using nlohmann::json;

json gScript;
std::string gRecordPath;
int64_t gNextID = 1000;
std::string gPending;  // bytes read past the last line
int gOpenCalls = 0;    // requests sent and not yet answered
json gHeldShutdown;    // the id of a shutdown held until they are

bool recording() { return !gRecordPath.empty(); }

void record(const json& entry) {
  if (!recording()) return;
  std::ofstream out(gRecordPath, std::ios::app);
  out << entry.dump() << "\n";
}

std::mutex gWriteMu;

void writeLine(const std::string& line) {
  std::lock_guard lock(gWriteMu);
  std::string framed = line + "\n";
  const char* p = framed.data();
  size_t left = framed.size();
  while (left > 0) {
    const ssize_t n = ::write(1, p, left);
    // Nothing is buffered, and a slow answer's task may be the writer: the
    // process ends without running its exit handlers.
    if (n <= 0) std::_Exit(3);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void send(json frame) {
  frame["jsonrpc"] = "2.0";
  writeLine(frame.dump());
}

std::optional<std::string> readLine() {
  for (;;) {
    const size_t nl = gPending.find('\n');
    if (nl != std::string::npos) {
      std::string line = gPending.substr(0, nl);
      gPending.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    gPending.append(buf, static_cast<size_t>(n));
  }
}

// A frame as nlohmann would read it, read with the host's JSON reader: the
// values are built from its spans, since nlohmann's byte-at-a-time lexer
// costs more than the rest of a round trip on a frame of a few KiB. What
// the two could read differently (bytes past ASCII, backslash-u escapes,
// deep nesting) is left to nlohmann.
constexpr size_t kSpanDepth = 64;

bool fromSpan(const qm::json::SpanDoc& d, uint32_t i, json& out) {
  const qm::json::SpanNode& n = d[i];
  switch (n.kind) {
    case qm::json::SpanKind::kNull:
      out = nullptr;
      return true;
    case qm::json::SpanKind::kTrue:
    case qm::json::SpanKind::kFalse:
      out = n.kind == qm::json::SpanKind::kTrue;
      return true;
    case qm::json::SpanKind::kNumber:
      out = json::parse(n.text, nullptr, false);
      return !out.is_discarded();
    case qm::json::SpanKind::kString:
      if (!n.escaped) {
        out = std::string(n.text.substr(1, n.text.size() - 2));
      } else if (n.text.find("\\u") == std::string_view::npos) {
        std::string text;
        d.StringValue(i, text);
        out = std::move(text);
      } else {
        // A lone surrogate is U+FFFD to the reader and an error to nlohmann.
        out = json::parse(n.text, nullptr, false);
        return !out.is_discarded();
      }
      return true;
    case qm::json::SpanKind::kArray:
      out = json::array();
      for (uint32_t c = qm::json::SpanDoc::FirstChild(i); c != d.End(i); c = d.Next(c)) {
        if (!fromSpan(d, c, out.emplace_back())) return false;
      }
      return true;
    case qm::json::SpanKind::kObject:
      out = json::object();
      for (uint32_t c = qm::json::SpanDoc::FirstChild(i); c != d.End(i); c = d.Next(c)) {
        if (d[c].key_escaped && d[c].key.find("\\u") != std::string_view::npos) return false;
        // The last of repeated keys wins, as in nlohmann.
        if (!fromSpan(d, c, out[d[c].key_escaped ? d.Key(c) : std::string(d[c].key)])) return false;
      }
      return true;
  }
  return false;
}

json parseFrame(std::string_view line) {
  // A NUL is no JSON either way; the reader refuses it and nlohmann decides.
  if (qm::swar::PlainASCII(line)) {
    if (auto doc = qm::json::SpanDoc::Parse(line, kSpanDepth)) {
      json out;
      if (fromSpan(*doc, 0, out)) return out;
    }
  }
  return json::parse(line, nullptr, false);
}

void sleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void hangForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

std::string decodeBase64(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

void handleFrame(const json& f);

// Sends a request and serves other frames until its answer comes.
json call(const std::string& method, const json& params, json id = nullptr) {
  if (id.is_null()) id = gNextID++;
  ++gOpenCalls;
  send({{"id", id}, {"method", method}, {"params", params}});
  for (;;) {
    auto line = readLine();
    if (!line) std::exit(0);
    json f = parseFrame(*line);
    if (recording()) record({{"frame", f}});
    if (f.is_object() && f.contains("id") && !f.contains("method") && f["id"] == id) {
      --gOpenCalls;
      return f;
    }
    handleFrame(f);
  }
}

void answerHeldShutdown() {
  if (gOpenCalls > 0 || gHeldShutdown.is_null()) return;
  send({{"id", gHeldShutdown}, {"result", {{"accepted", true}}}});
  gHeldShutdown = nullptr;
}

json gSession = json::object();  // the initialize request's session

// The session's id and generation in place of "$sessionId" and "$generation".
json withSession(const json& v) {
  if (v.is_string() && v.get<std::string>() == "$sessionId") return gSession.value("sessionId", "");
  if (v.is_string() && v.get<std::string>() == "$generation") return gSession.value("generation", 0);
  if (v.is_object() || v.is_array()) {
    json out = v;
    for (auto& [k, child] : out.items()) child = withSession(child);
    return out;
  }
  return v;
}

void sendFrameStep(const json& given) {
  const json frame = withSession(given);
  if (frame.contains("method") && frame.contains("id")) {
    json answer = call(frame["method"].get<std::string>(), frame.value("params", json::object()), frame["id"]);
    record({{"answer", answer}});
    answerHeldShutdown();
    return;
  }
  send(frame);
}

void runAfter() {
  for (const json& step : gScript.value("after", json::array())) {
    if (step.contains("send")) sendFrameStep(step["send"]);
    if (step.contains("raw")) writeLine(step["raw"].get<std::string>());
    if (step.contains("longLineBytes")) {
      std::string line = "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"";
      line.append(step["longLineBytes"].get<size_t>(), 'a');
      line += "\"}";
      writeLine(line);
    }
    if (step.contains("sleepMs")) sleepMs(step["sleepMs"].get<int64_t>());
    if (step.contains("exit")) std::exit(step["exit"].get<int>());
  }
}

json defaultDeclaration() {
  return {{"protocolVersion", "2"}, {"name", "test"}, {"version", "1.0.0"}, {"stateSchemaVersion", 0}};
}

// The content behind every externalized field, paged back over the host.
void readContent(const json& params) {
  for (const json& ext : params.value("externalized", json::array())) {
    const std::string ref = ext.value("contentRef", "");
    std::string data;
    int64_t offset = 0, pages = 0;
    for (;;) {
      json answer = call("host/content/read", {{"contentRef", ref}, {"offset", offset}});
      if (!answer.contains("result")) {
        record({{"contentError", answer}});
        return;
      }
      const json& r = answer["result"];
      data += decodeBase64(r.value("dataBase64", ""));
      ++pages;
      if (!r.contains("nextOffset") || r["nextOffset"].is_null()) break;
      offset = r["nextOffset"].get<int64_t>();
    }
    record({{"content", {{"pointer", ext.value("jsonPointer", "")},
                         {"bytes", data.size()},
                         {"pages", pages},
                         {"totalBytes", ext.value("totalBytes", 0)},
                         {"head", data.substr(0, 32)}}}});
  }
}

void answerIntercept(const json& f) {
  const json& params = f["params"];
  const std::string event = params.value("event", "");
  static const json kNoPlan = json::object();
  const json* intercepts = gScript.contains("intercepts") ? &gScript["intercepts"] : &kNoPlan;
  const json& plan = intercepts->contains(event) ? (*intercepts)[event] : kNoPlan;
  if (const int64_t delay = plan.value("delayMs", int64_t(0)); delay > 0) {
    // A slow answer keeps the rest of the conversation going; the process's
    // end stops the ones still waiting and joins them.
    static std::mutex slowMu;
    static std::vector<std::jthread> slow;
    std::lock_guard lock(slowMu);
    slow.emplace_back([id = f["id"], delay, plan](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock wait(mu);
      cv.wait_for(wait, stop, std::chrono::milliseconds(delay), [] { return false; });
      if (stop.stop_requested()) return;
      send({{"id", id}, {"result", plan.value("result", json{{"decision", "continue"}})}});
    });
    return;
  }
  for (const json& frame : plan.value("before", json::array())) sendFrameStep(frame);
  if (plan.contains("exit")) std::exit(plan["exit"].get<int>());
  if (plan.value("readContent", false)) readContent(params);
  if (plan.contains("error")) {
    send({{"id", f["id"]}, {"error", plan["error"]}});
    return;
  }
  if (plan.contains("append")) {
    json payload = params.value("payload", json::object());
    const std::string field = plan["append"].value("field", "");
    payload[field] = payload.value(field, std::string()) + plan["append"].value("text", "");
    send({{"id", f["id"]}, {"result", {{"decision", "replace"}, {"replacement", payload}}}});
    return;
  }
  json answer = {{"jsonrpc", "2.0"}, {"id", f["id"]}, {"result", plan.value("result", json{{"decision", "continue"}})}};
  std::string out = answer.dump();
  for (const json& frame : plan.value("trailing", json::array())) {
    json t = withSession(frame);
    t["jsonrpc"] = "2.0";
    if (plan.value("trailingApart", false)) {
      writeLine(out);
      out = t.dump();
    } else {
      out += "\n" + t.dump();
    }
  }
  writeLine(out);
}

json withStreamID(const json& v, const std::string& id) {
  if (v.is_string() && v.get<std::string>() == "$stream") return id;
  if (v.is_object() || v.is_array()) {
    json out = v;
    for (auto& [k, child] : out.items()) child = withStreamID(child, id);
    return out;
  }
  return v;
}

void serveStream(const json& f) {
  const json plan = gScript["stream"];
  const std::string id = f["params"].value("streamId", "");
  const bool accepted = plan.value("accepted", true);
  send({{"id", f["id"]}, {"result", {{"accepted", accepted}}}});
  if (!accepted) return;
  for (const json& frame : plan.value("frames", json::array())) {
    if (frame.contains("sleepMs")) {
      sleepMs(frame["sleepMs"].get<int64_t>());
      continue;
    }
    json out = withStreamID(frame, id);
    out["jsonrpc"] = "2.0";
    writeLine(out.dump());
  }
  const int64_t n = plan.value("textChunks", int64_t(0)), flood = plan.value("flood", int64_t(0));
  const std::string piece = plan.value("textChunk", std::string("x"));
  const int64_t burst = plan.value("burst", int64_t(0));
  int64_t* readCount = nullptr;
  int64_t window = 0;
  if (plan.contains("window")) {
    const json& w = plan["window"];
    window = w.value("chunks", int64_t(1));
    const int fd = ::open(w.value("file", std::string()).c_str(), O_RDWR);
    void* m = fd >= 0 ? ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0) ::close(fd);
    if (m != MAP_FAILED) readCount = static_cast<int64_t*>(m);
  }
  for (int64_t i = 1; i <= std::max(n, flood); ++i) {
    if (burst > 0 && i > 1 && (i - 1) % burst == 0) sleepMs(plan.value("burstSleepMs", int64_t(1)));
    // As fast as the reader takes them, a window ahead.
    while (readCount && i - 1 - std::atomic_ref<int64_t>(*readCount).load(std::memory_order_acquire) >= window) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    json chunk = {{"jsonrpc", "2.0"},
                  {"method", "extension/provider/stream/chunk"},
                  {"params", {{"streamId", id}, {"seq", i}, {"chunk", {{"type", "text"}, {"text", piece}}}}}};
    writeLine(chunk.dump());
  }
  if (readCount) ::munmap(readCount, sizeof(int64_t));
  if (n > 0) {
    json end = {{"jsonrpc", "2.0"},
                {"method", "extension/provider/stream/end"},
                {"params", {{"streamId", id}, {"lastSeq", n}}}};
    writeLine(end.dump());
  }
}

void handleFrame(const json& f) {
  if (!f.is_object() || !f.contains("method")) return;
  const std::string method = f["method"].get<std::string>();
  const bool isRequest = f.contains("id");
  if (method == "extension/initialize") {
    if (f.contains("params") && f["params"].is_object()) gSession = f["params"].value("session", json::object());
    for (const json& frame : gScript.value("early", json::array())) sendFrameStep(frame);
    const std::string mode = gScript.value("handshake", "answer");
    if (mode == "silent") return;
    if (mode == "exit") std::exit(gScript.value("exitCode", 1));
    sleepMs(gScript.value("handshakeDelayMs", int64_t(0)));
    if (gScript.contains("initializeError")) {
      send({{"id", f["id"]}, {"error", gScript["initializeError"]}});
      return;
    }
    send({{"id", f["id"]}, {"result", gScript.value("declaration", defaultDeclaration())}});
    return;
  }
  if (method == "extension/initialized") {
    runAfter();
    return;
  }
  if (method == "extension/intercept" && isRequest) {
    answerIntercept(f);
    return;
  }
  if (method == "extension/shutdown" && isRequest) {
    const std::string mode = gScript.value("shutdown", "answer");
    if (mode == "hang") hangForever();
    if (mode == "answer") send({{"id", f["id"]}, {"result", {{"accepted", true}}}});
    if (mode == "afterAnswers") {
      gHeldShutdown = f["id"];
      answerHeldShutdown();
    }
    return;
  }
  if (method == "bench/echo" && isRequest) {
    send({{"id", f["id"]}, {"result", f["params"]}});
    return;
  }
  if (method == "extension/provider/stream/open" && isRequest && gScript.contains("stream")) {
    serveStream(f);
    return;
  }
  if (isRequest) {
    sleepMs(gScript.value("answerDelays", json::object()).value(method, int64_t(0)));
    const json answers = gScript.value("answers", json::object());
    if (answers.contains(method)) {
      send({{"id", f["id"]}, {"result", answers[method]}});
    } else {
      send({{"id", f["id"]}, {"error", {{"code", -32601}, {"message", "method not found: " + method}}}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qm_test_sidecar SCRIPT [ARGS...]\n");
    return 2;
  }
  {
    std::ifstream in(argv[1]);
    gScript = json::parse(in, nullptr, false);
    if (gScript.is_discarded()) {
      std::fprintf(stderr, "qm_test_sidecar: unreadable script %s\n", argv[1]);
      return 2;
    }
  }
  gRecordPath = gScript.value("record", "");
  json args = json::array(), env = json::object();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  record({{"argv", args}, {"env", env}, {"pid", ::getpid()}});
  if (const size_t n = gScript.value("stderrBytes", size_t(0)); n > 0) {
    std::string bytes(n, 'x');
    (void)::write(2, bytes.data(), bytes.size());
  }
  if (gScript.contains("stderr")) {
    const std::string text = gScript["stderr"].get<std::string>();
    (void)::write(2, text.data(), text.size());
  }
  for (;;) {
    auto line = readLine();
    if (!line) break;
    json f = parseFrame(*line);
    if (recording()) record({{"frame", f}});
    handleFrame(f);
  }
  if (gScript.value("shutdown", "answer") == "hang") hangForever();
  return 0;
}
