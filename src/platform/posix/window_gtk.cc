// The window on Linux: GTK 3 hosting WebKitGTK. The page's origin is a custom
// URI scheme whose requests go to the asset handler; the answer streams back
// through one end of a socket pair that WebKit reads as the response body.
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "platform/renderer_recovery.h"
#include "platform/window.h"

namespace qm::platform {

namespace {

// Makes the page's `window.qm`: bound calls over the script message handler,
// window events through _emit.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.qm) return;
  const listeners = new Map();
  window.qm = Object.freeze({
    call(name, ...args) {
      return window.webkit.messageHandlers.qm.postMessage(String(name) + "\n" + JSON.stringify(args))
        .then((text) => (text === "" ? undefined : JSON.parse(text)));
    },
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    _emit(name, text) {
      const set = listeners.get(name);
      if (!set) return;
      for (const fn of set) {
        try { fn(text); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";

// The text as a JavaScript string literal.
std::string jsString(std::string_view s) {
  // The two extra bytes are for the quotes; escapes can outgrow the reservation, which costs only
  // a reallocation.
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 arrive as the UTF-8 bytes E2 80 A8 and E2 80 A9. Older JavaScript
          // engines take them for line ends inside a literal, so they are escaped. Two bytes are
          // skipped here and the loop's own step passes the third.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

class gtkWindow;

// The system's file choosers.
class gtkDialogs final : public WindowDialogs {
 public:
  Result<std::string> PickFolder(Window& w, std::string_view title, std::string_view default_dir,
                                 bool allow_create) override;
  Result<std::string> SaveFile(Window& w, std::string_view default_name, std::string_view title) override;
};

// Public calls may come from other threads, while the GTK and WebKit objects belong to the main
// loop. Work without an answer goes through post, work with one through call, and both rest on
// dispatch. The object must be owned by a shared_ptr, because queued jobs keep it alive through
// shared_from_this. A job that finds window_ null knows that the widget is gone.
class gtkWindow final : public Window, public std::enable_shared_from_this<gtkWindow> {
 public:
  explicit gtkWindow(WindowOptions o) : opts_(std::move(o)) {
    // Dialogs given by the caller are kept. Filling in the GTK choosers otherwise is what lets
    // PickFolder and SaveFile use the pointer without a test.
    if (!opts_.Dialogs) opts_.Dialogs = std::make_shared<gtkDialogs>();
  }

  Error run();

  // ---- Window ----
  void Show() override {
    post([](gtkWindow& w) {
      gtk_widget_show_all(GTK_WIDGET(w.window_));
      gtk_window_present(w.window_);
    });
  }
  void Hide() override {
    post([](gtkWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window_)); });
  }
  void Minimise() override {
    post([](gtkWindow& w) { gtk_window_iconify(w.window_); });
  }
  void Unminimise() override {
    post([](gtkWindow& w) { gtk_window_deiconify(w.window_); });
  }
  void ToggleMaximise() override {
    post([](gtkWindow& w) {
      if (gtk_window_is_maximized(w.window_)) {
        gtk_window_unmaximize(w.window_);
      } else {
        gtk_window_maximize(w.window_);
      }
    });
  }
  bool IsMaximised() override {
    return call<bool>([](gtkWindow& w) { return gtk_window_is_maximized(w.window_) != FALSE; }, false);
  }
  void StartMoveDrag() override {
    post([](gtkWindow& w) {
      // The window manager continues a real button press, so with no button held there is nothing
      // to drag. The values were saved by onButton, because the event itself is gone by the time
      // this job runs.
      if (w.pressButton_ == 0) return;
      gtk_window_begin_move_drag(w.window_, static_cast<gint>(w.pressButton_), w.pressX_, w.pressY_, w.pressTime_);
    });
  }
  void SetAlwaysOnTop(bool on) override {
    post([on](gtkWindow& w) { gtk_window_set_keep_above(w.window_, on ? TRUE : FALSE); });
  }
  Result<std::vector<ScreenGeometry>> Screens() override {
    return call<Result<std::vector<ScreenGeometry>>>([](gtkWindow& w) { return w.screens(); },
                                                     Fail(Errorf("window: closed")));
  }
  WindowSize Size() override {
    return call<WindowSize>(
        [](gtkWindow& w) {
          WindowSize s;
          gtk_window_get_size(w.window_, &s.Width, &s.Height);
          return s;
        },
        WindowSize{});
  }
  void SetSize(int width, int height) override {
    post([width, height](gtkWindow& w) { gtk_window_resize(w.window_, width, height); });
  }
  void Centre() override {
    post([](gtkWindow& w) { w.centre(); });
  }
  void Emit(std::string_view name, std::string_view text) override {
    // Both texts become quoted literals, so quotes or line breaks in them cannot end the string
    // early. The script is built before posting, since the views may not outlive this call. The
    // window.qm&& test makes it do nothing in a page without the bridge.
    std::string js = "window.qm&&window.qm._emit(" + jsString(name) + "," + jsString(text) + ")";
    post([js = std::move(js)](gtkWindow& w) {
      webkit_web_view_evaluate_javascript(w.view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }
  void Quit() override {
    post([](gtkWindow& w) { w.requestClose(); });
  }
  void OpenURL(std::string_view url) override {
    // The address is copied because the job may run after the caller's text is gone. A failure to
    // open it is not reported; the error is only freed.
    post([u = std::string(url)](gtkWindow& w) {
      GError* err = nullptr;
      if (!gtk_show_uri_on_window(w.window_, u.c_str(), GDK_CURRENT_TIME, &err) && err) g_error_free(err);
    });
  }
  Result<std::string> PickFolder(std::string_view title, std::string_view default_dir, bool allow_create) override {
    // From another thread this blocks until the user has closed the chooser: call waits for the
    // job, and the job runs the dialog to its end.
    return call<Result<std::string>>(
        [t = std::string(title), d = std::string(default_dir), allow_create](gtkWindow& w) {
          return w.opts_.Dialogs->PickFolder(w, t, d, allow_create);
        },
        Fail(Errorf("window: closed")));
  }
  Result<std::string> SaveFile(std::string_view default_name, std::string_view title) override {
    return call<Result<std::string>>(
        [n = std::string(default_name), t = std::string(title)](gtkWindow& w) {
          return w.opts_.Dialogs->SaveFile(w, n, t);
        },
        Fail(Errorf("window: closed")));
  }

  // Null before run() has made the window and again after onDestroy. It is read without a lock, so
  // use it on the main loop.
  GtkWindow* native() const { return window_; }
  // The loop has ended: posted work is dropped.
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Runs fn on the main loop, later; dropped once the window has closed.
  void post(std::function<void(gtkWindow&)> fn) {
    // self keeps the object alive until the job is done. window_ is tested when the job runs, not
    // when it is posted, because the widget may be destroyed in between.
    dispatch([self = shared_from_this(), fn = std::move(fn)] {
      if (self->window_) fn(*self);
    }, nullptr);
  }

  // Runs fn on the main loop; when the loop has ended, dropped runs instead,
  // on the calling thread (may be null).
  void dispatch(std::function<void()> fn, std::function<void()> dropped) {
    // On the loop's own thread nothing is queued: fn runs before dispatch returns, even ahead of
    // jobs already waiting. A caller on that thread must not hold a lock that fn takes.
    if (onMain()) {
      fn();
      return;
    }
    // The lock is held from the test of closed_ until GLib has the job. run() sets closed_ under
    // the same lock and drains the loop afterwards, so a job accepted here is in place before that
    // drain starts.
    std::unique_lock lock(mu_);
    if (closed_) {
      // Unlocked first, since dropped may call closed() or dispatch again, and both take mu_.
      lock.unlock();
      if (dropped) dropped();
      return;
    }
    auto* job = new postedJob{std::move(fn), std::move(dropped)};
    job->handed.store(true, std::memory_order_release);
    // The job belongs to GLib from here on: runJob runs it, and deleteJob frees it whether it ran
    // or not.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runJob, job, deleteJob);
  }

  // Runs fn on the main loop and waits for its answer; `fallback` once closed.
  template <class T>
  T call(std::function<T(gtkWindow&)> fn, T fallback) {
    // Waiting on the loop's own thread would deadlock, as the loop could never reach the job, so
    // fn runs directly.
    if (onMain()) return window_ ? fn(*this) : std::move(fallback);
    // std::function needs captures that can be copied, so the promise and the fallback sit behind
    // shared pointers. Just one of the two lambdas below sets the promise: the first when the job
    // runs, the second when it is dropped. Both give a value without a window, so the waiting
    // get() returns.
    auto answer = std::make_shared<std::promise<T>>();
    auto got = answer->get_future();
    auto fb = std::make_shared<T>(std::move(fallback));
    dispatch([self = shared_from_this(), answer, fn = std::move(fn), fb] {
      answer->set_value(self->window_ ? fn(*self) : std::move(*fb));
    }, [answer, fb] { answer->set_value(std::move(*fb)); });
    return got.get();
  }

  const WindowOptions& options() const { return opts_; }

 private:
  struct postedJob {
    std::function<void()> fn;
    std::function<void()> dropped;
    bool ran = false;
    // The loop's hand-over takes GLib's own locks, which a thread checker
    // cannot see: this pair says that what the poster made is the loop's.
    std::atomic<bool> handed{false};
  };
  static gboolean runJob(gpointer data) {
    auto* job = static_cast<postedJob*>(data);
    (void)job->handed.load(std::memory_order_acquire);
    // Set before fn is called, because deleteJob also follows a normal run and must not call
    // dropped as well.
    job->ran = true;
    job->fn();
    return G_SOURCE_REMOVE;
  }
  static void deleteJob(gpointer data) {
    auto* job = static_cast<postedJob*>(data);
    (void)job->handed.load(std::memory_order_acquire);
    // A job removed without having run still owes its poster an answer, for instance to a thread
    // waiting in call.
    if (!job->ran && job->dropped) job->dropped();
    delete job;
  }

  // run() stores mainThread_ as its first step. Until then it holds the id of no thread, so this
  // is false everywhere.
  bool onMain() const { return std::this_thread::get_id() == mainThread_; }

  Result<std::vector<ScreenGeometry>> screens();
  void centre();
  void requestClose();
  std::string origin() const { return opts_.Scheme + "://" + opts_.Host; }

  static void onScheme(WebKitURISchemeRequest* request, gpointer data);
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data);
  // The page's last button press, where a move drag starts from.
  static gboolean onButton(GtkWidget*, GdkEventButton* event, gpointer data);
  static void onDestroy(GtkWidget*, gpointer data);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data);
  // The renderer's recovery: a terminated or unresponsive web process
  // reloads the page; navigations tell when the reload completed.
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static void onResponsiveChanged(GObject*, GParamSpec*, gpointer data);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data);
  void rendererFailed(ProcessFailedDiagnostic d, bool terminateFirst);

  WindowOptions opts_;
  std::thread::id mainThread_;
  // Borrowed pointers: GTK owns the widgets, and onDestroy sets both to null. Elsewhere null
  // therefore means that the window is gone.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Guards closed_, which other threads read. The widget, navigation and button state has no lock
  // and must stay on the main loop.
  std::mutex mu_;
  bool closed_ = false;
  // Set once a close is decided, so that a further request during the destruction does nothing.
  bool closing_ = false;
  std::unique_ptr<RendererRecovery> recovery_;
  uint64_t navigation_ = 0;     // the id of the navigation under way
  bool navigationFailed_ = false;
  bool terminating_ = false;    // the recovery itself ends a hung web process
  // The button held down on the page (0 when none), on the main loop only.
  guint pressButton_ = 0;
  gint pressX_ = 0, pressY_ = 0;
  guint32 pressTime_ = 0;
};

// ---- the answer of one scheme request ----

class gtkResponder final : public AssetResponder {
 public:
  // Body bytes go in at write_ and WebKit reads them from read_. The request is referenced because
  // the answer may come long after onScheme has returned. If socketpair fails, both ends stay -1
  // and Write reports false.
  gtkResponder(std::shared_ptr<gtkWindow> window, WebKitURISchemeRequest* request)
      : window_(std::move(window)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~gtkResponder() override {
    // End starts an answer that was never started, so a responder dropped unused still finishes
    // its request with an empty 200 while the window lives. After this call request_ is set only
    // if there was no socket pair.
    End();
    if (request_) {
      // Never started (the window closed first): let go of the request on the loop.
      auto* req = request_;
      request_ = nullptr;
      // The same release is given for both outcomes, so the reference is returned whether or not
      // the loop still takes work.
      window_->dispatch([req] { g_object_unref(req); }, [req] { g_object_unref(req); });
    }
  }

  void Start(int status, const HeaderList& headers) override {
    std::lock_guard lock(mu_);
    // The first call decides status and headers. Write and End call Start as well, so a handler
    // that wants anything but a bare 200 must call Start before them.
    if (started_) return;
    started_ = true;
    // Without a socket pair there is no body to stream; request_ stays set and the destructor
    // releases it.
    if (read_ < 0) return;
    auto* req = request_;
    request_ = nullptr;
    const int fd = read_;
    read_ = -1;
    auto held = std::make_shared<int>(fd);
    // Frees whatever the job did not pass on. When the window has closed the job is dropped, and
    // closing the read end here makes the writer's next send fail, where it would otherwise wait
    // for a reader that never comes.
    struct owned {
      WebKitURISchemeRequest* req;
      std::shared_ptr<int> fd;
      ~owned() {
        if (*fd >= 0) ::close(*fd);
        if (req) g_object_unref(req);
      }
    };
    // Built in place: a temporary copy would close the descriptor as it goes.
    auto own = std::shared_ptr<owned>(new owned{req, held});
    // status and headers are captured by value, since the caller's list may be gone before the job
    // runs.
    window_->post([own, status, headers](gtkWindow&) {
      // The stream only reads the descriptor; we close it once the stream is
      // gone, so every close of it is one the thread checker sees (a close
      // inside GLib is hidden from it, and the number's next use would read
      // as a race).
      GInputStream* in = g_unix_input_stream_new(*own->fd, FALSE);
      auto* reader = new streamEnd{*own->fd};
      reader->handed.store(true, std::memory_order_release);
      g_object_weak_ref(G_OBJECT(in), closeStreamEnd, reader);
      *own->fd = -1;
      // A length of -1 means unknown: the body lasts until the write end is closed.
      WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, -1);
      webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
      SoupMessageHeaders* sh = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [k, v] : headers) {
        // The response keeps its content type apart from its headers, so this one is set there and
        // appended below too. The name is matched without regard to case.
        if (ascii::EqualFold(k, "Content-Type")) webkit_uri_scheme_response_set_content_type(resp, v.c_str());
        soup_message_headers_append(sh, k.c_str(), v.c_str());
      }
      // The response takes ownership of sh, so it is not freed here. resp and in are released
      // below because their users hold references of their own.
      webkit_uri_scheme_response_set_http_headers(resp, sh);
      webkit_uri_scheme_request_finish_with_response(own->req, resp);
      g_object_unref(resp);
      g_object_unref(in);
    });
  }

  bool Write(std::string_view data) override {
    // Takes effect only if the handler has not given a status yet. It comes before writeMu_ is
    // locked, so the two mutexes are not nested.
    Start(200, {});
    std::lock_guard lock(writeMu_);
    if (write_ < 0) return false;
    // send may take only part of the data: if 4096 of 10000 bytes go out, the next round sends the
    // other 5904. It blocks while the socket's buffer is full, so a slow reader holds the handler
    // back.
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing after the reader has gone would raise SIGPIPE, which ends
      // the process by default. With it the call fails and the handler learns of it through false.
      ssize_t n = ::send(write_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(write_);
        // Marks the end as closed, so later writes fail at once and End does not close the number
        // a second time.
        write_ = -1;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void End() override {
    // An answer without a body must start too, or the page's request would stay open.
    Start(200, {});
    std::lock_guard lock(writeMu_);
    // Closing is what tells the reader that the body is complete. A Write under way holds
    // writeMu_, so the descriptor is not closed in the middle of a send. Further calls find -1 and
    // do nothing.
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  // The read end once a stream reads it: the stream may go on any of
  // WebKit's threads, and GLib's hand-over between them is invisible to the
  // thread checker, so this pair says the descriptor is the closer's.
  struct streamEnd {
    int fd = -1;
    std::atomic<bool> handed{false};
  };
  static void closeStreamEnd(gpointer data, GObject*) {
    auto* end = static_cast<streamEnd*>(data);
    (void)end->handed.load(std::memory_order_acquire);
    ::close(end->fd);
    delete end;
  }

  std::shared_ptr<gtkWindow> window_;
  WebKitURISchemeRequest* request_;
  // mu_ covers the start: started_, read_ and the hand-over of request_. writeMu_ covers write_
  // alone, so a send that blocks does not keep Start waiting.
  std::mutex mu_;
  std::mutex writeMu_;
  bool started_ = false;
  int read_ = -1;
  int write_ = -1;
};

// Turns a WebKit request into an AssetRequest and passes it to opts_.Assets with a responder. The
// responder holds the window and the request itself, so the handler may keep it and answer after
// this function has returned.
void gtkWindow::onScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<gtkWindow*>(data);
  AssetRequest ar;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  ar.Method = method && *method ? method : "GET";
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = self->origin();
  if (uri.size() >= origin.size() && ascii::EqualFold(std::string_view(uri).substr(0, origin.size()), origin)) {
    ar.Target = uri.substr(origin.size());
  } else {
    // Another host under the scheme: not the page's own origin.
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "foreign origin");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  if (ar.Target.empty() || ar.Target[0] != '/') ar.Target = "/" + ar.Target;
  // The fragment is for the page alone and is cut off, while the query stays: /a.js?v=1#top
  // becomes /a.js?v=1.
  if (size_t hash = ar.Target.find('#'); hash != std::string::npos) ar.Target.resize(hash);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer list) {
          static_cast<HeaderList*>(list)->emplace_back(name, value);
        },
        &ar.Headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    // The page's request body, held in memory by WebKit; bounded here all the same.
    constexpr size_t kMaxBody = 64u << 20;
    char buf[16384];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      ar.Body.append(buf, static_cast<size_t>(n));
      if (ar.Body.size() > kMaxBody) break;
    }
    g_object_unref(body);
  }
  auto responder = std::make_shared<gtkResponder>(self->shared_from_this(), request);
  if (self->opts_.Assets) {
    self->opts_.Assets(std::move(ar), responder);
  } else {
    // This has to come before End, which would otherwise start the answer as a 200.
    responder->Start(404, {});
    responder->End();
  }
}

// ---- bound calls ----

gboolean gtkWindow::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto* self = static_cast<gtkWindow*>(data);
  gchar* raw = jsc_value_to_string(value);
  std::string msg = raw ? raw : "";
  g_free(raw);
  // The bridge sends the name, a line break and the arguments as JSON: call("add", 1, 2) arrives
  // as add, a line break and [1,2]. JSON.stringify escapes line breaks inside the arguments, so
  // the first one separates the two. Without any, the whole text is the name and the argument list
  // is empty.
  const size_t nl = msg.find('\n');
  std::string name = msg.substr(0, nl);
  std::string args = nl == std::string::npos ? "[]" : msg.substr(nl + 1);
  // The answer may come after this handler has returned, so the reply and its script context are
  // both referenced here. ~pending gives the references back.
  webkit_script_message_reply_ref(reply);
  JSCContext* jsctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  struct pending {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
    std::atomic<bool> done{false};
    bool loopEnded = false;
    ~pending() {
      if (loopEnded) return;
      // Reached when the last copy of the answer function goes away unused. The page's promise is
      // then rejected, where it would otherwise stay pending.
      if (!done.load()) webkit_script_message_reply_return_error_message(reply, "the window closed");
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    }
  };
  // The reply belongs to the main loop; once the loop has ended it is left
  // alone (the engine's objects are not touched off its thread), but the
  // holder itself is still freed.
  auto p = std::shared_ptr<pending>(new pending{reply, jsctx}, [self = self->shared_from_this()](pending* q) {
    self->dispatch([q] { delete q; }, [q] {
      q->loopEnded = true;
      delete q;
    });
  });
  // The bound method may keep this and call it from another thread, since the work goes through
  // dispatch. Holding p keeps the reply alive for as long as an answer is possible.
  CallReply answer = [self = self->shared_from_this(), p](bool ok, std::string json) {
    self->dispatch([p, ok, json = std::move(json)] {
      // The first answer wins; a reply can be returned only once, so repeated calls end here.
      if (p->done.exchange(true)) return;
      if (ok) {
        // The JSON travels as a plain string, and the bridge parses it on the page's side.
        JSCValue* v = jsc_value_new_string(p->ctx, json.c_str());
        webkit_script_message_reply_return_value(p->reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(p->reply, json.c_str());
      }
    }, nullptr);
  };
  if (self->opts_.Calls) {
    self->opts_.Calls(std::move(name), std::move(args), std::move(answer));
  } else {
    answer(false, "no bound methods");
  }
  // TRUE tells WebKit that the reply is taken care of, even if it is returned later.
  return TRUE;
}

// ---- navigation, closing ----

gboolean gtkWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
  auto* self = static_cast<gtkWindow*>(data);
  // Other decisions, such as those about responses, are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  const std::string origin = self->origin();
  const bool own = uri.size() >= origin.size() &&
                   ascii::EqualFold(std::string_view(uri).substr(0, origin.size()), origin) &&
                   (uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
                    uri[origin.size()] == '#');
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // What gets here is not loaded. A foreign address goes to OnForeignNavigation, and the page's
  // own address asked for in a new window is dropped without a callback.
  webkit_policy_decision_ignore(decision);
  if (!own && self->opts_.OnForeignNavigation) self->opts_.OnForeignNavigation(uri);
  return TRUE;
}

gboolean gtkWindow::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) {
  // TRUE suppresses the menu and FALSE lets WebKit show it, so the option is inverted.
  return static_cast<gtkWindow*>(data)->opts_.ContextMenu ? FALSE : TRUE;
}

// Reports the failure together with the action that brings the page back. With terminateFirst the
// web process is still there but hung, and it has to be ended before a reload can help.
void gtkWindow::rendererFailed(ProcessFailedDiagnostic d, bool terminateFirst) {
  d.ProcessDescription = "WebKitWebProcess";
  recovery_->ProcessFailed(
      std::move(d),
      [this, terminateFirst]() -> Error {
        // The action may run after the widget is destroyed, so the view is tested when it runs.
        if (!view_) return Errorf("the window has closed");
        if (terminateFirst) {
          // Set before the call, so that onWebProcessTerminated knows this ending as the
          // recovery's own and does not report it as a second failure.
          terminating_ = true;
          webkit_web_view_terminate_web_process(view_);
        }
        webkit_web_view_reload(view_);
        return Error();
      },
      nullptr);
}

void gtkWindow::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<gtkWindow*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && self->terminating_) {
    // The flag stands for one termination and is used up here, so a later one is reported again.
    self->terminating_ = false;
    return;
  }
  ProcessFailedDiagnostic d;
  d.Kind = kRenderProcessExited;
  d.Reason = static_cast<int32_t>(reason);
  d.ReasonAvailable = true;
  self->rendererFailed(std::move(d), false);
}

