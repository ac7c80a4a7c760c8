/*
 * Reads each setting afresh and falls back to the built-in default when a host is empty or the
 * port is out of range.
 */
#include "ctrl_server.h"

#include "kxsettings.h"

std::string CtrlServerHost()
{
    std::string host = KXSettingGet("ControlServerHost", kDefaultControlServerHost);
    return host.empty() ? std::string(kDefaultControlServerHost) : host;
}

int CtrlServerPort()
{
    long port = KXSettingGetInt("ControlServerPort", kDefaultControlServerPort);
    // Tested while still a long, so the narrowing below cannot change the value.
    if (port < 1 || port > 65535) return kDefaultControlServerPort;
    return static_cast<int>(port);
}

std::string CtrlWebHost()
{
    std::string host = KXSettingGet("WebHost", "www.quarrybox.net");
    return host.empty() ? std::string("www.quarrybox.net") : host;
}
