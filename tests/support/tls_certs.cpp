/*
 * Makes keys and certificates by running the openssl command, and builds from them the set-up that
 * client tests share. MakeTestCA writes a self-signed certificate together with the small database
 * that MakeServerCert later needs for signing, so it has to succeed first for a given directory.
 * TlsTestPki::Make runs both for two separate authorities. SharedClientPki calls Make once, then
 * prepares settings, log and TLS context, and keeps the outcome for the rest of the process.
 */
#include "tls_certs.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hqsock.h"
#include "kxlog.h"
#include "test_util.h"

extern char** environ;

bool TlsRunCommand(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which stay alive until the child has been started;
    // the list must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, so any value but 0 means no
    // child to wait for.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // The exit status has meaning only after a normal exit; a child ended by a signal counts as
    // failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MakeTestCA(const std::string& dir, const std::string& cn, TlsTestCA* out)
{
    out->dir = dir;
    out->certPath = dir + "/" + "ca.pem";
    out->keyPath = dir + "/" + "ca.key";
    // "openssl ca" keeps its records in an existing index file, empty at first, and takes the next
    // serial number, in hexadecimal, from the serial file.
    std::ofstream(dir + "/index.txt").close();
    std::ofstream(dir + "/serial") << "1000\n";
    std::ofstream conf(dir + "/ca.cnf");
    // copy_extensions carries the subjectAltName from the request into the certificate.
    // unique_subject = no lets one authority sign several certificates with the same name, as Make
    // does for "good" and "expired", both localhost.
    conf << "[ ca ]\ndefault_ca = qb\n[ qb ]\n"
         << "database = " << dir << "/index.txt\n"
         << "new_certs_dir = " << dir << "\n"
         << "serial = " << dir << "/serial\n"
         << "default_md = sha256\npolicy = any\ncopy_extensions = copy\nunique_subject = no\n"
         << "[ any ]\ncommonName = supplied\n";
    // Closing flushes the text, so a later openssl process reads the complete configuration.
    conf.close();
    return TlsRunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-sha256", "-nodes", "-keyout", out->keyPath, "-out", out->certPath, "-days", "30",
                          "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"});
}

bool MakeServerCert(const TlsTestCA& ca, const std::string& name, const std::string& cn, const std::string& san,
                    bool expired, TlsTestCert* out)
{
    out->certPath = ca.dir + "/" + name + ".pem";
    out->keyPath = ca.dir + "/" + name + ".key";
    std::string csr = ca.dir + "/" + name + ".csr";
    std::vector<std::string> req = {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", out->keyPath, "-out", csr,
                                    "-subj", "/CN=" + cn};
    if (!san.empty()) {
        req.push_back("-addext");
        req.push_back("subjectAltName=" + san);
    }
    if (!TlsRunCommand(req)) return false;
    // The "ca" command accepts explicit start and end dates, which the expired certificate needs.
    std::vector<std::string> sign = {"openssl", "ca", "-batch", "-notext", "-config", ca.dir + "/ca.cnf",
                                     "-cert", ca.certPath, "-keyfile", ca.keyPath, "-in", csr,
                                     "-out", out->certPath};
    if (expired) {
        sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
    } else {
        sign.insert(sign.end(), {"-days", "30"});
    }
    return TlsRunCommand(sign);
}

bool TlsTestPki::Make()
{
    dir = MakeTestDir("qb-pki-");
    if (dir.empty()) return false;
    // The second authority gets its own folder because ca.pem, ca.key, index.txt and serial have
    // fixed names and would overwrite those of the first.
    std::string other = dir + "/other";
    if (mkdir(other.c_str(), 0700) != 0) return false;
    const std::string san = "DNS:localhost,IP:127.0.0.1";
    // Each bad certificate differs from the good one in one respect: name, dates or signer. A
    // client's refusal can thus be tied to that cause. The chain stops at the first failure.
    bool ok = MakeTestCA(dir, "Test CA", &ca) && MakeTestCA(other, "Other CA", &otherCa) &&
              MakeServerCert(ca, "good", "localhost", san, false, &good) &&
              MakeServerCert(ca, "wronghost", "elsewhere.test", "DNS:elsewhere.test", false, &wrongHost) &&
              MakeServerCert(ca, "expired", "localhost", san, true, &expired) &&
              MakeServerCert(otherCa, "foreign", "localhost", san, false, &foreign);
    if (ok) setenv("QUARRYBOX_CAFile", ca.certPath.c_str(), 1);
    return ok;
}

TlsTestPki* SharedClientPki()
{
    // The initializer of a static runs once, even with several threads calling, and a null result
    // is kept too: a failed set-up is not tried again.
    static TlsTestPki* pki = [] {
        auto* p = new TlsTestPki;
        if (!p->Make()) return static_cast<TlsTestPki*>(nullptr);
        // atexit takes a plain function, so its lambda can capture nothing; the path is static to
        // be reachable from there.
        static std::string dir = p->dir;
        atexit([] { RemoveTestTree(dir); });
        setenv("XDG_CONFIG_HOME", (p->dir + "/config").c_str(), 1);
        KXSetLogDirectory((p->dir + "/log").c_str());
        KXLogSetStdout(false);
        InitLog();
        return HQSockInit(nullptr, nullptr) == 0 ? p : nullptr;
    }();
    return pki;
}
