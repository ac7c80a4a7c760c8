/*
 * Computes position-weighted checksums over memory and files, and encrypts or decrypts job data in
 * place with either a repeating XOR key or AES-128 in counter mode. Both checksum entry points cut
 * their input into 8192-byte blocks and hand each one to SumPiece, which picks the AVX2 or the
 * SSE2/scalar routine; the routines must give identical sums. EncryptBlock chooses the cipher from
 * the job, and DecryptBlock is the same operation. For AES, getEncryptState builds the state on
 * first use from the job's key and file offset and keeps it in the job, so later calls continue
 * one key stream and must pass the data in package order. FreeEncryptState ends that state.
 */
#include "crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "js_log.h"
#include "kxsettings.h"

#if defined(__x86_64__) && !defined(QB_NO_AVX2)
#include <immintrin.h>
#define QB_HAVE_AVX2_PATH 1
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Part of the checksum's definition and not a tuning value: GetFileChecksum multiplies each block
// by its number, so another size changes the result for any file longer than one block. The SSE2
// routine also needs indices that fit a signed 16-bit lane.
constexpr size_t kChecksumBlock = 8192;
// Large reads for the file checksum: a multiple of the checksum block that stays in L2.
constexpr size_t kChecksumReadSize = 32 * kChecksumBlock;

// XOR of the bytes, their sum and the sum of byte[i] * i for one piece of at most 8192 bytes.
struct PieceSums {
    uint32_t x;
    uint32_t bytes;
    // Kept modulo 2^32. A full block of 0xFF bytes would reach 255 * (8191 * 8192 / 2) =
    // 8555335680, so wrapping is normal, and it comes out the same in every routine.
    uint32_t weighted;
};

#if defined(QB_HAVE_AVX2_PATH)
// 32 bytes per step. Within a step, byte t is weighted with t (pmaddubsw); the step's own weight
// 32 * j is added through running sums of the steps' byte sums, as in Adler-32:
// sum_j j * S_j = (J - 1) * sum_j S_j - sum_j sum_{k<j} S_k.
__attribute__((target("avx2"))) PieceSums SumPieceAvx2(const unsigned char* b, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i weights = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i xacc = zero, runA = zero, runB = zero, w = zero;
    const size_t steps = n / 32;
    for (size_t j = 0; j < steps; ++j) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * j));
        xacc = _mm256_xor_si256(xacc, v);
        // runB must take runA before this step's bytes are added to it, so that it collects only
        // the sums of earlier steps. With three steps, runA ends as S0+S1+S2 and runB as 2*S0+S1.
        runB = _mm256_add_epi64(runB, runA);
        runA = _mm256_add_epi64(runA, _mm256_sad_epu8(v, zero));
        // A pair of products is at most 255 * 30 + 255 * 31 = 15555, below the 32767 at which
        // pmaddubsw saturates. Multiplying by ones then only widens the pairs to 32-bit lanes.
        w = _mm256_add_epi32(w, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    alignas(32) unsigned char xb[32];
    alignas(32) uint64_t a[4], bb[4];
    alignas(32) uint32_t ww[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(xb), xacc);
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), runA);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bb), runB);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ww), w);
    unsigned char xx = 0;
    for (unsigned char c : xb) xx ^= c;
    uint64_t total = a[0] + a[1] + a[2] + a[3];
    uint64_t run = bb[0] + bb[1] + bb[2] + bb[3];
    uint32_t inner = 0;
    for (uint32_t v : ww) inner += v;
    // For three steps this is 2 * (S0+S1+S2) - (2*S0+S1) = S1 + 2*S2, which is each step's byte
    // sum times its step number. The factor 32 below turns step numbers into byte positions.
    uint64_t stepWeighted = steps ? (steps - 1) * total - run : 0;
    uint32_t x = xx;
    uint32_t bytes = static_cast<uint32_t>(total);
    uint32_t weighted = static_cast<uint32_t>(32 * stepWeighted) + inner;
    // The last n % 32 bytes, weighted with their full index in the piece. A piece shorter than 32
    // bytes is handled here entirely.
    for (size_t i = steps * 32; i < n; ++i) {
        x ^= b[i];
        bytes += b[i];
        weighted += static_cast<uint32_t>(b[i]) * static_cast<uint32_t>(i);
    }
    // Clears the upper register halves, which avoids slow transitions when SSE code runs next.
    _mm256_zeroupper();
    return {x, bytes, weighted};
}

