// Test certificates made at run time with the openssl command (never stored in the repository).
#pragma once

#include <string>
#include <vector>

struct TlsTestCA {
    std::string dir;        // where its signing files live
    std::string certPath;
    std::string keyPath;
};

struct TlsTestCert {
    std::string certPath;
    std::string keyPath;
};

// Runs argv[0] from PATH without a shell, output discarded; true when it exits with 0.
bool TlsRunCommand(const std::vector<std::string>& argv);

// A self-signed EC P-256 CA named cn in dir.
bool MakeTestCA(const std::string& dir, const std::string& cn, TlsTestCA* out);

// A server certificate for cn with the subjectAltName list san ("DNS:localhost,IP:127.0.0.1"), signed by
// ca. expired = true gives one whose validity ended in 2020.
bool MakeServerCert(const TlsTestCA& ca, const std::string& name, const std::string& cn, const std::string& san,
                    bool expired, TlsTestCert* out);

// A full set for client tests: a trusted CA (installed as the setting CAFile through the environment,
// QUARRYBOX_CAFile) with a good server certificate for localhost / 127.0.0.1, one for another host,
// an expired one, and one from another CA. Call Make once per process before HQSockInit.
struct TlsTestPki {
    std::string dir;
    TlsTestCA ca;
    TlsTestCA otherCa;
    TlsTestCert good;
    TlsTestCert wrongHost;
    TlsTestCert expired;
    TlsTestCert foreign;
    bool Make();
};

// The client set-up the TLS tests of one program share, made on the first call: a TlsTestPki (removed
// when the program ends), settings (XDG_CONFIG_HOME) and the run-time log ("log") in its directory,
// and the process's TLS context. The same set on every later call; nullptr when it cannot be made.
TlsTestPki* SharedClientPki();
