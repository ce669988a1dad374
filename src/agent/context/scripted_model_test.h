// A model behind the scripted provider server on 127.0.0.1, for tests that
// need a real model call (a summary, a fold) but no agent around it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "netclient/proxy.h"
#include "provider/anthropic/anthropic.h"
#include "provider/provider.h"
#include "provider/test_print.h"
#include "testing/provider_server.h"

namespace qm::agent {

struct ScriptedModel {
  testing::ScriptedProviderServer server;
  // The back-off waits the client was asked to sleep; none is slept.
  std::vector<Duration> header_waits;

  provider::ProviderPtr Anthropic() {
    provider::Config cfg;
    cfg.Name = "scripted";
    cfg.Model = "m";
    cfg.APIKey = "sk-test";
    cfg.BaseURL = server.AnthropicBaseURL();
    cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
    auto c = provider::anthropic::NewClient(cfg);
    EXPECT_TRUE(c) << c.error();
    (*c)->sleep = [this](const Context& ctx, Duration d) {
      header_waits.push_back(d);
      return !ctx.Done();
    };
    return *c;
  }
};

}  // namespace qm::agent
