// The name resolver: turns host names into IPv4 addresses without blocking
// the event loop, from a dotted quad, optionally the system's
// gethostbyname(), the hosts file, and otherwise by DNS over UDP to the
// servers of the resolver configuration file, with retries, rotation,
// search domains and a time limit. It owns its query entries and their
// sockets. Query and Cancel may be called from any thread; receiving,
// timers and every client callback run on the thread of the loop whose
// timer group and SelectManager it was given, with the resolver's mutex
// released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/CircularListNode.h"
#include "common/runtime/DNSClient.h"
#include "common/runtime/DNSHeapObject.h"
#include "common/runtime/DNSHostCache.h"
#include "common/runtime/DNSMessage.h"
#include "common/runtime/DNSQueryEntry.h"
#include "common/runtime/DNSResolvConf.h"
#include "common/runtime/KtTimerManager.h"
#include "common/runtime/SelectManager.h"
#include "common/runtime/UDPDataServerFactory.h"

class DNSConnection : public KtTimerManager, public DNSHeapObject {
  public:
    static constexpr uint16_t kServerPort = 53;
    static constexpr int kTypeA = 1;
    static constexpr uint32_t kHeartbeatMs = 500;
    static constexpr uint32_t kResolvConfMs = 5000;
    // A message unanswered for longer than this goes again, to the next
    // server; a query older than the limit is given up.
    static constexpr uint32_t kResendAfterMs = 4999;
    static constexpr uint32_t kGiveUpAfterMs = 14999;
    static constexpr size_t kReceiveSize = 2048;

    // `serverPort` is where the name servers listen: 53, except in tests,
    // which cannot count on binding that port.
    DNSConnection(KtTimerGroup* group, SelectManager* manager,
                  std::string resolvConfPath = "/etc/resolv.conf",
                  std::string hostsPath = "/etc/hosts", uint16_t serverPort = kServerPort);
    ~DNSConnection() override;

    // The first Start takes the socket factory and the choice of the
    // system resolver, schedules the first read of the configuration file
    // and makes this the resolver that sockets use (Active); later calls
    // only count. Stop undoes one Start; the last one drops every pending
    // query without callbacks. Loop thread.
    void Start(UDPDataServerFactory* factory, bool useGethostbyname = false);
    void Stop();
    // The resolver the process's sockets hand their names to; null when
    // none is started.
    static DNSConnection* Active();

    // 1: the answer will come through client->OnResolved on the loop
    // thread, never from inside this call. Negative socket code: failed
    // now, no callback (IPERR_UNSUPPORTED with no name servers).
    int Query(const char* name, int type, DNSClient* client, int cookie);
    // Withdraws `client` from every query, so that it is not called back
    // once Cancel returns (from another thread, Cancel waits for a callback
    // to that client already under way). A query left without clients is
    // dropped.
    void Cancel(DNSClient* client);

    void OnTimer(KtTimerHandle timer, void* argument) override;
    // From a query's socket, on the loop thread.
    void OnQueryReadable(DNSQueryEntry* entry);

    // For tests and diagnostics.
    size_t PendingCount();
    std::vector<uint32_t> NameServers();
    std::vector<std::string> SearchDomains();
    // Discards its text: a hook for diagnostics of the resolver's own
    // (answers it ignored). Called on the loop thread under the mutex.
    virtual void Diagnostic(const char* /*text*/) {}

  private:
    using Lock = std::unique_lock<std::recursive_mutex>;

    bool LocalAnswer(const std::string& name, DNSHostInfo* host);
    // Sets the entry's candidate for its search index and sends a fresh
    // message for it; false when there is no such candidate.
    bool CandidateFor(DNSQueryEntry* entry, std::string* candidate);
    int StartMessage(DNSQueryEntry* entry);
    int Send(DNSQueryEntry* entry);
    void HandleDatagram(Lock& lock, DNSQueryEntry* entry, const uint8_t* data, size_t length,
                        const IPAddress& from, bool* finished);
    bool Matches(const DNSQueryEntry* entry, const DNSMessage& message) const;
    // Takes the entry off its list and calls its clients; deletes it.
    void Deliver(Lock& lock, DNSQueryEntry* entry, int status, const DNSMessage* message,
                 const hostent* host);
    void Drop(DNSQueryEntry* entry);
    void OnHeartbeat(Lock& lock);
    void OnDelivery(Lock& lock);
    void DeleteList(CircularListNode* list);
    void Wake();
    uint32_t DistinctServers() const;

    std::recursive_mutex mutex_;
    std::condition_variable_any delivered_;
    SelectManager* manager_;                   // non-owning
    UDPDataServerFactory* factory_ = nullptr;  // non-owning; set by Start
    int starts_ = 0;
    bool useGethostbyname_ = false;
    uint16_t serverPort_;
    DNSResolvConf resolvConf_;
    DNSHostCache hosts_;
    // Lists of DNSQueryEntry, owned by this object: queries in flight,
    // local answers waiting for the delivery timer, and entries dropped by
    // Cancel that only the loop thread may delete (their sockets may be in
    // the middle of a dispatch).
    CircularListNode pending_;
    CircularListNode ready_;
    CircularListNode dropped_;
    // Sockets of earlier messages, deleted on the loop for the same reason.
    std::vector<std::unique_ptr<UDPDataServer>> retired_;
    // The entry and client being called back, and on which thread.
    DNSQueryEntry* delivering_ = nullptr;
    DNSClient* deliveringClient_ = nullptr;
    std::thread::id deliveringThread_;

    KtTimerHandle heartbeatTimer_ = nullptr;
    KtTimerHandle resolvConfTimer_ = nullptr;
    KtTimerHandle deliveryTimer_ = nullptr;
    KtTimerHandle startupTimer_ = nullptr;
};
