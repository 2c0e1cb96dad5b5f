// A Telnet layer that decides from the data itself whether the peer speaks
// Telnet: the first read of each connection looks at the first byte, and an
// IAC switches framing on (and starts the option handlers), anything else
// leaves the layer transparent. The observer (non-owning) hears the verdict
// once per connection. Same threading as Telnet.
#pragma once

#include "daemon/telnet/Telnet.h"

class MonitorTelnet : public Telnet {
  public:
    class Observer {
      public:
        // true: the peer opened with a Telnet command.
        virtual void OnTelnetDetected(bool telnet) = 0;

      protected:
        ~Observer() = default;
    };

    MonitorTelnet(TCPDataClient* upper, TCPDataServerFactory* factory, SelectManager* manager,
                  std::recursive_mutex* mutex, Observer* observer);

    int Read(char* buffer, uint16_t length) override;
    int ReadBuffer(void** out, uint16_t length) override;
    int Connect(const char* host, uint16_t port, IPAddress* resolved) override;
    int ConnectAsync(const char* host, uint16_t port) override;
    void OnConnect(int result, const IPAddress* remote, uint16_t port) override;
    // The verdict starts the handlers, not the connection.
    void OnTelnetStart() override {}

    bool IsDecided() const { return !undecided_; }

  private:
    // Looks at the first received byte once it is there: > 0 decided,
    // otherwise the peek's own result (nothing to decide on yet).
    int Detect();

    Observer* observer_;  // non-owning
    bool undecided_ = true;
};
