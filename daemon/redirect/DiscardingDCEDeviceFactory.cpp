/*
 * Builds a DiscardingDCEDevice on the UART and the manager's timer group, and returns null when
 * either pointer is null.
 */
#include "daemon/redirect/DiscardingDCEDeviceFactory.h"

#include <new>

#include "common/runtime/SelectManager.h"
#include "daemon/redirect/DiscardingDCEDevice.h"

std::unique_ptr<VirtualUARTClient> DiscardingDCEDeviceFactory::CreateDevice(
    VirtualUART* uart, SelectManager* manager) {
    if (uart == nullptr || manager == nullptr) {
        return nullptr;
    }
    // With nothrow new, an allocation failure also comes back as null rather than an exception.
    return std::unique_ptr<VirtualUARTClient>(
        new (std::nothrow) DiscardingDCEDevice(uart, manager->GetTimerGroup()));
}
