// Test code only: shared by the Telnet pump and DCE pump tests. A client
// that records every report of a pump (and reads the network whenever told
// data is there), and a fixture that runs a pump on a real event loop over
// loopback against a scripted peer, with the library clock under the
// test's control so that every timer fires only when the test moves time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/config/ScratchRoot.h"
#include "common/runtime/ClockSource.h"
#include "common/runtime/SocketTestSupport.h"
#include "daemon/telnet/DataPumpClient.h"
#include "daemon/telnet/TelnetDataPump.h"

namespace pumptest {

// Reads pump->ReadNetwork on every data report, as a port would.
class RecordingPumpClient : public DataPumpClient {
  public:
    void SetReady(int) override {}
    const char* GetPortName() override { return "tty0"; }
    void OnLineUp(int kind, int, int) override { Event("lineup " + std::to_string(kind)); }
    void OnProtocol(int) override {}
    void OnCompression(int) override {}
    void OnBreakReceived() override { Event("break"); }
    void OnLineErrors(unsigned bits) override { Event("errors " + std::to_string(bits)); }
    void OnModemStatus(unsigned values, unsigned mask) override {
        Event("modem " + std::to_string(values) + "/" + std::to_string(mask));
    }
    void OnComPortControl(int supported) override { Event("comport " + std::to_string(supported)); }
    void OnRing() override { Event("ring"); }
    void OnRingEnd(int state) override { Event("ringend " + std::to_string(state)); }
    void OnConnected() override { Event("connected"); }
    void OnError(int errorClass, int severity, const char* text) override {
        char code[16];
        snprintf(code, sizeof code, "%x", static_cast<unsigned>(errorClass));
        Event(std::string("error ") + code + " " + std::to_string(severity) + " " + text);
    }
    void OnDisconnected(int status) override {
        char code[16];
        snprintf(code, sizeof code, "%x", static_cast<unsigned>(status));
        Event(std::string("disconnected ") + code);
    }
    void OnConnectResult(int result, uint32_t, uint16_t) override {
        Event("result " + std::to_string(result));
    }
    void OnNetworkData() override {
        if (pump == nullptr || !readOnData) {
            return;
        }
        char buffer[4096];
        int n;
        while ((n = pump->ReadNetwork(buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(n));
            if (readOncePerNotice) {
                break;
            }
        }
    }
    void OnNetworkWritable() override { ++writable; }
    void Trace(const char* text) override { traces.push_back(text); }

    bool Saw(const std::string& event) const {
        for (const std::string& e : events) {
            if (e == event) {
                return true;
            }
        }
        return false;
    }
    int Count(const std::string& event) const {
        int n = 0;
        for (const std::string& e : events) {
            n += e == event ? 1 : 0;
        }
        return n;
    }
    int TraceCount(const std::string& text) const {
        int n = 0;
        for (const std::string& t : traces) {
            n += t == text ? 1 : 0;
        }
        return n;
    }

    TelnetDataPump* pump = nullptr;  // non-owning
    bool readOnData = true;
    // One read per data report, as a reader that stops early does.
    bool readOncePerNotice = false;
    std::vector<std::string> events;
    std::vector<std::string> traces;
    std::string received;
    int writable = 0;

  private:
    void Event(const std::string& e) { events.push_back(e); }
};

inline std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s += static_cast<char>(b);
    }
    return s;
}

// IAC SB 44 payload IAC SE, with 0xFF in the payload doubled.
inline std::string ComPort(std::initializer_list<int> payload) {
    std::string s = Bytes({255, 250, 44});
    for (int b : payload) {
        s += static_cast<char>(b);
        if (b == 255) {
            s += static_cast<char>(b);
        }
    }
    return s + Bytes({255, 240});
}

// A pump of type P dialled to a scripted peer on loopback.
template <class P>
class PumpFixture : public sockettest::SocketTest {
  protected:
    PumpFixture() { ClockSource::Install(&clock_); }
    ~PumpFixture() override { ClockSource::Install(nullptr); }
    // Everything is let go before the base counts descriptors.
    void TearDown() override {
        pump_.reset();
        ClosePeer();
        if (listener_ >= 0) {
            close(listener_);
            listener_ = -1;
        }
        sockettest::SocketTest::TearDown();
    }
    void ClosePeer() {
        if (peer_ >= 0) {
            close(peer_);
            peer_ = -1;
        }
    }

    void MakePump(InboundCallRegistry* registry = nullptr) {
        pump_ = std::make_unique<P>(&client_, &lock_, &group_, &manager_, nullptr, registry);
        client_.pump = pump_.get();
    }

    // Dials the scripted peer and accepts; true once the pump is Online.
    bool Connect() {
        uint16_t port = 0;
        listener_ = sockettest::RawListener(&port);
        std::string dial = "127.0.0.1(" + std::to_string(port) + ")";
        if (!pump_->Dial(dial.c_str())) {
            return false;
        }
        peer_ = sockettest::RawAccept(listener_);
        return peer_ >= 0 && RunUntil([this] { return pump_->GetState() == DataPump::Online; });
    }

    // Everything the peer receives within `ms` of quiet.
    std::string PeerReads(int ms = 200) {
        std::string data;
        char buffer[4096];
        while (sockettest::Readable(peer_, ms)) {
            ssize_t n = recv(peer_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            data.append(buffer, static_cast<size_t>(n));
            RunFor(5);
        }
        return data;
    }

    // Sends from the peer and lets the loop handle it.
    void PeerSends(const std::string& data, int ms = 50) {
        sockettest::RawSend(peer_, data);
        RunFor(ms);
    }

    // Moves the library clock and fires what is due.
    void Advance(uint32_t ms) {
        clock_.Advance(ms);
        RunFor(10);
    }

    ScratchRoot root_;
    ManualClock clock_{500000};
    std::recursive_mutex lock_;
    RecordingPumpClient client_;
    std::unique_ptr<P> pump_;
    int listener_ = -1;
    int peer_ = -1;
};

}  // namespace pumptest