void gtkWindow::onResponsiveChanged(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<gtkWindow*>(data);
  // The property notifies in both directions. A process that has become responsive again is no
  // failure.
  if (!self->view_ || webkit_web_view_get_is_web_process_responsive(self->view_)) return;
  ProcessFailedDiagnostic d;
  d.Kind = kRenderProcessUnresponsive;
  self->rendererFailed(std::move(d), true);
}

void gtkWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<gtkWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // Each load gets the next id, beginning with 1, and both callbacks pass it on so that a
    // completion can be matched to its start. The failure flag belongs to a single load and is
    // cleared with it.
    const uint64_t id = ++self->navigation_;
    self->navigationFailed_ = false;
    self->recovery_->NavigationStarting([id]() -> Result<uint64_t> { return id; });
  } else if (event == WEBKIT_LOAD_FINISHED) {
    const uint64_t id = self->navigation_;
    // WebKit emits load-failed before the finished event of the same load, so onLoadFailed has
    // already set the flag when it is read here.
    const bool ok = !self->navigationFailed_;
    self->recovery_->NavigationCompleted([id]() -> Result<uint64_t> { return id; },
                                         [ok]() -> Result<bool> { return ok; }, nullptr);
  }
}

gboolean gtkWindow::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<gtkWindow*>(data)->navigationFailed_ = true;
  // FALSE leaves the error page to WebKit.
  return FALSE;
}

