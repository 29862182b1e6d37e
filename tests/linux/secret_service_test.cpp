// The Secret Service store against a real secret service (gnome-keyring) on the session bus.
// Run under dbus-run-session with an unlocked keyring; skipped when no service is running.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/linux/secret_service.h"
#include "src/api/session.h"

namespace {

bool secret_service_running() {
  // Without a bus address GLib would launch a stray bus.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (answer) {
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
  }
  g_object_unref(bus);
  return owned;
}

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!secret_service_running()) GTEST_SKIP() << "no Secret Service on the session bus";
    store = shell::gtk::make_secret_service_store();
    ASSERT_TRUE(store->available());
  }
  void TearDown() override {
    if (store) {
      (void)store->remove(service, "session");
      (void)store->remove(service, "other");
    }
  }

  // Tests may run at once: each has items of its own.
  const std::string service = "app.quorvel.test." + std::to_string(getpid()) + "." +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::unique_ptr<shell::SecretStore> store;
};

TEST_F(SecretServiceStore, StoresReplacesAndRemovesOneItemPerServiceAndAccount) {
  EXPECT_EQ(store->find(service, "session"), std::nullopt);
  ASSERT_TRUE(store->store(service, "session", "tok-1"));
  ASSERT_TRUE(store->store(service, "other", "tok-other"));
  EXPECT_EQ(store->find(service, "session"), "tok-1");
  ASSERT_TRUE(store->store(service, "session", "tok-2"));
  EXPECT_EQ(store->find(service, "session"), "tok-2");
  EXPECT_EQ(store->find(service + ".elsewhere", "session"), std::nullopt);

  ASSERT_TRUE(store->remove(service, "session"));
  EXPECT_EQ(store->find(service, "session"), std::nullopt);
  EXPECT_EQ(store->find(service, "other"), "tok-other");
  EXPECT_TRUE(store->remove(service, "session"));  // a missing item is no error
}

TEST_F(SecretServiceStore, TheSessionTokenSurvivesInTheKeyring) {
  {
    quorvel::KeychainStore keychain(*store, service, "session");
    EXPECT_EQ(keychain.load(), std::nullopt);
    ASSERT_TRUE(keychain.save("tok-\xC3\xA9t\xC3\xA9"));
  }
  // A new store, as at the next launch.
  auto next_launch = shell::gtk::make_secret_service_store();
  quorvel::KeychainStore keychain(*next_launch, service, "session");
  EXPECT_EQ(keychain.load(), "tok-\xC3\xA9t\xC3\xA9");
  keychain.remove();
  EXPECT_EQ(keychain.load(), std::nullopt);
}

TEST_F(SecretServiceStore, AnItemWhoseDataIsNotUtf8ReadsAsSignedOut) {
  const std::string bytes = "tok\xFF\xFE";
  ASSERT_TRUE(store->store(service, "session", bytes));
  EXPECT_EQ(store->find(service, "session"), bytes);
  quorvel::KeychainStore keychain(*store, service, "session");
  EXPECT_EQ(keychain.load(), std::nullopt);
}

}  // namespace
