/*
 * Finds the address by walking the system's interface list once, noting both the default-route
 * interface and the first usable other one, and prefers the former when the walk ends. Nothing is
 * cached, so a change of route or interface shows in the next call.
 */
#include "macaddr.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Status when no address can be found (the value callers have always seen for that case).
constexpr int kNoInterfaceStatus = 5;

// Name of the interface that carries the default route, or "" when there is none.
std::string DefaultRouteInterface() {
    FILE* fp = fopen("/proc/net/route", "re");
    if (!fp) return "";
    char line[512];
    std::string found;
    if (fgets(line, sizeof line, fp)) {  // header line
        while (fgets(line, sizeof line, fp)) {
            char iface[IFNAMSIZ + 1] = "";
            unsigned long dest = 1, mask = 1;
            unsigned flags = 0;
            // The starred fields are skipped and not counted, so a full row gives 4. The 16
            // characters of %16s and their NUL just fit iface.
            if (sscanf(line, "%16s %lx %*x %x %*d %*d %*d %lx", iface, &dest, &flags, &mask) != 4)
                continue;
            // Destination 0 with mask 0 matches every address, which makes the row a default
            // route.
            if (dest == 0 && mask == 0 && (flags & 0x1 /* RTF_UP */)) {
                found = iface;
                break;
            }
        }
    }
    fclose(fp);
    return found;
}

bool NonZero(const unsigned char* a) {
    for (int i = 0; i < 6; ++i)
        if (a[i]) return true;
    return false;
}

bool FindAddress(unsigned char out[6]) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    const std::string primary = DefaultRouteInterface();
    bool haveFallback = false, havePrimary = false;
    unsigned char fallback[6] = {}, prim[6] = {};
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // getifaddrs lists an interface once per address; the AF_PACKET entry is the one with the
        // hardware address.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
        // A default-route interface without a non-zero 6-byte address is passed over here, which
        // leaves the fallback to be used.
        if (ll->sll_halen != 6 || !NonZero(ll->sll_addr)) continue;
        if (!primary.empty() && primary == ifa->ifa_name && !havePrimary) {
            // Copied because ll points into the list, which is freed before the choice is made.
            memcpy(prim, ll->sll_addr, 6);
            havePrimary = true;
        }
        if (!haveFallback && !(ifa->ifa_flags & IFF_LOOPBACK)) {
            memcpy(fallback, ll->sll_addr, 6);
            haveFallback = true;
        }
    }
    freeifaddrs(list);
    if (havePrimary) memcpy(out, prim, 6);
    else if (haveFallback) memcpy(out, fallback, 6);
    return havePrimary || haveFallback;
}

}  // namespace

int FormatMacAddr(const unsigned char addr[6], char* text, size_t size) {
    if (!text || size == 0) return 0;
    // Bytes are not zero-padded: 00 1a 2b 03 4d 5e becomes "0.1a.2b.3.4d.5e".
    snprintf(text, size, "%x.%x.%x.%x.%x.%x", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
    return 0;
}

int GetMyMacAddr(char* text, size_t size) {
    if (!text || size <= 5) return -1;
    unsigned char addr[6] = {};
    if (!FindAddress(addr)) {
        printf("GetMACAddress returned 0x%08x\n", kNoInterfaceStatus);
        // This status is positive, so callers must compare with 0 rather than test for a negative
        // result.
        return kNoInterfaceStatus;
    }
    return FormatMacAddr(addr, text, size);
}
