// A small in-process data router for the transfer tests: it speaks the segment protocol (plain and
// HTTP-wrapped), keeps what a job uploaded, serves a download in replies of a chosen size, and can be
// told to misbehave once at a chosen packet. One connection is served at a time, on 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_router {

// Written on its own (not the client's function), so that each end checks the other. Summed in blocks
// (sum of b[i] * i = block offset * sum of b + sum of b * index in block) so the loops vectorise.
__attribute__((optimize("O3"))) inline uint32_t Checksum(const unsigned char* p, size_t n) {
    // The result is the XOR of the bytes, XORed with the sum of byte times position, modulo 2^32.
    // Bytes 1, 2, 3 give XOR 0 and sum 0*1 + 1*2 + 2*3 = 8, so 8; no data gives 0.
    uint32_t x = 0, s = 0;
    for (size_t off = 0; off < n; off += 4096) {
        size_t len = n - off < 4096 ? n - off : 4096;
        uint32_t px = 0, pb = 0, pw = 0;
        for (size_t i = 0; i < len; ++i) {
            uint32_t b = p[off + i];
            px ^= b;
            pb += b;
            pw += b * uint32_t(i);
        }
        x ^= px;
        s += uint32_t(off) * pb + pw;
    }
    return x ^ s;
}
inline void Put32(unsigned char* p, uint32_t v) {
    p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v;
}
inline uint32_t Get32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A fault is used up by the packet it is set for, even when it does not apply to it: Oversize at
// an upload segment passes without effect.
enum class Fault {
    None,
    Drop,          // close without a reply (nothing stored)
    DropMid,       // upload: read half the segment, then close; download: send half the reply, then close
    BadChecksum,   // reply with a wrong checksum
    AckOffset,     // acknowledge offset + 8192
    AckSize,       // acknowledge size - 1
    ResumeBeyond,  // resume point = package size + 1
    Oversize,      // download reply of 76033 bytes
    OtherOffset,   // download reply for offset + 16
    HttpClose,     // wrapped reply that announces "Connection: close", then close
};

class Router {
public:
    Router() {
        listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listenFd_, 8);
        socklen_t len = sizeof a;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last: Serve uses listenFd_ at once, and the members declared after thread_ have
        // been initialised by the time the constructor body runs.
        thread_ = std::thread([this] { Serve(); });
    }
    ~Router() {
        // Order matters: stop_ is set before shutdown wakes accept, so Serve sees it and leaves.
        // The descriptor is closed only after the join, as the thread could otherwise call accept
        // on a number already reused.
        stop_ = true;
        shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        close(listenFd_);
    }
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    int port() const { return port_; }

    // The package bytes (as on the wire) a download serves, and its reply size.
    void SetServed(std::vector<unsigned char> bytes, uint32_t chunk = 76032) {
        std::lock_guard<std::mutex> l(m_);
        served_ = std::move(bytes);
        chunk_ = chunk;
    }
    // Misbehave at the packet numbered `after` (0 = the next one) of the packets seen from now on.
    void SetFault(Fault f, int after = 0) {
        std::lock_guard<std::mutex> l(m_);
        fault_ = f;
        // packets_ counts from 0 over all connections and is not reset by a login. After 5
        // packets, an after of 2 gives 7: two more pass and the third misbehaves.
        faultAt_ = packets_ + after;
    }
    // The next n downloads from offset 0 get a package with its last byte changed.
    void SetDamagedPasses(int n) { std::lock_guard<std::mutex> l(m_); damagedPasses_ = n; }
    int downloadsFromStart() { std::lock_guard<std::mutex> l(m_); return fromStart_; }
    // Answer every packet after this many milliseconds.
    void SetDelayMs(int ms) { delayMs_ = ms; }

    std::vector<unsigned char> held() { std::lock_guard<std::mutex> l(m_); return held_; }
    // Counts each accepted segment, so a repeat counts twice: 8192 bytes sent twice at offset 0
    // give 16384 here and 8192 in held().
    uint64_t bytesStored() { std::lock_guard<std::mutex> l(m_); return stored_; }
    int logins() const { return logins_.load(); }
    int packets() { std::lock_guard<std::mutex> l(m_); return packets_; }
    // Replies before which the client had already sent more (a request must wait for its reply).
    int earlyRequests() const { return early_.load(); }
    int connections() const { return connections_.load(); }
    std::string lastLoginText() { std::lock_guard<std::mutex> l(m_); return loginText_; }
    std::vector<std::string> requestLines() { std::lock_guard<std::mutex> l(m_); return requestLines_; }

