// Test code only: shared by the Telnet tests and the fuzz target. A data
// server that plays the peer from a script instead of a socket (what the
// peer sent is offered to peeks and reads, what the engine writes is
// recorded, and the room for writes can be limited), its factory, and an
// engine user that records the events it receives.
#pragma once

#include <string.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/SocketError.h"
#include "common/runtime/TCPDataServer.h"
#include "common/runtime/TCPDataServerFactory.h"
#include "daemon/telnet/Telnet.h"

namespace telnettest {

class ScriptedServer : public TCPDataServer {
  public:
    ScriptedServer(TCPDataClient* client, std::recursive_mutex* mutex)
        : TCPDataServer(client, mutex) {}

    // Bytes from the peer, available to the next peeks and reads.
    void Feed(const std::string& bytes) { incoming_.append(bytes); }
    size_t Unread() const { return incoming_.size() - readAt_; }

    int Close() override {
        open = false;
        return 0;
    }
    int Bind(uint16_t) override { return 0; }
    int Write(const char* data, uint16_t length) override {
        ++writeCalls;
        if (!open) {
            return IPERR_NOT_OPEN;
        }
        if (writeError != 0) {
            return writeError;
        }
        int n = std::min<int>(length, writeRoom);
        writeRoom -= n;
        written.append(data, static_cast<size_t>(n));
        return n;
    }
    int Read(char* buffer, uint16_t length) override { return Take(buffer, length, true); }
    int Peek(char* buffer, uint16_t length) override { return Take(buffer, length, false); }
    int ReadBuffer(void** out, uint16_t length) override {
        block_.resize(std::max<size_t>(block_.size(), length));
        *out = block_.data();
        return Read(block_.data(), length);
    }
    int PeekBuffered(void** out, uint16_t length) override {
        block_.resize(std::max<size_t>(block_.size(), length));
        *out = block_.data();
        return Peek(block_.data(), length);
    }
    uint16_t GetRemotePort() override { return remote_.port; }
    const IPAddress* GetRemoteAddress() override { return &remote_; }
    const IPAddress* GetLocalAddress() override { return &remote_; }
    bool IsOpen() override { return open; }
    int GetLastError() override { return 0; }
    int Connect(const char*, uint16_t port, IPAddress* resolved) override {
        remote_.port = port;
        if (connectResult == 0) {
            open = true;
            if (resolved != nullptr) {
                *resolved = remote_;
            }
        }
        return connectResult;
    }
    int ConnectAsync(const char*, uint16_t port) override {
        remote_.port = port;
        return 0;
    }
    int GetStatus() override { return open ? IPERR_ALREADY_OPEN : IPERR_NOT_OPEN; }
    bool IsConnecting() override { return false; }
    int Attach(TCPListener*, const IPAddress*, const IPAddress*, int*) override {
        return IPERR_REFUSED;
    }
    int GetReceiveBufferSize() override { return 4096; }
    int SetReceiveBufferSize(int) override { return 4096; }
    int GetSendBufferSize() override { return 4096; }
    int SetSendBufferSize(int) override { return 4096; }
    int SetKeepAlive(int) override { return 0; }
    int BytesAvailable() override { return static_cast<int>(Unread()); }
    int SetNoDelay(int) override { return 0; }

    // The connection as the socket would report it.
    void ReportConnect(int result, uint16_t port) {
        remote_.port = port;
        open = result == 0;
        static_cast<TCPDataClient*>(client_)->OnConnect(result, &remote_, port);
    }

    bool open = true;
    std::string written;
    int writeCalls = 0;
    int writeRoom = INT_MAX;  // bytes the "socket" still takes
    int writeError = 0;       // a failure every write reports
    int connectResult = 0;
    int peeks = 0;
    int reads = 0;

  private:
    int Take(char* buffer, uint16_t length, bool consume) {
        if (!open) {
            return IPERR_NOT_OPEN;
        }
        if (buffer == nullptr || length == 0) {
            return 0;
        }
        ++(consume ? reads : peeks);
        size_t n = std::min<size_t>(length, Unread());
        if (n == 0) {
            return IPERR_FAILED;  // nothing there: a receive that would block
        }
        memcpy(buffer, incoming_.data() + readAt_, n);
        if (consume) {
            readAt_ += n;
        }
        return static_cast<int>(n);
    }

    std::string incoming_;
    size_t readAt_ = 0;
    std::vector<char> block_;
    IPAddress remote_;
};

class ScriptedFactory : public TCPDataServerFactory {
  public:
    std::unique_ptr<TCPDataServer> Create(TCPDataClient* client, SelectManager*,
                                          std::recursive_mutex* mutex) override {
        auto server = std::make_unique<ScriptedServer>(client, mutex);
        last = server.get();
        return server;
    }
    ScriptedServer* last = nullptr;
};

// The pump's place above the engine.
struct RecordingUser : TCPDataClient {
    void OnWritable() override { ++writable; }
    void OnReadable() override { ++readable; }
    void OnError(const char*) override {}
    void OnClose(int reason) override { closes.push_back(reason); }
    void OnConnect(int result, const IPAddress*, uint16_t port) override {
        connects.push_back(result);
        connectPort = port;
    }
    int writable = 0;
    int readable = 0;
    std::vector<int> closes;
    std::vector<int> connects;
    uint16_t connectPort = 0;
};

// An engine over a scripted peer, for the tests of the option handlers.
struct ScriptedEngine {
    ScriptedEngine() : telnet(&user, &factory, nullptr, nullptr), wire(factory.last) {}

    // Feeds what the peer sends and returns the data the user reads.
    std::string Receive(const std::string& bytes) {
        wire->Feed(bytes);
        std::string data;
        char buffer[4096];
        for (int guard = 0; guard < 10000; ++guard) {
            int n = telnet.Read(buffer, sizeof buffer);
            if (n == IPERR_FAILED && wire->Unread() > 0) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }
    std::string TakeWritten() {
        std::string w = wire->written;
        wire->written.clear();
        return w;
    }

    RecordingUser user;
    ScriptedFactory factory;
    Telnet telnet;
    ScriptedServer* wire;
};

}  // namespace telnettest
