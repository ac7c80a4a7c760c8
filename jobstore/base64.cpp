#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <cstring>

#include "helpers.h"

int Base64Encode(const unsigned char* data, int len, char* out, int* cap) {
    if (!data || len <= 0) return 1;
    if (!out || !cap || *cap <= 0) return 0;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return 0;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    int ok = BIO_write(chain, data, len) == len && BIO_flush(chain) == 1;
    char* text = nullptr;
    long n = BIO_get_mem_data(mem, &text);
    int result = 0;
    if (ok && n > 0 && n + 1 <= *cap) {
        memcpy(out, text, static_cast<size_t>(n));
        out[n] = '\0';
        *cap = static_cast<int>(n);
        result = 1;
    }
    BIO_free_all(chain);
    return result;
}

int Base64Decode(const char* text, int len, unsigned char* out, int* cap) {
    if (!text || len <= 0) return 1;
    if (!out || !cap || *cap <= 0) return 0;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(text, len);
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return 0;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    int want = *cap - 1;
    int got = 0;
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
