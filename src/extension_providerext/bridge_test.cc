/*
 * Runs scripted sidecar processes against a real Resolver and checks what the agent would see: the
 * catalog, which provider a ref resolves to, and the chunks or error a stream ends with. The frame
 * helpers build the notifications a script plays back once a stream is opened; servingSidecar
 * starts the sidecar, builds the Resolver and makes it the client's stream router, so frames
 * travel from the script through the client and the router into the queue that readAll drains.
 * What reached the sidecar is read back from the records its home keeps. The last test swaps the
 * process for an in-memory client and routes chunks by hand. Several tests depend on timing and on
 * the limits in bridge.h, so changing one of those constants means changing the numbers here.
 */
#include "extension_providerext/bridge.h"

#include <future>

#include <gtest/gtest.h>

#include "extension_sidecar/sidecar_fixture_test.h"
#include "provider/errors.h"

namespace qm::extension::providerext {
namespace {

using namespace sidecar::testfixture;

// The stream id is made up only when a stream is opened, so a script written beforehand carries
// "$stream" in its place. The entries of extra go beside seq in the params, not into the chunk,
// and replace a param of the same name; the generation case uses this to stamp a frame.
json chunkFrame(int64_t seq, json chunk, json extra = json::object()) {
  json params = {{"streamId", "$stream"}, {"seq", seq}, {"chunk", std::move(chunk)}};
  for (auto& [k, v] : extra.items()) params[k] = v;
  return {{"method", "extension/provider/stream/chunk"}, {"params", params}};
}
json textFrame(int64_t seq, std::string text, json extra = json::object()) {
  return chunkFrame(seq, {{"type", "text"}, {"text", std::move(text)}}, std::move(extra));
}
// lastSeq is the seq of the stream's final chunk, so 0 says that no chunk belongs to the stream
// and the end can take effect at once. Through extra a case adds "interrupted" or "error".
json endFrame(int64_t lastSeq, json extra = json::object()) {
  json params = {{"streamId", "$stream"}, {"lastSeq", lastSeq}};
  for (auto& [k, v] : extra.items()) params[k] = v;
  return {{"method", "extension/provider/stream/end"}, {"params", params}};
}

// A sidecar of plugin p serving plugin/p/fast/m1 with the given stream plan.
struct servingSidecar {
  // Members are destroyed in reverse order, so home, from which the sidecar was started, goes
  // last, after the resolver and the client.
  SidecarHome home;
  std::shared_ptr<sidecar::Client> client;
  RuntimeOwnerPtr owner = NewRuntimeOwner();
  ResolverPtr resolver;

  // On a failure the constructor records it and returns with resolver still null, since a
  // constructor cannot use ASSERT. Each test therefore checks resolver before it goes on.
  explicit servingSidecar(json stream, json more = json::object(), std::shared_ptr<provider::Resolver> base = nullptr) {
    // The ref appears twice on purpose: the declaration is what the handshake reports, and the
    // catalog answer is what a later fetch returns.
    json script = {{"declaration", Declaration({{"providers", {{{"ref", "plugin/p/fast/m1"}, {"model", "m1"}}}}})},
                   {"answers",
                    {{"extension/provider/catalog", {{"providers", {{{"ref", "plugin/p/fast/m1"}, {"model", "m1"}}}}}},
                     {"extension/provider/stream/cancel", {{"cancelled", true}}}}},
                   {"stream", std::move(stream)}};
    // Top-level keys are replaced whole, not merged: passing "answers" in more would drop the
    // catalog and cancel answers set above.
    for (auto& [k, v] : more.items()) script[k] = v;
    home.Add({.name = "p", .runtime = {{"capabilities", {"providers"}}}, .script = script});
    auto c = sidecar::StartClient(Background(), OptionsFor(home, "p"));
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return;
    }
    client = *c;
    auto r = Resolver::New({.Base = std::move(base),
                            // Weakly, as the program's manager is held: the client holds the
                            // resolver as its stream router, so a strong capture would keep both.
                            .Clients =
                                [weak = std::weak_ptr<sidecar::Client>(client)] {
                                  // Once the client is gone the list is empty, and the resolver
                                  // sees no running plugin instead of a dangling one.
                                  std::vector<ProviderClientPtr> out;
                                  if (auto c = weak.lock()) out.push_back(WrapSidecar(c));
                                  return out;
                                },
                            .Claims = {},
                            .Owner = owner});
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return;
    }
    resolver = *r;
    // This has to come before any stream is opened, because chunks reach the resolver only through
    // the client's router.
    client->SetStreamRouter(resolver);
  }
  // The body runs before any member is destroyed, so the client is closed while the resolver it
  // routes to and its home still exist. client is null when the start failed.
  ~servingSidecar() {
    if (client) (void)client->Close();
  }

