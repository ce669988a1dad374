// Fixtures of the agent's turn tests: trivial tools, a bash tool on the real
// shell in a folder, and an agent over the scripted provider server.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/agent.h"
#include "agent/context/scripted_model_test.h"
#include "event/recording_sink_test.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "provider/test_print.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"
#include "tool/registry.h"

namespace qm::agent {

// Answers "echo:" and its arguments; runs an optional side effect first.
class EchoTool : public tool::Tool {
 public:
  explicit EchoTool(std::function<void()> side = nullptr) : side_(std::move(side)) {}
  std::string Description() const override { return "echoes its arguments"; }
  Result<std::string> Execute(const Context&, std::string_view args) override {
    if (side_) side_();
    return "echo:" + std::string(args);
  }
  std::string Name() const override { return "echo"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::function<void()> side_;
};

// Runs {"command": ...} with the real bash inside dir.
class BashTool : public tool::Tool {
 public:
  explicit BashTool(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string Description() const override { return "runs a bash command"; }
  Result<std::string> Execute(const Context&, std::string_view args) override;
  std::string Name() const override { return "bash"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"command":{"type":"string"}},"required":["command"]})";
  }

 private:
  std::filesystem::path dir_;
};

// Answers each call with the next list of chunks, from memory.
class ChunkScriptProvider : public provider::Provider {
 public:
  explicit ChunkScriptProvider(std::vector<std::vector<provider::Chunk>> script) : script_(std::move(script)) {}
  std::string Name() const override { return "chunks"; }
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
    auto ch = MakeChannel<provider::Chunk>(64);
    if (next_ < script_.size()) {
      for (auto& c : script_[next_]) ch->TrySend(c);
    }
    ++next_;
    ch->Close();
    return ch;
  }

 private:
  std::vector<std::vector<provider::Chunk>> script_;
  size_t next_ = 0;
};

provider::Chunk CallChunk(std::string id, std::string name, std::string args);
provider::Chunk TextChunk(std::string text);

// The kinds of the events, in order, as short names.
std::vector<std::string> KindNames(const std::vector<event::Event>& events);

// The scripted server, its Anthropic client and header_waits come from ScriptedModel.
struct AgentRig : ScriptedModel {
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>();
  SessionPtr session = std::make_shared<Session>();

  provider::ProviderPtr ChatCompletions();
  AgentPtr Make(provider::ProviderPtr p, Options o = {});
};

// Replaces the stream back-off sleeper for one test and records the attempts.
class ScopedBackoff {
 public:
  ScopedBackoff();
  ~ScopedBackoff();
  std::vector<int> attempts;

 private:
  BackoffSleeper prev_;
};

}  // namespace qm::agent
