// The in-process bridge between the page and the core: each request of the
// page to the window's scheme becomes a serve::Request run by the hub's
// handler on a worker thread (never the window's), its reply streamed back
// as it is written; other paths are the front end's files (or, without
// them, the built-in page of the hub's first pane); bound calls run on
// workers too. No socket is involved.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/window.h"
#include "serve/http/http.h"

namespace qm::desktop {

class App;

// The origin the page has, which the bridge gives every request as its Host and Origin.
inline constexpr std::string_view kScheme = "quillmot";
inline constexpr std::string_view kSchemeHost = "app";

class Bridge {
 public:
  // files: the front end's folder; empty, the hub serves every path, the
  // built-in page included.
  Bridge(App& app, serve::Handler hub, std::string files);
  ~Bridge();  // ends every request still running and waits for it
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  platform::AssetHandler assets();
  platform::CallHandler calls();
  // Ends the requests still running (the window has gone).
  void stop();

  // One request, as the asset server's middleware passes it on.
  void serve(serve::ResponseWriter& w, serve::Request& r);

 private:
  void spawn(std::function<void(const Context&)> work);
  void reap();
  void serveFile(serve::ResponseWriter& w, const serve::Request& r);

  App& app_;
  serve::Handler hub_;
  std::string files_;
  Context ctx_;
  CancelFunc cancel_;
  struct worker {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu_;
  std::list<std::unique_ptr<worker>> workers_;
  bool stopped_ = false;
};

}  // namespace qm::desktop