  // Goes the way the agent does, Resolve and then Stream, with a one-message request. A resolve
  // error and an open error both come back as the result, so a caller can't tell them apart except
  // by the message.
  Result<provider::ChunkStream> Open(const Context& ctx = Background()) {
    auto p = resolver->Resolve({.Ref = "plugin/p/fast/m1", .Effort = std::nullopt});
    if (!p) return Fail(p.error());
    provider::Request req;
    provider::Message m;
    m.Role = "user";
    m.Content = "hi";
    req.Messages.push_back(m);
    return (*p)->Stream(ctx, req);
  }
  // Takes the first recorded open, which is enough because a test opens one stream per sidecar. It
  // is empty while no open has been recorded.
  std::string StreamID() const {
    auto opens = home.Received("p", "extension/provider/stream/open");
    return opens.empty() ? "" : opens[0]["params"].value("streamId", "");
  }
};

provider::Descriptor hostDescriptor(std::string ref) {
  provider::Descriptor d;
  d.Ref = std::move(ref);
  return d;
}

// Blocks until the queue is closed, so it returns only for a stream that ends. An error is not
// thrown or returned apart: it is an ordinary chunk in the result.
std::vector<provider::Chunk> readAll(provider::ChunkStream s) {
  std::vector<provider::Chunk> out;
  while (auto c = s->Receive()) out.push_back(std::move(*c));
  return out;
}

// Counts text chunks only, so usage, done and error chunks don't disturb a comparison of the
// delivered text.
std::string texts(const std::vector<provider::Chunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) {
    if (c.Type == provider::ChunkText) out += c.Text;
  }
  return out;
}

