// Builds the network side of one port. The port manager holds one factory
// per kind of network side (redirected port, modem emulation) and hands the
// matching one to each PTYRedirector, which calls it once from its
// constructor on the thread that creates the port. Stateless for callers;
// implementations may be shared by all ports.
#pragma once

#include <memory>

#include "daemon/ports/VirtualUARTClient.h"

class SelectManager;
class VirtualUART;

class VirtualDCEDeviceFactory {
  public:
    virtual ~VirtualDCEDeviceFactory() = default;

    // A device bound to `uart` (it attaches itself), serving its descriptors
    // on `manager`, the UART's SelectManager, and its timers on that
    // manager's group. Null when the device cannot be built. The port only
    // owns it, so it is handed over as the UART's client: the network side's
    // own base stays in the layers above.
    virtual std::unique_ptr<VirtualUARTClient> CreateDevice(VirtualUART* uart,
                                                            SelectManager* manager) = 0;
};
