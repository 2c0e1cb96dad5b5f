/*
 * Resolves host names for DNSClient objects and reports each outcome through OnResolved on the
 * loop thread, never inside Query itself. An A query that can be answered locally (a dotted quad,
 * optionally gethostbyname_r, then the hosts file) goes to ready_ and is delivered by the delivery
 * timer. Any other query is sent over UDP to the resolv.conf servers from a fresh socket;
 * concurrent queries for the same name and type share one entry in pending_. Answers flow through
 * OnQueryReadable, HandleDatagram and Deliver, and the heartbeat resends or gives up. Finished
 * entries and replaced sockets wait in dropped_ and retired_ until OnDelivery deletes them. One
 * mutex guards everything and is released around each callback.
 */
#include "common/runtime/DNSConnection.h"

#include <arpa/inet.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>

#include <atomic>

#include "common/runtime/ClockSource.h"
#include "common/runtime/IPAddress.h"
#include "common/runtime/SocketError.h"

namespace {

// The first started connection is published here. Compare-exchange means it is set only while
// empty and cleared only by the connection it names.
std::atomic<DNSConnection*> g_active{nullptr};

// Unpredictable message IDs: with a counter anyone who saw one query could
// answer the next one first.
uint16_t RandomId() {
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id)) {
        // Only before the kernel's pool is ready; the clock is all there is.
        id = static_cast<uint16_t>(TickCountMs() * 2654435761u >> 16);
    }
    return id;
}

std::string Trimmed(const char* text) {
    std::string s(text);
    size_t start = s.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return "";
    }
    return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

// Drops one trailing dot from each side, then compares without regard to case, so "Host.LAN."
// equals "host.lan".
bool SameName(std::string a, std::string b) {
    for (std::string* s : {&a, &b}) {
        if (!s->empty() && s->back() == '.') {
            s->pop_back();
        }
    }
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The next node is fetched before calling f, so f may move the current entry to another list, as
// Drop does.
template <typename F>
void ForEach(CircularListNode* list, F f) {
    for (CircularListNode* n = list->Next(); n != list;) {
        CircularListNode* next = n->Next();
        f(static_cast<DNSQueryEntry*>(n));
        n = next;
    }
}

}  // namespace

DNSConnection::DNSConnection(KtTimerGroup* group, SelectManager* manager,
                             std::string resolvConfPath, std::string hostsPath, uint16_t serverPort)
    : KtTimerManager(group),
      manager_(manager),
      serverPort_(serverPort),
      resolvConf_(std::move(resolvConfPath)),
      hosts_(std::move(hostsPath)) {}

// Clears the published pointer only if it still names this connection.
DNSConnection::~DNSConnection() {
    DNSConnection* self = this;
    g_active.compare_exchange_strong(self, nullptr);
    Lock lock(mutex_);
    for (KtTimerHandle* t :
         {&heartbeatTimer_, &resolvConfTimer_, &deliveryTimer_, &startupTimer_}) {
        StopTimer(t);
    }
    DeleteList(&pending_);
    DeleteList(&ready_);
    DeleteList(&dropped_);
    retired_.clear();
}

DNSConnection* DNSConnection::Active() {
    return g_active.load();
}

// Calls are counted, and only the first one takes effect. The startup timer runs at once on the
// loop thread to read resolv.conf there.
void DNSConnection::Start(UDPDataServerFactory* factory, bool useGethostbyname) {
    Lock lock(mutex_);
    if (starts_++ > 0) {
        return;
    }
    factory_ = factory;
    useGethostbyname_ = useGethostbyname;
    StartTimer(&startupTimer_, 0);
    DNSConnection* none = nullptr;
    g_active.compare_exchange_strong(none, this);
    Wake();
}

void DNSConnection::Stop() {
    Lock lock(mutex_);
    // A Stop without a Start is ignored, and only the Stop that balances the last Start tears
    // down. With factory_ cleared afterwards, Query returns IPERR_NOT_OPEN for anything needing a
    // server.
    if (starts_ == 0 || --starts_ > 0) {
        return;
    }
    DNSConnection* self = this;
    g_active.compare_exchange_strong(self, nullptr);
    for (KtTimerHandle* t :
         {&heartbeatTimer_, &resolvConfTimer_, &deliveryTimer_, &startupTimer_}) {
        StopTimer(t);
    }
    DeleteList(&pending_);
    DeleteList(&ready_);
    DeleteList(&dropped_);
    retired_.clear();
    factory_ = nullptr;
}

