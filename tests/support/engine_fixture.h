// Job pieces the engine's tests share. Header-only: it needs the job store, which the shared test
// library does not link.
#pragma once

#include <cstdio>
#include <vector>

#include "crypto.h"
#include "jobstru.h"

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

}  // namespace enginetest
