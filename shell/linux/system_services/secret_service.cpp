/*
 * Implements SecretStore over the freedesktop Secret Service through libsecret's blocking calls.
 * Items are matched by their "service" and "account" attributes under one generic schema.
 * available() checks the session bus for the service.
 */
#include "shell/linux/system_services/secret_service.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "shell/linux/shared/gobject_ref.h"

namespace shell::gtk {

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

const SecretSchema* item_schema() {
  // Two string attributes, ended by a null name; static, so the pointer stays valid for every
  // call.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

void unref_variant(gpointer variant) { g_variant_unref(static_cast<GVariant*>(variant)); }
using SecretValueRef = Ref<SecretValue, &secret_value_unref>;
using VariantRef = Ref<GVariant, &unref_variant>;

// One bus call whose single boolean or string-array answer says whether the name is there.
bool bus_answers_yes(GDBusConnection* bus, const char* method, GVariant* parameters) {
  ErrorSlot error;
  // Times out after 5000 ms; the reply type is not fixed here, so it is checked below, and any
  // failure counts as no.
  VariantRef answer = VariantRef::adopt(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
  if (!answer) return false;
  // NameHasOwner answers "(b)", and ListActivatableNames answers "(as)".
  if (g_variant_is_of_type(answer.get(), G_VARIANT_TYPE("(b)"))) {
    gboolean yes = FALSE;
    g_variant_get(answer.get(), "(b)", &yes);
    return yes;
  }
  if (g_variant_is_of_type(answer.get(), G_VARIANT_TYPE("(as)"))) {
    VariantRef names = VariantRef::adopt(g_variant_get_child_value(answer.get(), 0));
    gsize count = 0;
    // The returned array points into the variant's own strings, so only the array is freed.
    const gchar** list = g_variant_get_strv(names.get(), &count);
    bool found = false;
    for (gsize i = 0; i < count && !found; ++i) found = g_strcmp0(list[i], kSecretsBusName) == 0;
    g_free(list);
    return found;
  }
  return false;
}

class SecretServiceStore final : public SecretStore {
 public:
  // Reachable when the session bus has the service running, or can start it on demand.
  bool available() override {
    // Without a session bus address GLib would try to launch a bus of its own.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
    ErrorSlot error;
    Ref<GDBusConnection> bus = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return false;
    // The activatable names are asked for only when no one owns the name.
    return bus_answers_yes(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretsBusName)) ||
           bus_answers_yes(bus.get(), "ListActivatableNames", nullptr);
  }

  std::optional<std::string> find(const std::string& service, const std::string& account) override {
    ErrorSlot error;
    // Lookup errors are not reported: a failure and a missing item both return nullopt.
    SecretValueRef value = SecretValueRef::adopt(secret_password_lookup_binary_sync(
        item_schema(), nullptr, error.out(), "service", service.c_str(), "account", account.c_str(), nullptr));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (!data) return std::nullopt;
    // The stored length is used, so secrets containing NUL bytes come back whole.
    return std::string(data, length);
  }

  Result<void> store(const std::string& service, const std::string& account, const std::string& secret) override {
    SecretValueRef value = SecretValueRef::adopt(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // Visible in keyring tools, for example "sync (main)" for service "sync" and account "main".
    std::string label = service + " (" + account + ")";
    ErrorSlot error;
    // An item with the same attributes is replaced.
    gboolean stored = secret_password_store_binary_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                        value.get(), nullptr, error.out(), "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
    if (!stored) return fail(error ? error.message() : "The secret could not be stored");
    return {};
  }

  Result<void> remove(const std::string& service, const std::string& account) override {
    ErrorSlot error;
    // Whether anything was deleted is ignored, so an absent item is not an error.
    secret_password_clear_sync(item_schema(), nullptr, error.out(), "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) return fail(error.message());
    // A clear skips the items of a locked collection without a word; one left is a failure.
    GList* left = secret_password_search_sync(item_schema(), SECRET_SEARCH_ALL, nullptr, error.out(), "service",
                                              service.c_str(), "account", account.c_str(), nullptr);
    const bool remains = left != nullptr;
    // Only whether the list was empty is needed, so the items are released at once.
    g_list_free_full(left, g_object_unref);
    if (error) return fail(error.message());
    if (remains) return fail("The keyring is locked: the secret could not be deleted");
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace shell::gtk
