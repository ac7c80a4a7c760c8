/*
 * Converts between bytes and Base64 text on a single line through an OpenSSL BIO chain. Both
 * directions build the chain with Base64Over, take the buffer size in *cap, replace it with the
 * result length on success, and return 1, or 0 on failure.
 */
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <cstring>

#include "helpers.h"

namespace {

// A Base64 filter without line breaks in front of mem; null (mem freed) when either is missing.
BIO* Base64Over(BIO* mem) {
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return nullptr;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    return BIO_push(b64, mem);
}

}  // namespace

int Base64Encode(const unsigned char* data, int len, char* out, int* cap) {
    // Empty input counts as success and leaves out and *cap untouched.
    if (!data || len <= 0) return 1;
    if (!out || !cap || *cap <= 0) return 0;
    BIO* mem = BIO_new(BIO_s_mem());
    BIO* chain = Base64Over(mem);
    if (!chain) return 0;
    int ok = BIO_write(chain, data, len) == len && BIO_flush(chain) == 1;
    char* text = nullptr;
    long n = BIO_get_mem_data(mem, &text);
    int result = 0;
    // 16 bytes give 24 characters, so *cap must be at least 25.
    if (ok && n > 0 && n + 1 <= *cap) {
        memcpy(out, text, static_cast<size_t>(n));
        out[n] = '\0';
        *cap = static_cast<int>(n);
        result = 1;
    }
    // text points into mem, so the chain is freed only after the copy.
    BIO_free_all(chain);
    return result;
}

int Base64Decode(const char* text, int len, unsigned char* out, int* cap) {
    if (!text || len <= 0) return 1;
    if (!out || !cap || *cap <= 0) return 0;
    BIO* chain = Base64Over(BIO_new_mem_buf(text, len));
    if (!chain) return 0;
    int want = *cap - 1;
    int got = 0;
    // One BIO_read may return just part of the output.
    while (got < want) {
        int r = BIO_read(chain, out + got, want - got);
        if (r <= 0) break;
        got += r;
    }
    BIO_free_all(chain);
    if (got <= 0) return 0;
    *cap = got;
    return 1;
}
