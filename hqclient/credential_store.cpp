/*
 * Keeps account passwords in the desktop's Secret Service through libsecret's blocking calls, so a
 * caller waits until the service answers. Storing, looking up and removing all use one schema and
 * the single attribute "account", which is why an entry written by one call is found by the
 * others. A GError from the service becomes a log line and -1, leaving 0 and 1 for real answers.
 * No password is kept here between calls.
 */
#include "credential_store.h"

#include <libsecret/secret.h>

#include <cstdio>
#include <cstring>

#include "kxlog.h"
#include "user_acct.h"

namespace {

const SecretSchema* AccountSchema()
{
    // Static, since its address is returned; the entry with the null name ends the attribute list.
    static const SecretSchema schema = {
        "net.quarrybox.Account",
        SECRET_SCHEMA_NONE,
        {
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Logs a store failure; the GError text names the D-Bus problem, never a secret.
void LogStoreError(const char* what, GError* error)
{
    DBG(40, "credential store: %s failed: %s\n", what, error && error->message ? error->message : "unknown");
    if (error) g_error_free(error);
}

}  // namespace

int CredentialStorePut(const char* account, const char* password)
{
    if (!account || !*account || !password) return -1;
    // What is stored must come back whole through every buffer on the way to the server.
    if (strnlen(password, kMaxPasswordBytes + 1) > kMaxPasswordBytes) {
        DBG(40, "credential store: password of [%s] refused: longer than %zu bytes\n", account, kMaxPasswordBytes);
        return -1;
    }
    GError* error = nullptr;
    char label[320];
    // The label is for display and is cut at 319 bytes; lookups go by the attribute, which is
    // given the whole identifier.
    snprintf(label, sizeof label, "Quarrybox account %s", account);
    gboolean ok = secret_password_store_sync(AccountSchema(), SECRET_COLLECTION_DEFAULT, label, password,
                                             nullptr, &error, "account", account, nullptr);
    if (!ok || error) {
        LogStoreError("store", error);
        return -1;
    }
    return 0;
}

int CredentialStoreGet(const char* account, char* buf, size_t cap)
{
    if (!buf || cap == 0) return -1;
    buf[0] = '\0';
    if (!account || !*account) return -1;
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(AccountSchema(), nullptr, &error, "account", account, nullptr);
    if (error) {
        LogStoreError("lookup", error);
        if (secret) secret_password_free(secret);
        return -1;
    }
    if (!secret) return 0;
    size_t len = strlen(secret);
    int rc = 1;
    // The copy includes the NUL, so a 16-byte password needs a cap of 17; with 16 it is refused
    // whole instead of being cut, and buf stays empty.
    if (len >= cap) {
        DBG(40, "credential store: stored password of [%s] does not fit %zu bytes\n", account, cap);
        rc = -1;
    } else {
        memcpy(buf, secret, len + 1);
    }
    secret_password_free(secret);
    return rc;
}

int CredentialStoreRemove(const char* account)
{
    if (!account || !*account) return -1;
    GError* error = nullptr;
    // FALSE without an error only means there was nothing to remove.
    secret_password_clear_sync(AccountSchema(), nullptr, &error, "account", account, nullptr);
    if (error) {
        LogStoreError("clear", error);
        return -1;
    }
    return 0;
}
