// The status-bar item as a StatusNotifierItem on the session bus, with its
// menu exported through dbusmenu. Registered with the desktop's
// StatusNotifierWatcher whenever one is (or later becomes) present.
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include "platform/gtk/gtk_desktop.h"

namespace qlm::platform::gtk {

namespace {

// Paths the item object and the dbusmenu server are exported at; the Menu property hands kMenuPath
// to the host so it can find the menu.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// register_with_watcher uses kWatcherName both as the bus name to call and as the interface name
// of RegisterStatusNotifierItem.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Parsed in start(), which registers its first and only interface; on_get_property must answer
// every property listed here, and every method listed is dispatched to on_method.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg type="s"/></signal>
 </interface>
</node>)xml";

// Numbers items across the process so each owns a distinct bus name: with pid 4242 the first
// item's name ends in -4242-1 and the next in -4242-2.
std::atomic<int> g_item_count{0};

// dbusmenu labels treat "_" as a mnemonic mark; show the text as given.
std::string menu_label(const std::string& text) {
  // Every underscore is doubled so the host draws it literally: "a_b" becomes "a__b".
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Builds the a(iiay) value for the pixmap properties: an empty array when image is null or
// invalid, else one entry of width, height and the pixels converted to ARGB32 in network byte
// order.
GVariant* pixmaps(const RgbaImage* image) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (image && image->valid()) {
    std::vector<uint8_t> argb = rgba_to_argb32_network(*image);
    // The fixed array copies the bytes with element size 1, so argb may go away when this function
    // returns.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", gint32(image->width), gint32(image->height), bytes);
  }
  return g_variant_builder_end(&builder);
}

// Everything of one item; touched on the main thread only. Lives until torn
// down on the main thread.
class ItemState : public std::enable_shared_from_this<ItemState> {
 public:
  // config_ is declared before icon_ and tooltip_, so it is already moved in when they copy from
  // it. kinds_ records every non-separator id, which lets apply check an update before changing
  // anything.
  explicit ItemState(TrayConfig config) : config_(std::move(config)), icon_(config_.icon), tooltip_(config_.tooltip) {
    for (const auto& entry : config_.menu)
      if (entry.kind != TrayMenuItem::Kind::Separator) kinds_[entry.id] = entry.kind;
  }

