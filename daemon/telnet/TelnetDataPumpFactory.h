// Makes the plain Telnet data pumps the modem emulation dials and answers
// with, all answering through the one inbound-call registry the factory was
// given (null: no listening possible). The caller owns each pump. Holds
// only non-owning pointers; safe from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "daemon/telnet/TelnetDataPump.h"

class TelnetDataPumpFactory {
  public:
    explicit TelnetDataPumpFactory(InboundCallRegistry* registry,
                                   TCPDataServerFactory* sockets = nullptr)
        : registry_(registry), sockets_(sockets) {}
    virtual ~TelnetDataPumpFactory() = default;

    // The pump runs on the loop of `manager` and `group` and shares `lock`
    // with `client`, its owner.
    virtual std::unique_ptr<TelnetDataPump> Create(DataPumpClient* client,
                                                   std::recursive_mutex* lock, KtTimerGroup* group,
                                                   SelectManager* manager);

  private:
    InboundCallRegistry* registry_;  // non-owning; may be null
    TCPDataServerFactory* sockets_;  // non-owning; null: plain sockets
};