TEST(ExtensionProviderBridge, APluginModelIsListedResolvedAndStreamedInOrderWithAReceipt) {
  auto base = std::make_shared<provider::StaticResolver>();
  base->Descriptors.push_back(hostDescriptor("deepseek/deepseek-v4-flash"));
  // The frames arrive as seq 2, 3, 1 and then the end. Seq 2 and 3 must wait until 1 is there, and
  // the reader gets Hello, usage, done. The 300 ms catalog delay holds the first fetch open long
  // enough for the second caller to join it.
  servingSidecar s({{"frames",
                     {chunkFrame(2, {{"type", "usage"}, {"usage", {{"promptTokens", 5}, {"completionTokens", 2}, {"totalTokens", 7}, {"cacheHitTokens", 1},
                                                   {"cacheMissTokens", 4}, {"reasoningTokens", 0}}}}),
                      chunkFrame(3, {{"type", "done"}}), textFrame(1, "Hello"), endFrame(3)}}},
                   {{"answerDelays", {{"extension/provider/catalog", 300}}}}, base);
  ASSERT_TRUE(s.resolver);

  // Two concurrent catalog calls share one fetch; a third is served from the cache.
  auto a = std::async(std::launch::async, [&] { return s.resolver->Catalog(); });
  auto b = std::async(std::launch::async, [&] { return s.resolver->Catalog(); });
  const auto ca = a.get(), cb = b.get();
  ASSERT_EQ(ca.size(), 2u);
  EXPECT_EQ(ca[0].Ref, "deepseek/deepseek-v4-flash");
  EXPECT_EQ(ca[1].Ref, "plugin/p/fast/m1");
  EXPECT_EQ(cb, ca);
  EXPECT_EQ(s.resolver->Catalog(), ca);
  EXPECT_EQ(s.home.Received("p", "extension/provider/catalog").size(), 1u);

  auto p = s.resolver->Resolve({.Ref = "plugin/p/fast/m1", .Effort = std::nullopt});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "plugin");
  // A prefix of a declared ref resolves to the declaration.
  auto prefix = s.resolver->Resolve({.Ref = "plugin/p/fast", .Effort = std::nullopt});
  ASSERT_TRUE(prefix) << prefix.error().Message();
  EXPECT_EQ(std::dynamic_pointer_cast<Provider>(*prefix)->Ref(), "plugin/p/fast/m1");
  auto host = s.resolver->Resolve({.Ref = "deepseek/deepseek-v4-flash", .Effort = std::nullopt});
  ASSERT_FALSE(host);  // the host's own resolver answers (it has no provider behind the descriptor)
  EXPECT_EQ(host.error().Message().find("extension"), std::string::npos);
  // The second segment of the ref names the plugin. With no client for "q" the ref is refused by
  // the bridge itself and not passed to the host.
  auto stopped = s.resolver->Resolve({.Ref = "plugin/q/m", .Effort = std::nullopt});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "unknown provider ref \"plugin/q/m\": extension plugin \"q\" is not running");

  auto stream = s.Open();
  ASSERT_TRUE(stream) << stream.error().Message();
  const auto chunks = readAll(*stream);
  // Three scripted chunks come out as three; the end frame adds none of its own.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Type, provider::ChunkText);
  EXPECT_EQ(chunks[0].Text, "Hello");
  ASSERT_EQ(chunks[1].Type, provider::ChunkUsage);
  EXPECT_EQ(chunks[1].Usage->PromptTokens, 5);
  EXPECT_EQ(chunks[1].Usage->CompletionTokens, 2);
  EXPECT_EQ(chunks[2].Type, provider::ChunkDone);
  const std::string id = s.StreamID();
  // 27 is the prefix "es_" and 24 hex digits.
  ASSERT_EQ(id.size(), 27u);
  EXPECT_TRUE(id.starts_with("es_"));
  // An opened stream leaves a receipt under its own id, owned by the plugin, so a submission can
  // be traced to the sidecar that took it.
  auto receipt = s.owner->Receipts->Get("provider-submit:" + id);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->Owner, "p");
  EXPECT_EQ(s.resolver->OpenStreams(), 0u);
}

// The script sends one chunk and no end, so nothing but the cancel can close this stream. The
// first chunk is taken before cancelling, which proves that the stream was open and routed by
// then.
TEST(ExtensionProviderBridge, CancellingTheCallerReachesTheSidecarWithinTwoSeconds) {
  servingSidecar s(json{{"frames", {textFrame(1, "a")}}});
  ASSERT_TRUE(s.resolver);
  auto [ctx, cancel] = WithCancel(Background());
  auto stream = s.Open(ctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto first = (*stream)->Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Text, "a");
  cancel();
  EXPECT_TRUE(s.home.WaitRecord("p", [](const json& r) {
    return r.contains("frame") && r["frame"].value("method", "") == "extension/provider/stream/cancel";
  }, std::chrono::seconds(2)));
  // The queue closes; what was not taken yet may be lost with the abort.
  auto rest = readAll(*stream);
  // An error chunk is allowed but not required, because the abort may overtake it; if one does
  // come it has to be marked as interrupted.
  for (const auto& c : rest) {
    if (c.Type == provider::ChunkError) {
      EXPECT_TRUE(provider::IsStreamInterrupted(c.Err));
    }
  }
}

