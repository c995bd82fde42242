// The Secret Service through libsecret: the only code that includes it.
#include "platform/gtk/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace qlm::platform::gtk {

namespace {

// Items are found by their attributes alone, like the desktop's own tools
// (secret-tool) find them.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quillmarsh.helper.Session",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct Attributes {
  explicit Attributes(const SecretKey& key)
      : table(secret_attributes_build(schema(), "service", key.service.c_str(), "account", key.account.c_str(),
                                      nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
  GHashTable* table;
};

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Work of the session bus never happens on the main loop's thread: a slow
// or absent service would freeze every window, and an unlock prompt too.
bool on_main_loop() { return g_main_context_is_owner(g_main_context_default()); }

struct ItemList {
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  GList* items = nullptr;
};

// The shared service connection; after a failure it is dropped, so the next
// try connects afresh (the service may have appeared on the bus meanwhile).
SecretService* service(std::string* error) {
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!s) *error = take_error(err, "Secret Service 不可用");
  return s;
}

void forget_service(SecretService* s) {
  if (s) g_object_unref(s);
  secret_service_disconnect();
}

bool ours(SecretItem* item) {
  gchar* name = secret_item_get_schema_name(item);
  const bool same = g_strcmp0(name, schema()->name) == 0;
  g_free(name);
  return same;
}

// Another tool may have stored an item under the same attributes without our
// schema, which a write of ours then does not replace; the service lists the
// two in no set order. The newest is the session, ours when both are as new.
SecretItem* current_item(GList* items) {
  SecretItem* best = nullptr;
  for (GList* l = items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (!best) {
      best = item;
      continue;
    }
    const guint64 a = secret_item_get_modified(item), b = secret_item_get_modified(best);
    if (a > b || (a == b && ours(item) && !ours(best))) best = item;
  }
  return best;
}

// After a write: the others' items under the same attributes hold what the
// write replaced, and are removed so no later read can pick one up.
void remove_others(SecretService* svc, GHashTable* attributes) {
  ItemList found;
  found.items = secret_service_search_sync(svc, schema(), attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  for (GList* l = found.items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (!ours(item) && !secret_item_get_locked(item)) secret_item_delete_sync(item, nullptr, nullptr);
  }
}

constexpr const char* kServiceName = "org.freedesktop.secrets";

// True when a Secret Service owns its name on the session bus or the bus
// can start one. Without either, no wait makes it answer.
bool service_can_answer() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  auto ask = [bus](const char* method, GVariant* args) -> GVariant* {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  };
  bool found = false;
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kServiceName))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    found = has;
    g_variant_unref(owned);
  } else {
    // A bus that does not answer cannot be judged; let the caller wait.
    g_object_unref(bus);
    return true;
  }
  if (!found) {
    if (GVariant* names = ask("ListActivatableNames", nullptr)) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      while (!found && g_variant_iter_loop(iter, "&s", &name)) found = g_strcmp0(name, kServiceName) == 0;
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return found;
}

}  // namespace

SecretRead LibsecretStore::read(const SecretKey& key, bool may_prompt) {
  using S = SecretRead::Status;
  if (on_main_loop()) return {S::Unavailable, {}, "不在主线程读钥匙串"};
  if (!service_can_answer()) return {S::Absent, {}, "会话总线上没有 Secret Service"};
  std::string error;
  SecretService* svc = service(&error);
  if (!svc) return {S::Unavailable, {}, error};
  Attributes attrs(key);
  GError* err = nullptr;
  ItemList found;
  found.items = secret_service_search_sync(
      svc, schema(), attrs.table, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &err);
  if (err) {
    forget_service(svc);
    return {S::Unavailable, {}, take_error(err, "读取失败")};
  }
  if (!found.items) {
    g_object_unref(svc);
    return {S::Missing, {}, {}};
  }
  auto* item = current_item(found.items);
  if (secret_item_get_locked(item)) {
    if (!may_prompt) {
      g_object_unref(svc);
      return {S::Unavailable, {}, "钥匙串已锁定"};
    }
    GList one = {item, nullptr, nullptr};
    secret_service_unlock_sync(svc, &one, nullptr, nullptr, &err);
    if (err || secret_item_get_locked(item)) {
      g_object_unref(svc);
      return {S::Unavailable, {}, take_error(err, "钥匙串已锁定")};
    }
  }
  SecretValue* value = secret_item_get_secret(item);
  if (!value && secret_item_load_secret_sync(item, nullptr, &err)) value = secret_item_get_secret(item);
  g_object_unref(svc);
  if (!value) return {S::Unavailable, {}, take_error(err, "读取失败")};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  SecretRead read{S::Found, std::string(bytes, length), {}};
  secret_value_unref(value);
  return read;
}

std::optional<std::string> LibsecretStore::write(const SecretKey& key, const std::string& label,
                                                 const std::string& secret) {
  if (on_main_loop()) return std::string("不在主线程写钥匙串");
  std::string error;
  SecretService* svc = service(&error);
  if (!svc) return error;
  Attributes attrs(key);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  // Replaces an item with the same attributes in the default collection.
  const gboolean ok =
      secret_service_store_sync(svc, schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err);
  secret_value_unref(value);
  if (!ok) {
    forget_service(svc);
    return take_error(err, "写入失败");
  }
  remove_others(svc, attrs.table);
  g_object_unref(svc);
  return std::nullopt;
}

std::optional<std::string> LibsecretStore::erase(const SecretKey& key) {
  if (on_main_loop()) return std::string("不在主线程删除钥匙串");
  std::string error;
  SecretService* svc = service(&error);
  if (!svc) return error;
  Attributes attrs(key);
  GError* err = nullptr;
  // Locked items are unlocked first (a prompt): a sign-out must not leave
  // the session behind for the next start.
  ItemList found;
  found.items = secret_service_search_sync(svc, schema(), attrs.table,
                                           static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                           nullptr, &err);
  if (err) {
    forget_service(svc);
    return take_error(err, "删除失败");
  }
  std::optional<std::string> result;
  for (GList* l = found.items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) {
      result = "钥匙串已锁定";
      continue;
    }
    if (!secret_item_delete_sync(item, nullptr, &err)) result = take_error(err, "删除失败"), err = nullptr;
  }
  g_object_unref(svc);
  return result;
}

void LibsecretStore::watch(std::function<void()> changed) {
  struct Watch {
    std::function<void()> changed;
  };
  // Subscribed from the main loop, so the signals arrive there; the
  // callback only hands on.
  auto* w = new Watch{std::move(changed)};
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Watch*>(p);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) {
          delete w;
          return G_SOURCE_REMOVE;
        }
        auto on_owner = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                           gpointer p) {
          const gchar* name = nullptr;
          const gchar* old_owner = nullptr;
          const gchar* new_owner = nullptr;
          g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
          // A new daemon: the shared connection's session belongs to the old one.
          secret_service_disconnect();
          if (new_owner && *new_owner) static_cast<Watch*>(p)->changed();
        };
        auto on_collection = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                gpointer p) { static_cast<Watch*>(p)->changed(); };
        // The watch lasts as long as the process: `w` and this reference of
        // the bus (the last one would close it) are never given back.
        g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                           "/org/freedesktop/DBus", kServiceName, G_DBUS_SIGNAL_FLAGS_NONE, on_owner,
                                           w, nullptr);
        g_dbus_connection_signal_subscribe(bus, kServiceName, "org.freedesktop.Secret.Service", "CollectionChanged",
                                           nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_collection, w, nullptr);
        return G_SOURCE_REMOVE;
      },
      w);
}

}  // namespace qlm::platform::gtk