  // Must run once the state is owned by a shared_ptr, since shared_from_this is used here and in
  // register_with_watcher. The menu is built and the object registered before the bus name is
  // requested, so a host that calls in after registration finds both in place.
  void start() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      std::string detail = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      // Reported from the loop, as the other outcomes are.
      auto self = shared_from_this();
      // The shared_ptr in the pair keeps the state alive until the idle callback runs, and the
      // destroy notify frees the pair once the source is removed.
      g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
        auto* pair = static_cast<std::pair<std::shared_ptr<ItemState>, std::string>*>(p);
        pair->first->report(TrayHost::Unavailable, pair->second);
        return G_SOURCE_REMOVE;
      }, new std::pair<std::shared_ptr<ItemState>, std::string>(self, detail), [](gpointer p) {
        delete static_cast<std::pair<std::shared_ptr<ItemState>, std::string>*>(p);
      });
      return;
    }
    build_menu();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    // No set_property handler: every property in kItemXml is read-only.
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    // The raw this stays valid while registered: teardown unregisters the object and drops both
    // name callbacks, and the destructor's teardown lambda holds a shared_ptr to the state while
    // it does so.
    object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                   nullptr, nullptr);
    g_dbus_node_info_unref(node);
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                std::to_string(++g_item_count);
    // With DO_NOT_QUEUE a taken name is not waited for; on_name_lost runs instead and no
    // registration follows.
    owner_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             on_name_acquired, on_name_lost, this, nullptr);
    // on_watcher_appeared runs at once if a watcher already has an owner, and again whenever one
    // appears later, so a restarted watcher gets the item again.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               on_watcher_appeared, on_watcher_vanished, this, nullptr);
  }

  // The bus ids are released before the connection they belong to, and the handlers are
  // disconnected, which frees their id strings, before the server that holds the root and the
  // items is unreffed. dead_ then turns any later callback or apply into a no-op.
  void teardown() {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    watch_id_ = owner_id_ = object_id_ = 0;
    for (auto& [item, handler] : handlers_) g_signal_handler_disconnect(item, handler);
    handlers_.clear();
    if (menu_server_) g_object_unref(menu_server_);
    menu_server_ = nullptr;
    items_.clear();
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    dead_ = true;
  }

  // Runs on the main thread via the queue. Separators are absent from kinds_, so naming one in
  // checked or enabled fails the checks, like an unknown id or a checked id that is not a Check
  // item.
  bool apply(const TrayUpdate& u) {
    if (dead_) return false;
    // Check everything first, so a failed update changes nothing.
    if (u.icon && !u.icon->valid()) return false;
    for (const auto& [id, on] : u.checked) {
      auto it = kinds_.find(id);
      if (it == kinds_.end() || it->second != TrayMenuItem::Kind::Check) return false;
    }
    for (const auto& [id, on] : u.enabled)
      if (!kinds_.count(id)) return false;
    bool ok = true;
    if (u.icon) {
      icon_ = *u.icon;
      // emit is evaluated before && ok, so a failed NewIcon does not skip NewToolTip; the new icon
      // and tooltip are kept even when a signal fails.
      ok = emit("NewIcon") && ok;
    }
    if (u.tooltip) {
      tooltip_ = *u.tooltip;
      ok = emit("NewToolTip") && ok;
    }
    // Without a session bus there is no exported menu; the item shows nowhere.
    if (items_.empty()) return ok;
    // items_.at cannot throw here: the checks above put every id in kinds_, and build_menu fills
    // items_ for exactly those ids.
    for (const auto& [id, on] : u.checked)
      dbusmenu_menuitem_property_set_int(items_.at(id), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         on ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                            : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    for (const auto& [id, on] : u.enabled)
      dbusmenu_menuitem_property_set_bool(items_.at(id), DBUSMENU_MENUITEM_PROP_ENABLED, on);
    return ok;
  }

 private:
  // Each non-separator item carries its id in a heap string owned by its signal connection and a
  // pointer back to this state under "qlm-state", so on_item_activated can find both.
  void build_menu() {
    menu_server_ = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& entry : config_.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (entry.kind == TrayMenuItem::Kind::Separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(entry.label).c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        if (entry.kind == TrayMenuItem::Kind::Check) {
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                           : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        // items_ holds borrowed pointers; they stay valid while menu_server_ keeps the root, which
        // teardown releases only after disconnecting the handlers.
        items_[entry.id] = item;
        auto* id = new std::string(entry.id);
        gulong handler = g_signal_connect_data(
            item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), id,
            [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
        g_object_set_data(G_OBJECT(item), "qlm-state", this);
        handlers_.emplace_back(item, handler);
      }
      dbusmenu_menuitem_child_append(root, item);  // the root holds the item
      g_object_unref(item);
    }
    dbusmenu_server_set_root(menu_server_, root);  // the server holds the root
    g_object_unref(root);
  }

  // Broadcasts with no destination and no arguments; hosts then read the changed property back
  // through on_get_property.
  bool emit(const char* signal) {
    if (!bus_) return true;  // nobody can show the item; the state is kept for later
    GError* error = nullptr;
    gboolean ok = g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr, &error);
    if (error) g_error_free(error);
    return ok != FALSE;
  }

  // Only a change reaches on_host: the first report always passes, a repeat of the same host is
  // dropped. E.g. Shown, then NoWatcher when the watcher vanishes, then Shown again once it
  // returns.
  void report(TrayHost host, const std::string& detail) {
    if (dead_ || (reported_ && host == host_)) return;
    reported_ = true;
    host_ = host;
    if (config_.on_host) config_.on_host(host, detail);
  }

  // Whichever of on_name_acquired and on_watcher_appeared comes second makes the call. A heap
  // weak_ptr rides the call instead of this, so a reply arriving after the state is gone is
  // dropped; 5000 is the timeout in milliseconds.
  void register_with_watcher() {
    if (!name_owned_ || !watcher_present_ || !bus_) return;
    auto* weak = new std::weak_ptr<ItemState>(shared_from_this());
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, on_registered, weak);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    // Owning the weak_ptr first frees it on every path out.
    std::unique_ptr<std::weak_ptr<ItemState>> weak(static_cast<std::weak_ptr<ItemState>*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = weak->lock();
    if (reply) g_variant_unref(reply);
    std::string detail = error ? error->message : "";
    if (error) g_error_free(error);
    // Reply and error are already released, so returning here leaks nothing.
    if (!self) return;
    if (reply)
      self->report(TrayHost::Shown, {});
    else
      self->report(TrayHost::NoWatcher, "StatusNotifierWatcher refused the item: " + detail);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<ItemState*>(data);
    self->name_owned_ = true;
    self->register_with_watcher();
  }

  // Losing the name blocks later registrations but reports nothing.
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<ItemState*>(data)->name_owned_ = false;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<ItemState*>(data);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  // The loss is reported at once; the watcher's return re-registers through on_watcher_appeared.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<ItemState*>(data);
    self->watcher_present_ = false;
    self->report(TrayHost::NoWatcher, "no StatusNotifierWatcher on the session bus");
  }

  // data is the item's heap id; the state is found through the "qlm-state" pointer set in
  // build_menu.
  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<ItemState*>(g_object_get_data(G_OBJECT(item), "qlm-state"));
    if (self && !self->dead_ && self->config_.on_menu) self->config_.on_menu(*static_cast<std::string*>(data));
  }

  // Every method, ContextMenu, SecondaryActivate and Scroll included, gets an empty reply at once,
  // before any handler runs, so the caller never waits on the application.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ItemState*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Only the primary click acts; the menu is the host's to show.
    if (g_strcmp0(method, "Activate") == 0 && !self->dead_ && self->config_.on_activate) self->config_.on_activate();
  }

  // Fixed values mark the item active with empty icon names, so hosts draw IconPixmap; the
  // tooltip's title is tooltip_ with no icon and an empty description.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<ItemState*>(data);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->config_.id.c_str());
    if (p == "Title") return g_variant_new_string(self->config_.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps(&self->icon_);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps(nullptr);
    if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), self->tooltip_.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  const TrayConfig config_;
  RgbaImage icon_;
  std::string tooltip_;
  GDBusConnection* bus_ = nullptr;
  guint object_id_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  std::string bus_name_;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool reported_ = false;
  // Meaningful only once reported_ is set.
  TrayHost host_ = TrayHost::NoWatcher;
  // Set by teardown and checked by apply, report and the menu and method callbacks.
  bool dead_ = false;
  DbusmenuServer* menu_server_ = nullptr;
  std::map<std::string, DbusmenuMenuitem*> items_;
  std::map<std::string, TrayMenuItem::Kind> kinds_;
  // Each item with its activation handler id, so teardown can disconnect them and so free the id
  // strings.
  std::vector<std::pair<DbusmenuMenuitem*, gulong>> handlers_;
};