void DNSConnection::DeleteList(CircularListNode* list) {
    // The loop relies on deleting an entry to remove it from its list; otherwise it would never
    // end.
    while (!list->IsAlone()) {
        delete static_cast<DNSQueryEntry*>(list->Next());
    }
}

void DNSConnection::Wake() {
    GetTimerGroup()->GetEvent().Signal();
}

// Tries in order: the name as a dotted quad (after trimming), gethostbyname_r when enabled, then
// the hosts file. A result that SetFrom rejects falls through to the hosts file.
bool DNSConnection::LocalAnswer(const std::string& name, DNSHostInfo* host) {
    uint32_t address;
    if (IPAddress::ParseDottedQuad(Trimmed(name.c_str()).c_str(), &address)) {
        host->Set(name, {}, {address});
        return true;
    }
    if (useGethostbyname_) {
        hostent entry;
        hostent* result = nullptr;
        std::vector<char> scratch(8192);
        int herr = 0;
        if (gethostbyname_r(name.c_str(), &entry, scratch.data(), scratch.size(), &result, &herr) ==
                0 &&
            host->SetFrom(result)) {
            return true;
        }
    }
    return hosts_.Lookup(name, host);
}

// Returns 1 when an answer will follow through OnResolved, and a negative code when none will. In
// that case the caller is not called back.
int DNSConnection::Query(const char* name, int type, DNSClient* client, int cookie) {
    if (name == nullptr || *name == '\0' || client == nullptr) {
        return IPERR_BAD_ADDRESS;
    }
    Lock lock(mutex_);
    if (type == kTypeA) {
        auto host = std::make_unique<DNSHostInfo>();
        // A local answer is still delivered later by the delivery timer, so a client never
        // receives its callback before Query returns.
        if (LocalAnswer(name, host.get())) {
            auto* entry = new DNSQueryEntry(this, name, type);
            entry->clients.push_back({client, cookie});
            entry->host = std::move(host);
            entry->InsertBefore(&ready_);
            StartTimer(&deliveryTimer_, 0);
            Wake();
            return 1;
        }
    }
    // A query of the same type and name already in flight gains one more client, and all of them
    // receive the same result.
    for (CircularListNode* n = pending_.Next(); n != &pending_; n = n->Next()) {
        auto* entry = static_cast<DNSQueryEntry*>(n);
        if (entry->type == type && entry->name == name) {
            entry->clients.push_back({client, cookie});
            return 1;
        }
    }
    if (factory_ == nullptr) {
        return IPERR_NOT_OPEN;
    }
    // Refreshed before the server and search lists are used for this query.
    resolvConf_.Refresh();
    auto entry = std::make_unique<DNSQueryEntry>(this, name, type);
    // A name containing a dot is first tried exactly as given (-1). A bare name starts at the
    // first search domain (0).
    entry->searchIndex = strchr(name, '.') != nullptr ? -1 : 0;
    entry->startTime = TickCountMs();
    int result = StartMessage(entry.get());
    if (result != 0) {
        // Its socket may already be known to the loop: deleted there.
        entry->dropped = true;
        entry.release()->InsertBefore(&dropped_);
        StartTimer(&deliveryTimer_, 0);
        Wake();
        return result;
    }
    entry->clients.push_back({client, cookie});
    entry.release()->InsertBefore(&pending_);
    // Started only if not already running; one heartbeat serves every pending entry.
    if (heartbeatTimer_ == nullptr) {
        StartTimer(&heartbeatTimer_, kHeartbeatMs);
    }
    Wake();
    return 1;
}

// With search {"a.lan", "b.lan"}, the bare name "printer" gives "printer.a.lan" at index 0 and
// "printer.b.lan" at index 1, and index 2 returns false. Index 0 with no search domains uses the
// bare name.
bool DNSConnection::CandidateFor(DNSQueryEntry* entry, std::string* candidate) {
    const std::vector<std::string>& search = resolvConf_.SearchDomains();
    int index = entry->searchIndex;
    if (index < 0 || (index == 0 && search.empty())) {
        *candidate = entry->name;
        return true;
    }
    if (static_cast<size_t>(index) >= search.size()) {
        return false;
    }
    *candidate = entry->name + "." + search[static_cast<size_t>(index)];
    return true;
}

