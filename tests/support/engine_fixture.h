// Job pieces the engine's tests share. Header-only: it needs the job store, which the shared test
// library does not link.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto.h"
#include "jobstru.h"
#include "proxy_values.h"

namespace enginetest {

// The Base64 text of the 16 bytes 00..0f, the AES key of every test job.
constexpr const char* kJobKey = "AAECAwQFBgcICQoLDA0ODw==";

// The package as it travels: encrypted from offset 0 with the key stream of kJobKey.
inline std::vector<unsigned char> Wire(std::vector<unsigned char> plain)
{
    JobStru* j = NewJobStru();
    j->encryptalg = ENCALG_AES;
    snprintf(j->encryptkey, kJobKeySize, "%s", kJobKey);
    j->fileOffset = 0;
    EncryptBlock(j, plain.data(), static_cast<int>(plain.size()));
    DeleteJobStru(&j);
    return plain;
}

// The addresses handed to the desktop opener while RecordOpenedUrl is installed (KXSetURLOpener).
inline std::vector<std::string> gOpenedUrls;
inline int RecordOpenedUrl(const char* url)
{
    gOpenedUrls.push_back(url);
    return 0;
}

// The proxy snapshot holds exactly these values.
inline void ExpectProxyValues(const char* host, int port, int tunneling)
{
    ProxyValues v = GetProxyValues();
    EXPECT_STREQ(v.gProxyHost, host);
    EXPECT_EQ(v.gProxyPort, port);
    EXPECT_EQ(v.gNeedTunneling, tunneling);
}

}  // namespace enginetest
