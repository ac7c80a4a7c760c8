// Checksums, the XOR scrambler, AES-128 counter mode for package data, and big-endian integers.
//
// Checksum arithmetic is unsigned 32-bit throughout (wraps modulo 2^32).
// Key stream of a job (algorithm 1): the package byte at offset p is XORed with byte p mod 16 of
// AES-128(key, counter block p / 16 as a 128-bit big-endian number), wherever a transfer starts or
// resumes and however it is cut into segments.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "jobstru.h"

// The XOR scrambler's key: setting "XorKey" (exactly 7 ASCII characters), else this default. Every
// client of the service and the info files of this client use the same value.
constexpr const char* kXorKeySetting = "XorKey";
constexpr const char* kDefaultXorKey = "qB7x!kR";
constexpr size_t kXorKeyLen = 7;

// The AES-128 key in OpenSSL contexts: `ecb` for single key-stream blocks, `ctr` for runs of
// whole blocks (so AES-NI processes many blocks per call).
struct AesKey128 {
    EVP_CIPHER_CTX* ecb = nullptr;
    EVP_CIPHER_CTX* ctr = nullptr;
    // Where `ctr` would continue: while the caller's counter and num still match, the next call
    // goes on without resetting the context.
    mutable bool ctrInSync = false;
    mutable unsigned char syncCounter[16] = {};
    mutable uint32_t syncNum = 0;
};

// The running key stream of one job's connection.
struct AesCtrState {
    AesKey128 aesKey;
    unsigned char counter[16] = {};    // next counter block, 128-bit big-endian
    unsigned char ecountBuf[16] = {};  // current key-stream block
    uint32_t num = 0;                  // next byte of ecountBuf to use; 0 = a new block is needed
};

// x XOR s, x the XOR of all bytes, s the sum of byte[i] * i; 0 for len <= 0. "abc" gives 328.
uint32_t GetDataCheckSum(const void* data, int len);

// Checksum of a file: sum over its 8192-byte blocks, numbered from 1, of number * GetDataCheckSum
// of the block. Writes the decimal text ("%lu") into text (textSize bytes, the record's checksum
// field takes 257) and, when sum is given, the value. 0 on success; a negative value (-220) when the
// file cannot be opened or read, with text and *sum untouched.
int GetFileChecksum(const char* path, char* text, size_t textSize = kJobTextSize,
                    uint32_t* sum = nullptr);

// The XOR key in use (7 characters, read once from the settings).
const char* GetXorKey();
// XORs byte i with key character i mod 7, starting at key position 0 on every call. Returns 0.
int ApplyXOR(void* data, int len);

// Encrypt / decrypt in place with the job's algorithm (the same operation). 0 on success; for
// algorithm 1 a negative value (-1) when the job key is unusable (data untouched, never sent clear).
// Any other algorithm leaves the data unchanged (logged) and returns 0.
int EncryptBlock(JobStru* job, void* data, int len);
int DecryptBlock(JobStru* job, void* data, int len);

// The job's AES state, made on first use from encryptkey and fileOffset; null when the key does not
// decode to at least 16 bytes (or the OpenSSL context cannot be made).
AesCtrState* getEncryptState(JobStru* job);
// Wipes and frees *state and sets it to null; nothing when null. The next EncryptBlock starts a new
// key stream at the record's fileOffset.
void FreeEncryptState(AesCtrState** state);

// Zeroes len bytes of the counter block (use 16) and stores blockNum big-endian in bytes 12..15.
void set_aes_counter(unsigned char* counter, int len, uint32_t blockNum);
// Adds 1 to the 16-byte counter as one 128-bit big-endian number.
void FIXED_AES_ctr128_inc(unsigned char* counter);
// Counter mode: XORs len bytes of in with the key stream into out (may be the same bytes),
// continuing at *num within ecount; keeps counter, ecount and *num up to date. 0, or -1 when the
// key is unusable.
int FIXED_AES_ctr128_encrypt(const unsigned char* in, unsigned char* out, size_t len,
                             const AesKey128* key, unsigned char* counter, unsigned char* ecount,
                             uint32_t* num);
// Logs the counter bytes at level 40.
void printCounter(const char* label, const AesCtrState* state);

// Big-endian 32-bit integers.
uint32_t WriteNetLongToBuffer(unsigned char* buf, uint32_t value);
void ReadNetLongFromBuffer(const unsigned char* buf, uint32_t* value);
// 1, or 0 when fewer than 4 bytes could be read (*value untouched).
int ReadNetLongFromFile(FILE* fp, uint32_t* value);