bool UseAvx2() {
    // The processor is asked once, at the first call; initialisation of a local static is
    // thread-safe.
    static const bool avx2 = [] {
        __builtin_cpu_init();  // may run before the library's own constructor
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}
#endif

PieceSums SumPieceSse2(const unsigned char* b, size_t n) {
    uint32_t x = 0, bytes = 0, weighted = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Index-weighted sum with pmaddwd: indices stay below 8192, so byte * index fits 16x16 -> 32.
    const __m128i zero = _mm_setzero_si128();
    const __m128i step = _mm_set1_epi16(16);
    __m128i idxLo = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    __m128i idxHi = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    __m128i xacc = zero, sacc = zero, wacc = zero;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        xacc = _mm_xor_si128(xacc, v);
        sacc = _mm_add_epi64(sacc, _mm_sad_epu8(v, zero));
        // Interleaving with zero widens bytes 0-7 to 16 bits so that they line up with the indices
        // in idxLo; the next line does the same for bytes 8-15 and idxHi.
        wacc = _mm_add_epi32(wacc, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), idxLo));
        wacc = _mm_add_epi32(wacc, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), idxHi));
        idxLo = _mm_add_epi16(idxLo, step);
        idxHi = _mm_add_epi16(idxHi, step);
    }
    alignas(16) unsigned char xb[16];
    alignas(16) uint32_t w[4];
    alignas(16) uint64_t s[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(xb), xacc);
    _mm_store_si128(reinterpret_cast<__m128i*>(w), wacc);
    _mm_store_si128(reinterpret_cast<__m128i*>(s), sacc);
    unsigned char xx = 0;
    for (unsigned char c : xb) xx ^= c;
    x = xx;
    bytes = static_cast<uint32_t>(s[0] + s[1]);
    weighted = w[0] + w[1] + w[2] + w[3];
#endif
    // Takes the tail of up to 15 bytes, or the whole piece when SSE2 is not compiled in, since i
    // is then still 0.
    for (; i < n; ++i) {
        x ^= b[i];
        bytes += b[i];
        weighted += static_cast<uint32_t>(b[i]) * static_cast<uint32_t>(i);
    }
    return {x, bytes, weighted};
}

PieceSums SumPiece(const unsigned char* b, size_t n) {
#if defined(QB_HAVE_AVX2_PATH)
    if (UseAvx2()) return SumPieceAvx2(b, n);
#endif
    return SumPieceSse2(b, n);
}

uint32_t DataCheckSum(const unsigned char* b, size_t n) {
    uint32_t x = 0, s = 0;
    for (size_t off = 0; off < n; off += kChecksumBlock) {
        size_t len = n - off < kChecksumBlock ? n - off : kChecksumBlock;
        PieceSums p = SumPiece(b + off, len);
        x ^= p.x;
        // Turns weights counted from the block's start into weights counted from the start of the
        // data: the sum of b * (off + i) equals off * bytes + weighted. For the bytes 1, 2, 3 the
        // XOR is 0 and the weighted sum 0 + 2 + 6, so the checksum is 8.
        s += static_cast<uint32_t>(off) * p.bytes + p.weighted;
    }
    return x ^ s;
}

// Adds blocks to the 16-byte big-endian counter, starting from its last byte. A carry runs on as
// far as needed: 00 FF plus 1 becomes 01 00. The loop ends early once nothing is left to add.
void AddToCounter(unsigned char* counter, uint64_t blocks) {
    unsigned carry = 0;
    for (int i = 15; i >= 0; --i) {
        unsigned v = counter[i] + static_cast<unsigned>(blocks & 0xFF) + carry;
        counter[i] = static_cast<unsigned char>(v);
        carry = v >> 8;
        blocks >>= 8;
        if (!blocks && !carry) break;
    }
}

