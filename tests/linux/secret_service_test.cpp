// The Secret Service store against a real secret service (gnome-keyring) on the session bus.
// Run under dbus-run-session with an unlocked keyring; skipped when no service is running.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "shell/linux/system_services/json_file_store.h"
#include "shell/linux/system_services/secret_service.h"
#include "shell/testing/manual_runtime.h"
#include "src/api/session.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecrets = "org.freedesktop.secrets";

// One call on the session bus; null when it failed.
GVariant* bus_call(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* reply_type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* answer = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
                                                 G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                 nullptr);
  g_object_unref(bus);
  return answer;
}

GVariant* bus_daemon_call(const char* method, GVariant* parameters, const char* reply_type) {
  return bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
                  reply_type);
}

bool secret_service_running() {
  // Without a bus address GLib would launch a stray bus.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  GVariant* answer = bus_daemon_call("NameHasOwner", g_variant_new("(s)", kSecrets), "(b)");
  gboolean owned = FALSE;
  if (answer) {
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
  }
  return owned;
}

bool wait_for(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The keyring of the headless session, driven the way a desktop does: the screen lock locks
// it, a crash or a logout stops it, the login unlocks it with the user's password.
struct TestKeyring {
  static std::string default_collection() {
    GVariant* answer = bus_call(kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                g_variant_new("(s)", "default"), "(o)");
    if (!answer) return {};
    const gchar* path = nullptr;
    g_variant_get(answer, "(&o)", &path);
    std::string collection = path;
    g_variant_unref(answer);
    return collection;
  }

  static bool locked() {
    std::string collection = default_collection();
    if (collection.empty()) return true;
    GVariant* answer = bus_call(kSecrets, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (!answer) return true;
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    bool is_locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(answer);
    return is_locked;
  }

  static bool lock() {
    std::string collection = default_collection();
    const gchar* paths[] = {collection.c_str(), nullptr};
    GVariant* answer = bus_call(kSecrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                g_variant_new("(^ao)", paths), "(aoo)");
    if (answer) g_variant_unref(answer);
    return answer && locked();
  }

  // Ends the daemon that owns the name; the next call starts a new one through the bus, with
  // the keyring locked.
  static bool stop() {
    GVariant* answer = bus_daemon_call("GetConnectionUnixProcessID", g_variant_new("(s)", kSecrets), "(u)");
    if (!answer) return false;
    guint32 pid = 0;
    g_variant_get(answer, "(u)", &pid);
    g_variant_unref(answer);
    if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
    bool stopped = wait_for([] { return !secret_service_running(); });
    new_process();
    return stopped;
  }

  // A daemon in place of the running one, unlocked with the session's password.
  static bool unlock() {
    if (!locked()) return true;
    std::string command = "printf %s \"$HEADLESS_KEYRING_PASSWORD\" | gnome-keyring-daemon --replace --unlock "
                          "--components=secrets >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    bool unlocked = wait_for([] { return secret_service_running() && !locked(); });
    new_process();
    return unlocked;
  }

  // libsecret keeps one connection to the service per process, bound to the daemon it met
  // first; a launch after the daemon changed starts without it.
  static void new_process() { secret_service_disconnect(); }
};

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!secret_service_running()) GTEST_SKIP() << "no Secret Service on the session bus";
    store = shell::gtk::make_secret_service_store();
    ASSERT_TRUE(store->available());
  }
  void TearDown() override {
    // A failed test must not leave the session's keyring locked for the tests after it.
    if (std::getenv("HEADLESS_KEYRING_PASSWORD")) (void)TestKeyring::unlock();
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

TEST_F(SecretServiceStore, ASignOutMadeWhileTheKeyringIsLockedOrStoppedSticks) {
  const char* password = std::getenv("HEADLESS_KEYRING_PASSWORD");
  if (!password || !*password) GTEST_SKIP() << "needs the keyring password of scripts/run-headless.sh";
  shell::testing::ManualRuntime runtime;
  fs::path folder = fs::temp_directory_path() / ("keyring-marker-" + std::to_string(getpid()));
  fs::remove_all(folder);
  const fs::path marker_file = folder / "session.json";
  // Each one a launch of the app: a new connection to the Secret Service, the marker read anew.
  struct Launch {
    std::unique_ptr<shell::SecretStore> secrets = shell::gtk::make_secret_service_store();
    std::unique_ptr<quorvel::KeychainStore> keychain;
    quorvel::KeychainStore* operator->() { return keychain.get(); }
  };
  auto launch = [&] {
    Launch started;
    auto marker = shell::gtk::JsonFileStore::open(marker_file, runtime, {});
    EXPECT_TRUE(marker) << marker.error();
    started.keychain = std::make_unique<quorvel::KeychainStore>(*started.secrets, service, "session",
                                                                quorvel::SignOutMarker{marker ? *marker : nullptr});
    return started;
  };
  auto marker_text = [&] {
    std::ifstream in(marker_file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  struct Case {
    const char* name;
    bool (*make_unreachable)();
  };
  for (const Case& c : {Case{"locked", &TestKeyring::lock}, Case{"stopped", &TestKeyring::stop}}) {
    SCOPED_TRACE(c.name);
    auto secrets = shell::gtk::make_secret_service_store();
    ASSERT_TRUE(launch()->save("tok-signed-in"));
    ASSERT_EQ(secrets->find(service, "session"), "tok-signed-in");

    ASSERT_TRUE(c.make_unreachable());
    launch()->remove();
    EXPECT_NE(marker_text().find("\"signedOut\": true"), std::string::npos) << marker_text();
    EXPECT_EQ(marker_text().find("tok-signed-in"), std::string::npos);
    EXPECT_EQ(launch()->load(), std::nullopt);  // a start while the keyring is still locked

    ASSERT_TRUE(TestKeyring::unlock());
    ASSERT_EQ(secrets->find(service, "session"), "tok-signed-in");  // the sign-out left it behind
    EXPECT_EQ(launch()->load(), std::nullopt);
    EXPECT_EQ(secrets->find(service, "session"), std::nullopt);
    EXPECT_NE(marker_text().find("\"signedOut\": false"), std::string::npos) << marker_text();
    EXPECT_EQ(launch()->load(), std::nullopt);
  }
  fs::remove_all(folder);
}

}  // namespace
