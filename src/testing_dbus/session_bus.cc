/*
 * Runs a dbus-daemon for a test and answers on it as a tray watcher and a notification server. The
 * constructor spawns the daemon, reads its address from a pipe and starts a service thread, which
 * registers the objects, takes the bus names and then runs a GLib loop. Handlers on that thread
 * record calls in a shared state under its mutex; the test reads or waits for those records from
 * its own thread. Calls made by the test go through a second connection. The destructor must stop
 * the loop and join the thread before it frees what they use.
 */
#include "testing_dbus/session_bus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace qm::testing {

namespace {

// GDBus checks incoming calls against this description: a method not listed, or one with other
// argument types, is answered with an error and never reaches onMethod. A new method therefore
// needs an entry here as well as a branch there.
constexpr const char* kServices = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)XML";

}  // namespace

// Shared by the test's thread and the service thread. mu guards items, notes and nextID, and cv is
// signalled when either list grows. The GLib pointers are not guarded: they are set before the
// constructor returns and released by the destructor or at the end of the service thread.
struct SessionBus::state {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> items;
  std::vector<Notification> notes;
  uint32_t nextID = 1;

  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;  // the services' connection
  GDBusConnection* client = nullptr;  // the test's calls
  GDBusNodeInfo* node = nullptr;
  std::jthread thread;

  // Runs on the service thread. A call is recorded before it is answered, so a client that has its
  // reply can count on the test seeing the record.
  static void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* s = static_cast<state*>(data);
    const std::string m(method);
    if (m == "RegisterStatusNotifierItem") {
      const gchar* name = nullptr;
      g_variant_get(params, "(&s)", &name);
      // An item may register with an object path instead of a bus name; the caller's unique name
      // is recorded then. "/StatusNotifierItem" sent by ":1.5" is stored as ":1.5".
      std::string item = name && name[0] == '/' ? std::string(sender) : std::string(name ? name : "");
      {
        std::lock_guard lock(s->mu);
        s->items.push_back(item);
      }
      s->cv.notify_all();
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "RegisterStatusNotifierHost" || m == "CloseNotification") {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariant *actions = nullptr, *hints = nullptr;
      // The "&s" strings point into params and are copied below; the "@" values are new references
      // that must be released here.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      uint32_t id;
      {
        std::lock_guard lock(s->mu);
        s->notes.push_back({app, summary, body});
        // Ids run 1, 2, 3 and so on. A Notify that replaces an earlier one still adds a note and
        // takes a new id.
        id = s->nextID++;
      }
      g_variant_unref(actions);
      g_variant_unref(hints);
      s->cv.notify_all();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "qm-test", "quillmot", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                              gpointer data) {
    auto* s = static_cast<state*>(data);
    const std::string p(prop);
    if (p == "RegisteredStatusNotifierItems") {
      std::lock_guard lock(s->mu);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& i : s->items) g_variant_builder_add(&b, "s", i.c_str());
      return g_variant_builder_end(&b);
    }
    // A host is reported as present whether or not one has registered.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return nullptr;
  }
};

namespace {

// Opens a connection of its own rather than GLib's shared one. The message-bus flag makes GLib say
// Hello to the daemon, which gives the connection its unique name. Returns null on failure; the
// caller owns the result.
GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Asks the daemon for a well-known name. An error, no answer within 10 seconds and a reply other
// than 1 all give false.
bool ownName(GDBusConnection* conn, const char* name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!r) {
    if (err) g_error_free(err);
    return false;
  }
  guint32 answer = 0;
  g_variant_get(r, "(u)", &answer);
  g_variant_unref(r);
  return answer == 1;
}

}  // namespace

SessionBus::SessionBus(bool watcher, bool notifications) : st_(std::make_shared<state>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 1 does not inherit close-on-exec, so the daemon keeps just this end of
  // the pipe, and its end of file tells the reader below that the daemon has gone.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string printFd = "--print-address=1";
  // With --nofork the spawned pid stays the daemon's own, which the destructor needs to signal and
  // reap it.
  std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                             const_cast<char*>("--nofork"), printFd.data(), nullptr};
  pid_t pid = -1;
  // The daemon starts with no signal blocked: a test thread that keeps the
  // shut-down signals for a waiter (as the desktop's window start does) would
  // otherwise leave it deaf to the SIGTERM that ends it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawnp(&pid, "dbus-daemon", &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  // Stored before the address is read, so that the destructor also ends a daemon that never
  // printed one.
  daemon_ = pid;
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  if (line.empty()) return;

  // Set before the thread starts, because the thread reads node without a lock.
  st_->node = g_dbus_node_info_new_for_xml(kServices, nullptr);
  st_->client = connectTo(line);
  std::promise<bool> up;
  auto ready = up.get_future();
  // The lambda is mutable because set_value changes the promise it owns. Its copy of the shared
  // pointer keeps the state alive while the thread runs.
  st_->thread = std::jthread([s = st_, line, watcher, notifications, up = std::move(up)]() mutable {
    s->ctx = g_main_context_new();
    // GDBus delivers an object's calls on the context that is the thread's default at
    // registration. It must be pushed first, or the handlers would wait on a context this thread
    // does not run.
    g_main_context_push_thread_default(s->ctx);
    s->loop = g_main_loop_new(s->ctx, FALSE);
    s->conn = connectTo(line);
    bool ok = s->conn != nullptr;
    static const GDBusInterfaceVTable vt = {state::onMethod, state::onProperty, nullptr, {}};
    if (ok && watcher) {
      // The object is registered before its name is requested, so whoever sees the name finds the
      // object behind it.
      g_dbus_connection_register_object(s->conn, "/StatusNotifierWatcher",
                                        g_dbus_node_info_lookup_interface(s->node, "org.kde.StatusNotifierWatcher"),
                                        &vt, s.get(), nullptr, nullptr);
      ok = ownName(s->conn, "org.kde.StatusNotifierWatcher");
    }
    if (ok && notifications) {
      g_dbus_connection_register_object(s->conn, "/org/freedesktop/Notifications",
                                        g_dbus_node_info_lookup_interface(s->node, "org.freedesktop.Notifications"),
                                        &vt, s.get(), nullptr, nullptr);
      ok = ownName(s->conn, "org.freedesktop.Notifications");
    }
    // Lets the constructor go on before the loop runs. Calls that arrive in between wait in the
    // context.
    up.set_value(ok);
    if (ok) g_main_loop_run(s->loop);
    // The loop and the context are left to the destructor, which still needs them to post its
    // quit.
    if (s->conn) {
      g_dbus_connection_close_sync(s->conn, nullptr, nullptr);
      g_object_unref(s->conn);
    }
    g_main_context_pop_thread_default(s->ctx);
  });
  // get() blocks until the services are up or have failed. The address is published only when the
  // test's own connection is there too.
  if (ready.get() && st_->client) address_ = line;
}