void gtkWindow::requestClose() {
  if (!window_ || closing_) return;
  // True from OnBeforeClose keeps the window open. closing_ is still false then, so the next
  // request asks again.
  if (opts_.OnBeforeClose && opts_.OnBeforeClose()) return;
  closing_ = true;
  // This emits destroy; onDestroy then clears the pointers and ends gtk_main, which lets run() go
  // on to its shutdown.
  gtk_widget_destroy(GTK_WIDGET(window_));
}

gboolean gtkWindow::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<gtkWindow*>(data);
  self->requestClose();
  return TRUE;  // requestClose destroys the window itself when it may go
}

gboolean gtkWindow::onButton(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<gtkWindow*>(data);
  // The latest press replaces an earlier one, and only its own release clears it: after pressing
  // 1, pressing 3 and releasing 1, button 3 still counts as held. The extra events GDK sends for
  // double clicks match neither branch.
  if (event->type == GDK_BUTTON_PRESS) {
    self->pressButton_ = event->button;
    // Root coordinates are kept because gtk_window_begin_move_drag expects a place on the screen,
    // not one inside the page.
    self->pressX_ = static_cast<gint>(event->x_root);
    self->pressY_ = static_cast<gint>(event->y_root);
    self->pressTime_ = event->time;
  } else if (event->type == GDK_BUTTON_RELEASE && event->button == self->pressButton_) {
    self->pressButton_ = 0;
  }
  return FALSE;  // the page gets the press as well
}

