/*
 * Builds the process-wide DNSConnection on first use from the main loop's timer group and event
 * manager, the files under PortvanePaths::Root() and the port that ServerPort picks. Start hands
 * it a function-local socket factory and the UseGethostbyname setting.
 */
#include "daemon/core/DaemonResolver.h"

#include <cstdlib>

#include "common/config/ConfigKeys.h"
#include "common/config/PortSettings.h"
#include "common/runtime/PortvanePaths.h"
#include "common/runtime/UDPSocketFactory.h"
#include "daemon/core/MainLoop.h"

namespace {

UDPSocketFactory& Sockets() {
    static UDPSocketFactory factory;
    return factory;
}

}  // namespace

// Falls back to the default port when the variable is unset, when there is no root, or when the
// text fails any check. The checks reject a first character that is not a digit (which also covers
// an empty string), any text left after the digits, 0, and anything above 65535. For example,
// "5353" passes, while "5353x" leaves end pointing at "x".
uint16_t DaemonResolver::ServerPort() {
    const char* text = getenv(kServerPortVariable);
    if (text == nullptr || PortvanePaths::Root().empty()) {
        return DNSConnection::kServerPort;
    }
    char* end = nullptr;
    unsigned long port = strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || port == 0 || port > 65535) {
        return DNSConnection::kServerPort;
    }
    return static_cast<uint16_t>(port);
}

DNSConnection& DaemonResolver::Instance() {
    // Built after the main loop it uses, so destroyed before it.
    static DNSConnection resolver(&MainLoop::Instance().Group(), &MainLoop::Instance().Manager(),
                                  PortvanePaths::Root() + "/etc/resolv.conf",
                                  PortvanePaths::Root() + "/etc/hosts", ServerPort());
    return resolver;
}

void DaemonResolver::Start() {
    bool useSystemResolver = PortSettings::General().Number(ConfigKeys::kUseGethostbyname) != 0;
    Instance().Start(&Sockets(), useSystemResolver);
}

void DaemonResolver::Stop() {
    Instance().Stop();
}
