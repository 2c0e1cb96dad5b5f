/*
 * Drives ModemListener end to end over loopback sockets: modems made of a LinuxSocket and a
 * counting pump register on free ports, raw clients call in, and the fixture's run loop is spun
 * until a pump reports an answered call. The tests cover handing calls to the first idle modem,
 * moving a registration between ports, ports that cannot be bound, and a socket that refuses to
 * take calls. Each test hangs a modem up under its own lock before unregistering it with port 0.
 */
#include "daemon/modem/ModemListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/runtime/LinuxSocket.h"
#include "common/runtime/SocketTestSupport.h"

using namespace sockettest;

namespace {

// Calls are handed over on the listener factory's thread.
struct AnsweringPump : TCPDataClient {
    void OnWritable() override {}
    void OnReadable() override {}
    void OnError(const char*) override {}
    void OnClose(int) override {}
    void OnConnect(int result, const IPAddress*, uint16_t) override {
        if (result == 0) {
            ++answered;
        }
    }
    // Counts successful OnConnect calls, whether from an answered incoming call or from the
    // socket's own outgoing connect; atomic because the factory's thread bumps it while the test
    // thread reads it.
    std::atomic<int> answered{0};
};

// A port nobody listens on right now.
uint16_t FreePort() {
    // Takes the port a raw listener was given and closes that listener, leaving the port unused.
    uint16_t port;
    int fd = RawListener(&port);
    close(fd);
    return port;
}

bool Refused(uint16_t port) {
    int fd = RawConnect(port);
    if (fd < 0) {
        return true;
    }
    close(fd);
    return false;
}

class ModemListenerTest : public SocketTest {
  protected:
    // Every listening socket the tests create binds kLoopback rather than every local address (0).
    ModemListenerTest() { listener_.SetBindAddress(kLoopback); }

    struct Modem {
        // The socket is built with the modem's mutex, which CreateDataClient try-locks before
        // checking whether the socket is idle.
        explicit Modem(SelectManager* manager) : socket(manager, &pump, &mutex) {}
        std::recursive_mutex mutex;
        AnsweringPump pump;
        LinuxSocket socket;
    };

    std::unique_ptr<Modem> MakeModem() { return std::make_unique<Modem>(&manager_); }
    // As a pump does it: under its own lock, which its socket shares.
    static void HangUp(Modem* modem) {
        std::lock_guard<std::recursive_mutex> lock(modem->mutex);
        modem->socket.Close();
    }

