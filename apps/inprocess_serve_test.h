// A pane of the served program assembled in this process: the hub over the
// program's own serve runtime, listening on 127.0.0.1, in a private home. A
// test writes its home and workspace, then opens the pane; every build's
// result passes through the test's hook.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "boot/register.h"
#include "config/test_env.h"
#include "serve/hub.h"
#include "serve/listener.h"
#include "serve_fixture_test.h"
#include "serve_runtime.h"

namespace qm::servetest {

class InProcessServe : public config::testenv::ConfigEnvTest, protected PaneRequests {
 protected:
  // Opens the pane on workspace ws; onBuilt sees each successful build.
  void openPane(const std::filesystem::path& ws, std::function<void(const serve::BuildResult&)> onBuilt) {
    boot::RegisterAll();
    serve::HubOptions ho;
    ho.Auth.Mode = "none";
    if (!token_.empty()) {
      ho.Auth.Mode = "token";
      ho.Auth.Token = token_;
    }
    ho.Grant = grant_;
    ho.Build = [onBuilt = std::move(onBuilt)](const Context& ctx,
                                              const serve::RuntimeOptions& ro) -> Result<serve::BuildResult> {
      auto built = app::BuildServeRuntime(ctx, ro);
      if (built && onBuilt) onBuilt(*built);
      return built;
    };
    hub_ = std::make_unique<serve::Hub>(std::move(ho));
    auto opened = hub_->Open(Background(), ws.string(), "", "");
    ASSERT_TRUE(opened) << opened.error().Message();
    auto listener = serve::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().Message();
    listener_ = std::move(*listener);
    const std::string addr = listener_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    std::tie(ctx_, stop_) = WithCancel(Background());
    serving_ = std::thread([this, h = hub_->Handler()] { (void)serve::RunGracefulListener(ctx_, *listener_, h); });
  }
  // The same pane with the grants the desktop gives every pane.
  void openGrantedPane(const std::filesystem::path& ws, std::function<void(const serve::BuildResult&)> onBuilt) {
    grant_ = [](const serve::ServerPtr& s) {
      s->AllowWorkspaceSwitch();
      s->AllowAccountAuth();
      s->AllowProviderEdit();
    };
    openPane(ws, std::move(onBuilt));
  }
  void TearDown() override {
    stop_();  // a default one does nothing
    if (serving_.joinable()) serving_.join();
    if (hub_) hub_->Shutdown();
  }

  // Set before openPane with token_ (the gate's token, "none" when empty): the host's grant of each pane.
  std::function<void(const serve::ServerPtr&)> grant_;
  std::unique_ptr<serve::Hub> hub_;
  std::unique_ptr<serve::Listener> listener_;
  Context ctx_;
  CancelFunc stop_;
  std::thread serving_;
};

}  // namespace qm::servetest
