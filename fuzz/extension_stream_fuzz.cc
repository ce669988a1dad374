// What a sidecar sends back for the provider bridge and the dispatcher:
// stream chunk and end notifications routed into one open stream, and
// intercept replacements decoded for a point. The reader always ends with a
// closed queue and an error the bridge makes is its last chunk.
//
// Input: byte 0 picks the intercept point for the replacement (its low
// bits); the rest is lines: the first line is a replacement, every later
// line a chunk (a member "lastSeq" makes it an end) for the open stream.
#include <string>
#include <thread>

#include "extension/protocol/decode.h"
#include "extension_dispatch/payload.h"
#include "extension_providerext/bridge.h"
#include "fuzz.h"

namespace {

namespace ext = qm::extension;

class quietClient final : public ext::providerext::ProviderClient {
 public:
  bool Crashed() const override { return false; }
  qm::Context Disconnected() const override { return life_; }
  ext::protocol::InitializeResult Handshake() const override {
    ext::protocol::InitializeResult r;
    r.Providers.push_back({.Ref = "plugin/f/m", .DisplayName = "", .Model = "m", .ContextWindow = 0,
                           .PricingCurrency = "", .CacheHitPerMillion = 0, .InputPerMillion = 0,
                           .OutputPerMillion = 0, .Vision = false, .Tools = false, .Reasoning = false,
                           .Efforts = {}, .DefaultEffort = "", .ToolCallReasoning = false,
                           .ReasoningRoundTrip = false, .WarnOnMissingToolCallReasoning = false});
    return r;
  }
  std::string PluginID() const override { return "f"; }
  qm::Result<std::vector<ext::protocol::ProviderDescriptor>> ProviderCatalog(const qm::Context&) override {
    return Handshake().Providers;
  }
  void ProviderStreamCancel(std::string_view) override {}
  qm::Result<ext::protocol::StreamOpenResult> ProviderStreamOpen(const qm::Context&,
                                                                 const ext::protocol::StreamOpenParams& p) override {
    id = p.StreamID;
    return ext::protocol::StreamOpenResult{.Accepted = true};
  }
  std::string id;

 private:
  qm::Context life_ = qm::WithCancel(qm::Background()).first;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& points = ext::dispatch::Points();
  const std::string point = points[data[0] % points.size()];
  std::string_view rest = FuzzText(data + 1, size - 1);
  const size_t nl = rest.find('\n');
  (void)ext::dispatch::decodePayload(point, rest.substr(0, nl));
  if (nl == std::string_view::npos) return 0;
  rest.remove_prefix(nl + 1);

  auto client = std::make_shared<quietClient>();
  auto resolver = ext::providerext::Resolver::New(
      {.Base = nullptr, .Clients = [client] { return std::vector<ext::providerext::ProviderClientPtr>{client}; },
       .Claims = {}, .Owner = ext::NewRuntimeOwner(), .clock = nullptr});
  if (!resolver) __builtin_trap();
  auto provider = (*resolver)->Resolve({.Ref = "plugin/f/m", .Effort = std::nullopt});
  if (!provider) __builtin_trap();
  auto [ctx, cancel] = qm::WithCancel(qm::Background());
  auto stream = (*provider)->Stream(ctx, {});
  if (!stream) __builtin_trap();
  // A finishing error (one the bridge makes) is the last chunk; the sidecar's own
  // error chunks may come anywhere.
  bool finished = false, afterFinish = false;
  std::thread reader([&] {
    while (auto c = (*stream)->Receive()) {
      if (finished) afterFinish = true;
      if (c->Type == qm::provider::ChunkError && c->Err && c->Err.Message().starts_with("extension ")) finished = true;
    }
  });
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.find("\"lastSeq\"") != std::string::npos) {
      auto p = ext::protocol::Decode<ext::protocol::StreamEndParams>(line);
      if (!p) continue;
      p->StreamID = client->id;
      (*resolver)->RouteStreamEnd(*p);
    } else {
      auto p = ext::protocol::Decode<ext::protocol::StreamChunkParams>(line);
      if (!p) continue;
      p->StreamID = client->id;
      (*resolver)->RouteStreamChunk(*p);
    }
  }
  cancel();  // ends a stream the input left open
  reader.join();
  if (afterFinish) __builtin_trap();
  return 0;
}