    LinuxSocketListenerFactory factory_;
    // Declared after the factory, so it is destroyed first, as ModemListener requires.
    ModemListener listener_{&factory_};
};

TEST_F(ModemListenerTest, EachCallGoesToTheFirstIdleModemOfItsPort) {
    auto first = MakeModem();
    auto second = MakeModem();
    uint16_t port = FreePort();
    ASSERT_EQ(listener_.Register(&first->socket, port), 0);
    ASSERT_EQ(listener_.Register(&second->socket, port), 0);
    EXPECT_EQ(listener_.GetListeningPorts(), std::vector<uint16_t>{port});

    int call1 = RawConnect(port);
    ASSERT_GE(call1, 0);
    ASSERT_TRUE(RunUntil([&] { return first->pump.answered == 1; }));
    EXPECT_TRUE(first->socket.IsOpen());
    EXPECT_EQ(second->pump.answered, 0);

    int call2 = RawConnect(port);
    ASSERT_GE(call2, 0);
    ASSERT_TRUE(RunUntil([&] { return second->pump.answered == 1; }));
    EXPECT_EQ(first->pump.answered, 1);

    // Every modem busy: the call is not taken.
    int call3 = RawConnect(port);
    ASSERT_GE(call3, 0);
    // CreateDataClient finds no idle socket here, so the raw caller sees its connection end
    // instead of an answer.
    EXPECT_TRUE(RawSeesEnd(call3));

    for (int fd : {call1, call2, call3}) {
        close(fd);
    }
    HangUp(first.get());
    HangUp(second.get());
    EXPECT_EQ(listener_.Register(&first->socket, 0), 0);
    EXPECT_EQ(listener_.Register(&second->socket, 0), 0);
}

TEST_F(ModemListenerTest, MovingARegistrationClosesTheEmptiedPort) {
    auto modem = MakeModem();
    uint16_t portA = FreePort();
    uint16_t portB = FreePort();
    ASSERT_NE(portA, portB);
    ASSERT_EQ(listener_.Register(&modem->socket, portA), 0);
    // Registering again on the same port returns 0 and adds no second entry or listener.
    ASSERT_EQ(listener_.Register(&modem->socket, portA), 0);
    EXPECT_EQ(listener_.GetListeningPorts(), std::vector<uint16_t>{portA});

    ASSERT_EQ(listener_.Register(&modem->socket, portB), 0);
    EXPECT_EQ(listener_.GetPort(&modem->socket), portB);
    EXPECT_EQ(listener_.GetListeningPorts(), std::vector<uint16_t>{portB});
    // The move emptied the portA listener, which was retired and its socket closed, so calls there
    // are refused.
    EXPECT_TRUE(Refused(portA));

    int call = RawConnect(portB);
    ASSERT_GE(call, 0);
    ASSERT_TRUE(RunUntil([&] { return modem->pump.answered == 1; }));
    close(call);
    HangUp(modem.get());

    EXPECT_EQ(listener_.Register(&modem->socket, 0), 0);
    EXPECT_EQ(listener_.GetPort(&modem->socket), 0);
    EXPECT_TRUE(listener_.GetListeningPorts().empty());
    EXPECT_TRUE(Refused(portB));
    EXPECT_EQ(listener_.Register(&modem->socket, 0), 0) << "not registered any more";
}

TEST_F(ModemListenerTest, APortThatCannotBeBoundFailsTheRegistration) {
    uint16_t port;
    int blocker = RawListener(&port);
    auto modem = MakeModem();
    // The blocker already holds the port, so MakeListener fails and nothing is registered.
    EXPECT_EQ(listener_.Register(&modem->socket, port), IPERR_NO_RESOURCES);
    EXPECT_TRUE(listener_.GetListeningPorts().empty());
    EXPECT_EQ(listener_.GetPort(&modem->socket), 0);
    close(blocker);
}

// Moving to a port that cannot be bound fails and keeps the old port
// answering.
TEST_F(ModemListenerTest, AFailedMoveKeepsTheOldPort) {
    auto modem = MakeModem();
    uint16_t port = FreePort();
    ASSERT_EQ(listener_.Register(&modem->socket, port), 0);
    uint16_t taken;
    int blocker = RawListener(&taken);
    // Register binds the new port first; failing there returns before Unregister is reached.
    EXPECT_EQ(listener_.Register(&modem->socket, taken), IPERR_NO_RESOURCES);
    EXPECT_EQ(listener_.GetPort(&modem->socket), port);
    EXPECT_EQ(listener_.GetListeningPorts(), std::vector<uint16_t>{port});
    int call = RawConnect(port);
    ASSERT_GE(call, 0);
    ASSERT_TRUE(RunUntil([&] { return modem->pump.answered == 1; }));
    close(call);
    close(blocker);
    HangUp(modem.get());
    EXPECT_EQ(listener_.Register(&modem->socket, 0), 0);
    EXPECT_TRUE(listener_.GetListeningPorts().empty());
}

TEST_F(ModemListenerTest, AConnectedSocketCannotRegister) {
    uint16_t peerPort;
    int peerListen = RawListener(&peerPort);
    auto modem = MakeModem();
    ASSERT_EQ(modem->socket.ConnectAsync("127.0.0.1", peerPort), 0);
    // The outgoing connect also reaches OnConnect with 0, so answered counts it.
    ASSERT_TRUE(RunUntil([&] { return modem->pump.answered == 1; }));
    // Attach refuses an open socket; the listener just made for the new port has no clients and is
    // retired.
    EXPECT_EQ(listener_.Register(&modem->socket, FreePort()), IPERR_REFUSED);
    EXPECT_TRUE(listener_.GetListeningPorts().empty()) << "the emptied port is dropped";
    HangUp(modem.get());
    int accepted = RawAccept(peerListen);
    if (accepted >= 0) {
        close(accepted);
    }
    close(peerListen);
}

}  // namespace
