#include "daemon/modem/ModemListener.h"

#include "common/runtime/LinuxSocket.h"
#include "common/runtime/LinuxSocketListener.h"
#include "common/runtime/SocketError.h"

using Lock = std::lock_guard<std::recursive_mutex>;

ModemListener::Listener::~Listener() {
    // The listening socket goes first: once it is gone nothing can ask this
    // entry for a target any more.
    socket.reset();
    while (!clients.IsAlone()) {
        delete clients.Next();
    }
}

ModemListener::Client* ModemListener::Listener::Find(LinuxSocket* target) {
    for (CircularListNode* n = clients.Next(); n != &clients; n = n->Next()) {
        if (static_cast<Client*>(n)->socket == target) {
            return static_cast<Client*>(n);
        }
    }
    return nullptr;
}

TCPDataServer* ModemListener::Listener::CreateDataClient(TCPListener* /*listener*/,
                                                         const IPAddress* /*local*/,
                                                         const IPAddress* /*remote*/) {
    Lock lock(mutex);
    for (CircularListNode* n = clients.Next(); n != &clients; n = n->Next()) {
        LinuxSocket* candidate = static_cast<Client*>(n)->socket;
        // The socket's state belongs to its owner's lock. A socket whose
        // owner is busy right now counts as busy: waiting for that lock
        // here, under ours, could close a circle with an owner that is
        // registering.
        std::recursive_mutex* owner = candidate->GetMutex();
        if (owner != nullptr && !owner->try_lock()) {
            continue;
        }
        bool idle = !candidate->IsOpen() && !candidate->IsConnecting();
        if (owner != nullptr) {
            owner->unlock();
        }
        if (idle) {
            return candidate;
        }
    }
    return nullptr;
}

ModemListener::ModemListener(LinuxSocketListenerFactory* factory)
    : KtTimerManager(factory->GetTimerGroup()), factory_(factory) {}

ModemListener::~ModemListener() {
    // The retire timer runs on the listener factory's thread and takes our
    // mutex: stop it and let a callback already under way finish first.
    GetTimerGroup()->StopAllTimers(this);
    GetTimerGroup()->WaitForCallbacks(this);
    retireTimer_ = nullptr;
    std::vector<std::unique_ptr<Listener>> doomed;
    {
        Lock lock(mutex_);
        StopTimer(&retireTimer_);
        doomed.swap(retired_);
        while (!listeners_.IsAlone()) {
            auto* listener = static_cast<Listener*>(listeners_.Next());
            listener->Unlink();
            doomed.emplace_back(listener);
        }
    }
}

ModemListener::Listener* ModemListener::FindListener(uint16_t port) {
    for (CircularListNode* n = listeners_.Next(); n != &listeners_; n = n->Next()) {
        if (static_cast<Listener*>(n)->port == port) {
            return static_cast<Listener*>(n);
        }
    }
    return nullptr;
}

ModemListener::Listener* ModemListener::MakeListener(uint16_t port) {
    auto listener = std::make_unique<Listener>(port);
    listener->socket = factory_->Create(listener.get());
    auto* bindable = dynamic_cast<LinuxSocketListener*>(listener->socket.get());
    if (bindable != nullptr) {
        bindable->SetBindAddress(bindAddress_);
    }
    if (listener->socket == nullptr || listener->socket->Listen(port) != 0) {
        // Never listening, so never dispatched: it can go at once.
        return nullptr;
    }
    listener->InsertBefore(&listeners_);
    return listener.release();
}

void ModemListener::Retire(Listener* listener) {
    listener->Unlink();
    if (listener->socket != nullptr) {
        listener->socket->Close();
    }
    retired_.emplace_back(listener);
    StartTimer(&retireTimer_, 0);
    GetTimerGroup()->GetEvent().Signal();
}

void ModemListener::RetireIdle() {
    for (CircularListNode* n = listeners_.Next(); n != &listeners_;) {
        CircularListNode* next = n->Next();
        auto* listener = static_cast<Listener*>(n);
        bool idle;
        {
            Lock inner(listener->mutex);
            idle = !listener->HasClients();
        }
        if (idle) {
            Retire(listener);
        }
        n = next;
    }
}

int ModemListener::Register(LinuxSocket* socket, uint16_t port) {
    Lock lock(mutex_);
    RetireIdle();
    Listener* old = nullptr;
    for (CircularListNode* n = listeners_.Next(); n != &listeners_; n = n->Next()) {
        auto* listener = static_cast<Listener*>(n);
        Lock inner(listener->mutex);
        if (listener->Find(socket) != nullptr) {
            old = listener;
            break;
        }
    }
    if (old != nullptr && old->port == port) {
        return 0;
    }
    if (port == 0) {
        return old != nullptr ? Unregister(old, socket, true) : 0;
    }
    // The new port is listened on before the old registration is given up:
    // a port that cannot be bound fails the move and leaves the modem
    // answering where it did.
    Listener* listener = FindListener(port);
    if (listener == nullptr) {
        listener = MakeListener(port);
        if (listener == nullptr) {
            return IPERR_NO_RESOURCES;
        }
    }
    if (old != nullptr) {
        Unregister(old, socket, false);
    }
    Lock inner(listener->mutex);
    int result = socket->Attach(listener->socket.get(), nullptr, nullptr, nullptr);
    if (result != 0) {
        if (!listener->HasClients()) {
            Retire(listener);
        }
        return result;
    }
    (new Client(socket))->InsertBefore(&listener->clients);
    return 0;
}

int ModemListener::Unregister(Listener* listener, LinuxSocket* socket, bool detach) {
    int result = 0;
    bool emptied;
    {
        Lock inner(listener->mutex);
        delete listener->Find(socket);
        if (detach) {
            result = static_cast<TCPDataServer*>(socket)->Detach(listener->socket.get());
        }
        emptied = !listener->HasClients();
    }
    if (emptied) {
        Retire(listener);
    }
    return result;
}

uint16_t ModemListener::GetPort(LinuxSocket* socket) {
    Lock lock(mutex_);
    for (CircularListNode* n = listeners_.Next(); n != &listeners_; n = n->Next()) {
        auto* listener = static_cast<Listener*>(n);
        Lock inner(listener->mutex);
        if (listener->Find(socket) != nullptr) {
            return listener->port;
        }
    }
    return 0;
}

std::vector<uint16_t> ModemListener::GetListeningPorts() {
    Lock lock(mutex_);
    std::vector<uint16_t> ports;
    for (CircularListNode* n = listeners_.Next(); n != &listeners_; n = n->Next()) {
        ports.push_back(static_cast<Listener*>(n)->port);
    }
    return ports;
}

void ModemListener::OnTimer(KtTimerHandle timer, void* /*argument*/) {
    std::vector<std::unique_ptr<Listener>> doomed;
    {
        Lock lock(mutex_);
        if (timer == retireTimer_) {
            retireTimer_ = nullptr;
        }
        doomed.swap(retired_);
    }
}
