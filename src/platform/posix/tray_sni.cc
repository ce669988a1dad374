// The tray on Linux: a StatusNotifierItem ("org.kde.StatusNotifierItem-<pid>-<n>")
// whose menu is a com.canonical.dbusmenu object, both on a private connection
// to the session bus served by the tray's own thread and main context. The
// item registers with the StatusNotifierWatcher when one is there and again
// whenever one appears.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/system_tray.h"

namespace qm::platform {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks calls against this text before they reach onMethod or onGetProperty, so a member
// added here needs a branch there, and the values built there must have the types declared here.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)XML";

// One entry of the menu. With separator set, itemProps sends neither label nor state.
struct menuItem {
  TrayItem id = 0;
  std::string label;
  std::string tooltip;
  bool separator = false;
  bool checkbox = false;
  bool checked = false;
  bool enabled = true;
};

// Two sides meet here. Callers change icon, tooltip and items under mu_ and then send a signal
// that something changed; the tray's thread answers the reads of the bus from the same fields in
// onMethod and onGetProperty. Clicks go the other way, from the bus through clicked into the
// channel. mu_ is not recursive: signal, layoutChanged, pixmaps and layout take it themselves and
// must be called without it, while itemProps expects it to be held.
class sniTray final : public Tray, public std::enable_shared_from_this<sniTray> {
 public:
  sniTray() : clicks_(std::make_shared<Channel<TrayItem>>(16)) {}

  // The signal carries no image: a host answers it by reading IconPixmap, which pixmaps builds
  // from icon_. The lock ends before signal, which takes it again.
  void SetIcon(const TrayImage& image) override {
    {
      std::lock_guard lock(mu_);
      icon_ = image;
    }
    signal(kItemPath, kItemInterface, "NewIcon", nullptr);
  }
  void SetTooltip(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      tooltip_ = std::string(text);
    }
    signal(kItemPath, kItemInterface, "NewToolTip", nullptr);
  }
  TrayItem AddItem(std::string_view title, std::string_view tooltip) override {
    menuItem m;
    m.label = std::string(title);
    m.tooltip = std::string(tooltip);
    return add(std::move(m));
  }
  // A click does not flip the box. It only puts the id in the channel, and the mark changes when
  // SetChecked is called.
  TrayItem AddCheckbox(std::string_view title, bool checked) override {
    menuItem m;
    m.label = std::string(title);
    m.checkbox = true;
    m.checked = checked;
    return add(std::move(m));
  }
  void AddSeparator() override {
    menuItem m;
    m.separator = true;
    add(std::move(m));
  }
  void Disable(TrayItem item) override {
    change(item, [](menuItem& m) { m.enabled = false; });
  }
  void SetTitle(TrayItem item, std::string_view title) override {
    change(item, [t = std::string(title)](menuItem& m) { m.label = t; });
  }
  void SetChecked(TrayItem item, bool checked) override {
    change(item, [checked](menuItem& m) { m.checked = checked; });
  }
  std::shared_ptr<Channel<TrayItem>> Clicks() override { return clicks_; }
  void OnLeftClick(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    leftClick_ = std::move(fn);
  }

  // The loop: runs on the tray's thread until quit.
  void run(std::function<void(Tray&)> ready, std::function<void()> exit, std::promise<void> started) {
    {
      std::lock_guard lock(life_);
      ctx_ = g_main_context_new();
      loop_ = g_main_loop_new(ctx_, FALSE);
    }
    // Makes GDBus deliver the callbacks registered in connect to this context, and so to this
    // thread.
    g_main_context_push_thread_default(ctx_);
    // RunTray waits for this, so a Stop on the loop it returns finds loop_ set.
    started.set_value();
    // Without a bus the loop does not run and ready is not called, yet the channel is closed and
    // exit is called all the same.
    if (connect()) {
      // Early enough, since onNameAcquired, which takes it, is dispatched only once the loop runs.
      ready_ = std::move(ready);
      g_main_loop_run(loop_);
      teardown();
    }
    clicks_->Close();
    if (exit) exit();
    {
      std::lock_guard lock(life_);
      // From here on quit returns at once, so loop_ and ctx_ can be released without a source
      // being attached to them meanwhile.
      ended_ = true;
    }
    // Drops only the reference of run; a quit source still attached holds its own.
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    // Sources still attached (the quit's own) go with the context.
    while (g_main_context_pending(ctx_)) g_main_context_iteration(ctx_, FALSE);
    g_main_context_unref(ctx_);
  }