// Encrypts one counter block into 16 bytes of key stream. ECB returns a full block at once, so no
// final call is needed.
int EncryptCounterBlock(const AesKey128* key, const unsigned char* counter, unsigned char* ecount) {
    int outl = 0;
    if (!key->ecb || EVP_EncryptUpdate(key->ecb, ecount, &outl, counter, 16) != 1 || outl != 16)
        return -1;
    return 0;
}

// Uses the configured key only when it has exactly kXorKeyLen characters from 0x20 to 0x7E.
// Otherwise the built-in key replaces it whole; the two are never mixed.
std::string LoadXorKey() {
    std::string key = KXSettingGet(kXorKeySetting, kDefaultXorKey);
    bool ok = key.size() == kXorKeyLen;
    for (unsigned char c : key) ok = ok && c >= 0x20 && c < 0x7F;
    if (!ok) {
        DBG(40, "setting %s must be %d ASCII characters; using the built-in key\n", kXorKeySetting,
            static_cast<int>(kXorKeyLen));
        key = kDefaultXorKey;
    }
    return key;
}

}  // namespace

uint32_t GetDataCheckSum(const void* data, int len) {
    if (!data || len <= 0) return 0;
    return DataCheckSum(static_cast<const unsigned char*>(data), static_cast<size_t>(len));
}

// The sum over all blocks of block number * (XOR ^ weighted sum), with numbers from 1 and weights
// restarting in each block. It equals GetDataCheckSum for up to 8192 bytes and is a different
// formula beyond that, so the two are not interchangeable. An empty file gives 0. On failure
// neither text nor sum is written.
int GetFileChecksum(const char* path, char* text, size_t textSize, uint32_t* sum) {
    DBG(20, "enter GetFileChecksum\n");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DBG(40, "GetFileChecksum: can't fopen [%s]\n", path);
        DbgPerror("GetFileChecksum");
        return KX_ERROR_FILE_OPEN;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChecksumReadSize]);
    uint32_t total = 0;
    uint32_t blockNo = 1;
    uint64_t bytesRead = 0;
    bool failed = false;
    for (;;) {
        // Fill the buffer completely (or to the end of the file) so that blocks stay 8192 bytes.
        size_t have = 0;
        bool eof = false;
        // read may return less than asked for. Summing such a short piece would move every later
        // block boundary and change the checksum.
        while (have < kChecksumReadSize) {
            ssize_t r = read(fd, buf.get() + have, kChecksumReadSize - have);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                failed = true;
                break;
            }
            if (r == 0) {
                eof = true;
                break;
            }
            have += static_cast<size_t>(r);
        }
        if (failed) break;
        // blockNo runs on across buffer fills and is not reset. Only the last block of the file
        // can be shorter than 8192 bytes.
        for (size_t off = 0; off < have; off += kChecksumBlock, ++blockNo) {
            size_t len = have - off < kChecksumBlock ? have - off : kChecksumBlock;
            PieceSums p = SumPiece(buf.get() + off, len);
            total += blockNo * (p.x ^ p.weighted);
        }
        bytesRead += have;
        if (eof) break;
    }
    struct stat st;
    if (!failed && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == bytesRead)
        DBG(20, "GetFileChecksum:: finished scaning file\n");
    close(fd);
    if (failed) {
        DBG(40, "GetFileChecksum: can't read [%s]\n", path);
        return KX_ERROR_FILE_OPEN;
    }
    if (text && textSize > 0) snprintf(text, textSize, "%lu", static_cast<unsigned long>(total));
    if (sum) *sum = total;
    return 0;
}

const char* GetXorKey() {
    // Loaded at the first call and kept until the program ends, so the returned pointer stays
    // valid and a later change of the setting has no effect in this run.
    static const std::string key = LoadXorKey();
    return key.c_str();
}

