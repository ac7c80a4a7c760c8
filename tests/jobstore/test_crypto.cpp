/*
 * Checks file and block checksums, the XOR scrambling, AES-128 counter-mode encryption of jobs and
 * big-endian 32-bit numbers against independent results. Those come from a slow checksum written
 * out here, values worked out by hand, the openssl command line and a block-by-block ECB
 * keystream. The AES job tests share a fixture that draws one random key per test and keeps it as
 * raw bytes, base64 text for the job record and hex for openssl. A job's cipher state carries the
 * stream position from one call to the next, so a test that wants another start frees that state
 * first.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "helpers.h"
#include "test_util.h"

namespace {

// Replaces whatever the path held. It returns void because ASSERT_ macros can only be used in such
// functions; a failure here leaves this helper but does not by itself stop the calling test.
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so a caller has
// to compare sizes to tell a missing result.
std::vector<unsigned char> ReadFile(const std::string& path) {
    std::vector<unsigned char> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// The checksum by its definition: the XOR of all bytes, XORed with the sum of each byte times its
// index, modulo 2^32. For "abc" the XOR is 97^98^99 = 96, the sum is 0*97 + 1*98 + 2*99 = 296, and
// 96^296 = 328. The long 0xFF inputs overflow the sum, which is well defined because it is
// unsigned.
uint32_t ReferenceSum(const unsigned char* b, size_t n) {
    uint32_t x = 0, s = 0;
    for (size_t i = 0; i < n; ++i) {
        x ^= b[i];
        s += static_cast<uint32_t>(b[i]) * static_cast<uint32_t>(i);
    }
    return x ^ s;
}

std::vector<unsigned char> RandomBytes(size_t n) {
    std::vector<unsigned char> v(n);
    if (n) RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

TEST(DataCheckSum, KnownValuesAndReference) {
    EXPECT_EQ(GetDataCheckSum("abc", 3), 328u);
    EXPECT_EQ(GetDataCheckSum("abc", 0), 0u);
    EXPECT_EQ(GetDataCheckSum("abc", -1), 0u);
    const unsigned char one = 0xA7;
    // Index 0 gives the only byte no weight in the sum, so the XOR half alone makes the result.
    EXPECT_EQ(GetDataCheckSum(&one, 1), 0xA7u);
    // The vector kernel against the plain definition, at lengths around its 16-byte and 8192-byte steps;
    // 0xFF everywhere drives every lane to its largest values.
    for (size_t n : {1u, 15u, 16u, 17u, 8191u, 8192u, 8193u, 12u + 76032u, 300000u}) {
        std::vector<unsigned char> r = RandomBytes(n), ff(n, 0xFF);
        EXPECT_EQ(GetDataCheckSum(r.data(), static_cast<int>(n)), ReferenceSum(r.data(), n)) << n;
        EXPECT_EQ(GetDataCheckSum(ff.data(), static_cast<int>(n)), ReferenceSum(ff.data(), n)) << n;
    }
}

TEST(FileChecksum, BlocksNumberedFromOne) {
    std::string dir = MakeTestDir("qb_crypto_");
    ASSERT_FALSE(dir.empty());
    struct Cleanup {
        std::string dir;
        ~Cleanup() { RemoveTestTree(dir); }
    } cleanup{dir};  // also when an assertion ends the test early
    struct Case {
        std::vector<unsigned char> bytes;
        const char* expected;
    };
    std::vector<unsigned char> zerosAbc(8192, 0);
    zerosAbc.insert(zerosAbc.end(), {'a', 'b', 'c'});
    // Each 8192-byte block's checksum is multiplied by its number, counted from 1. In the second
    // case block 1 is all zeros and adds 0, and "abc" is block 2, so 2*328 = 656. Indexes restart
    // in each block, otherwise "abc" would be weighted from 8192 on.
    std::vector<Case> cases = {{{'a', 'b', 'c'}, "328"}, {zerosAbc, "656"}, {{}, "0"}};
    for (const Case& c : cases) {
        WriteFile(dir + "/f", c.bytes);
        // Both outputs start with wrong values, so the empty file passes only if "0" and 0 are
        // really written.
        char text[257] = "old";
        uint32_t v = 1;
        EXPECT_EQ(GetFileChecksum((dir + "/f").c_str(), text, sizeof text, &v), 0);
        EXPECT_STREQ(text, c.expected);
        EXPECT_EQ(std::to_string(v), c.expected);
    }
    // A file spanning several reads against the blockwise definition.
    std::vector<unsigned char> big = RandomBytes(3 * 262144 + 5000);
    WriteFile(dir + "/big", big);
    // The file is 791432 bytes: 96 full blocks and a last one of 5000 bytes, which counts as block
    // 97. The total wraps modulo 2^32.
    uint32_t expected = 0, block = 1;
    for (size_t off = 0; off < big.size(); off += 8192, ++block)
        expected += block * ReferenceSum(big.data() + off, std::min<size_t>(8192, big.size() - off));
    char text[257];
    uint32_t v = 0;
    ASSERT_EQ(GetFileChecksum((dir + "/big").c_str(), text, sizeof text, &v), 0);
    EXPECT_EQ(v, expected);
    EXPECT_EQ(std::string(text), std::to_string(expected));

    // Unreadable: negative, nothing written.
    strcpy(text, "keep");
    v = 7;
    EXPECT_LT(GetFileChecksum((dir + "/missing").c_str(), text, sizeof text, &v), 0);
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(v, 7u);
    EXPECT_LT(GetFileChecksum(dir.c_str(), text, sizeof text, &v), 0);  // a folder cannot be read
    EXPECT_STREQ(text, "keep");
}

TEST(Xor, KeyRestartsOnEveryCall) {
    ASSERT_EQ(strlen(GetXorKey()), kXorKeyLen);
    unsigned char whole[10], parts[10], orig[10];
    for (int i = 0; i < 10; ++i) whole[i] = parts[i] = orig[i] = static_cast<unsigned char>(i * 37);
    ApplyXOR(whole, 10);
    // The second call starts again at key[0], so parts[3] is XORed with key[0] while whole[3] got
    // key[3]. The two buffers could match only if all seven key characters were the same. Data
    // scrambled in pieces must therefore be unscrambled in the same pieces.
    ApplyXOR(parts, 3);
    ApplyXOR(parts + 3, 7);
    EXPECT_NE(memcmp(whole, parts, 10), 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(whole[i], orig[i] ^ static_cast<unsigned char>(GetXorKey()[i % 7]));
    // XOR with the same key bytes undoes itself, so one routine both scrambles and restores,
    // provided the call covers the same range.
    ApplyXOR(whole, 10);
    EXPECT_EQ(memcmp(whole, orig, 10), 0);
}

// Every length around the whole spans the key is applied in, and a start off word alignment: each byte
// is scrambled with the key byte of its own position.
TEST(Xor, EveryLengthAndOffsetUsesTheKeyByPosition) {
    const char* key = GetXorKey();
    std::vector<unsigned char> buf(300);
    for (int offset : {0, 1, 5}) {
        for (int len = 0; len <= 200; ++len) {
            // Refilled for each length, since the call before changed the buffer in place.
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131 + 7);
            ApplyXOR(buf.data() + offset, len);
            // The whole buffer is compared, not just the range: the furthest range ends at byte
            // 205 of 300, so a write before the start or past the end shows up. With offset 5,
            // byte 12 takes key[(12 - 5) % 7] = key[0].
            for (int i = 0; i < static_cast<int>(buf.size()); ++i) {
                unsigned char want = static_cast<unsigned char>(i * 131 + 7);
                if (i >= offset && i < offset + len)
                    want ^= static_cast<unsigned char>(key[static_cast<size_t>(i - offset) % kXorKeyLen]);
                ASSERT_EQ(buf[static_cast<size_t>(i)], want)
                    << "offset " << offset << " length " << len << " byte " << i;
            }
        }
    }
}

class AesJob : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTestDir("qb_crypto_");
        EXPECT_FALSE(dir_.empty());
        RAND_bytes(key_, sizeof key_);
        int cap = 64;
        ASSERT_EQ(Base64Encode(key_, 16, keyText_, &cap), 1);
        // Two digits per byte, with the leading zero kept: 0x0A must become "0a", or every later
        // digit would shift and openssl would get a different key.
        for (unsigned char c : key_) {
            char h[3];
            snprintf(h, sizeof h, "%02x", c);
            keyHex_ += h;
        }
    }
    void TearDown() override { RemoveTestTree(dir_); }

    // A fresh record set up for an AES transfer starting at offset.
    JobStru* NewAesJob(uint32_t offset) {
        JobStru* job = NewJobStru();
        job->encryptalg = ENCALG_AES;
        snprintf(job->encryptkey, kJobKeySize, "%s", keyText_);
        job->fileOffset = offset;
        return job;
    }

    // The zero IV makes openssl count blocks from 0 at the start of the file. Byte p of the result
    // thus depends on keystream block p / 16, which lets a resumed transfer be compared with the
    // tail of a full encryption.
    std::vector<unsigned char> OpensslCtr(const std::vector<unsigned char>& plain) {
        WriteFile(dir_ + "/plain", plain);
        std::string cmd = "openssl enc -aes-128-ctr -K " + keyHex_ +
                          " -iv 00000000000000000000000000000000 -in '" + dir_ + "/plain' -out '" +
                          dir_ + "/cipher'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        return ReadFile(dir_ + "/cipher");
    }

    std::string dir_;
    unsigned char key_[16];
    char keyText_[64];
    std::string keyHex_;
};

TEST_F(AesJob, MatchesOpensslFromStartAndWhenResumed) {
    std::vector<unsigned char> plain = RandomBytes(100003);
    std::vector<unsigned char> expected = OpensslCtr(plain);
    ASSERT_EQ(expected.size(), plain.size());

    // 48 is the start of block 3, while 50 is byte 2 of that block, so resuming there must skip
    // two keystream bytes.
    for (uint32_t start : {0u, 48u, 50u}) {
        JobStru* job = NewAesJob(start);
        std::vector<unsigned char> data(plain.begin() + start, plain.end());
        // Cut into uneven segments, as transfers do.
        size_t pos = 0, cuts[] = {1, 7, 8192, 16, 33, 76032};
        // fileOffset stays at start throughout: the position moves on in the job's state, even
        // when a cut ends inside a 16-byte block. From start 0 the six cuts cover 84281 bytes, so
        // the list is used a second time.
        for (size_t i = 0; pos < data.size(); ++i) {
            size_t len = std::min(cuts[i % 6], data.size() - pos);
            ASSERT_EQ(EncryptBlock(job, data.data() + pos, static_cast<int>(len)), 0);
            pos += len;
        }
        EXPECT_TRUE(std::equal(data.begin(), data.end(), expected.begin() + start)) << "start " << start;
        // Decrypting from the same offset gives the plain text back.
        FreeEncryptState(&job->encryptState);
        // With the state freed, the keystream begins at fileOffset again; a kept state would go on
        // from where encryption ended.
        ASSERT_EQ(DecryptBlock(job, data.data(), static_cast<int>(data.size())), 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin() + start)) << "start " << start;
        DeleteJobStru(&job);
    }
}

TEST_F(AesJob, FreeStateRestartsAtCurrentOffset) {
    JobStru* job = NewAesJob(0);
    FreeEncryptState(&job->encryptState);  // none yet: nothing happens
    std::vector<unsigned char> plain = RandomBytes(64), expected = OpensslCtr(plain);
    std::vector<unsigned char> a(plain.begin(), plain.begin() + 32), b(plain.begin() + 32, plain.end());
    ASSERT_EQ(EncryptBlock(job, a.data(), 32), 0);
    FreeEncryptState(&job->encryptState);
    EXPECT_EQ(job->encryptState, nullptr);
    // The new offset takes effect because no state is left; 32 is the start of block 2, so the
    // output must match openssl's from byte 32.
    job->fileOffset = 32;
    ASSERT_EQ(EncryptBlock(job, b.data(), 32), 0);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), expected.begin() + 32));
    DeleteJobStru(&job);
}

TEST_F(AesJob, ShortOrBrokenKeyRefused) {
    // A 16-byte key takes 24 base64 characters with padding. "AAAA" is valid base64 but holds only
    // 3 bytes, and three padding signs never occur in valid base64.
    for (const char* bad : {"", "AAAA", "AAAAAAAAAAAAAAAAAAAA", "not base64 at all!!!", "AAAAAAAAAAAAAAAAAAAAA==="}) {
        JobStru* job = NewAesJob(0);
        snprintf(job->encryptkey, kJobKeySize, "%s", bad);
        unsigned char data[32] = {1, 2, 3};
        unsigned char copy[32];
        memcpy(copy, data, sizeof data);
        EXPECT_LT(EncryptBlock(job, data, sizeof data), 0) << bad;
        // A refused block must stay as it was, not partly encrypted.
        EXPECT_EQ(memcmp(data, copy, sizeof data), 0) << bad;
        DeleteJobStru(&job);
    }
}

TEST(AesCounter, IncrementCarriesThroughAll128Bits) {
    struct Case {
        unsigned char in[16], out[16];
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {{0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
    };
    // The last byte is the lowest, so carries run toward index 0. Four trailing 0xFF bytes turn to
    // 0 and raise byte 11 to 1; sixteen of them wrap to all zeros.
    for (const Case& c : cases) {
        unsigned char ctr[16];
        memcpy(ctr, c.in, 16);
        FIXED_AES_ctr128_inc(ctr);
        EXPECT_EQ(memcmp(ctr, c.out, 16), 0);
    }
    unsigned char ctr[16];
    // Filled with 0xAA so that the twelve upper bytes pass only if they are cleared.
    memset(ctr, 0xAA, sizeof ctr);
    set_aes_counter(ctr, 16, 0x01020304);
    const unsigned char want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(memcmp(ctr, want, 16), 0);
}

TEST(AesCounter, KeyStreamAcrossCarryMatchesBlockByBlock) {
    unsigned char key[16];
    RAND_bytes(key, sizeof key);
    AesKey128 k;
    k.ecb = EVP_CIPHER_CTX_new();
    k.ctr = EVP_CIPHER_CTX_new();
    static const unsigned char iv[16] = {};
    ASSERT_EQ(EVP_EncryptInit_ex(k.ecb, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(k.ecb, 0);
    ASSERT_EQ(EVP_EncryptInit_ex(k.ctr, EVP_aes_128_ctr(), nullptr, key, iv), 1);

    // Start two blocks before the counter's low 64 bits wrap.
    unsigned char start[16] = {0, 0, 0, 0, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    unsigned char ctr[16], ecount[16] = {};
    memcpy(ctr, start, 16);
    uint32_t num = 0;
    // Encrypting zeros yields the keystream itself, and 80 bytes are exactly five blocks, so num
    // ends at 0.
    std::vector<unsigned char> zeros(80, 0), stream(80);
    ASSERT_EQ(FIXED_AES_ctr128_encrypt(zeros.data(), stream.data(), 80, &k, ctr, ecount, &num), 0);
    EXPECT_EQ(num, 0u);

    unsigned char ref[16];
    memcpy(ref, start, 16);
    // The low half runs FE, FF, then 0, 1, 2, with byte 7 going from 5 to 6 at the wrap. Both
    // counters end at the next unused block, whose low half is 3.
    for (int blk = 0; blk < 5; ++blk) {
        unsigned char ks[16];
        int outl = 0;
        ASSERT_EQ(EVP_EncryptUpdate(k.ecb, ks, &outl, ref, 16), 1);
        EXPECT_EQ(memcmp(ks, stream.data() + 16 * blk, 16), 0) << "block " << blk;
        FIXED_AES_ctr128_inc(ref);
    }
    EXPECT_EQ(memcmp(ctr, ref, 16), 0);
    EVP_CIPHER_CTX_free(k.ecb);
    EVP_CIPHER_CTX_free(k.ctr);
}

TEST(NetLong, BigEndian) {
    unsigned char b[4];
    WriteNetLongToBuffer(b, 0x01020304);
    const unsigned char want[4] = {1, 2, 3, 4};
    EXPECT_EQ(memcmp(b, want, 4), 0);
    uint32_t v = 0;
    const unsigned char in[4] = {0, 0, 1, 2};
    ReadNetLongFromBuffer(in, &v);
    EXPECT_EQ(v, 258u);

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The length is given as 5 because the text begins with a zero byte and would count as empty.
    fwrite("\x00\x00\x01\x02\x07", 1, 5, f);
    rewind(f);
    v = 0;
    EXPECT_EQ(ReadNetLongFromFile(f, &v), 1);
    EXPECT_EQ(v, 258u);
    // A short read returns 0 and leaves the earlier value in place.
    EXPECT_EQ(ReadNetLongFromFile(f, &v), 0);  // only one byte left
    EXPECT_EQ(v, 258u);
    fclose(f);
}

}  // namespace
