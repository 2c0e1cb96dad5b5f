#include "daemon/core/DaemonResolver.h"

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

DNSConnection& DaemonResolver::Instance() {
    // Built after the main loop it uses, so destroyed before it.
    static DNSConnection resolver(&MainLoop::Instance().Group(), &MainLoop::Instance().Manager(),
                                  PortvanePaths::Root() + "/etc/resolv.conf",
                                  PortvanePaths::Root() + "/etc/hosts");
    return resolver;
}

void DaemonResolver::Start() {
    bool useSystemResolver = PortSettings::General().Number(ConfigKeys::kUseGethostbyname) != 0;
    Instance().Start(&Sockets(), useSystemResolver);
}

void DaemonResolver::Stop() {
    Instance().Stop();
}