// Applying it twice restores the data. Every call starts at the first key character, so data must
// be decoded in the same pieces in which it was encoded, unless the pieces are multiples of the
// key length.
int ApplyXOR(void* data, int len) {
    if (!data || len <= 0) return 0;
    const char* key = GetXorKey();
    unsigned char* b = static_cast<unsigned char*>(data);
    // The key repeated over a span of whole words, so that each span is one straight run the compiler
    // can widen instead of a division per byte: every message's info passes through here on a load.
    constexpr size_t kSpan = kXorKeyLen * 8;
    unsigned char pattern[kSpan];
    for (size_t j = 0; j < kSpan; ++j) pattern[j] = static_cast<unsigned char>(key[j % kXorKeyLen]);
    const size_t n = static_cast<size_t>(len);
    size_t i = 0;
    for (; n - i >= kSpan; i += kSpan)
        for (size_t j = 0; j < kSpan; ++j) b[i + j] ^= pattern[j];
    // i is a multiple of kSpan here, so restarting the pattern at 0 continues the key without a
    // jump.
    for (size_t j = 0; i < n; ++i, ++j) b[i] ^= pattern[j];
    return 0;
}

// Clears len bytes, then writes the block number big-endian into bytes 12 to 15; the buffer must
// hold 16 bytes whatever len says. Block 258 ends in 00 00 01 02.
void set_aes_counter(unsigned char* counter, int len, uint32_t blockNum) {
    if (len > 0) memset(counter, 0, static_cast<size_t>(len));
    WriteNetLongToBuffer(counter + 12, blockNum);
}

void FIXED_AES_ctr128_inc(unsigned char* counter) { AddToCounter(counter, 1); }

// Between calls, counter is the next block to encrypt, ecount holds the key stream of the current
// one, and num counts the bytes of it already used (0 means none is left). The library context
// keeps its own position, and the sync fields record where that is. in and out may be the same
// buffer.
int FIXED_AES_ctr128_encrypt(const unsigned char* in, unsigned char* out, size_t len,
                             const AesKey128* key, unsigned char* counter, unsigned char* ecount,
                             uint32_t* num) {
    if (!key || !key->ecb || !key->ctr) return -1;
    uint32_t n = *num & 15;
    size_t i = 0;
    // The library context may continue only if it stands exactly where the caller's counter and
    // num say. A fresh state, a resumed offset or a counter set by hand fails this test and takes
    // the slower path.
    bool inSync = key->ctrInSync && key->syncNum == n && memcmp(key->syncCounter, counter, 16) == 0;
    if (!inSync) {
        // Finish the current key-stream block by hand, then start the library's counter mode at
        // our counter block.
        while (n != 0 && i < len) {
            out[i] = in[i] ^ ecount[n];
            n = (n + 1) & 15;
            ++i;
        }
        if (i == len) {
            *num = n;
            return 0;
        }
        key->ctrInSync = false;
        // The null cipher and key keep those already set; only the counter block is loaded, which
        // also drops any partial block the library held.
        if (EVP_EncryptInit_ex(key->ctr, nullptr, nullptr, nullptr, counter) != 1) return -1;
    }
    // The library keeps its own partial block, so any length continues the same key stream.
    size_t rest = len - i;
    for (size_t done = 0; done < rest;) {
        // The library takes an int length, so very large input goes in pieces of at most
        // 2147483632 bytes, a multiple of 16.
        size_t piece = rest - done > (INT_MAX & ~size_t{15}) ? (INT_MAX & ~size_t{15}) : rest - done;
        int outl = 0;
        if (EVP_EncryptUpdate(key->ctr, out + i + done, &outl, in + i + done, static_cast<int>(piece)) != 1 ||
            static_cast<size_t>(outl) != piece) {
            key->ctrInSync = false;
            return -1;
        }
        done += piece;
    }
    // Bring counter, ecount and num to where the library now stands.
    size_t fresh = rest;  // bytes that needed new key-stream blocks
    if (n != 0) {
        size_t left = 16 - n;
        // The rest fits in the current block, so no new block was begun and counter already names
        // the next one.
        if (rest < left) {
            n += static_cast<uint32_t>(rest);
            fresh = 0;
        } else {
            fresh = rest - left;
            n = 0;
        }
    }
    if (fresh) {
        // With n at 0 and 40 fresh bytes there are 3 blocks: counter moves on by 2 to the last one
        // used, n becomes 8, ecount gets that block's key stream, and the increment below leaves
        // counter on the block after it.
        uint64_t blocks = (fresh + 15) / 16;
        AddToCounter(counter, blocks - 1);
        n = static_cast<uint32_t>(fresh % 16);
        // The last block used stays the current one while part of it is left.
        if (n != 0 && EncryptCounterBlock(key, counter, ecount) != 0) {
            key->ctrInSync = false;
            return -1;
        }
        FIXED_AES_ctr128_inc(counter);
    }
    *num = n;
    key->ctrInSync = true;
    memcpy(key->syncCounter, counter, 16);
    key->syncNum = n;
    return 0;
}

