// The credential backend on Linux: the Secret Service of the desktop session
// (org.freedesktop.secrets over D-Bus) through libsecret. One item per target
// name, with the attributes "target" and "username" and the password as the
// secret, in the default collection (the login keyring).

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/base/errors.h"
#include "platform/credential_backend.h"

namespace tavrin::platform {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

constexpr const char* kTarget = "target";
// How long the service may take to answer at all. Starting it on demand
// (D-Bus activation) fits well within this; a dialog that asks the user to
// unlock the keyring comes later and is not limited.
constexpr int kAnswerTimeoutMs = 5000;
constexpr const char* kUsername = "username";

// One conversation with the service at a time in this process, whichever
// store and thread it comes from: every store shares libsecret's connection.
std::mutex& conversation() {
  static std::mutex instance;
  return instance;
}

const SecretSchema& schema() {
  // Built at run time: the struct has reserved members that an initializer
  // list would have to spell out.
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = "Pellmoor.Tavrin.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kTarget, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kUsername, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return instance;
}

// Failures that mean nobody answers for org.freedesktop.secrets: no session
// bus, no owner of the name, nothing that could be started for it, or a
// service that went away or never replied.
bool service_missing(const GError* error) {
  if (error->domain == G_IO_ERROR) {
    return true;
  }
  if (error->domain != G_DBUS_ERROR) {
    return false;
  }
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      return true;
    default:
      return false;
  }
}

// The error for a failed libsecret call. Its message comes from GLib or the
// service and never holds the secret.
[[noreturn]] void fail(const char* action, ErrorPtr error) {
  const std::string detail = error ? error->message : "unbekannter Fehler";
  if (error && service_missing(error.get())) {
    throw OsError(
        "Schlüsselbund nicht erreichbar: Kein Secret-Service-Dienst (org.freedesktop.secrets, "
        "etwa GNOME Keyring oder KeePassXC) antwortet auf dem D-Bus der Sitzung (" +
            detail + ")",
        std::make_error_code(std::errc::host_unreachable));
  }
  throw OsError(std::string(action) + ": " + detail, std::make_error_code(std::errc::io_error));
}

AttributesPtr attributes(const std::string& target, const std::string* username) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  // The table borrows the texts; they outlive every call it is used in.
  g_hash_table_insert(table.get(), const_cast<char*>(kTarget), const_cast<char*>(target.c_str()));
  if (username != nullptr) {
    g_hash_table_insert(table.get(), const_cast<char*>(kUsername),
                        const_cast<char*>(username->c_str()));
  }
  return table;
}

std::string attribute(SecretItem* item, const char* name) {
  AttributesPtr attrs(secret_item_get_attributes(item));
  const auto* value =
      attrs ? static_cast<const char*>(g_hash_table_lookup(attrs.get(), name)) : nullptr;
  return value != nullptr ? value : "";
}

class SecretServiceBackend final : public CredentialBackend {
 public:
  void write(const std::string& target, const std::string& username,
             const std::string& password) override {
    const std::lock_guard lock(conversation());
    const ServicePtr service = connect();
    const AttributesPtr attrs = attributes(target, &username);
    // secret_value_new copies the bytes into memory that libsecret wipes.
    const ValuePtr value(
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    GError* error = nullptr;
    // Replaces an item with the same attributes in the same collection.
    if (!secret_service_store_sync(service.get(), &schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                   target.c_str(), value.get(), nullptr, &error)) {
      fail("Zugangsdaten können nicht im Schlüsselbund gespeichert werden", ErrorPtr(error));
    }
    // An item of the same target under another user name is the credential
    // being replaced. It goes only after the new one is stored, so a failure
    // in between never leaves the target without a credential.
    const ItemListPtr items = search(service.get(), target, SECRET_SEARCH_ALL);
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (attribute(item, kUsername) == username) {
        continue;
      }
      if (!secret_item_delete_sync(item, nullptr, &error)) {
        fail("Alte Zugangsdaten können nicht aus dem Schlüsselbund entfernt werden",
             ErrorPtr(error));
      }
    }
  }

  std::optional<Credential> read(const std::string& target) override {
    const std::lock_guard lock(conversation());
    const ServicePtr service = connect();
    const ItemListPtr items =
        search(service.get(), target,
               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS));
    // Normally one item; should a replacement have been cut short, the
    // newest is the credential.
    SecretItem* newest = nullptr;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (newest == nullptr || secret_item_get_modified(item) > secret_item_get_modified(newest)) {
        newest = item;
      }
    }
    if (newest == nullptr) {
      return std::nullopt;
    }
    ValuePtr value(secret_item_get_secret(newest));
    if (!value) {
      GError* error = nullptr;
      if (!secret_item_load_secret_sync(newest, nullptr, &error)) {
        fail("Zugangsdaten können nicht aus dem Schlüsselbund gelesen werden", ErrorPtr(error));
      }
      value.reset(secret_item_get_secret(newest));
      if (!value) {
        throw OsError(
            "Zugangsdaten können nicht aus dem Schlüsselbund gelesen werden: "
            "der Eintrag ist gesperrt",
            std::make_error_code(std::errc::permission_denied));
      }
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    Credential credential;
    credential.username = attribute(newest, kUsername);
    credential.password.assign(bytes, length);
    return credential;
  }

  bool contains(const std::string& target) override {
    const std::lock_guard lock(conversation());
    const ServicePtr service = connect();
    // Attributes of locked items are readable too; leaving out the unlock
    // keeps the desktop's unlock prompt away from a mere look-up.
    return search(service.get(), target, SECRET_SEARCH_NONE, /*unlock=*/false) != nullptr;
  }

 private:
  // The service for one operation. A service that owns its name but does
  // not answer (hung or stopped) would hold every call for D-Bus's 25 s;
  // a short question first turns that into a quick failure.
  static ServicePtr connect() {
    GError* error = nullptr;
    const std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
      fail("Schlüsselbund nicht erreichbar", ErrorPtr(error));
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
    } else if (service_missing(error)) {
      fail("Schlüsselbund nicht erreichbar", ErrorPtr(error));
    } else {
      g_clear_error(&error);  // it answered; libsecret reports what is wrong
    }
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
      fail("Schlüsselbund nicht erreichbar", ErrorPtr(error));
    }
    return service;
  }

  // Every item of `target` in any collection; locked ones are unlocked,
  // which may ask the user through the desktop's prompt.
  static ItemListPtr search(SecretService* service, const std::string& target,
                            SecretSearchFlags flags, bool unlock = true) {
    const AttributesPtr attrs = attributes(target, nullptr);
    GError* error = nullptr;
    if (unlock) {
      flags = static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK);
    }
    ItemListPtr items(
        secret_service_search_sync(service, &schema(), attrs.get(), flags, nullptr, &error));
    if (error != nullptr) {
      fail("Schlüsselbund kann nicht durchsucht werden", ErrorPtr(error));
    }
    return items;
  }
};

}  // namespace

std::shared_ptr<CredentialBackend> system_credential_backend() {
  return std::make_shared<SecretServiceBackend>();
}

}  // namespace tavrin::platform
