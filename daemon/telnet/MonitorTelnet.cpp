/*
 * Decides per connection whether the peer speaks Telnet by peeking at the first received byte on
 * the first read. Connect, ConnectAsync and OnConnect re-arm the undecided flag, and Read and
 * ReadBuffer run Detect before handing over to Telnet. Until a verdict, nothing is consumed and no
 * options start.
 */
#include "daemon/telnet/MonitorTelnet.h"

MonitorTelnet::MonitorTelnet(TCPDataClient* upper, TCPDataServerFactory* factory,
                             SelectManager* manager, std::recursive_mutex* mutex,
                             Observer* observer)
    : Telnet(upper, factory, manager, mutex), observer_(observer) {}

int MonitorTelnet::Detect() {
    // Transparent until decided, so a port-default switch made on connect cannot frame the peeked
    // byte.
    DisableTelnet();
    char first = 0;
    // No verdict without a byte: an empty peek would take every peer for a
    // plain one.
    int n = inner_->Peek(&first, 1);
    if (n <= 0) {
        return n;
    }
    undecided_ = false;
    bool telnet = static_cast<uint8_t>(first) == IAC;
    if (telnet) {
        // Holds the replies that the option handlers queue on start, so that they go out together
        // at ReleaseFlush.
        SuppressFlush();
        EnableTelnet(true);
        StartOptions();
        ReleaseFlush();
    }
    if (observer_ != nullptr) {
        observer_->OnTelnetDetected(telnet);
    }
    // A fixed 1 rather than the peek count: callers only test for a positive verdict.
    return 1;
}

int MonitorTelnet::Read(char* buffer, uint16_t length) {
    if (undecided_) {
        int result = Detect();
        if (result <= 0) {
            return result;
        }
    }
    return Telnet::Read(buffer, length);
}

int MonitorTelnet::ReadBuffer(void** out, uint16_t length) {
    if (undecided_) {
        int result = Detect();
        if (result <= 0) {
            return result;
        }
    }
    return Telnet::ReadBuffer(out, length);
}

int MonitorTelnet::Connect(const char* host, uint16_t port, IPAddress* resolved) {
    undecided_ = true;
    return Telnet::Connect(host, port, resolved);
}

int MonitorTelnet::ConnectAsync(const char* host, uint16_t port) {
    undecided_ = true;
    return Telnet::ConnectAsync(host, port);
}

void MonitorTelnet::OnConnect(int result, const IPAddress* remote, uint16_t port) {
    // Set before the base call so that a fresh connection is judged afresh.
    undecided_ = true;
    Telnet::OnConnect(result, remote, port);
}