// Returns the job's state, or null when the key is unusable; a failure is not remembered, so the
// next call tries again. The file offset is read only when the state is made, so it must be set
// before the first block is processed, and a new offset needs the old state freed first. No lock
// is taken here.
AesCtrState* getEncryptState(JobStru* job) {
    if (job->encryptState) return job->encryptState;
    std::unique_ptr<AesCtrState> state(new AesCtrState());
    if (job->encryptalg == ENCALG_AES) {
        unsigned char decoded[80];
        const char* text = job->encryptkey ? job->encryptkey : "";
        size_t textLen = strnlen(text, kJobKeySize - 1);
        int n = -1;
        size_t pads = 0;
        while (pads < textLen && text[textLen - 1 - pads] == '=') ++pads;
        // Padding may stand only at the end. The length limit of 4 * 26 = 104 characters decodes
        // to 78 bytes, which fits decoded.
        bool wellFormed = textLen > 0 && textLen % 4 == 0 && pads <= 2 &&
                          memchr(text, '=', textLen - pads) == nullptr &&
                          textLen <= 4 * (sizeof decoded / 3);
        if (wellFormed) {
            n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text),
                                static_cast<int>(textLen));
            // A 16-byte key is 24 characters ending in "==": the call returns 18, and taking off
            // the 2 pads gives 16.
            if (n > 0) n -= static_cast<int>(pads);  // EVP_DecodeBlock counts the padding as bytes
        }
        // Also catches malformed text, for which n is still -1. A longer key is accepted, and
        // AES-128 uses its first 16 bytes.
        if (n < 16) {
            OPENSSL_cleanse(decoded, sizeof decoded);
            DBG(40, "job %s: the encryption key does not give 16 bytes; refused\n",
                job->jobId ? job->jobId : "");
            return nullptr;
        }
        state->aesKey.ecb = EVP_CIPHER_CTX_new();
        state->aesKey.ctr = EVP_CIPHER_CTX_new();
        static const unsigned char zeroIv[16] = {};
        bool ok = state->aesKey.ecb && state->aesKey.ctr &&
                  EVP_EncryptInit_ex(state->aesKey.ecb, EVP_aes_128_ecb(), nullptr, decoded, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(state->aesKey.ecb, 0) == 1 &&
                  EVP_EncryptInit_ex(state->aesKey.ctr, EVP_aes_128_ctr(), nullptr, decoded, zeroIv) == 1;
        OPENSSL_cleanse(decoded, sizeof decoded);
        // Taken out of the smart pointer so that a failed setup goes through FreeEncryptState,
        // which frees the cipher contexts and wipes the state.
        AesCtrState* raw = state.release();
        if (!ok) {
            FreeEncryptState(&raw);
            DBG(40, "can't set up AES for job %s\n", job->jobId ? job->jobId : "");
            return nullptr;
        }
        state.reset(raw);
        uint32_t offset = job->fileOffset.load();
        set_aes_counter(state->counter, 16, offset / 16);
        // Offset 100 is byte 4 of block 6: block 6 is encrypted into ecountBuf, counter moves to 7
        // and num becomes 4, so the next byte uses ecountBuf[4]. An offset on a block boundary
        // needs none of this.
        if (offset % 16 != 0) {
            // Resuming inside a block: the key stream still belongs to the whole package, so the
            // first byte takes its place inside block offset / 16.
            DBG(20, "encryption starts at offset %u, byte %u of block %u\n", offset, offset % 16,
                offset / 16);
            if (EncryptCounterBlock(&state->aesKey, state->counter, state->ecountBuf) != 0) {
                raw = state.release();
                FreeEncryptState(&raw);
                return nullptr;
            }
            FIXED_AES_ctr128_inc(state->counter);
            state->num = offset % 16;
        }
    }
    job->encryptState = state.release();
    return job->encryptState;
}

