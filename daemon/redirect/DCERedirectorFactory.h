// Builds a DCERedirector for every port whose network side is a redirected
// connection (not a modem emulation). Holds only the registry its ports
// listen through for inbound connections (non-owning); shared by all ports,
// called on the thread that creates a port.
#pragma once

#include "daemon/ports/VirtualDCEDeviceFactory.h"
#include "daemon/redirect/DCERedirHeapObject.h"

class InboundCallRegistry;

class DCERedirectorFactory : public DCERedirHeapObject, public VirtualDCEDeviceFactory {
  public:
    // registry: may be null, then no port can listen for inbound calls.
    explicit DCERedirectorFactory(InboundCallRegistry* registry) : registry_(registry) {}

    std::unique_ptr<VirtualUARTClient> CreateDevice(VirtualUART* uart,
                                                    SelectManager* manager) override;

  private:
    InboundCallRegistry* registry_;  // non-owning
};
