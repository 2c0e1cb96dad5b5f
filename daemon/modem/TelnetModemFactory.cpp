/*
 * Builds the TelnetModem for a port on its select manager's timer group; a null port or manager
 * gets no device.
 */
#include "daemon/modem/TelnetModemFactory.h"

#include <new>

#include "common/runtime/SelectManager.h"
#include "daemon/modem/TelnetModem.h"

std::unique_ptr<VirtualUARTClient> TelnetModemFactory::CreateDevice(VirtualUART* uart,
                                                                    SelectManager* manager) {
    if (uart == nullptr || manager == nullptr) {
        return nullptr;
    }
    // With nothrow, a failed allocation also returns an empty pointer.
    return std::unique_ptr<VirtualUARTClient>(
        new (std::nothrow) TelnetModem(uart, manager->GetTimerGroup(), manager, registry_));
}