// Accepts a null or already freed state, and a partly built one, since freeing a null context does
// nothing. The caller's pointer is cleared so that getEncryptState can build a new state.
void FreeEncryptState(AesCtrState** state) {
    if (!state || !*state) return;
    AesCtrState* s = *state;
    EVP_CIPHER_CTX_free(s->aesKey.ecb);  // frees and cleanses the key schedule
    EVP_CIPHER_CTX_free(s->aesKey.ctr);
    OPENSSL_cleanse(s, sizeof *s);
    delete s;
    *state = nullptr;
}

// Works in place. Returns 0, also for a null argument or an empty length, and -1 when the AES
// state or the encryption fails.
int EncryptBlock(JobStru* job, void* data, int len) {
    if (!job || !data || len <= 0) return 0;
    switch (job->encryptalg) {
    case ENCALG_XOR:
        return ApplyXOR(data, len);
    case ENCALG_AES: {
        AesCtrState* s = getEncryptState(job);
        if (!s) return -1;
        unsigned char* b = static_cast<unsigned char*>(data);
        return FIXED_AES_ctr128_encrypt(b, b, static_cast<size_t>(len), &s->aesKey, s->counter,
                                        s->ecountBuf, &s->num);
    }
    default:
        DBG(40, "Unknown Encryption Type: %d\n", job->encryptalg);
        return 0;
    }
}

// XOR and counter mode both only XOR a key stream onto the data, so the same call reverses them.
// It advances the same job state as EncryptBlock does.
int DecryptBlock(JobStru* job, void* data, int len) { return EncryptBlock(job, data, len); }

void printCounter(const char* label, const AesCtrState* state) {
    char hex[16 * 3 + 1];
    for (int i = 0; i < 16; ++i) snprintf(hex + 3 * i, 4, "%2.2x ", state->counter[i]);
    DBG(40, "%s: counter: %s\n", label, hex);
    (void)hex;
    (void)label;
}

// Stores value big-endian and returns those four bytes read back as a native integer, so on x86
// 0x01020304 returns 0x04030201.
uint32_t WriteNetLongToBuffer(unsigned char* buf, uint32_t value) {
    buf[0] = static_cast<unsigned char>(value >> 24);
    buf[1] = static_cast<unsigned char>(value >> 16);
    buf[2] = static_cast<unsigned char>(value >> 8);
    buf[3] = static_cast<unsigned char>(value);
    uint32_t back;
    memcpy(&back, buf, 4);
    return back;
}

void ReadNetLongFromBuffer(const unsigned char* buf, uint32_t* value) {
    *value = (static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
             (static_cast<uint32_t>(buf[2]) << 8) | static_cast<uint32_t>(buf[3]);
}

// Returns 1 on success, or 0 for a null file or fewer than four bytes, leaving value untouched. A
// short read has still moved the file position.
int ReadNetLongFromFile(FILE* fp, uint32_t* value) {
    unsigned char b[4];
    if (!fp || fread(b, 1, 4, fp) != 4) return 0;
    ReadNetLongFromBuffer(b, value);
    return 1;
}