// Each new candidate gets a new socket and ID, and its send count, queried servers and refusals
// start over.
int DNSConnection::StartMessage(DNSQueryEntry* entry) {
    if (!CandidateFor(entry, &entry->candidate)) {
        return IPERR_BAD_ADDRESS;
    }
    if (resolvConf_.Servers().empty()) {
        return IPERR_UNSUPPORTED;
    }
    // A fresh socket for every new message: its port is the kernel's random
    // choice, so a forger must guess it as well as the ID. The old one may
    // be in the middle of telling us about the answer that led here, so the
    // loop deletes it later.
    if (entry->socket) {
        // The old socket is kept in retired_ and freed by OnDelivery, not destroyed while it may
        // be in use.
        retired_.push_back(std::move(entry->socket));
        StartTimer(&deliveryTimer_, 0);
    }
    std::unique_ptr<UDPDataServer> socket = factory_->Create(entry, manager_, nullptr);
    if (!socket) {
        return IPERR_NO_RESOURCES;
    }
    int result = socket->Bind(0);
    if (result != 0) {
        return result;
    }
    socket->EnableEvents(1, 0);
    entry->socket = std::move(socket);
    entry->id = RandomId();
    entry->sends = 0;
    entry->queried.clear();
    entry->refusedBy.clear();
    return Send(entry);
}

// Servers are taken in turn by send count. With two servers, sends 0, 1 and 2 go to the first,
// second and first again.
int DNSConnection::Send(DNSQueryEntry* entry) {
    const std::vector<uint32_t>& servers = resolvConf_.Servers();
    if (servers.empty()) {
        return IPERR_UNSUPPORTED;
    }
    std::vector<uint8_t> bytes;
    DNSQuestionMessage question(entry->candidate, static_cast<uint16_t>(entry->type));
    if (!DNSMessage::EncodeQuery(entry->id, DNSMessage::kFlagRecursionDesired, question, &bytes)) {
        return IPERR_BAD_ADDRESS;
    }
    IPAddress to;
    to.address = servers[static_cast<size_t>(entry->sends) % servers.size()];
    to.port = serverPort_;
    ++entry->sends;
    int result = entry->socket->SendTo(bytes.data(), static_cast<uint16_t>(bytes.size()), &to);
    if (result < 0) {
        return result;
    }
    // Records the exact address and port, which HandleDatagram then accepts as a source.
    if (!entry->WasQueried(to)) {
        entry->queried.push_back(to);
    }
    // The heartbeat resends when this time is older than kResendAfterMs.
    entry->lastSend = TickCountMs();
    return 0;
}

// Drains the socket until ReceiveFrom returns nothing. Datagrams for a dropped entry are still
// read, only to be discarded.
void DNSConnection::OnQueryReadable(DNSQueryEntry* entry) {
    Lock lock(mutex_);
    uint8_t buffer[kReceiveSize];
    for (;;) {
        IPAddress from;
        int n = entry->socket ? entry->socket->ReceiveFrom(buffer, sizeof buffer, &from) : 0;
        if (n <= 0) {
            return;
        }
        if (entry->dropped) {
            continue;
        }
        bool finished = false;
        HandleDatagram(lock, entry, buffer, static_cast<size_t>(n), from, &finished);
        if (finished) {
            return;  // the entry is gone, or its socket was replaced
        }
    }
}

// Accepts only a response with a standard-query opcode, the entry's ID, exactly one question, the
// same type, class IN and the same candidate name.
bool DNSConnection::Matches(const DNSQueryEntry* entry, const DNSMessage& message) const {
    if (!message.IsResponse() || (message.flags & DNSMessage::kOpcodeMask) != 0 ||
        message.id != entry->id || message.questions.size() != 1) {
        return false;
    }
    const DNSQuestionMessage& q = message.questions[0];
    return q.type == entry->type && q.qclass == DNSQuestionMessage::kClassIN &&
           SameName(q.name, entry->candidate);
}

