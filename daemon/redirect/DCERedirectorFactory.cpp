/*
 * Builds one port's redirector and hands it the factory's registry, or returns an empty pointer
 * when the UART or manager is null.
 */
#include "daemon/redirect/DCERedirectorFactory.h"

#include <new>

#include "daemon/redirect/DCERedirector.h"

std::unique_ptr<VirtualUARTClient> DCERedirectorFactory::CreateDevice(VirtualUART* uart,
                                                                      SelectManager* manager) {
    if (uart == nullptr || manager == nullptr) {
        return nullptr;
    }
    // Nothrow new also gives an empty pointer when memory runs out, instead of throwing.
    return std::unique_ptr<VirtualUARTClient>(new (std::nothrow)
                                                  DCERedirector(uart, manager, registry_));
}
