// The desktop window: one native window hosting a web view whose page is
// served from the window's own URI scheme. Every request of the page to that
// scheme reaches the asset handler (the program answers it, on a thread of
// its own); the page calls bound methods with `window.qm.call(name, ...args)`
// (a promise of the method's JSON result) and hears window events through
// `window.qm.on(name, fn)`. The Linux build hosts WebKitGTK in GTK 3; a port
// to another system replaces its source file, never this interface.
//
// Every Window method may be called from any thread: the calls run on the
// window's main loop. Calls after the loop has ended do nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request of the page to the window's scheme.
struct AssetRequest {
  std::string Method;
  std::string Target;  // escaped path and query, such as "/rt/r1/status?x=1"
  HeaderList Headers;
  std::string Body;
};

// Where the answer of one request goes; usable from any thread. Start fixes
// the status and headers (the first call counts; Write and End start with 200
// when it was not called). Write blocks while the page has not read what came
// before and answers false once the page has gone. End completes the answer.
class AssetResponder {
 public:
  virtual ~AssetResponder() = default;
  virtual void Start(int status, const HeaderList& headers) = 0;
  virtual bool Write(std::string_view data) = 0;
  virtual void End() = 0;
};
using AssetResponderPtr = std::shared_ptr<AssetResponder>;

// Called on the main loop for each request; it must hand the work to another
// thread and return at once.
using AssetHandler = std::function<void(AssetRequest, AssetResponderPtr)>;

// The answer to one bound call: ok with the result's JSON, or the error's text.
using CallReply = std::function<void(bool ok, std::string json)>;
// Called on the main loop for each bound call: the method's name and the JSON
// array of its arguments. The reply may come later, from any thread.
using CallHandler = std::function<void(std::string name, std::string args, CallReply reply)>;

struct ScreenGeometry {
  int Width = 0;
  int Height = 0;
  int LogicalWidth = 0;  // in logical pixels, 0 when unknown
  int LogicalHeight = 0;
  bool Current = false;  // the screen the window is on
};

struct WindowSize {
  int Width = 0;
  int Height = 0;
};

class Window;

// The system dialogs, replaceable for tests. Each runs on the main loop; a
// cancelled dialog answers an empty path.
class WindowDialogs {
 public:
  virtual ~WindowDialogs() = default;
  virtual Result<std::string> PickFolder(Window& w, std::string_view title, std::string_view default_dir,
                                         bool allow_create) = 0;
  virtual Result<std::string> SaveFile(Window& w, std::string_view default_name, std::string_view title) = 0;
};

struct WindowOptions {
  std::string Title;
  int Width = 1024;
  int Height = 768;
  int MinWidth = 0;
  int MinHeight = 0;
  bool Frameless = false;
  bool StartHidden = false;
  bool ContextMenu = true;
  bool FileDrop = true;
  // The page's origin is Scheme://Host; Start is the first page's path.
  std::string Scheme = "quillmot";
  std::string Host = "app";
  std::string Start = "/";
  AssetHandler Assets;
  CallHandler Calls;
  // The system's dialogs when null.
  std::shared_ptr<WindowDialogs> Dialogs;
  // Once, when the window exists (before it is shown unless not StartHidden).
  std::function<void(Window&)> OnStartup;
  // Asked when the window is about to close; true keeps it open.
  std::function<bool()> OnBeforeClose;
  // Once, after the window has closed, before the run returns.
  std::function<void()> OnShutdown;
  // A navigation of the page to another origin, refused; the URL as asked.
  std::function<void(std::string)> OnForeignNavigation;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimise() = 0;
  virtual void Unminimise() = 0;
  virtual void ToggleMaximise() = 0;
  virtual bool IsMaximised() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  // Moves the window with the pointer for as long as the button last
  // pressed on the page stays down: a frameless window is dragged by the
  // title bar its page draws. Nothing happens once that button is up.
  virtual void StartMoveDrag() = 0;
  virtual Result<std::vector<ScreenGeometry>> Screens() = 0;
  virtual WindowSize Size() = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void Centre() = 0;
  // Delivers a window event with one text argument to the page's listeners.
  virtual void Emit(std::string_view name, std::string_view text) = 0;
  // Asks the window to close: the before-close callback decides.
  virtual void Quit() = 0;
  // Opens the URL in the user's browser.
  virtual void OpenURL(std::string_view url) = 0;
  virtual Result<std::string> PickFolder(std::string_view title, std::string_view default_dir, bool allow_create) = 0;
  virtual Result<std::string> SaveFile(std::string_view default_name, std::string_view title) = 0;
};

// Opens the window and runs its main loop on the calling thread until it has
// closed. An error when no window can be made (no display, say).
Error RunWindow(WindowOptions options);

}  // namespace qm::platform