void DNSConnection::HandleDatagram(Lock& lock, DNSQueryEntry* entry, const uint8_t* data,
                                   size_t length, const IPAddress& from, bool* finished) {
    // Only the servers this message went to, at their port, may answer it;
    // anything malformed, truncated or not about our question is treated
    // as never received, and the query goes on.
    DNSMessage message;
    if (!entry->WasQueried(from)) {
        Diagnostic("answer from a server not asked ignored");
        return;
    }
    if (!message.Parse(data, length) || !Matches(entry, message) ||
        (message.flags & DNSMessage::kFlagTruncated) != 0) {
        Diagnostic("malformed, truncated or unmatched answer ignored");
        return;
    }
    // Set before the branches because most of them end this entry or replace its socket. Only the
    // refusal path that keeps querying sets it back.
    int code = message.ResponseCode();
    *finished = true;
    if (code == DNSMessage::RCODE_OK) {
        DNSHostInfo host;
        host.SetFromAnswer(message, entry->candidate, entry->name);
        Deliver(lock, entry, 0, &message, host.Get());
        return;
    }
    if (code == DNSMessage::RCODE_SERVER_FAILURE || code == DNSMessage::RCODE_NO_SUCH_NAME) {
        // Server failure and no-such-name both move to the next search candidate. Once the
        // candidates are used up, the clients get status 2.
        ++entry->searchIndex;
        std::string next;
        if (!CandidateFor(entry, &next)) {
            Deliver(lock, entry, 2, &message, nullptr);
            return;
        }
        // The give-up time restarts for each candidate.
        entry->startTime = TickCountMs();
        int result = StartMessage(entry);
        if (result != 0) {
            Deliver(lock, entry, result, &message, nullptr);
        }
        return;
    }
    // Refused, format error, not implemented and the rest: this server will
    // not help; the next one is asked at once, and when every one has said
    // no the query has no usable answer.
    bool known = false;
    // Each refusing server is counted once, however often it refuses.
    for (uint32_t a : entry->refusedBy) {
        known = known || a == from.address;
    }
    if (!known) {
        entry->refusedBy.push_back(from.address);
    }
    // Gives up once the distinct refusers reach the number of distinct servers, so the list {A, B,
    // A} needs two refusals. A send that fails also ends the query.
    if (entry->refusedBy.size() >= DistinctServers() || Send(entry) != 0) {
        Deliver(lock, entry, 3, &message, nullptr);
        return;
    }
    *finished = false;
}

// Counts servers without repeats, so an address listed twice is asked of only once.
uint32_t DNSConnection::DistinctServers() const {
    std::vector<uint32_t> seen;
    for (uint32_t a : resolvConf_.Servers()) {
        bool known = false;
        for (uint32_t s : seen) {
            known = known || s == a;
        }
        if (!known) {
            seen.push_back(a);
        }
    }
    return static_cast<uint32_t>(seen.size());
}

// Unlinked first so that neither Cancel nor the heartbeat still finds the entry in pending_ or
// ready_. The previous delivering_ is restored at the end.
void DNSConnection::Deliver(Lock& lock, DNSQueryEntry* entry, int status, const DNSMessage* message,
                            const hostent* host) {
    entry->Unlink();
    DNSQueryEntry* outer = delivering_;
    delivering_ = entry;
    while (!entry->clients.empty()) {
        // Each client is removed before its callback, so a Cancel during the callback only affects
        // the clients still waiting.
        DNSQueryEntry::DNSClientEntry c = entry->clients.front();
        entry->clients.erase(entry->clients.begin());
        deliveringClient_ = c.client;
        deliveringThread_ = std::this_thread::get_id();
        // The lock is released during the callback so the client may call Query or Cancel.
        // deliveringClient_ and deliveringThread_ let Cancel wait for this call to finish.
        lock.unlock();
        c.client->OnResolved(status, message, host, c.cookie);
        lock.lock();
        deliveringClient_ = nullptr;
        delivered_.notify_all();
    }
    delivering_ = outer;
    // Its socket may be the one being dispatched right now: the loop
    // deletes it after this pass.
    entry->dropped = true;
    entry->InsertBefore(&dropped_);
    StartTimer(&deliveryTimer_, 0);
}

void DNSConnection::Drop(DNSQueryEntry* entry) {
    entry->dropped = true;
    entry->InsertBefore(&dropped_);
    StartTimer(&deliveryTimer_, 0);
    Wake();
}

