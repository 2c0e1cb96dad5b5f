// Lets emulated modems answer incoming TCP calls: a modem's pump registers
// its socket with a port number, and the listener keeps one listening socket
// per port and hands each incoming connection to the first registered socket
// of that port that is idle. It owns its Listener entries and their
// listening sockets (made by, and run on the loop of, the listener factory);
// registered sockets are non-owning (a pump unregisters its socket, port 0,
// before the socket goes). Register may be called from any thread; the
// hand-over runs on the factory's loop thread. It must be destroyed before
// the factory, whose timer group it uses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/runtime/CircularListNode.h"
#include "common/runtime/KtTimerManager.h"
#include "common/runtime/LinuxSocketListenerFactory.h"
#include "common/runtime/TCPListener.h"
#include "common/runtime/TCPListenerClient.h"
#include "daemon/telnet/InboundCallRegistry.h"

class LinuxSocket;

class ModemListener : public InboundCallRegistry, public KtTimerManager {
  public:
    // One registered data socket.
    class Client : public CircularListNode {
      public:
        explicit Client(LinuxSocket* socket) : socket(socket) {}
        LinuxSocket* socket;  // non-owning: the pump's
    };

    // One port number: its listening socket and the sockets registered for
    // it, in registration order. The client list is guarded by `mutex`,
    // also while the listening socket picks a target on its loop thread.
    class Listener : public CircularListNode, public TCPListenerClient {
      public:
        explicit Listener(uint16_t port) : port(port) {}
        ~Listener() override;

        // The first registered socket that is neither open nor connecting.
        TCPDataServer* CreateDataClient(TCPListener* listener, const IPAddress* local,
                                        const IPAddress* remote) override;

        Client* Find(LinuxSocket* socket);
        bool HasClients() const { return clients.IsAlone() == false; }

        uint16_t port;
        std::unique_ptr<TCPListener> socket;
        std::recursive_mutex mutex;
        CircularListNode clients;  // of Client, owned
    };

    explicit ModemListener(LinuxSocketListenerFactory* factory);
    ~ModemListener() override;

    // 0 on success; IPERR_NO_RESOURCES (-4) when the port cannot be
    // listened on; the socket's refusal code when it cannot take calls.
    // Port 0 unregisters.
    int Register(LinuxSocket* socket, uint16_t port) override;

    // The address later listening sockets bind, in host byte order; 0 (the
    // default) is every local address.
    void SetBindAddress(uint32_t address) { bindAddress_ = address; }

    // The port `socket` is registered on, 0 when none.
    uint16_t GetPort(LinuxSocket* socket);
    // The ports listened on, in creation order.
    std::vector<uint16_t> GetListeningPorts();

    // Deletes retired listeners on the factory's thread.
    void OnTimer(KtTimerHandle timer, void* argument) override;

  private:
    Listener* FindListener(uint16_t port);
    Listener* MakeListener(uint16_t port);
    // Closes the listening socket now and frees the entry on the factory's
    // loop thread, where no hand-over to it can be under way.
    void Retire(Listener* listener);
    void RetireIdle();
    // Removes the entry of `socket` from `listener` (retired when left
    // empty); with `detach` the socket is told, and its answer returned.
    int Unregister(Listener* listener, LinuxSocket* socket, bool detach);

    std::recursive_mutex mutex_;
    CircularListNode listeners_;                      // of Listener, owned; guarded by mutex_
    LinuxSocketListenerFactory* factory_;             // non-owning
    std::vector<std::unique_ptr<Listener>> retired_;  // guarded by mutex_
    KtTimerHandle retireTimer_ = nullptr;             // guarded by mutex_
    uint32_t bindAddress_ = 0;
};
