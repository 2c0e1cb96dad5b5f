// Test code only: builds DNS datagrams by hand and plays a small name server
// on a loopback address, which the resolver tests make answer, refuse, stay
// silent or forge. Everything blocking here is bounded by a time limit.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dnstest {

// Big-endian: 0x1234 gives the two bytes 0x12 and 0x34.
inline std::string U16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

inline std::string U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v >> 16)) + U16(static_cast<uint16_t>(v));
}

// "a.b" as length-prefixed labels and the root byte.
inline std::string WireName(const std::string& dotted) {
    // Labels are written as given and never compressed; "" yields only the root byte.
    std::string out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        size_t stop = dot == std::string::npos ? dotted.size() : dot;
        // The label length goes first as one byte, so "a.b" becomes \x01 a \x01 b \x00.
        out += static_cast<char>(stop - start);
        out += dotted.substr(start, stop - start);
        start = stop + 1;
    }
    return out + '\0';
}

struct Record {
    std::string name;
    uint16_t type;
    std::string data;
    // Class IN by default.
    uint16_t rclass = 1;
};

inline Record A(const std::string& name, uint32_t address) {
    // Four bytes of address data, most significant byte first.
    return {name, 1, U32(address)};
}
inline Record Cname(const std::string& name, const std::string& target) {
    // Points the alias at `target`, which is written uncompressed.
    return {name, 5, WireName(target)};
}

inline std::string Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
    // Authority and additional counts are always zero.
    return U16(id) + U16(flags) + U16(qd) + U16(an) + U16(0) + U16(0);
}

inline std::string RecordBytes(const Record& r) {
    // Every record gets a TTL of 300 and a data length taken from the data's size.
    return WireName(r.name) + U16(r.type) + U16(r.rclass) + U32(300) +
           U16(static_cast<uint16_t>(r.data.size())) + r.data;
}

// A response: response bit and recursion flags set, `rcode` in the low bits.
inline std::string Response(uint16_t id, const std::string& name, std::vector<Record> answers,
                            int rcode = 0, uint16_t type = 1) {
    // 0x8180 sets the response, recursion-desired and recursion-available bits; `rcode` fills the
    // low four bits, so 3 gives 0x8183.
    std::string out =
        Header(id, static_cast<uint16_t>(0x8180 | rcode), 1, static_cast<uint16_t>(answers.size()));
    // Echoes one question of class IN for the name and type.
    out += WireName(name) + U16(type) + U16(1);
    for (const Record& r : answers) {
        out += RecordBytes(r);
    }
    return out;
}

struct Query {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::string name;  // dotted
    uint16_t type = 0;
    uint16_t qclass = 0;
    // The client's address, which replies are sent back to.
    sockaddr_in from{};
};

// A name server on 127.0.0.<host>:port that the test drives by hand.
class FakeServer {
  public:
    FakeServer(int host, uint16_t port) {
        // When bind fails, fd_ is set to -1 and Ok() returns false; tests should check Ok() before
        // using the server.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in in = Address(host, port);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t length = sizeof in;
        // Reads back the bound port, which the kernel picks when `port` is 0.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length);
        port_ = ntohs(in.sin_port);
        host_ = host;
    }
    ~FakeServer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    static sockaddr_in Address(int host, uint16_t port) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        // 0x7F000000 | host gives 127.0.0.host, converted to network byte order.
        in.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(host));
        return in;
    }

    bool Ok() const { return fd_ >= 0; }
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0." + std::to_string(host_); }

    // The next query, parsed; false when none came within the limit.
    bool Receive(Query* q, int timeoutMs = 0) {
        pollfd p = {fd_, POLLIN, 0};
        // With the default limit of 0, poll returns at once, so this reports only a query that has
        // already arrived.
        if (poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        uint8_t b[2048];
        socklen_t length = sizeof q->from;
        ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&q->from), &length);
        // Twelve header bytes, at least one name byte and four type and class bytes make 17.
        if (n < 17) {
            return false;
        }
        q->id = static_cast<uint16_t>(b[0] << 8 | b[1]);
        q->flags = static_cast<uint16_t>(b[2] << 8 | b[3]);
        size_t at = 12;
        q->name.clear();
        // Reads plain labels up to the root byte; the queries the resolver sends carry no
        // pointers.
        while (at < static_cast<size_t>(n) && b[at] != 0) {
            if (!q->name.empty()) {
                q->name += '.';
            }
            q->name.append(reinterpret_cast<char*>(&b[at + 1]), b[at]);
            at += 1 + b[at];
        }
        // Type and class follow the root byte at `at`.
        q->type = static_cast<uint16_t>(b[at + 1] << 8 | b[at + 2]);
        q->qclass = static_cast<uint16_t>(b[at + 3] << 8 | b[at + 4]);
        return true;
    }

    void Reply(const Query& q, const std::string& bytes) { SendFrom(fd_, q, bytes); }

    // The same answer from another port of the same address.
    void ReplyFromOtherPort(const Query& q, const std::string& bytes) {
        int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in in = Address(host_, 0);
        // Port 0 lets the kernel pick, so the reply leaves from the same address but from a
        // different port than the one the query went to.
        bind(other, reinterpret_cast<sockaddr*>(&in), sizeof in);
        SendFrom(other, q, bytes);
        close(other);
    }

  private:
    static void SendFrom(int fd, const Query& q, const std::string& bytes) {
        // ASSERT_EQ can be used here because the function returns void; it fails the test when the
        // datagram is not sent whole.
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from),
                  static_cast<ssize_t>(bytes.size()));
    }

    int fd_ = -1;
    int host_ = 1;
    uint16_t port_ = 0;
};

}  // namespace dnstest
