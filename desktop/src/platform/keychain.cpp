#include "platform/keychain.hpp"

#include <libsecret/secret.h>

#include "build_info.hpp"

namespace quorlink_desktop::platform::keychain {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"com.vantelmoor.quorlink.DeviceToken",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

const std::string& service() {
    static const std::string s(build::identifier);
    return s;
}

constexpr const char* account = "device-token";

}  // namespace

bool store(const std::string& token) {
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Quorlink device token",
                                             token.c_str(), nullptr, &error, "service", service().c_str(), "account",
                                             account, nullptr);
    if (error) g_error_free(error);
    return ok;
}

std::optional<std::string> read() {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(schema(), nullptr, &error, "service", service().c_str(), "account",
                                              account, nullptr);
    if (error) g_error_free(error);
    if (!text) return std::nullopt;
    std::optional<std::string> out;
    if (g_utf8_validate(text, -1, nullptr)) out = std::string(text);
    secret_password_free(text);
    return out;
}

void remove() {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service().c_str(), "account", account, nullptr);
    if (error) g_error_free(error);
}

}  // namespace quorlink_desktop::platform::keychain
