#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "drsock.h"
#include "kxlog.h"
#include "suite_driver.h"

void* ListenThreadFunc(void*) { return nullptr; }

int CreateListenJobThreads(USER_ACCT_INFO*) { return 0; }

int findMyfirewallOutgoingPolicy() { return 0; }
int findMyfirewallIncomingPolicy() { return 0; }

// Accepts and drops connections on port 80 until an accept fails. Bound to the loopback address only:
// nothing answers these connections, so nothing outside this machine should be able to make them.
int CreateListenJobManager(USER_ACCT_INFO*) {
    int fd = DRSocket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        DBG(40, "create socket failed\n");
        return -1;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = DRSock_htons(80);
    address.sin_addr.s_addr = DRSock_htonl(INADDR_LOOPBACK);
    if (DRSockBind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        DRSockListen(fd, 5) != 0) {
        DBG(40, "listen socket failed\n");
        DRSockClose(fd);
        return -1;
    }
    for (;;) {
        int client = DRSockAccept(fd, nullptr, nullptr);
        if (client < 0) break;
        DRSockClose(client);
    }
    DBG(40, "accept socket failed\n");
    DRSockClose(fd);
    return -1;
}

int IsExternalClient() {
    char ip[64] = "";
    DRSockGetIPAddr(ip, sizeof ip);
    DBG(20, "IP is [%s]\n", ip);
    return strncmp(ip, "192.", 4) == 0 ? 0 : 1;
}