private:
    bool ReadAll(int fd, void* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            int ready = 0;
            // A minute of silence ends the connection: a client slowed by a busy or sanitized machine
            // is still waited for, and stop_ is seen within a slice.
            for (int slice = 0; slice < 600 && ready == 0 && !stop_; ++slice) ready = poll(&p, 1, 100);
            if (ready <= 0) return false;
            ssize_t r = recv(fd, static_cast<char*>(buf) + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    void SendAll(int fd, const void* buf, size_t n) {
        size_t sent = 0;
        while (sent < n) {
            ssize_t r = send(fd, static_cast<const char*>(buf) + sent, n - sent, MSG_NOSIGNAL);
            if (r <= 0) return;
            sent += size_t(r);
        }
    }

    // Only looks, without taking the fault or counting the packet; ServeConnection needs the
    // answer before it has read the segment.
    bool FaultDue(Fault f) {
        std::lock_guard<std::mutex> l(m_);
        return fault_ == f && packets_ == faultAt_;
    }
    // Takes one fault when its packet has come.
    Fault NextFault() {
        std::lock_guard<std::mutex> l(m_);
        Fault f = Fault::None;
        if (fault_ != Fault::None && packets_ == faultAt_) {
            f = fault_;
            fault_ = Fault::None;
        }
        ++packets_;
        return f;
    }

    bool HandleLogin(const unsigned char* p, size_t n, size_t* used) {
        if (n < 8) return false;
        uint32_t len = Get32(p + 4);
        // A login is checksum, length, then compressed text, with the checksum over length and
        // text. The length tests come first so that Checksum stays inside the buffer.
        if (len > 1016 || 8 + len > n || Checksum(p + 4, 4 + len) != Get32(p)) return false;
        std::vector<char> text(16384);
        uLongf tl = text.size() - 1;
        if (uncompress(reinterpret_cast<Bytef*>(text.data()), &tl, p + 8, len) != Z_OK) return false;
        text[tl] = '\0';
        std::lock_guard<std::mutex> l(m_);
        loginText_ = text.data();
        // The login text sets the direction: uIndex -1 is an upload, anything else a download.
        // held_ is not cleared, so a client that connects again finds the bytes of its earlier
        // connection.
        upload_ = loginText_.find("uIndex: -1\n") != std::string::npos;
        size_t fs = loginText_.find("fileSize: ");
        fileSize_ = fs == std::string::npos ? 0 : uint32_t(strtoul(loginText_.c_str() + fs + 10, nullptr, 10));
        if (upload_) held_.reserve(fileSize_);
        ++logins_;
        *used = 8 + len;
        return true;
    }

    // Builds the reply to one packet; false closes the connection (after `partial` is sent).
    bool HandlePacket(const unsigned char* pkt, size_t n, std::vector<unsigned char>* reply, bool* closeAfter) {
        if (n < 12) return false;
        Fault f = NextFault();
        if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
        uint32_t off = Get32(pkt + 4), size = Get32(pkt + 8);
        if (Checksum(pkt + 4, 8 + size) != Get32(pkt) || n != 12 + size) return false;
        if (f == Fault::Drop) return false;
        std::lock_guard<std::mutex> l(m_);
        uint32_t rOff = off, rSize = 0;
        reply->assign(12, 0);
        if (upload_) {
            // This offset asks for the resume point: the reply carries the number of bytes held
            // and size 0, and nothing is stored.
            if (off == 0xFFFFFFFFu) {
                rOff = uint32_t(held_.size());
                if (f == Fault::ResumeBeyond) rOff = fileSize_ + 1;
            } else {
                if (f == Fault::DropMid) return false;
                // A gap is refused: with 8192 bytes held, a segment at 16384 is answered with
                // offset 8192 and size 0.
                if (off > held_.size()) {
                    rOff = uint32_t(held_.size());
                } else {
                    // Everything from off on is cut before the append, so a repeated segment
                    // replaces its first copy rather than doubling it.
                    held_.resize(off);
                    held_.insert(held_.end(), pkt + 12, pkt + 12 + size);
                    stored_ += size;
                    rSize = size;
                }
                if (f == Fault::AckOffset) rOff += 8192;
                if (f == Fault::AckSize) rSize -= 1;
            }
        } else {
            uint32_t have = uint32_t(served_.size());
            // At or past the end the reply is empty. A package of 100000 bytes in replies of 76032
            // goes out as 76032, 23968 and then 0.
            uint32_t take = off >= have ? 0 : std::min<uint32_t>(chunk_, have - off);
            if (f == Fault::Oversize) take = 76033;
            reply->resize(12 + size_t(take), 0);
            unsigned char* data = reply->data() + 12;
            if (off < have) memcpy(data, served_.data() + off, std::min<uint32_t>(take, have - off));
            rSize = take;
            if (f == Fault::OtherOffset) rOff = off + 16;
            // Decided at offset 0 and kept for the rest of the pass, since the last byte may
            // travel in a later reply. With damagedPasses_ 1 the first pass has 0 < 1 and is
            // damaged; the second has 1 < 1 and is not.
            if (off == 0 && have > 0) damagedNow_ = fromStart_++ < damagedPasses_;
            // In the 100000-byte example the reply at 76032 has the last byte at index 23967. The
            // packet checksum is computed afterwards and matches, so only a check of the whole
            // package shows the damage.
            if (damagedNow_ && have > 0 && off <= have - 1 && have - 1 < off + take) data[have - 1 - off] ^= 0x55;
        }
        Put32(reply->data() + 4, rOff);
        Put32(reply->data() + 8, rSize);
        uint32_t sum = Checksum(reply->data() + 4, reply->size() - 4);
        if (f == Fault::BadChecksum) sum ^= 0x5a5a;
        Put32(reply->data(), sum);
        if (f == Fault::DropMid) {  // download: half the reply, then the connection ends
            // Size and checksum in the header still describe the full reply, so a downloading
            // client is promised more than it gets.
            reply->resize(12 + rSize / 2);
            *closeAfter = true;
        }
        if (f == Fault::HttpClose) httpCloseNow_ = true;
        return true;
    }

    void ServeConnection(int fd) {
        ++connections_;
        bool loggedIn = false;
        std::vector<unsigned char> pkt, reply;
        for (;;) {
            unsigned char first[4];
            // The first four bytes decide the form: POST starts a wrapped request, anything else
            // is a plain login's or packet's checksum.
            if (!ReadAll(fd, first, 4)) return;
            if (memcmp(first, "POST", 4) == 0) {
                std::string head = "POST";
                char c;
                while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
                    if (!ReadAll(fd, &c, 1)) return;
                    head += c;
                }
                {
                    std::lock_guard<std::mutex> l(m_);
                    requestLines_.push_back(head.substr(0, head.find("\r\n")));
                }
                size_t cl = head.find("Content-Length: ");
                if (cl == std::string::npos) return;
                size_t len = strtoul(head.c_str() + cl + 16, nullptr, 10);
                std::vector<unsigned char> body(len);
                if (!ReadAll(fd, body.data(), len)) return;
                size_t used = 0;
                // A body may begin with a login. If it does not, used stays 0 and the whole body
                // is the packet, accepted only after an earlier login on this connection.
                if (HandleLogin(body.data(), body.size(), &used)) loggedIn = true;
                if (!loggedIn) return;
                bool closeAfter = false;
                httpCloseNow_ = false;
                if (!HandlePacket(body.data() + used, body.size() - used, &reply, &closeAfter)) return;
                bool http10 = head.find("HTTP/1.0\r\n") != std::string::npos;
                bool closing = http10 || httpCloseNow_ || closeAfter;
                std::string rh = std::string(http10 ? "HTTP/1.0" : "HTTP/1.1") +
                                 " 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(reply.size()) + "\r\n" +
                                 (closing && !http10 ? "Connection: close\r\n" : "") + "\r\n";
                SendAll(fd, rh.data(), rh.size());
                SendAll(fd, reply.data(), reply.size());
                if (closing) return;
                continue;
            }
            // The four bytes in first are the login's checksum; the block is put together again
            // because HandleLogin checks it whole. No reply is sent, and the next bytes are a
            // packet.
            if (!loggedIn) {
                unsigned char rest[4];
                if (!ReadAll(fd, rest, 4)) return;
                uint32_t len = Get32(rest);
                if (len > 1016) return;
                std::vector<unsigned char> lp(8 + len);
                memcpy(lp.data(), first, 4);
                memcpy(lp.data() + 4, rest, 4);
                if (!ReadAll(fd, lp.data() + 8, len)) return;
                size_t used = 0;
                if (!HandleLogin(lp.data(), lp.size(), &used)) return;
                loggedIn = true;
                continue;
            }
            unsigned char hdr[12];
            memcpy(hdr, first, 4);
            if (!ReadAll(fd, hdr + 4, 8)) return;
            uint32_t size = Get32(hdr + 8);
            if (size > 8192) return;
            pkt.resize(12 + size);
            memcpy(pkt.data(), hdr, 12);
            bool upSegment = upload_ && Get32(hdr + 4) != 0xFFFFFFFFu;
            if (upSegment && FaultDue(Fault::DropMid)) {
                ReadAll(fd, pkt.data() + 12, size / 2);
                // HandlePacket is not reached on this path, so the fault is taken and the packet
                // counted here.
                NextFault();
                return;
            }
            if (!ReadAll(fd, pkt.data() + 12, size)) return;
            bool closeAfter = false;
            if (!HandlePacket(pkt.data(), pkt.size(), &reply, &closeAfter)) return;
            // Timeout 0 makes this a mere look, and it must come before the reply is sent:
            // afterwards a next request would be legitimate.
            pollfd more{fd, POLLIN, 0};
            if (poll(&more, 1, 0) > 0 && (more.revents & POLLIN)) ++early_;
            SendAll(fd, reply.data(), reply.size());
            if (closeAfter) return;
        }
    }

    void Serve() {
        while (!stop_) {
            int fd = accept(listenFd_, nullptr, nullptr);
            if (fd < 0) {
                if (stop_) return;
                continue;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ServeConnection(fd);
            close(fd);
        }
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<unsigned char> held_, served_;
    uint32_t chunk_ = 76032;
    uint32_t fileSize_ = 0;
    bool upload_ = false;
    bool httpCloseNow_ = false;
    Fault fault_ = Fault::None;
    int faultAt_ = 0;
    int packets_ = 0;
    int damagedPasses_ = 0;
    int fromStart_ = 0;
    bool damagedNow_ = false;
    uint64_t stored_ = 0;
    std::atomic<int> delayMs_{0};
    std::atomic<int> logins_{0};
    std::atomic<int> early_{0};
    std::atomic<int> connections_{0};
    std::string loginText_;
    std::vector<std::string> requestLines_;
};

}  // namespace fake_router