void gtkWindow::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<gtkWindow*>(data);
  // Cleared before the loop ends, so jobs that run() still drains find no window and do nothing or
  // answer with their fallback.
  self->window_ = nullptr;
  self->view_ = nullptr;
  gtk_main_quit();
}

Result<std::vector<ScreenGeometry>> gtkWindow::screens() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return Fail(Errorf("window: no display"));
  GdkMonitor* current = nullptr;
  // There is no GdkWindow before the widget is realized; in that case no screen is marked Current.
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) {
    current = gdk_display_get_monitor_at_window(display, gw);
  }
  std::vector<ScreenGeometry> out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    ScreenGeometry s;
    // GDK reports geometry in logical units, so the pixel size is that times the scale: 1920 by
    // 1080 at scale 2 gives 3840 by 2160. The max keeps the factor at 1 or more.
    s.Width = g.width * scale;
    s.Height = g.height * scale;
    s.LogicalWidth = g.width;
    s.LogicalHeight = g.height;
    s.Current = m == current;
    out.push_back(s);
  }
  return out;
}

void gtkWindow::centre() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkMonitor* m = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) m = gdk_display_get_monitor_at_window(display, gw);
  // The monitor under the window comes first, then the primary one, then the first in the list. A
  // display may have no primary monitor, and with none at all the window stays where it is.
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  // The monitor's own offset is added so that the window stays on it: at x 1920 and 1920 wide, a
  // window of 800 goes to 1920 + 560 = 2480. A window larger than the monitor would give a
  // negative margin, which max turns into 0 to keep its top left corner visible.
  gtk_window_move(window_, g.x + std::max(0, (g.width - w) / 2), g.y + std::max(0, (g.height - h) / 2));
}

