#include "common/runtime/SelectManager.h"

#include <errno.h>

#include <algorithm>
#include <climits>

#include "common/runtime/SelectManagerClient.h"

using Lock = std::lock_guard<std::recursive_mutex>;

SelectManager::SelectManager(KtTimerGroup* group)
    : KtTimerManager(group), wakeFd_(group->GetEvent().ReadFd()) {
    wanted_.push_back(pollfd{wakeFd_, POLLIN, 0});
    entries_[wakeFd_] = 0;
    wantedChanged_ = true;
    sigemptyset(&waitMask_);
}

SelectManager::~SelectManager() {
    Lock lock(mutex_);
    for (auto& [c, interest] : clients_) {
        const_cast<SelectManagerClient*>(c)->Detach();
    }
    clients_.clear();
    owners_.clear();
}

void SelectManager::SetWaitSignalMask(const sigset_t* mask) {
    Lock lock(mutex_);
    haveWaitMask_ = mask != nullptr;
    if (mask != nullptr) {
        waitMask_ = *mask;
    }
}

short SelectManager::ToPollEvents(int mask) {
    short events = 0;
    if (mask & SELECT_READ) {
        events |= POLLIN | POLLPRI;
    }
    if (mask & SELECT_WRITE) {
        events |= POLLOUT;
    }
    if (mask & SELECT_ERROR) {
        events |= POLLERR;
    }
    return events;
}

void SelectManager::Append(int fd) {
    entries_[fd] = wanted_.size();
    wanted_.push_back(pollfd{fd, 0, 0});
    wantedChanged_ = true;
}

// Entries keep their order, so the wake-up event stays first.
void SelectManager::Drop(const std::set<int>& fds) {
    for (int fd : fds) {
        auto entry = entries_.find(fd);
        if (fd == wakeFd_ || entry == entries_.end()) {
            continue;
        }
        if (dispatching_) {
            removedInPass_.insert(fd);
        }
        wanted_[entry->second] = pollfd{-1, 0, 0};
        entries_.erase(entry);
        ++holes_;
    }
    if (holes_ > kCompactAfter && holes_ * 2 > wanted_.size()) {
        Compact();
    }
    wantedChanged_ = true;
}

void SelectManager::Compact() {
    size_t kept = 0;
    for (const pollfd& p : wanted_) {
        if (p.fd < 0) {
            continue;
        }
        entries_[p.fd] = kept;
        wanted_[kept++] = p;
    }
    wanted_.resize(kept);
    holes_ = 0;
}

bool SelectManager::AddClient(SelectManagerClient* client) {
    Lock lock(mutex_);
    if (clients_.emplace(client, Interest()).second) {
        GetTimerGroup()->GetEvent().Signal();
    }
    return true;
}

bool SelectManager::RemoveClient(SelectManagerClient* client) {
    Lock lock(mutex_);
    // Its interest goes with it: a client registered again later starts from
    // nothing, so its next AddSelect really watches the descriptor.
    if (clients_.erase(client) == 0) {
        return false;
    }
    std::set<int> dropped;
    for (auto it = owners_.begin(); it != owners_.end();) {
        if (it->second == client) {
            dropped.insert(it->first);
            it = owners_.erase(it);
        } else {
            ++it;
        }
    }
    if (!dropped.empty()) {
        Drop(dropped);
    }
    GetTimerGroup()->GetEvent().Signal();
    return true;
}

bool SelectManager::AddInterest(SelectManagerClient* client, int fd, int mask) {
    if (fd < 0 || ToPollEvents(mask) == 0) {
        return false;
    }
    Lock lock(mutex_);
    auto c = clients_.find(client);
    if (c == clients_.end()) {
        return false;
    }
    int old = c->second.count(fd) != 0 ? c->second[fd] : 0;
    int updated = old | mask;
    if (updated == old && owners_.count(fd) != 0 && owners_[fd] == client) {
        return true;
    }
    c->second[fd] = updated;
    owners_[fd] = client;
    if (entries_.count(fd) == 0) {
        Append(fd);
    }
    wanted_[entries_[fd]].events = ToPollEvents(updated);
    wantedChanged_ = true;
    WakeLoopUnlessOnIt();
    return true;
}

bool SelectManager::UpdateInterest(SelectManagerClient* client, int fd, int mask) {
    if (fd < 0) {
        return false;
    }
    Lock lock(mutex_);
    auto c = clients_.find(client);
    if (c == clients_.end()) {
        return true;
    }
    auto bits = c->second.find(fd);
    if (bits == c->second.end()) {
        return true;
    }
    int updated = bits->second & ~mask;
    if (updated == bits->second) {
        return true;
    }
    if (updated == 0) {
        c->second.erase(bits);
    } else {
        bits->second = updated;
    }
    auto owner = owners_.find(fd);
    // A later client may have taken the descriptor over; its entry is its own.
    if (fd != wakeFd_ && owner != owners_.end() && owner->second == client) {
        if (updated != 0) {
            wanted_[entries_[fd]].events = ToPollEvents(updated);
            wantedChanged_ = true;
        } else {
            owners_.erase(owner);
            Drop({fd});
        }
    }
    WakeLoopUnlessOnIt();
    return true;
}

