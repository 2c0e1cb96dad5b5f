// Feeds arbitrary bytes to the COM port controller as the payload of a
// server's COM-PORT-OPTION subnegotiation, with the option in force, and
// checks that only well-formed notifications reach the port side: modem
// reports carry only signal bits within their mask, line errors only the
// three error bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/runtime/KtTimerGroup.h"
#include "common/runtime/LinuxSocketFactory.h"
#include "common/runtime/SelectManager.h"
#include "daemon/ports/UARTBits.h"
#include "daemon/telnet/COMPortController.h"
#include "daemon/telnet/DataPumpClient.h"
#include "daemon/telnet/Telnet.h"

namespace {

class CheckingClient : public DataPumpClient, public COMPortController::Owner {
  public:
    void SetReady(int) override {}
    const char* GetPortName() override { return "fuzz"; }
    void OnLineUp(int, int, int) override {}
    void OnProtocol(int) override {}
    void OnCompression(int) override {}
    void OnBreakReceived() override {}
    void OnLineErrors(unsigned bits) override {
        if (bits != CE_FRAME && bits != CE_RXPARITY && bits != CE_OVERRUN) {
            abort();
        }
    }
    void OnModemStatus(unsigned values, unsigned mask) override {
        unsigned lines = LINE_CTS | LINE_CD | LINE_DSR | LINE_RING;
        if (mask == 0 || (mask & ~lines) != 0 || (values & ~mask) != 0) {
            abort();
        }
    }
    void OnComPortControl(int) override {}
    void OnRing() override {}
    void OnRingEnd(int) override {}
    void OnConnected() override {}
    void OnError(int, int, const char*) override {}
    void OnDisconnected(int) override {}
    void OnConnectResult(int, uint32_t, uint16_t) override {}
    void OnNetworkData() override {}
    void OnNetworkWritable() override {}
    void Trace(const char*) override {}
    void OnComPortNegotiated(bool) override {}
    void SetFlowSuspended(bool) override {}
};

class NullUpper : public TCPDataClient {
  public:
    void OnWritable() override {}
    void OnReadable() override {}
    void OnError(const char*) override {}
    void OnClose(int) override {}
    void OnConnect(int, const IPAddress*, uint16_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KtTimerGroup group;
    static SelectManager manager(&group);
    static LinuxSocketFactory factory;
    static std::recursive_mutex lock;
    static NullUpper upper;
    static Telnet engine(&upper, &factory, &manager, &lock);
    static CheckingClient client;
    static COMPortController controller(&engine, &client, &client);

    TelnetOption* option = engine.GetOption(44);
    option->him.enabled = (size & 1) == 0;
    option->us.enabled = true;
    controller.OnSubnegotiation(44, data, static_cast<int>(size));
    // The same bytes through the engine's parser, framed as the server
    // would send them.
    std::vector<uint8_t> framed = {255, 250, 44};
    for (size_t i = 0; i < size; ++i) {
        framed.push_back(data[i]);
        if (data[i] == 255) {
            framed.push_back(255);
        }
    }
    framed.push_back(255);
    framed.push_back(240);
    // Like the engine's own read, every pass starts again from the bytes it
    // has not examined yet.
    size_t offset = 0;
    while (offset < framed.size()) {
        std::vector<uint8_t> work(framed.begin() + static_cast<long>(offset), framed.end());
        int examined = 0;
        engine.Parse(work.data(), static_cast<int>(work.size()), &examined);
        if (examined <= 0) {
            break;
        }
        offset += static_cast<size_t>(examined);
    }
    return 0;
}