// The handle callers get, usable from any thread: it only posts work to the main thread, where the
// ItemState lives.
class StatusNotifierItem : public Tray {
 public:
  StatusNotifierItem(std::shared_ptr<Context> ctx, std::shared_ptr<ItemState> state)
      : ctx_(std::move(ctx)), state_(std::move(state)) {}

  // May run on any thread; off the main thread the teardown is posted with the state captured, so
  // the state outlives this handle until the loop runs it.
  ~StatusNotifierItem() override {
    auto state = std::move(state_);
    auto teardown = [state] { state->teardown(); };
    if (ctx_->on_main())
      teardown();
    else
      ctx_->queue->post(teardown);
  }

  void update(TrayUpdate update, std::function<void(bool)> done) override {
    // done is shared so that either the posted task or the failure path below can call it; a queue
    // that refuses the task gives false at once on the calling thread.
    auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
    auto state = state_;
    bool queued = ctx_->queue->post([state, update = std::move(update), finish] {
      bool ok = state->apply(update);
      if (*finish) (*finish)(ok);
    });
    if (!queued && *finish) (*finish)(false);
  }

 private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<ItemState> state_;
};

// Rejects an invalid icon, an empty item id, and a non-separator entry whose id is empty or
// repeated; separators need no id. Ids "a", "b", "a" fail at the third entry.
bool config_is_valid(const TrayConfig& config) {
  if (!config.icon.valid() || config.id.empty()) return false;
  std::set<std::string> ids;
  for (const auto& item : config.menu)
    if (item.kind != TrayMenuItem::Kind::Separator && (item.id.empty() || !ids.insert(item.id).second))
      return false;
  return true;
}

}  // namespace

// The config is checked on the calling thread, then the state is built and started on the main
// thread while this waits. A missing session bus still returns success; Unavailable comes later
// through on_host.
Result<std::shared_ptr<Tray>> create_status_notifier_item(const std::shared_ptr<Context>& ctx, TrayConfig config) {
  using R = Result<std::shared_ptr<Tray>>;
  if (!config_is_valid(config)) return R::failure("invalid tray item: icon, id or menu ids");
  auto r = ctx->call([ctx, config = std::move(config)]() mutable -> R {
    auto state = std::make_shared<ItemState>(std::move(config));
    state->start();
    return R::success(std::make_shared<StatusNotifierItem>(ctx, std::move(state)));
  });
  return r ? std::move(*r) : R::failure("the main loop has ended");
}

}  // namespace qlm::platform::gtk
