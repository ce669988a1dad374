// A window for tests that keeps every event it is asked to emit, in order:
// what the page would receive on its window bus.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/window.h"

namespace qm::desktop::windowtest {

// Only Emit has an effect; the other window calls do nothing or give fixed answers, so
// ToggleMaximise leaves IsMaximised false. Emit and seen share the lock, which lets a test read
// while another thread emits.
class BusWindow final : public platform::Window {
 public:
  struct Emitted {
    std::string name, text;
  };
  // Returns a copy made under the lock, so the caller can walk it while further events arrive.
  std::vector<Emitted> seen() {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  // The texts emitted under one name.
  std::vector<std::string> texts(const std::string& name) {
    std::vector<std::string> out;
    // Goes through seen rather than emitted_ and takes no lock here: mu_ is not recursive, and
    // seen locks it.
    for (const auto& e : seen()) {
      if (e.name == name) out.push_back(e.text);
    }
    return out;
  }
  // True when part occurs anywhere in a text emitted under name; an empty part matches as soon as
  // one such text exists.
  bool has(const std::string& name, const std::string& part) {
    for (const auto& t : texts(name)) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void Show() override {}
  void Hide() override {}
  void Minimise() override {}
  void StartMoveDrag() override {}
  void Unminimise() override {}
  void ToggleMaximise() override {}
  bool IsMaximised() override { return false; }
  void SetAlwaysOnTop(bool) override {}
  Result<std::vector<platform::ScreenGeometry>> Screens() override { return Fail(Errorf("no screens")); }
  platform::WindowSize Size() override { return {1440, 900}; }
  void SetSize(int, int) override {}
  void Centre() override {}
  void Emit(std::string_view name, std::string_view text) override {
    std::lock_guard lock(mu_);
    // The views are copied into strings because they need not outlive the call.
    emitted_.push_back({std::string(name), std::string(text)});
  }
  void Quit() override {}
  void OpenURL(std::string_view) override {}
  Result<std::string> PickFolder(std::string_view, std::string_view, bool) override { return std::string(); }
  Result<std::string> SaveFile(std::string_view, std::string_view) override { return std::string(); }

 private:
  std::mutex mu_;
  std::vector<Emitted> emitted_;
};

}  // namespace qm::desktop::windowtest
