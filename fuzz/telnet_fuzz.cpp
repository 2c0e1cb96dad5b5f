// Feeds arbitrary bytes from the network to a Telnet engine, through a
// scripted peer instead of a socket, cut into reads of a size the input
// chooses, with the terminal type, terminal speed and environment handlers
// attached and everything read echoed back through the write path. The
// engine must stay within its fixed buffers, never hand back more than was
// asked for or more than arrived, and pass plain data through untouched;
// after the connection closes and the buffers are given back, a second
// connection with the same input must fare the same in buffers made anew.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/telnet/TelnetEnvironmentDispatch.h"
#include "daemon/telnet/TelnetTestSupport.h"
#include "daemon/telnet/TerminalSpeed.h"
#include "daemon/telnet/TerminalType.h"

namespace {

struct Variables : TelnetEnvironmentVariableListener {
    void OnVariable(uint8_t, const char* name, const char* value) override {
        if (strlen(name) >= Telnet::kSubnegotiationSize ||
            strlen(value) >= Telnet::kSubnegotiationSize) {
            abort();
        }
    }
    const char* ProvideVariable(uint8_t, const char* name) override {
        return name[0] == 'U' ? "someone" : nullptr;
    }
};

struct Watcher : TelnetEnvironmentListener {
    void OnEnvironmentStart() override {}
    void OnEnvironmentOption(bool, bool, uint8_t) override {}
};

// Checks what every handler is given, and sometimes answers in kind.
struct Checker : TelnetOptionClient {
    explicit Checker(Telnet* engine) : engine(engine) {}
    void OnOptionVerb(TelnetOption::Half* half, uint8_t verb) override {
        engine->OnOptionVerb(half, verb);
    }
    void OnSubnegotiation(uint8_t, const uint8_t* data, int length) override {
        if (length < 0 || length >= Telnet::kSubnegotiationSize || data[length] != 0) {
            abort();
        }
        engine->SendSubnegotiation(44, data, length > 64 ? 64 : length);
    }
    void OnTelnetStart() override {}
    Telnet* engine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // First byte: read size; second: modes and the room the peer leaves
    // for our writes.
    uint16_t readSize = static_cast<uint16_t>(1 + data[0] * 17);
    uint8_t modes = data[1];
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    size_t length = size - 2;

    telnettest::ScriptedEngine engine;
    Telnet& telnet = engine.telnet;
    TerminalType type(&telnet);
    TerminalSpeed speed(&telnet);
    TelnetEnvironmentDispatch environment(&telnet);
    Variables variables;
    Watcher watcher;
    Checker checker(&telnet);
    telnet.AddOption(&checker, 44);
    environment.AddProvider(&variables);
    environment.AddPattern(&variables, "USER");
    environment.AddListener(&watcher);
    telnet.SetCRMode(modes & 3);
    telnet.EnableTelnet((modes & 4) != 0);
    if (modes & 8) {
        telnet.RequestDo(Telnet::OPTION_BINARY);
        telnet.RequestWill(Telnet::OPTION_NEW_ENVIRON);
        telnet.RequestDo(44);
    }
    engine.wire->writeRoom = (modes & 0x10) ? 1 << 30 : (modes >> 5) * 97;

    bool plain = (modes & 1) == 0 && memchr(bytes, 0xFF, length) == nullptr;
    static char buffer[65536];
    for (int connection = 0; connection < 2; ++connection) {
        engine.wire->Feed(std::string(bytes, length));
        std::string received;
        for (int guard = 0; guard < 100000; ++guard) {
            int n = telnet.Read(buffer, readSize);
            if (n > readSize) {
                abort();
            }
            if (n == IPERR_FAILED && (engine.wire->Unread() > 0 || telnet.KeptInput() > 0)) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(n));
            telnet.Write(buffer, static_cast<uint16_t>(n));
            if (telnet.QueuedBytes() > unsigned{Telnet::kQueueSize + Telnet::kDataQueueSize}) {
                abort();
            }
        }
        if (engine.wire->Unread() != 0 || telnet.KeptInput() != 0 || received.size() > length) {
            abort();
        }
        if (plain && received != std::string(bytes, length)) {
            abort();
        }
        // The connection goes and the buffers with it; the next one starts
        // as the first did.
        telnet.Close();
        telnet.ReleaseBuffers();
        if (telnet.HoldsBuffers() || telnet.QueuedBytes() != 0 || telnet.KeptInput() != 0) {
            abort();
        }
        engine.wire->open = true;
        telnet.EnableTelnet((modes & 4) != 0);
    }
    telnet.RemoveOption(&checker, 44);
    return 0;
}