TEST(ExtensionProviderBridge, SequenceFaultsEndTheStreamWithOneInterruptedError) {
  struct Case {
    std::string label;
    json stream;
    std::string text;     // delivered before the error
    std::string error;    // "" for a normal end; "$id" stands for the stream id
    // Read only when error is set, since a normal end skips the check.
    bool interrupted = true;
  };
  // The first case marks the window's edge. The stream waits for seq 1 and the window is 256, so
  // seq 1 to 256 may wait and 257 = 1 + 256 is refused; "late" is then lost, as seq 1 never came.
  // In the grace cases chunk 2 is missing when the end arrives: with nothing more it fails after
  // the one second of kGapGrace, while a 2 sent 200 ms later still lets 2 and 3 through. An end
  // fixes LastSeq, so repeating it is harmless and changing it is an error.
  const std::vector<Case> cases = {
      {"seq 256 is kept, 257 is past the window", {{"frames", {textFrame(256, "late"), textFrame(257, "x")}}}, "",
       "extension stream $id: chunk seq 257 exceeds the pending window of stream seq 1"},
      {"a missing chunk after the end's grace", {{"frames", {textFrame(1, "a"), textFrame(3, "c"), endFrame(3)}}}, "a",
       "extension provider stream missing chunk 2 of 3"},
      {"a missing chunk arriving within the grace",
       {{"frames", {textFrame(1, "a"), textFrame(3, "c"), endFrame(3), json{{"sleepMs", 200}}, textFrame(2, "b")}}},
       "abc", ""},
      {"a chunk past the frozen end", {{"frames", {textFrame(1, "a"), endFrame(3), textFrame(5, "e")}}}, "a",
       "extension stream $id: chunk seq 5 exceeds frozen LastSeq 3"},
      {"a buffered chunk past the end", {{"frames", {textFrame(5, "e"), endFrame(3)}}}, "",
       "extension stream $id: buffered chunk seq 5 exceeds frozen LastSeq 3"},
      {"the same end twice", {{"frames", {textFrame(1, "a"), endFrame(2), endFrame(2), textFrame(2, "b")}}}, "ab", ""},
      {"a conflicting second end", {{"frames", {textFrame(1, "a"), endFrame(3), endFrame(4)}}}, "a",
       "extension stream $id: conflicting duplicate end changed frozen LastSeq or terminal state"},
      {"an interrupted end", {{"frames", {endFrame(0, {{"interrupted", true}}) }}}, "",
       "extension provider stream was interrupted"},
      {"an interrupted end's error is masked",
       {{"frames", {endFrame(0, {{"interrupted", true}, {"error", "upstream said sk-abcdefghijklmnopqrstuvwxyz0123"}})}}}, "",
       "upstream said ****"},
      {"an end with an error only is a plain error", {{"frames", {endFrame(0, {{"error", "quota used up"}})}}}, "",
       "quota used up", false},
      {"an older generation's chunk is dropped",
       {{"frames", {textFrame(1, "old", {{"generation", 1}}), textFrame(1, "new", {{"generation", 2}}), endFrame(1)}}},
       "new", ""},
  };
  for (const Case& c : cases) {
    servingSidecar s(c.stream);
    ASSERT_TRUE(s.resolver) << c.label;
    // Published before the stream is opened, so the stream belongs to generation 2. In the last
    // case the chunk of generation 1 is then dropped without using up seq 1, which "new" takes.
    s.owner->Gate->Publish(2);
    auto stream = s.Open();
    ASSERT_TRUE(stream) << c.label << ": " << stream.error().Message();
    const auto chunks = readAll(*stream);
    EXPECT_EQ(texts(chunks), c.text) << c.label;
    std::string want = c.error;
    // The id is random and known only after the open, so the expected message is completed here
    // and not in the table.
    if (auto at = want.find("$id"); at != std::string::npos) want.replace(at, 3, s.StreamID());
    const provider::Chunk* last = chunks.empty() ? nullptr : &chunks.back();
    if (want.empty()) {
      // A normal end may leave no chunk at all or any last chunk other than an error.
      EXPECT_TRUE(!last || last->Type != provider::ChunkError) << c.label << ": " << (last ? last->Err.Message() : "");
      continue;
    }
    ASSERT_TRUE(last && last->Type == provider::ChunkError) << c.label;
    EXPECT_EQ(last->Err.Message(), want) << c.label;
    EXPECT_EQ(provider::IsStreamInterrupted(last->Err), c.interrupted) << c.label;
  }
}