  // From any thread; a source of the tray's context, so that a quit asked
  // before the loop runs still ends it.
  void quit() {
    std::lock_guard lock(life_);
    // Nothing to do before run has made the loop, after it has ended, or while an earlier quit is
    // on its way.
    if (quitting_ || !loop_ || ended_) return;
    quitting_ = true;
    GSource* src = g_idle_source_new();
    g_source_set_callback(src, [](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_REMOVE;
    }, g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    // life_ is still held, so run cannot get as far as releasing ctx_ in between. The context
    // takes its own reference to the source, and the one made here is dropped next.
    g_source_attach(src, ctx_);
    g_source_unref(src);
  }

 private:
  // Separators use up ids too: an item, a separator and another item get 1, 2 and 3. The caller is
  // given 0 for the separator, which no entry has, as 0 is the root of the menu in layout.
  TrayItem add(menuItem m) {
    TrayItem id;
    // Read first, because m is moved into the list below.
    const bool separator = m.separator;
    {
      std::lock_guard lock(mu_);
      id = m.id = next_++;
      items_.push_back(std::move(m));
      ++revision_;
    }
    layoutChanged();
    return separator ? 0 : id;
  }
  // An unknown id, 0 included, changes nothing and sends nothing. fn runs under mu_, so it must
  // not call back into the tray.
  void change(TrayItem item, const std::function<void(menuItem&)>& fn) {
    {
      std::lock_guard lock(mu_);
      bool found = false;
      for (auto& m : items_) {
        if (m.id == item) {
          fn(m);
          found = true;
        }
      }
      if (!found) return;
      ++revision_;
    }
    layoutChanged();
  }
  // Parent 0 is the root, so a host fetches the whole menu again. The revision is read afresh:
  // when two threads change the menu at once, both signals may carry the newer number, which is
  // also what layout then reports.
  void layoutChanged() {
    uint32_t rev;
    {
      std::lock_guard lock(mu_);
      rev = revision_;
    }
    signal(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", rev, 0));
  }
  // Thread-safe in GDBus; dropped before the connection exists.
  void signal(const char* path, const char* iface, const char* name, GVariant* args) {
    // The extra reference keeps the connection alive if teardown drops its own meanwhile, and lets
    // the signal go out without mu_ held.
    GDBusConnection* conn = nullptr;
    {
      std::lock_guard lock(mu_);
      if (conn_) conn = G_DBUS_CONNECTION(g_object_ref(conn_));
    }
    if (!conn) {
      // args comes in as a floating reference, which the emit call would have consumed. Sinking it
      // and dropping it frees it.
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    g_dbus_connection_emit_signal(conn, nullptr, path, iface, name, args, nullptr);
    g_object_unref(conn);
  }

  // The order matters: both objects are registered and conn_ is set before the name is asked for,
  // so whoever sees the name can read the item at once. A false return leaves nothing for teardown
  // to undo.
  bool connect() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) {
      g_printerr("tray: no session bus: %s\n", err ? err->message : "unknown");
      if (err) g_error_free(err);
      return false;
    }
    // As a message bus connection it makes the opening Hello call itself; without that the bus
    // would accept no request for a name.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!conn) {
      g_printerr("tray: cannot reach the session bus: %s\n", err ? err->message : "unknown");
      if (err) g_error_free(err);
      return false;
    }
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // One table serves both objects, and the handlers tell them apart by the interface name. There
    // is no setter, since the properties are all read-only.
    static const GDBusInterfaceVTable vtable = {onMethod, onGetProperty, nullptr, {}};
    itemReg_ = g_dbus_connection_register_object(conn, kItemPath, g_dbus_node_info_lookup_interface(node_, kItemInterface),
                                                 &vtable, this, nullptr, nullptr);
    menuReg_ = g_dbus_connection_register_object(conn, kMenuPath, g_dbus_node_info_lookup_interface(node_, kMenuInterface),
                                                 &vtable, this, nullptr, nullptr);
    static std::atomic<int> serial{0};
    // In process 4242 the first tray to get here is org.kde.StatusNotifierItem-4242-1 and the next
    // one ends in -2, so several trays can live in one process.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    {
      std::lock_guard lock(mu_);
      conn_ = conn;
    }
    // With DO_NOT_QUEUE a name that is already taken is refused instead of waited for, which leads
    // to onNameLost and ends the tray.
    ownerID_ = g_bus_own_name_on_connection(conn, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onNameAcquired,
                                            onNameLost, this, nullptr);
    // The callback also comes for a watcher that is on the bus already.
    watchID_ = g_bus_watch_name_on_connection(conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, onWatcherAppeared,
                                              nullptr, this, nullptr);
    return true;
  }

  // Undoes connect on the tray's thread. The watch and the name go first, while the connection
  // still works. Then conn_ is cleared, so that signal drops what other threads still send, and
  // the connection is flushed before it is closed to let queued messages out.
  void teardown() {
    if (watchID_) g_bus_unwatch_name(watchID_);
    if (ownerID_) g_bus_unown_name(ownerID_);
    GDBusConnection* conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
      conn_ = nullptr;
    }
    if (conn) {
      if (itemReg_) g_dbus_connection_unregister_object(conn, itemReg_);
      if (menuReg_) g_dbus_connection_unregister_object(conn, menuReg_);
      g_dbus_connection_flush_sync(conn, nullptr, nullptr);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }

  // Called when the name is acquired and when a watcher appears, in either order. A watcher seen
  // first is passed over by the owned_ test, and onNameAcquired then makes up for it. conn needs
  // no extra reference, as only teardown clears it, on this same thread. No reply is waited for.
  void registerWithWatcher() {
    GDBusConnection* conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    if (!conn || !owned_) return;
    g_dbus_connection_call(conn, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }

  static void onNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<sniTray*>(data);
    self->owned_ = true;
    self->registerWithWatcher();
    // Runs inside the loop, with the name owned and the connection in place. No bus call is
    // answered until ready returns, so it should not block.
    if (auto ready = std::move(self->ready_)) ready(*self);
  }
  // Comes when the name is refused, when it is lost later and when the connection closes. The tray
  // ends in each case, but the message is printed only if the name was not held.
  static void onNameLost(GDBusConnection*, const gchar* name, gpointer data) {
    auto* self = static_cast<sniTray*>(data);
    if (!self->owned_) g_printerr("tray: cannot own the bus name %s\n", name);
    self->owned_ = false;
    self->quit();
  }
  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<sniTray*>(data)->registerWithWatcher();
  }

  // Gives an array with the one icon, or an empty array when there is no image or its byte count
  // does not fit its size: 16 by 16 needs exactly 1024 bytes.
  GVariant* pixmaps() {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    std::lock_guard lock(mu_);
    if (icon_.Width > 0 && icon_.Height > 0 &&
        icon_.RGBA.size() == static_cast<size_t>(icon_.Width) * static_cast<size_t>(icon_.Height) * 4) {
      // ARGB32 in network byte order.
      std::vector<uint8_t> argb(icon_.RGBA.size());
      // Moves alpha to the front: the RGBA pixel 10, 20, 30, 255 becomes 255, 10, 20, 30.
      for (size_t i = 0; i + 3 < icon_.RGBA.size(); i += 4) {
        argb[i] = icon_.RGBA[i + 3];
        argb[i + 1] = icon_.RGBA[i];
        argb[i + 2] = icon_.RGBA[i + 1];
        argb[i + 3] = icon_.RGBA[i + 2];
      }
      // Copies the pixels, so argb may go at the end of the block.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", icon_.Width, icon_.Height, bytes);
    }
    return g_variant_builder_end(&b);
  }

  // The result is floating: it has to go into another variant, which takes it over, or be sunk and
  // dropped as GetProperty does.
  GVariant* itemProps(const menuItem& m) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (m.separator) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(m.label.c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(m.enabled));
      if (m.checkbox) {
        g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(m.checked ? 1 : 0));
      }
    }
    g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
  }

  // The menu is flat: the root has all items as children, and each child has an empty list of its
  // own. Revision and items are read under one lock, so the number belongs to the list that is
  // sent.
  GVariant* layout() {
    std::lock_guard lock(mu_);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (const auto& m : items_) {
      // The @ in the format takes a finished variant together with its floating reference, so
      // nothing is freed here.
      GVariant* child = g_variant_new("(i@a{sv}@av)", m.id, itemProps(m), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
      g_variant_builder_add(&children, "v", child);
    }
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(u(i@a{sv}@av))", revision_, 0, g_variant_builder_end(&root),
                         g_variant_builder_end(&children));
  }

  // A host may still act on an older layout, so ids that are unknown, disabled or separators are
  // ignored. This is the tray's thread, which must not wait for a slow reader, hence TrySend with
  // its result dropped.
  void clicked(TrayItem id) {
    bool known = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& m : items_) known = known || (m.id == id && !m.separator && m.enabled);
    }
    if (known) (void)clicks_->TrySend(id);
  }

  // Runs on the tray's thread. Each path has to answer inv exactly once, or the caller would wait
  // until its call times out.
  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<sniTray*>(data);
    const std::string_view m(method);
    if (std::string_view(iface) == kItemInterface) {
      if (m == "Activate") {
        // Copied out and called without mu_, so the callback may use the tray's own methods. The
        // reply goes out only after it returns.
        std::function<void()> fn;
        {
          std::lock_guard lock(self->mu_);
          fn = self->leftClick_;
        }
        if (fn) fn();
      }
      // The other methods of the item get this empty reply and have no further effect.
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "GetLayout") {
      g_dbus_method_invocation_return_value(inv, self->layout());
    } else if (m == "GetGroupProperties") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      GVariant* ids = g_variant_get_child_value(params, 0);
      // Held to the end of the branch, since itemProps reads the items.
      std::lock_guard lock(self->mu_);
      for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        for (const auto& it : self->items_) {
          // An id with no item adds nothing to the answer.
          if (it.id == id) g_variant_builder_add(&b, "(i@a{sv})", id, self->itemProps(it));
        }
      }
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      std::lock_guard lock(self->mu_);
      for (const auto& it : self->items_) {
        if (it.id != id) continue;
        GVariant* props = self->itemProps(it);
        // The value found comes with a reference of its own, so props can be freed before it is
        // sent.
        GVariant* v = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(g_variant_ref_sink(props));
        if (v) {
          g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
          g_variant_unref(v);
          return;
        }
      }
      // Reached for an unknown id as well as for a name the item lacks, such as toggle-state on an
      // item that is no checkbox.
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* kind = nullptr;
      GVariant* payload = nullptr;
      guint32 ts = 0;
      // The & leaves kind pointing into params, so it is not freed, while payload comes with a
      // reference that is dropped below.
      g_variant_get(params, "(i&svu)", &id, &kind, &payload, &ts);
      if (std::string_view(kind) == "clicked") self->clicked(id);
      if (payload) g_variant_unref(payload);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "EventGroup") {
      // The same as Event for several entries in one call, taken in the order sent.
      GVariant* events = g_variant_get_child_value(params, 0);
      for (gsize i = 0; i < g_variant_n_children(events); ++i) {
        gint32 id = 0;
        const gchar* kind = nullptr;
        GVariant* payload = nullptr;
        guint32 ts = 0;
        g_variant_get_child(events, i, "(i&svu)", &id, &kind, &payload, &ts);
        if (std::string_view(kind) == "clicked") self->clicked(id);
        if (payload) g_variant_unref(payload);
      }
      g_variant_unref(events);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else if (m == "AboutToShow") {
      // A host need not fetch anything on opening, because layoutChanged has announced each change
      // already.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                               g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // Values are built when they are read, so a host gets the state of that moment. Both interfaces
  // have a Status property, so the interface is tested before the name.
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop,
                                 GError**, gpointer data) {
    auto* self = static_cast<sniTray*>(data);
    const std::string_view p(prop);
    if (std::string_view(iface) == kMenuInterface) {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
      return nullptr;
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("Quillmot");
    if (p == "Title") return g_variant_new_string("Quillmot Kestry");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return self->pixmaps();
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // Leads the host to the object that connect registered for the menu.
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "ToolTip") {
      // Copied in a block of its own, because pixmaps locks mu_ again and would deadlock if it
      // were still held here.
      std::string tip;
      {
        std::lock_guard lock(self->mu_);
        tip = self->tooltip_;
      }
      return g_variant_new("(s@a(iiay)ss)", "", self->pixmaps(), tip.c_str(), "");
    }
    return nullptr;
  }

  std::mutex mu_;
  TrayImage icon_;             // under mu_
  std::string tooltip_;        // under mu_
  std::vector<menuItem> items_;  // under mu_
  TrayItem next_ = 1;          // under mu_
  uint32_t revision_ = 1;      // under mu_
  std::function<void()> leftClick_;  // under mu_
  GDBusConnection* conn_ = nullptr;  // under mu_
  // Set once in the constructor, so Clicks can hand it out without a lock.
  std::shared_ptr<Channel<TrayItem>> clicks_;

  // The tray thread's own.
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint itemReg_ = 0, menuReg_ = 0, ownerID_ = 0, watchID_ = 0;
  // Touched only by callbacks on the tray's thread, so it needs no lock.
  bool owned_ = false;
  std::string name_;
  std::function<void(Tray&)> ready_;
  std::mutex life_;  // over quitting_ and ended_, and loop_ and ctx_ while they change
  bool quitting_ = false;
  bool ended_ = false;
};

}  // namespace

// Returns once the thread has its loop, which may be before the bus is reached: changes made until
// then are kept in the fields, and only their signals are dropped. Both ready and exit run on the
// tray's thread.
TrayLoop RunTray(std::function<void(Tray&)> ready, std::function<void()> exit) {
  auto tray = std::make_shared<sniTray>();
  std::promise<void> started;
  auto up = started.get_future();
  auto thread = std::make_shared<std::jthread>(
      [tray, ready = std::move(ready), exit = std::move(exit), started = std::move(started)]() mutable {
        tray->run(std::move(ready), std::move(exit), std::move(started));
      });
  up.wait();
  auto once = std::make_shared<std::once_flag>();
  TrayLoop out;
  out.Icon = tray;
  // The captured pointers keep the tray and its thread object alive for as long as a copy of Stop
  // exists.
  out.Stop = [tray, thread, once] {
    std::call_once(*once, [&] {
      tray->quit();
      // Called from ready, exit or the left-click callback, Stop is on the tray's own thread,
      // which cannot join itself; it then only asks for the quit and returns.
      if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
    });
  };
  return out;
}

}  // namespace qm::platform