SessionBus::~SessionBus() {
  if (st_->loop) {
    // The quit is posted as a source because a direct g_main_loop_quit before g_main_loop_run
    // would be lost. Attached to the context, it waits until the loop dispatches it.
    GSource* src = g_idle_source_new();
    g_source_set_callback(src, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, st_->loop, nullptr);
    g_source_attach(src, st_->ctx);
    g_source_unref(src);
  }
  // Must come before the releases below, as the thread uses loop and ctx to its end. Joining here
  // also means that the state, which holds the thread object, is not destroyed on that very
  // thread.
  if (st_->thread.joinable()) st_->thread.join();
  if (st_->client) {
    g_dbus_connection_close_sync(st_->client, nullptr, nullptr);
    g_object_unref(st_->client);
  }
  if (st_->loop) g_main_loop_unref(st_->loop);
  if (st_->ctx) g_main_context_unref(st_->ctx);
  if (st_->node) g_dbus_node_info_unref(st_->node);
  // daemon_ is still -1 when nothing was spawned, and kill with -1 would signal every process it
  // may reach.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
}

// Returns a copy, since the service thread may add to the list as soon as the lock is gone.
std::vector<std::string> SessionBus::Items() {
  std::lock_guard lock(st_->mu);
  return st_->items;
}

// Counts from the start of the bus, not from this call: enough earlier registrations return true
// at once, and an item registering twice counts twice. False means the limit passed first.
bool SessionBus::WaitForItems(size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] { return st_->items.size() >= n; });
}

std::vector<Notification> SessionBus::Notifications() {
  std::lock_guard lock(st_->mu);
  return st_->notes;
}

bool SessionBus::WaitForNotifications(size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] { return st_->notes.size() >= n; });
}

// args must be a tuple, so a single argument needs its comma: "('x',)" parses, "('x')" does not.
// Plain numbers become int32; other types need a prefix, as in "(uint32 5,)". Blocks for up to 20
// seconds.
Result<std::string> SessionBus::Call(const std::string& dest, const std::string& path, const std::string& iface,
                                     const std::string& method, const std::string& args) {
  if (!st_->client) return Failf("no bus");
  GError* err = nullptr;
  GVariant* params = g_variant_parse(nullptr, args.c_str(), nullptr, nullptr, &err);
  if (!params) {
    std::string msg = err ? err->message : "bad arguments";
    if (err) g_error_free(err);
    return Failf("parse {}: {}", args, msg);
  }
  GVariant* r = g_dbus_connection_call_sync(st_->client, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(),
                                            params, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
  if (!r) {
    std::string msg = err ? err->message : "failed";
    if (err) g_error_free(err);
    return Failf("{}.{}: {}", iface, method, msg);
  }
  gchar* text = g_variant_print(r, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(r);
  return out;
}

Result<std::string> SessionBus::Property(const std::string& dest, const std::string& path, const std::string& iface,
                                         const std::string& name) {
  auto r = Call(dest, path, "org.freedesktop.DBus.Properties", "Get", "('" + iface + "', '" + name + "')");
  if (!r) return r;
  // "(<value>,)": the variant's text without the tuple and angle brackets.
  std::string s = *r;
  // Drops two characters in front and three behind: "(<0>,)" has 6, so substr(2, 1) leaves "0". A
  // string value keeps its quotes.
  if (s.size() >= 4 && s.starts_with("(<") && s.ends_with(">,)")) s = s.substr(2, s.size() - 5);
  return s;
}

// An item with an empty picture list gives a Pixmap of 0 by 0 without bytes, not an error.
Result<SessionBus::Pixmap> SessionBus::IconPixmap(const std::string& dest) {
  if (!st_->client) return Failf("no bus");
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(st_->client, dest.c_str(), "/StatusNotifierItem",
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
  if (!r) {
    std::string msg = err ? err->message : "failed";
    if (err) g_error_free(err);
    return Failf("IconPixmap: {}", msg);
  }
  GVariant* boxed = nullptr;
  g_variant_get(r, "(v)", &boxed);
  Pixmap out;
  if (g_variant_n_children(boxed) > 0) {
    GVariant* first = g_variant_get_child_value(boxed, 0);
    GVariant* bytes = nullptr;
    g_variant_get(first, "(ii@ay)", &out.Width, &out.Height, &bytes);
    gsize n = 0;
    const auto* p = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
    // p points into bytes, so the copy has to be made before bytes is released.
    out.ARGB.assign(p, p + n);
    g_variant_unref(bytes);
    g_variant_unref(first);
  }
  g_variant_unref(boxed);
  g_variant_unref(r);
  return out;
}

}  // namespace qm::testing
