// A TCP stream socket driven by a SelectManager: connects (blocking or
// asynchronously), carries data for one TCPDataClient, and reports the
// connection's outcome and its loss exactly once each. It owns its
// descriptor and its receive block; manager and client are non-owning.
// Used on the manager's loop thread; Attach may come from another thread
// and takes the user's external mutex. A host name goes to the process's
// resolver; its answer, which arrives on the resolver's loop thread, is
// carried over to this socket's loop by a zero-delay timer.
//
// Flow control is by interest: read interest stays on only while the client
// reads during its OnReadable, write interest only while it writes during its
// OnWritable; Read and Write switch them back on.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>

#include "common/runtime/DNSClient.h"
#include "common/runtime/KtTimerGroup.h"
#include "common/runtime/SelectManager.h"
#include "common/runtime/SelectManagerClient.h"
#include "common/runtime/SocketError.h"
#include "common/runtime/TCPDataServer.h"

class DNSConnection;

class LinuxSocket : public TCPDataServer,
                    public SelectManagerClient,
                    public DNSClient,
                    public KtTimerClient {
  public:
    enum State {
        // No descriptor. -> CONNECTING or RESOLVING (ConnectAsync),
        // -> CONNECTED (Connect, Attach).
        STATE_CLOSED = 0,
        // Data flows. -> CLOSED on Close, an error event or end of stream.
        STATE_CONNECTED = 1,
        // Descriptor made and bound, the host name is with the resolver.
        // -> CONNECTING once an address is known, -> CLOSED on failure or Close.
        STATE_RESOLVING = 2,
        // connect() in progress, waiting for writability.
        // -> CONNECTED on success, -> CLOSED on failure or Close.
        STATE_CONNECTING = 3,
    };

    LinuxSocket(SelectManager* manager, TCPDataClient* client,
                std::recursive_mutex* mutex = nullptr);
    ~LinuxSocket() override;

    int EnableEvents(int read, int write) override;
    int DisableEvents(int read, int write) override;
    int Close() override;
    int Bind(uint16_t port) override;
    int Write(const char* data, uint16_t length) override;
    int Read(char* buffer, uint16_t length) override;
    int ReadBuffer(void** out, uint16_t length) override;
    int Peek(char* buffer, uint16_t length) override;
    int PeekBuffered(void** out, uint16_t length) override;
    uint16_t GetRemotePort() override { return remote_.port; }
    const IPAddress* GetRemoteAddress() override { return &remote_; }
    const IPAddress* GetLocalAddress() override { return &local_; }
    bool IsOpen() override { return state_ == STATE_CONNECTED; }
    int GetLastError() override { return lastError_; }

    int Connect(const char* host, uint16_t port, IPAddress* resolved) override;
    int ConnectAsync(const char* host, uint16_t port) override;
    int GetStatus() override;
    bool IsConnecting() override;
    int Attach(TCPListener* listener, const IPAddress* local, const IPAddress* remote,
               int* descriptor) override;
    int GetReceiveBufferSize() override { return GetBufferSize(SO_RCVBUF); }
    int SetReceiveBufferSize(int size) override { return SetBufferSize(SO_RCVBUF, size); }
    int GetSendBufferSize() override { return GetBufferSize(SO_SNDBUF); }
    int SetSendBufferSize(int size) override { return SetBufferSize(SO_SNDBUF, size); }
    int SetKeepAlive(int on) override;
    int BytesAvailable() override;
    int SetNoDelay(int on) override;

    // Datagram calls on the stream descriptor.
    virtual int SendTo(const void* data, uint16_t length, const IPAddress* to);
    virtual int ReceiveFrom(void* buffer, uint16_t length, IPAddress* from);
    virtual int GetDescriptor() { return descriptor_; }

    void OnSelect(int fd, int events) override;

    // The resolver's answer to StartNameLookup, on the loop thread. Status 0
    // with an IPv4 host entry continues the connect; anything else ends it
    // with OnConnect(IPERR_BAD_ADDRESS). The client hears the outcome as a
    // diagnostic text first (the name and the address it resolved to).
    void OnNameResolved(int status, const hostent* host);

    // From the resolver, on its loop thread: keeps the first address and
    // hands the result to this socket's loop.
    void OnResolved(int status, const DNSMessage* message, const hostent* host,
                    int cookie) override;
    // On this socket's loop: the handed-over result reaches OnNameResolved.
    void OnTimer(KtTimerHandle timer, void* argument) override;

    int GetState() const { return state_; }

  protected:
    // The hand-over of a host name that is not a dotted quad to the resolver
    // (GetHost()); the only place that knows about it. 0: the answer comes
    // later through OnNameResolved; negative: the code ConnectAsync returns.
    // Without a started resolver no name resolves.
    virtual int StartNameLookup();
    // Withdraws a pending lookup so that no answer reaches a closed socket.
    virtual void CancelNameLookup();
    const std::string& GetHost() const { return host_; }

    int OpenDescriptor();
    // Forgets all interest, unregisters, shuts down and closes the
    // descriptor; state closed, remote address cleared.
    int CloseDescriptor();
    void Register();
    void Unregister();
    bool StillConnected(unsigned serial) const {
        return serial == serial_ && state_ == STATE_CONNECTED;
    }

    int descriptor_ = -1;
    int state_ = STATE_CLOSED;
    IPAddress remote_;
    IPAddress local_;
    int lastError_ = 0;
    // Changes whenever a descriptor is taken or given up, so that code after
    // a client callback can tell that the client closed or reopened us.
    unsigned serial_ = 0;

  private:
    int ConnectNow();
    // The common start of both connects: refuses a connected socket, drops
    // an attempt under way, opens and binds a fresh descriptor.
    int PrepareConnect(const char* host);
    bool FinishConnect(int events);
    void HandleReadiness(int events);
    int Receive(char* buffer, uint16_t length, int flags);
    int Send(const void* data, uint16_t length, const sockaddr* to, socklen_t toLength);
    bool GrowBuffer(uint16_t length);
    int GetBufferSize(int option);
    int SetBufferSize(int option, int size);
    bool ResolveBlocking(const char* host, uint32_t* address);
    void DropReceiveBuffer();

    std::string host_;
    // The lookup under way: the resolver asked (non-owning), a serial that
    // tells its answer from a withdrawn one's, the group of this socket's
    // loop and the handed-over result. lookupMutex_ guards the hand-over,
    // which the resolver's thread makes.
    DNSConnection* resolver_ = nullptr;
    int lookupSerial_ = 0;
    std::recursive_mutex lookupMutex_;
    KtTimerGroup* lookupGroup_ = nullptr;  // non-owning
    KtTimerHandle lookupTimer_ = nullptr;
    int resolvedStatus_ = 0;
    bool resolvedAddressKnown_ = false;
    uint32_t resolvedAddress_ = 0;   // network order, as in a hostent
    char* receiveBuffer_ = nullptr;  // malloc()ed, owned
    size_t receiveCapacity_ = 0;
    // -1: the client did not receive (send) during this dispatch.
    int receivedThisPass_ = -1;
    int sentThisPass_ = -1;
    // The latest receive was short: until readiness is reported again the
    // queue counts as empty (see Receive).
    bool drained_ = false;
};