// Withdraws the client from every pending and ready entry and drops any entry left without
// clients. It then waits for a callback to this client running on another thread. When called from
// inside that callback on the same thread, it does not wait, since waiting there would never end.
void DNSConnection::Cancel(DNSClient* client) {
    Lock lock(mutex_);
    auto withdraw = [client](DNSQueryEntry* entry) {
        auto& list = entry->clients;
        for (auto it = list.begin(); it != list.end();) {
            it = it->client == client ? list.erase(it) : it + 1;
        }
    };
    for (CircularListNode* list : {&pending_, &ready_}) {
        ForEach(list, [&](DNSQueryEntry* entry) {
            withdraw(entry);
            if (entry->clients.empty()) {
                Drop(entry);
            }
        });
    }
    if (delivering_ != nullptr) {
        withdraw(delivering_);
    }
    // A callback to this client under way on the loop thread must end
    // before the client may go away.
    while (deliveringClient_ == client && deliveringThread_ != std::this_thread::get_id()) {
        delivered_.wait(lock);
    }
}

// Each handle is cleared before it is handled, so the handler can start that timer again. Startup
// and the periodic timer both refresh resolv.conf and schedule the next refresh.
void DNSConnection::OnTimer(KtTimerHandle timer, void* /*argument*/) {
    Lock lock(mutex_);
    if (timer == heartbeatTimer_) {
        heartbeatTimer_ = nullptr;
        OnHeartbeat(lock);
    } else if (timer == deliveryTimer_) {
        deliveryTimer_ = nullptr;
        OnDelivery(lock);
    } else if (timer == startupTimer_ || timer == resolvConfTimer_) {
        KtTimerHandle* handle = timer == startupTimer_ ? &startupTimer_ : &resolvConfTimer_;
        *handle = nullptr;
        resolvConf_.Refresh();
        StartTimer(&resolvConfTimer_, kResolvConfMs);
    }
}

void DNSConnection::OnHeartbeat(Lock& lock) {
    uint32_t now = TickCountMs();
    std::vector<DNSQueryEntry*> expired;
    ForEach(&pending_, [&](DNSQueryEntry* entry) {
        // Unsigned subtraction keeps elapsed times right across a wrap of the tick counter.
        if (now - entry->startTime > kGiveUpAfterMs) {
            expired.push_back(entry);
        } else if (now - entry->lastSend > kResendAfterMs && Send(entry) != 0) {
            expired.push_back(entry);
        }
    });
    // Expired entries are collected first and unlinked together. Only then are they delivered,
    // because Deliver releases the lock and callbacks may change pending_.
    for (DNSQueryEntry* entry : expired) {
        entry->Unlink();
    }
    for (DNSQueryEntry* entry : expired) {
        Deliver(lock, entry, 3, nullptr, nullptr);
    }
    // The heartbeat is restarted only while queries remain and no callback has restarted it
    // already.
    if (!pending_.IsAlone() && heartbeatTimer_ == nullptr) {
        StartTimer(&heartbeatTimer_, kHeartbeatMs);
    }
}

void DNSConnection::OnDelivery(Lock& lock) {
    // Retired sockets and dropped entries are freed here, away from any socket dispatch that might
    // still be using them.
    retired_.clear();
    DeleteList(&dropped_);
    while (!ready_.IsAlone()) {
        auto* entry = static_cast<DNSQueryEntry*>(ready_.Next());
        // Moved out so the host data outlives the entry's move to dropped_ until the callbacks
        // return.
        std::unique_ptr<DNSHostInfo> host = std::move(entry->host);
        Deliver(lock, entry, 0, nullptr, host->Get());
    }
    // Frees the entries that were just delivered.
    DeleteList(&dropped_);
}

// Counts under the lock, as the loop thread may change pending_ at any time.
size_t DNSConnection::PendingCount() {
    Lock lock(mutex_);
    size_t count = 0;
    ForEach(&pending_, [&](DNSQueryEntry*) { ++count; });
    return count;
}

std::vector<uint32_t> DNSConnection::NameServers() {
    Lock lock(mutex_);
    return resolvConf_.Servers();
}

std::vector<std::string> DNSConnection::SearchDomains() {
    Lock lock(mutex_);
    return resolvConf_.SearchDomains();
}
