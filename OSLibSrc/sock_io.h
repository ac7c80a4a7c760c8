// Whole-count, flow-control and framing loops shared by the plain sockets (drsock) and the TLS sockets
// (hqsock). Conn is what a layer's one-step send and read take (a descriptor or a TLS handle); each step
// does its own bounded wait, so these loops never wait on their own.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "drsock.h"
#include "kxlog.h"
#include "kxos.h"

namespace sockio {

template <typename Conn>
using SendStep = int (*)(Conn, const void*, int);
template <typename Conn>
using ReadStep = int (*)(Conn, void*, int);

// n, or -1 when a step fails (a step that moves nothing counts as failed: it could only repeat).
template <typename Conn>
int SendAll(SendStep<Conn> send, Conn c, const void* buffer, int n)
{
    const char* p = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < n) {
        int r = send(c, p + sent, n - sent);
        if (r <= 0) return -1;
        sent += r;
    }
    return n;
}

// n, the count so far when the peer closes first, or -1.
template <typename Conn>
int ReadAll(ReadStep<Conn> read, Conn c, void* buffer, int n)
{
    char* p = static_cast<char*>(buffer);
    int got = 0;
    while (got < n) {
        int r = read(c, p + got, n - got);
        if (r < 0) return -1;
        if (r == 0) return got;
        got += r;
    }
    return n;
}

inline void AddFlowCount(std::atomic<int*>& counter, int amount)
{
    int* p = counter.load();
    if (p) *p += amount;
}

inline void FlowSleep(std::atomic<int*>& delay)
{
    int* p = delay.load();
    if (p && *p >= 1 && *p <= 19999) KXMilliSleep(static_cast<unsigned>(*p));
}

template <typename Conn>
int NiceSendAll(SendStep<Conn> send, Conn c, const void* buffer, int n)
{
    bool flow = underFlowControl.load() == 1;
    if (flow) FlowSleep(sleepSentSharePtr);
    int r = SendAll(send, c, buffer, n);
    if (flow && r > 0) AddFlowCount(bytesSentSharePtr, r + 40 * (r / 1546) + 40);
    return r;
}

template <typename Conn>
int NiceReadAll(ReadStep<Conn> read, Conn c, void* buffer, int n)
{
    bool flow = underFlowControl.load() == 1;
    if (flow) FlowSleep(sleepRecvSharePtr);
    int r = ReadAll(read, c, buffer, n);
    if (flow && r > 0) AddFlowCount(bytesRecvSharePtr, r + 40 * (n / 1546) + 40);
    return r;
}

// 4 big-endian bytes; the count read. A short read leaves *value untouched and logs errno under what.
template <typename Conn>
int ReadLong(ReadStep<Conn> read, Conn c, uint32_t* value, const char* what)
{
    unsigned char b[4];
    int r = ReadAll(read, c, b, 4);
    if (r < 4) {
        DbgPerror(what);
        return r;
    }
    uint32_t v;
    memcpy(&v, b, 4);
    if (value) *value = ntohl(v);
    return r;
}

template <typename Conn>
int WriteLong(SendStep<Conn> send, Conn c, uint32_t value, const char* what)
{
    uint32_t v = htonl(value);
    int r = SendAll(send, c, &v, 4);
    if (r != 4) DbgPerror(what);
    return r;
}

// One line (line feed kept, NUL after it) into buffer of max + 1 bytes, read a byte at a time so
// nothing past the line is taken; buffer, or nullptr.
template <typename Conn>
char* GetLine(ReadStep<Conn> read, Conn c, char* buffer, int max)
{
    if (!buffer || max < 1) return nullptr;
    for (int i = 0; i < max; ++i) {
        if (read(c, buffer + i, 1) != 1) return nullptr;
        if (buffer[i] == '\n') {
            buffer[i + 1] = '\0';
            return buffer;
        }
    }
    return nullptr;
}

}  // namespace sockio