// The limit adds up from three places: 64 chunks in the queue (kOutCapacity), one in the hands of
// the delivery task and 255 waiting for it (kDeliveryLimit), 320 in all. The 321st finds no room
// and ends the stream, and its place is taken by the error, so 321 chunks are read of which 320
// are text.
TEST(ExtensionProviderBridge, AReaderThatStopsLosesTheStreamAtThe321stChunk) {
  // The first 65 chunks fill the queue and the hand-over before the rest arrive.
  json frames = json::array();
  for (int64_t i = 1; i <= 400; ++i) {
    frames.push_back(textFrame(i, "x"));
    // Without the pause the count would depend on whether the delivery task had already picked up
    // a chunk when the waiting list filled.
    if (i == 65) frames.push_back({{"sleepMs", 300}});
  }
  servingSidecar s(json{{"frames", frames}});
  ASSERT_TRUE(s.resolver);
  auto stream = s.Open();
  ASSERT_TRUE(stream) << stream.error().Message();
  // Nothing is read until the router has finished the stream.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The stream counts as finished as soon as the router gives it up, although its chunks still
  // wait for the reader. The deadline keeps a failure from hanging the test.
  while (s.resolver->OpenStreams() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto chunks = readAll(*stream);
  ASSERT_EQ(chunks.size(), 321u) << chunks.back().Err.Message();
  // Each text is a single "x", so the length of the text is the number of text chunks.
  EXPECT_EQ(texts(chunks).size(), 320u);
  EXPECT_EQ(chunks.back().Err.Message(), "extension provider stream output overflow");
}

// Chunks pass straight into the reader's queue while it keeps up and through
// the delivery task while it lags; the text keeps its order across every
// change between the two, out-of-order arrivals included.
TEST(ExtensionProviderBridge, ChunksKeepTheirOrderAsTheReaderFallsBehindAndCatchesUp) {
  // The script stays below the 320 chunks at which an idle reader loses the stream: the reader
  // only has to keep its lag under that, not at zero.
  json frames = json::array();
  std::string want;
  for (int64_t i = 1; i <= 600; ++i) {
    // Every tenth pair comes swapped: the later one waits in pending.
    const int64_t seq = i % 10 == 1 ? i + 1 : i % 10 == 2 ? i - 1 : i;
    frames.push_back(textFrame(seq, "<" + std::to_string(seq) + ">"));
    want += "<" + std::to_string(i) + ">";
    // Arriving all along, while the reader lags and while it catches up:
    // quickly until the queue is full, then at about a chunk a millisecond,
    // so that a reader slowed by a loaded machine still catches up.
    if (i <= 150 ? i % 5 == 0 : i % 2 == 0) frames.push_back({{"sleepMs", i <= 150 ? 1 : 2}});
  }
  frames.push_back(endFrame(600));
  servingSidecar s(json{{"frames", frames}});
  ASSERT_TRUE(s.resolver);
  auto stream = s.Open();
  ASSERT_TRUE(stream) << stream.error().Message();
  std::vector<provider::Chunk> chunks;
  // Late at first, so that the queue fills and the rest waits for the
  // delivery task; then slow, then as fast as it can.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  while (auto c = (*stream)->Receive()) {
    chunks.push_back(std::move(*c));
    // One chunk per 150 microseconds is at most about six a millisecond, well above the rate of
    // arrival after chunk 150, so the backlog shrinks and the queue is fed directly again. From
    // chunk 450 on the reader doesn't pause at all.
    if (chunks.size() < 450) std::this_thread::sleep_for(std::chrono::microseconds(150));
  }
  EXPECT_EQ(texts(chunks), want);
  ASSERT_FALSE(chunks.empty());
  EXPECT_FALSE(chunks.back().Err) << chunks.back().Err.Message();
}