// Builds the web view and the window, runs the main loop until the window is destroyed, then shuts
// down. The calling thread becomes the one that owns GTK, and it stays blocked here for the
// window's whole life.
Error gtkWindow::run() {
  mainThread_ = std::this_thread::get_id();
  // gtk_init would end the process when there is no display; the check form lets the caller have
  // an error.
  if (!gtk_init_check(nullptr, nullptr)) return Errorf("window: cannot open the display");
  // GTK's start made the windows' class the program name with its first
  // letter upper-cased; the program identity is the name as given.
  if (const char* name = g_get_prgname()) gdk_set_program_class(name);

  // An ephemeral context keeps cookies, caches and storage in memory, so nothing of the page's
  // data is left on disk.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(ctx, opts_.Scheme.c_str(), onScheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  // A custom scheme is not treated like https by default. Marking it secure opens the web features
  // reserved for secure origins, and the next call lets CORS requests use the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sm, opts_.Scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, opts_.Scheme.c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Injecting at document start puts window.qm in place before the page's own scripts run. Frames
  // inside the page get no bridge.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // Connected before the handler name is registered, so that no message can arrive while nobody
  // listens.
  g_signal_connect(ucm, "script-message-with-reply-received::qm", G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qm", nullptr);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onButton), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(onButton), this);
  // Made before the signals below are connected, since their handlers use recovery_ without
  // testing it.
  recovery_ = std::make_unique<RendererRecovery>(DefaultClock(), [](Error e) {
    g_printerr("window: %s\n", e.Message().c_str());
  });
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(onResponsiveChanged), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  // Without FileDrop the view stops being a drop target, so a file dragged onto it is not taken by
  // the page.
  if (!opts_.FileDrop) gtk_drag_dest_unset(GTK_WIDGET(view_));

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, opts_.Title.c_str());
  gtk_window_set_default_size(window_, opts_.Width, opts_.Height);
  if (opts_.MinWidth > 0 || opts_.MinHeight > 0) {
    GdkGeometry geo{};
    geo.min_width = opts_.MinWidth;
    geo.min_height = opts_.MinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window_, opts_.Frameless ? FALSE : TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  gtk_widget_show(GTK_WIDGET(view_));
  // Realizing creates the GdkWindow even when the window starts hidden, so Screens and Centre can
  // find the current monitor from within OnStartup.
  gtk_widget_realize(GTK_WIDGET(window_));

  const std::string start = origin() + (opts_.Start.empty() ? "/" : opts_.Start);
  webkit_web_view_load_uri(view_, start.c_str());
  // Runs on the loop's thread, so Window calls made inside it act at once without waiting for
  // gtk_main. It comes before the window is shown, which lets it set size and place unseen.
  if (opts_.OnStartup) opts_.OnStartup(*this);
  if (!opts_.StartHidden) gtk_widget_show_all(GTK_WIDGET(window_));

  gtk_main();

  {
    std::lock_guard lock(mu_);
    // Set before the drain: from here on dispatch from other threads takes the dropped path, so
    // the queue can only shrink on their account.
    closed_ = true;
  }
  // Work posted before the close still runs (or drops) so that no caller waits for good.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (opts_.OnShutdown) opts_.OnShutdown();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_object_unref(ucm);
  g_object_unref(ctx);
  return Error();
}

// Runs a file chooser to its end: the chosen path, empty when cancelled.
std::string runChooser(GtkWidget* dlg) {
  std::string out;
  // gtk_dialog_run turns a nested main loop, so posted jobs and page calls go on while the chooser
  // is open.
  if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
    // The name is null when the choice has no local path; the caller then sees the same empty text
    // as for a cancelled dialog.
    if (f) out = f;
    g_free(f);
  }
  gtk_widget_destroy(dlg);
  return out;
}

