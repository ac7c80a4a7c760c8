// Debian's tinyproxy as a real HTTP proxy for tests: started on a free loopback port with a config file
// written to a fresh temporary directory, stopped (and waited for) by Stop or the destructor.
#pragma once

#include <string>
#include <sys/types.h>

class TinyproxyProcess {
public:
    TinyproxyProcess() = default;
    TinyproxyProcess(const TinyproxyProcess&) = delete;
    TinyproxyProcess& operator=(const TinyproxyProcess&) = delete;
    ~TinyproxyProcess();

    // True when the tinyproxy program can be found.
    static bool Available();
    // Starts it and waits (at most about 5 s) until it accepts connections. extraConfig is appended to
    // the config (e.g. "ConnectPort 443\n" to refuse tunnels to other ports). False when it cannot start.
    bool Start(const std::string& extraConfig = "");
    // Stops it and removes its directory.
    void Stop();
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }

private:
    void StopProcess();
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
};
