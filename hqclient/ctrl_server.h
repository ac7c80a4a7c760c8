// Where the control server is: the settings ControlServerHost and ControlServerPort.
//
// Both are read at every request (settings are thread-safe), so a changed setting, or a test pointing the
// client at its own service through QUARRYBOX_ControlServerHost / QUARRYBOX_ControlServerPort, applies to
// the next request without a restart.
#pragma once

#include <string>

constexpr const char* kDefaultControlServerHost = "hq.quarrybox.net";
constexpr int kDefaultControlServerPort = 443;

// The control server's host name: the process-wide value known as gServerIp. It is read from the
// setting at each call rather than kept in a writable global, so no thread ever sees it half-written.
std::string CtrlServerHost();
// The same value under its process-wide name.
inline std::string GetServerIp() { return CtrlServerHost(); }
// The control server's port; a setting outside 1..65535 gives the default.
int CtrlServerPort();
// The maker's web host named in the poll's upgrade and reinstall notices (setting WebHost).
std::string CtrlWebHost();
