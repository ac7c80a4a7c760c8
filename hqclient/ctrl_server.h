// Where the control server is: the settings ControlServerHost and ControlServerPort.
//
// Both are read at every request (settings are thread-safe), so a changed setting, or a test pointing the
// client at its own service through QUARRYBOX_ControlServerHost / QUARRYBOX_ControlServerPort, applies to
// the next request without a restart.
#pragma once

#include <string>

constexpr const char* kDefaultControlServerHost = "hq.quarrybox.net";
constexpr int kDefaultControlServerPort = 443;

// The control server's host name (the process-wide gServerIp of the protocol description).
std::string CtrlServerHost();
// The control server's port; a setting outside 1..65535 gives the default.
int CtrlServerPort();
// The maker's web host named in the poll's upgrade and reinstall notices (setting WebHost).
std::string CtrlWebHost();
