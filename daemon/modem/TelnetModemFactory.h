// Builds a TelnetModem for each port whose TelnetModem setting is on. It
// hands every modem the daemon's one inbound-call registry (the modem
// listener) for answering. Shared by all ports; called on the thread that
// creates a port.
#pragma once

#include "daemon/ports/VirtualDCEDeviceFactory.h"

class InboundCallRegistry;

class TelnetModemFactory : public VirtualDCEDeviceFactory {
  public:
    // registry: non-owning, may be null (no answering).
    explicit TelnetModemFactory(InboundCallRegistry* registry) : registry_(registry) {}

    std::unique_ptr<VirtualUARTClient> CreateDevice(VirtualUART* uart,
                                                    SelectManager* manager) override;

  private:
    InboundCallRegistry* registry_;  // non-owning
};
