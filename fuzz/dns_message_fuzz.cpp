// Feeds arbitrary datagrams to the DNS message parser and to the step that
// takes addresses from an answer, as a resolver does with whatever reaches
// its socket.
#include <cstddef>
#include <cstdint>

#include "common/runtime/DNSHostInfo.h"
#include "common/runtime/DNSMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DNSMessage message;
    if (!message.Parse(data, size)) {
        return 0;
    }
    DNSHostInfo host;
    const std::string asked = message.questions.empty() ? "" : message.questions[0].name;
    host.SetFromAnswer(message, asked, asked);
    const hostent* h = host.Get();
    size_t count = 0;
    for (char** a = h->h_addr_list; *a != nullptr; ++a) {
        ++count;
    }
    if (count != host.Addresses().size()) {
        __builtin_trap();  // the hostent must list exactly what was taken
    }
    return 0;
}
