/*
 * Implements the credential store on libsecret. open validates the two names, checks that the
 * Secret Service can be reached over a live connection, and returns an entry that holds only the
 * names. Each entry operation is then one blocking libsecret call that selects the item by its
 * "service" and "account" attributes under the single schema below. When libsecret sets a GError,
 * the result is a Failure carrying its message; a null value or a false result with no GError
 * means no matching item, reported as NoEntry.
 */
#include "platform/secret_service_credential_store.h"

#include <libsecret/secret.h>

#include <string>

#include "base/utf8.h"

namespace platform {

namespace {

// One schema for every entry. Items are matched by their two attributes alone, so that the
// service and account names select the entry whoever stored it.
const SecretSchema& entry_schema() {
  // The function-local static is built once, and its initialisation is thread-safe, so concurrent
  // first calls share the same schema.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.zavik.CredentialStore";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null-named attribute ends the list that libsecret reads.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// Takes ownership of error and frees it, so callers must not touch it afterwards; a null error
// yields just the given text.
CredentialError failure(std::string_view what, GError* error) {
  std::string message(what);
  if (error != nullptr) {
    message += ": ";
    message += error->message;
    g_error_free(error);
  }
  return CredentialError{CredentialError::Kind::Failure, std::move(message)};
}

// Attribute values travel as D-Bus strings: UTF-8 without NUL.
bool valid_attribute(std::string_view value) {
  return base::is_valid_utf8(value) && value.find('\0') == std::string_view::npos;
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::expected<base::Bytes, CredentialError> read() override {
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(&entry_schema(), nullptr, &error, "service",
                                           service_.c_str(), "account", account_.c_str(), nullptr);
    if (error != nullptr) {
      return std::unexpected(failure("the Secret Service lookup failed", error));
    }
    // No error and no value: nothing matches both attributes.
    if (value == nullptr) {
      return std::unexpected(CredentialError{CredentialError::Kind::NoEntry,
                                             "no matching entry in the Secret Service"});
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // The bytes are copied out before secret_value_unref, which may free the buffer they live in.
    base::Bytes secret(data, data + length);
    secret_value_unref(value);
    return secret;
  }

  std::expected<void, CredentialError> set(std::span<const std::uint8_t> bytes) override {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // An empty span may have no data pointer, so "" is passed instead. The content type is chosen
    // from the bytes, but read returns the raw bytes either way.
    SecretValue* value =
        secret_value_new(bytes.empty() ? "" : text.data(), static_cast<gssize>(bytes.size()),
                         base::is_valid_utf8(text) ? "text/plain" : "application/octet-stream");
    // Shown in keyring browsers; for service "Svc" and account "one" the label is "Svc (one)".
    const std::string label = service_ + " (" + account_ + ")";
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        &entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
        "service", service_.c_str(), "account", account_.c_str(), nullptr);
    // Released whether or not the store succeeded; the result is checked only afterwards.
    secret_value_unref(value);
    // error may still be null here; failure then reports only the fixed text.
    if (!stored) {
      return std::unexpected(failure("the Secret Service did not store the secret", error));
    }
    return {};
  }

  std::expected<void, CredentialError> remove() override {
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(&entry_schema(), nullptr, &error, "service", service_.c_str(),
                                   "account", account_.c_str(), nullptr);
    if (error != nullptr) {
      return std::unexpected(failure("the Secret Service removal failed", error));
    }
    if (!removed) {
      return std::unexpected(CredentialError{CredentialError::Kind::NoEntry,
                                             "no matching entry in the Secret Service"});
    }
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

}  // namespace

std::expected<std::unique_ptr<CredentialEntry>, CredentialError> SecretServiceCredentialStore::open(
    std::string_view service, std::string_view account) {
  // Checked before the bus is contacted, since both names become D-Bus attribute strings.
  if (!valid_attribute(service) || !valid_attribute(account)) {
    return std::unexpected(failure("service and account must be UTF-8 text without NUL", nullptr));
  }
  // libsecret keeps the service object once it is made; a closed connection means the bus went
  // away since, and nothing can be reached through it any more.
  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (secrets == nullptr) {
    return std::unexpected(failure("the Secret Service cannot be reached", error));
  }
  const bool closed =
      g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(secrets)));
  // The reference from secret_service_get_sync is dropped only after the connection has been
  // inspected.
  g_object_unref(secrets);
  if (closed) return std::unexpected(failure("the session bus has gone", nullptr));
  return std::make_unique<SecretServiceEntry>(std::string(service), std::string(account));
}

}  // namespace platform
