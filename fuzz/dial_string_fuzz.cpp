// Feeds arbitrary text to the dial-string parser and checks what it may
// produce: a host of at most 96 characters with a non-zero port, and the
// caller's text left exactly as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/telnet/DialString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string before = text;
    std::string host;
    uint16_t port = 0;
    DialString::Result r = DialString::Parse(text.c_str(), 23, &host, &port);
    if (text != before) {
        abort();
    }
    if (r == DialString::Dial) {
        if (host.size() > DialString::kMaxHost || port == 0) {
            abort();
        }
    }
    return 0;
}