void SelectManager::WakeLoopUnlessOnIt() {
    // The loop's own thread is not inside poll() while it runs this: its
    // next pass takes the changed array anyway. Waking it would only cost
    // a write and a read of the event and one more pass, on every change of
    // interest the data path makes.
    if (std::this_thread::get_id() != loopThread_) {
        GetTimerGroup()->GetEvent().Signal();
    }
}

int SelectManager::InterestOf(const SelectManagerClient* client, int fd) {
    Lock lock(mutex_);
    auto c = clients_.find(client);
    if (c == clients_.end()) {
        return 0;
    }
    auto bits = c->second.find(fd);
    return bits == c->second.end() ? 0 : bits->second;
}

bool SelectManager::Poll(int timeoutMs) {
    size_t n;
    bool watching;
    {
        Lock lock(mutex_);
        if (timeoutMs < 0 && entries_.empty()) {
            return false;
        }
        watching = entries_.size() > 1;
        loopThread_ = std::this_thread::get_id();
        if (wantedChanged_) {
            // Same size most of the time: the copy reuses current_'s storage.
            current_ = wanted_;
            wantedChanged_ = false;
        }
        n = current_.size();
        for (pollfd& p : current_) {
            p.revents = 0;
        }
    }
    int r;
    if (haveWaitMask_) {
        struct timespec ts;
        struct timespec* tsp = nullptr;
        if (timeoutMs >= 0) {
            ts.tv_sec = timeoutMs / 1000;
            ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
            tsp = &ts;
        }
        r = ppoll(current_.data(), n, tsp, &waitMask_);
    } else {
        r = poll(current_.data(), n, timeoutMs);
    }
    int savedErrno = errno;
    // The event is read only when it was signalled; a signal that comes
    // after poll() returned stays pending and ends the next wait at once.
    if (r > 0 && (current_[0].revents & POLLIN) != 0) {
        GetTimerGroup()->GetEvent().Clear();
    }
    GetTimerGroup()->RunExpiredTimers(false, false);
    if (r == 0 || (r < 0 && savedErrno == EINTR)) {
        return watching;
    }
    if (r < 0) {
        NotifyPollFailure();
        return false;
    }
    std::map<int, short> ready;
    {
        Lock lock(mutex_);
        dispatching_ = true;
        removedInPass_.clear();
    }
    for (size_t i = 1; i < n; ++i) {
        if (current_[i].revents != 0) {
            ready[current_[i].fd] = current_[i].revents;
        }
    }
    for (const auto& [fd, returned] : ready) {
        SelectManagerClient* owner = nullptr;
        int interest = 0;
        {
            Lock lock(mutex_);
            // Removed by an earlier callback of this pass: its readiness is
            // stale and the descriptor may already be closed or reused, even
            // re-registered under the same number.
            if (entries_.count(fd) == 0 || removedInPass_.count(fd) != 0) {
                continue;
            }
            auto o = owners_.find(fd);
            if (o == owners_.end()) {
                continue;
            }
            owner = o->second;
            interest = InterestOf(owner, fd);
        }
        bool readable = returned & (POLLIN | POLLPRI);
        bool writable = returned & POLLOUT;
        bool failed = returned & (POLLERR | POLLHUP | POLLNVAL);
        int events = (readable ? SELECT_READ : 0) | (writable ? SELECT_WRITE : 0);
        events &= interest;
        if (events != 0) {
            owner->OnSelect(fd, events);
        }
        if (failed) {
            Lock lock(mutex_);
            auto o = owners_.find(fd);
            owner = o == owners_.end() || removedInPass_.count(fd) != 0 ? nullptr : o->second;
        }
        if (failed && owner != nullptr) {
            owner->OnSelect(fd, SELECT_ERROR);
        }
    }
    {
        Lock lock(mutex_);
        dispatching_ = false;
        removedInPass_.clear();
    }
    return watching;
}

void SelectManager::NotifyPollFailure() {
    std::vector<SelectManagerClient*> clients;
    {
        Lock lock(mutex_);
        for (auto& entry : clients_) {
            clients.push_back(const_cast<SelectManagerClient*>(entry.first));
        }
    }
    for (SelectManagerClient* c : clients) {
        // A client may remove (even destroy) another while handling this;
        // only those still registered are told.
        {
            Lock lock(mutex_);
            if (clients_.count(c) == 0) {
                continue;
            }
        }
        c->OnSelect(-1, SELECT_ERROR);
    }
}

std::vector<int> SelectManager::WatchedDescriptors() {
    Lock lock(mutex_);
    std::vector<int> fds;
    for (const pollfd& p : wanted_) {
        if (p.fd >= 0) {
            fds.push_back(p.fd);
        }
    }
    return fds;
}

void RunEventLoopPass(KtTimerGroup& group, SelectManager& manager) {
    uint32_t t = group.TimeToNextTimer();
    if (t == 0) {
        group.RunExpiredTimers();
        t = group.TimeToNextTimer();
    }
    // Waits longer than poll() can express are cut; the loop simply asks
    // again when the wait ends.
    int timeout =
        t == KtTimerGroup::kNoTimer ? -1 : static_cast<int>(std::min<uint32_t>(t, INT_MAX));
    manager.Poll(timeout);
}
