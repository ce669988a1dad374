#include "boot/sink_chain.h"

#include <chrono>

#include <gtest/gtest.h>

#include "config/config.h"
#include "event/recording_sink_test.h"
#include "provider/usage.h"

namespace qm::boot {
namespace {

event::Event textDelta(std::string text) {
  event::Event e;
  e.Kind = event::Kind::kText;
  e.Text = std::move(text);
  return e;
}

event::Event usageEvent() {
  event::Event e;
  e.Kind = event::Kind::kUsage;
  auto u = std::make_shared<provider::Usage>();
  u->PromptTokens = 1000;
  u->CompletionTokens = 500;
  e.Usage = u;
  e.Pricing = std::make_shared<const provider::Pricing>(provider::Pricing{0, 2, 8, "USD"});
  return e;
}

TEST(SinkChain, DeltasMergeAndUsageArrivesPriced) {
  auto sink = std::make_shared<event::RecordingSink>();
  auto tee = newSinkChain(std::make_shared<const config::Config>(config::Default()), sink, "");
  tee->Emit(textDelta("a"));
  const auto before = std::chrono::steady_clock::now();
  tee->Emit(textDelta("b"));
  tee->Emit(textDelta("c"));
  // On a loaded machine the window may close between the two; they join only within it.
  const bool within = std::chrono::steady_clock::now() - before < kCoalesceWindow;
  tee->Emit(usageEvent());
  ASSERT_TRUE(sink->WaitFor(3));
  auto events = sink->Events();
  // The first delta passes at once; the next two join; the usage event releases them.
  std::string joined;
  size_t texts = 0;
  for (const auto& e : events) {
    if (e.Kind == event::Kind::kText) {
      joined += e.Text;
      ++texts;
    }
  }
  EXPECT_EQ(joined, "abc");
  if (within) {
    EXPECT_LE(texts, 2u);
  }
  ASSERT_EQ(events.back().Kind, event::Kind::kUsage);
  EXPECT_TRUE(events.back().CostQuote);
}

TEST(SinkChain, OnlyKnownSurfacesGetARecorder) {
  std::vector<std::string> recorded;
  auto saved = statsRecorderFactory();
  statsRecorderFactory() = [&](event::SinkPtr inner, std::string_view, std::string_view source) {
    recorded.emplace_back(source);
    return inner;
  };
  auto cfg = std::make_shared<const config::Config>(config::Default());
  auto sink = std::make_shared<event::RecordingSink>();
  for (const char* source : {"desktop", "", "web", "serve"}) (void)quotedSink(cfg, sink, source);
  statsRecorderFactory() = saved;
  EXPECT_EQ(recorded, (std::vector<std::string>{"desktop", "serve"}));
  // Without a caller's sink the chain ends in NopSink and still takes events.
  newSinkChain(cfg, nullptr, "desktop")->Emit(usageEvent());
}

}  // namespace
}  // namespace qm::boot