TEST(ExtensionProviderBridge, OpeningFailuresComeBackAtOnce) {
  {
    servingSidecar s(json{{"accepted", false}});
    ASSERT_TRUE(s.resolver);
    auto stream = s.Open();
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().Message(), "extension p declined provider stream \"plugin/p/fast/m1\"");
    // A declined open is still followed by a cancel for the same stream id, so the sidecar can
    // drop whatever it set up. It is waited for, as it may be recorded after Stream has returned.
    EXPECT_TRUE(s.home.WaitRecord("p", [&](const json& r) {
      return r.contains("frame") && r["frame"].value("method", "") == "extension/provider/stream/cancel" &&
             r["frame"]["params"].value("streamId", "") == s.StreamID();
    }));
  }
  {
    // The stream's generation already ran out of drain time: nothing is opened.
    servingSidecar s(json{{"frames", {textFrame(1, "a"), endFrame(1)}}});
    ASSERT_TRUE(s.resolver);
    s.owner->Gate->Publish(1);
    s.owner->Gate->WithDrainTTL(std::chrono::milliseconds(1));
    s.owner->Gate->BeginDrain(1);
    // 20 ms is well past the drain time of 1 ms, so the sweep that follows finds generation 1
    // overdue.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)s.owner->Gate->SweepExpiredDrains();
    // The rest of the block proves nothing unless the generation has really expired, hence the
    // ASSERT.
    ASSERT_TRUE(s.owner->Gate->IsExpired(1));
    auto stream = s.Open();
    ASSERT_FALSE(stream);
    EXPECT_TRUE(provider::IsStreamInterrupted(stream.error()));
    EXPECT_NE(stream.error().Message().find("generation 1 drain timed out"), std::string::npos);
    // That a frame was not sent can't be waited for, so a stray open gets 100 ms to show up in the
    // records first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(s.home.Received("p", "extension/provider/stream/open").empty());
  }
}

TEST(ExtensionProviderBridge, AHostRefAPluginServesIsAConflictUnlessThatPluginClaimsIt) {
  SidecarHome home;
  home.Add({.name = "p",
            .runtime = {{"capabilities", {"providers"}}},
            .script = {{"declaration", Declaration({{"providers", {{{"ref", "plugin/p/m"}}}}})}}});
  auto c = sidecar::StartClient(Background(), OptionsFor(home, "p"));
  ASSERT_TRUE(c) << c.error().Message();
  auto base = std::make_shared<provider::StaticResolver>();
  base->Descriptors = {hostDescriptor("plugin/p/m"), hostDescriptor("host/x")};
  // A strong capture is fine here: this resolver is never made the client's stream router, so the
  // two don't hold each other.
  auto clients = [c = *c] { return std::vector<ProviderClientPtr>{WrapSidecar(c)}; };
  auto conflict = Resolver::New({.Base = base, .Clients = clients, .Claims = {}, .Owner = nullptr});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Message(),
            "extension provider conflict: plugin \"p\" declares provider ref \"plugin/p/m\" that the host provider "
            "catalog already serves; declare \"provider:plugin/p/m\" in the plugin manifest's runtime.replaces to "
            "override it");
  // A claim counts only for the plugin that made it: with "q" as the claimant, "p" is still in
  // conflict.
  auto other = Resolver::New({.Base = base, .Clients = clients, .Claims = {{"provider:plugin/p/m", {.PluginID = "q"}}}, .Owner = nullptr});
  EXPECT_FALSE(other);
  auto claimed = Resolver::New({.Base = base, .Clients = clients, .Claims = {{"provider:plugin/p/m", {.PluginID = "p"}}}, .Owner = nullptr});
  ASSERT_TRUE(claimed) << claimed.error().Message();
  const auto catalog = (*claimed)->Catalog();
  ASSERT_FALSE(catalog.empty());
  // The base lists plugin/p/m first and host/x second. The claim takes the host's entry out, so
  // host/x moves to the front, and the loop makes sure the claimed ref doesn't return further
  // down.
  EXPECT_EQ(catalog[0].Ref, "host/x");
  for (size_t i = 1; i < catalog.size(); ++i) EXPECT_NE(catalog[i].Ref, "plugin/p/m");
  (void)(*c)->Close();
}

