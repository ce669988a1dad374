/*
 * Builds the pieces the turn tests run on: a bash tool that starts a real shell, ready-made stream
 * chunks, short event names and an agent wired to the scripted server. Make joins a provider to
 * the rig's shared tools, session and sink, which the tests read after a run. The back-off waits
 * set here, for headers and for broken streams, are hooks that note the request and return at
 * once.
 */
#include "agent/turn_rig_test.h"

#include <nlohmann/json.hpp>

#include "eventwire/eventwire.h"
#include "netclient/proxy.h"

namespace qm::agent {

namespace {
// A single quote closes the string, is added escaped and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

Result<std::string> BashTool::Execute(const Context&, std::string_view args) {
  // A parse error gives a discarded value instead of throwing, and is_object() then refuses it.
  auto doc = nlohmann::json::parse(args, nullptr, false);
  if (!doc.is_object() || !doc.contains("command") || !doc["command"].is_string()) {
    return Fail(Error::New("bash: command is required"));
  }
  std::string cmd =
      "cd " + shellQuote(dir_.string()) + " && bash -c " + shellQuote(doc["command"].get<std::string>()) + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return Fail(Error::New("bash: cannot start"));
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Reading to the end comes first: a pipe closed early would break the command's writes.
  int status = pclose(f);
  if (status != 0) return Fail(Errorf("bash: exit status {}\n{}", WEXITSTATUS(status), out));
  return out;
}

provider::Chunk CallChunk(std::string id, std::string name, std::string args) {
  provider::Chunk c;
  c.Type = provider::ChunkToolCall;
  provider::ToolCall call;
  call.ID = std::move(id);
  call.Name = std::move(name);
  call.Arguments = std::move(args);
  c.ToolCall = std::move(call);
  return c;
}

provider::Chunk TextChunk(std::string text) {
  provider::Chunk c;
  c.Type = provider::ChunkText;
  c.Text = std::move(text);
  return c;
}

std::vector<std::string> KindNames(const std::vector<event::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string n(eventwire::KindName(static_cast<int>(e.Kind)));
    if (e.Kind == event::Kind::kStreamAttempt) n += ":" + e.StreamAttempt.Action;
    if (e.Kind == event::Kind::kRetrying) n += ":" + e.RetryScope;
    if (e.Kind == event::Kind::kToolDispatch && e.Tool.Partial) n += ":partial";
    out.push_back(n);
  }
  return out;
}

provider::ProviderPtr AgentRig::ChatCompletions() {
  provider::Config cfg;
  cfg.Name = "scripted-chat";
  cfg.Model = "m";
  cfg.APIKey = "sk-test";
  cfg.BaseURL = server.OpenAIBaseURL();
  cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
  auto c = provider::openai::NewClient(cfg);
  EXPECT_TRUE(c) << c.error();
  (*c)->sleep = [this](const Context& ctx, Duration d) {
    header_waits.push_back(d);
    return !ctx.Done();
  };
  return *c;
}

AgentPtr AgentRig::Make(provider::ProviderPtr p, Options o) {
  if (o.ModelRef.empty()) o.ModelRef = "scripted/m";
  return New(std::move(p), tools, session, sink, std::move(o));
}

// prev_ must copy the hook before it is replaced. The new one captures this, so the object must
// stay alive and in place while it is installed.
ScopedBackoff::ScopedBackoff() : prev_(sleepStreamRetryBackoff()) {
  sleepStreamRetryBackoff() = [this](const Context& ctx, int attempt) {
    attempts.push_back(attempt);
    return !ctx.Done();
  };
}

ScopedBackoff::~ScopedBackoff() { sleepStreamRetryBackoff() = prev_; }

}  // namespace qm::agent
