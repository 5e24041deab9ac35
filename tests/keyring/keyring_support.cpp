#include "keyring/keyring_support.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>

namespace tavrin::test {
namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

}  // namespace

std::string keyring_folder() {
  const char* folder = std::getenv("TAVRIN_TEST_KEYRING");
  return folder != nullptr ? folder : "";
}

void KeyringTest::SetUp() {
  ASSERT_FALSE(keyring_folder().empty())
      << "keyring_tests must run inside tests/support/with-keyring.sh (ctest does that), "
         "never against the user's own keyring";
  GError* error = nullptr;
  std::unique_ptr<SecretService, Unref> service(
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error));
  ASSERT_NE(service, nullptr) << "no Secret Service: " << (error ? error->message : "?");
  std::unique_ptr<SecretCollection, Unref> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  ASSERT_NE(collection, nullptr) << "no default collection: " << (error ? error->message : "-");
  ASSERT_FALSE(secret_collection_get_locked(collection.get())) << "the test keyring is locked";
}

std::vector<KeyringItem> keyring_items(const std::string& target) {
  GError* error = nullptr;
  std::unique_ptr<SecretService, Unref> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GList* found = secret_service_search_sync(
      service.get(), nullptr, query,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(query);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  std::vector<KeyringItem> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    KeyringItem out;
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      out.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attributes);
    gchar* label = secret_item_get_label(item);
    out.label = label != nullptr ? label : "";
    g_free(label);
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      out.secret.assign(bytes, length);
      secret_value_unref(secret);
    }
    items.push_back(std::move(out));
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

}  // namespace tavrin::test