// A sidecar stand-in that accepts every stream; the test routes its notifications.
class acceptingClient final : public ProviderClient {
 public:
  bool Crashed() const override { return false; }
  Context Disconnected() const override { return life_; }
  // The declared ref is what lets "plugin/f/m" resolve without any process behind it.
  protocol::InitializeResult Handshake() const override {
    protocol::InitializeResult r;
    protocol::ProviderDescriptor d;
    d.Ref = "plugin/f/m";
    r.Providers.push_back(d);
    return r;
  }
  std::string PluginID() const override { return "f"; }
  Result<std::vector<protocol::ProviderDescriptor>> ProviderCatalog(const Context&) override { return Handshake().Providers; }
  void ProviderStreamCancel(std::string_view) override {}
  Result<protocol::StreamOpenResult> ProviderStreamOpen(const Context&, const protocol::StreamOpenParams& p) override {
    // Stream returns only after the open was answered, so the test can read id right after it and
    // address its chunks to this stream.
    id = p.StreamID;
    return protocol::StreamOpenResult{.Accepted = true};
  }
  std::string id;

 private:
  // Only the context is kept and nothing in the test cancels it, so the connection counts as alive
  // throughout and the stream has to be ended by the resolver's own limit.
  Context life_ = WithCancel(Background()).first;
};

// Seq 2 to 6 lie well inside the window of 256, so only the byte limit can end this stream.
TEST(ExtensionProviderBridge, ChunksWaitingOutOfOrderAreBoundedInBytes) {
  auto client = std::make_shared<acceptingClient>();
  auto r = Resolver::New({.Base = nullptr, .Clients = [client] { return std::vector<ProviderClientPtr>{client}; },
                          .Claims = {}, .Owner = NewRuntimeOwner(), .clock = nullptr});
  ASSERT_TRUE(r);
  auto p = (*r)->Resolve({.Ref = "plugin/f/m", .Effort = std::nullopt});
  ASSERT_TRUE(p);
  auto stream = (*p)->Stream(Background(), provider::Request{});
  ASSERT_TRUE(stream);
  // Each chunk is below the frame limit; seq 1 never comes, so all of them wait.
  const std::string big(7u << 20, 'x');
  // Four chunks of 7 MiB make 28 MiB and still fit in kStreamBufferedBytes, 32 MiB; the fifth, seq
  // 6, would make 35 MiB and ends the stream.
  for (int64_t seq = 2; seq <= 6; ++seq) {
    protocol::StreamChunkParams c;
    c.StreamID = client->id;
    c.Seq = seq;
    c.Chunk.Type = "text";
    c.Chunk.Text = big;
    (*r)->RouteStreamChunk(c);
  }
  const auto chunks = readAll(*stream);
  // The waiting chunks are dropped and not delivered past the gap, so the error is all the reader
  // gets.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].Err.Message(), "extension provider stream output overflow");
  EXPECT_EQ((*r)->OpenStreams(), 0u);
}

}  // namespace
}  // namespace qm::extension::providerext
