// The program's libraries, registered as its start-up registers them: every
// provider kind a configuration can name builds a provider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/adapters/adapters.h"
#include "provider/provider.h"

namespace {

TEST(Startup, EveryProviderKindResolves) {
  qm::provider::adapters::RegisterKinds();
  qm::provider::adapters::RegisterKinds();  // a second call changes nothing

  const std::vector<std::string> want = {"anthropic", "dashscope-responses", "openai", "responses"};
  EXPECT_EQ(qm::provider::Kinds(), want);
  for (const std::string& kind : want) {
    qm::provider::Config cfg;
    cfg.Name = "p";
    cfg.BaseURL = "https://api.example.com/v1";
    cfg.Model = "m";
    auto p = qm::provider::New(kind, cfg);
    ASSERT_TRUE(p) << kind << ": " << p.error().Message();
    EXPECT_NE(*p, nullptr) << kind;
  }
}

}  // namespace