Result<std::string> gtkDialogs::PickFolder(Window& w, std::string_view title, std::string_view default_dir,
                                           bool allow_create) {
  // The cast requires w to be a gtkWindow, which holds for calls that come through
  // gtkWindow::PickFolder.
  auto& gw = static_cast<gtkWindow&>(w);
  // GTK wants text that ends in a null byte, which a string_view does not promise.
  std::string t(title);
  GtkWidget* dlg = gtk_file_chooser_dialog_new(t.c_str(), gw.native(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                               "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dlg), allow_create ? TRUE : FALSE);
  if (!default_dir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), std::string(default_dir).c_str());
  return runChooser(dlg);
}

Result<std::string> gtkDialogs::SaveFile(Window& w, std::string_view default_name, std::string_view title) {
  auto& gw = static_cast<gtkWindow&>(w);
  std::string t(title);
  GtkWidget* dlg = gtk_file_chooser_dialog_new(t.c_str(), gw.native(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  // GTK itself asks before an existing file is chosen, so a returned path may name a file the user
  // has agreed to replace.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dlg), TRUE);
  if (!default_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dlg), std::string(default_name).c_str());
  return runChooser(dlg);
}

}  // namespace

Error RunWindow(WindowOptions options) {
  // The window must live in a shared_ptr, as its jobs call shared_from_this. Responders and
  // pending replies may keep it alive after run has returned; work they hand over then is dropped.
  auto w = std::make_shared<gtkWindow>(std::move(options));
  return w->run();
}

}  // namespace qm::platform
