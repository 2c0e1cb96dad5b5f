// The descriptor half of a thread's event loop: watches descriptors with
// poll() and dispatches readiness to the SelectManagerClient that owns each.
// It owns every client's interest bits and the wanted poll array, both under
// its mutex, so registration and interest changes may come from any thread
// (one from another thread than the loop's ends by signalling the group's
// wake-up event); Poll, the array poll() is given and every callback belong
// to the loop's thread. The group is shared, not owned.
#pragma once

#include <poll.h>
#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/runtime/KtTimerManager.h"

enum SelectBits { SELECT_READ = 1, SELECT_WRITE = 2, SELECT_ERROR = 4 };

class SelectManagerClient;

class SelectManager : public KtTimerManager {
  public:
    explicit SelectManager(KtTimerGroup* group);
    ~SelectManager() override;

    bool AddClient(SelectManagerClient* client);
    bool RemoveClient(SelectManagerClient* client);

    // One pass: wait up to timeoutMs (negative: no limit), fire due timers,
    // dispatch readiness. True while anything but the wake-up event is watched.
    bool Poll(int timeoutMs);

    // The manager's side of SelectManagerClient::AddSelect, RemoveSelect and
    // GetSelect: adds the bits, takes the bits away, reads the bits.
    bool AddInterest(SelectManagerClient* client, int fd, int mask);
    bool UpdateInterest(SelectManagerClient* client, int fd, int mask);
    int InterestOf(const SelectManagerClient* client, int fd);

    // Signals that may interrupt the wait: the loop's thread keeps them
    // blocked at all other times, so a handler never runs while this thread
    // holds a lock. Null (the default) leaves the thread's mask alone.
    void SetWaitSignalMask(const sigset_t* mask);

    void OnTimer(KtTimerHandle, void*) override {}

    // Descriptors currently in the poll array, wake-up event first; for tests.
    std::vector<int> WatchedDescriptors();

  private:
    // Fewer holes than this are never worth a compaction.
    static constexpr size_t kCompactAfter = 16;

    using PollArray = std::vector<pollfd>;
    using Interest = std::map<int, int>;  // descriptor -> SELECT_* bits

    void Append(int fd);
    // A dropped descriptor leaves a hole (-1, which poll() skips) in wanted_,
    // so that a drop does not renumber every entry after it; Compact closes
    // the holes once they are half the array.
    void Drop(const std::set<int>& fds);
    void Compact();
    static short ToPollEvents(int mask);
    // Tells every client that poll() itself failed.
    void NotifyPollFailure();
    // Signals the group's event after an interest change, unless the
    // caller is the loop's thread (under mutex_).
    void WakeLoopUnlessOnIt();

    std::recursive_mutex mutex_;
    std::map<int, SelectManagerClient*> owners_;
    // Every registered client with its interest. Kept here, under the mutex,
    // because clients change it from any thread while the loop dispatches.
    std::map<const SelectManagerClient*, Interest> clients_;
    std::map<int, size_t> entries_;  // descriptor -> index in wanted_
    // What the next poll() should watch, changed under the mutex by any
    // thread; the loop copies it into current_ at the start of a pass when
    // it changed. current_ is the loop thread's alone: nobody writes to the
    // array poll() may be reading.
    PollArray wanted_;
    bool wantedChanged_ = false;
    size_t holes_ = 0;
    PollArray current_;
    int wakeFd_;
    // The thread that ran the latest pass (under mutex_): changes it makes
    // need no wake-up.
    std::thread::id loopThread_;
    // Descriptors dropped while a pass dispatches: they get no further
    // callback in that pass, even if registered again meanwhile.
    bool dispatching_ = false;
    std::set<int> removedInPass_;
    bool haveWaitMask_ = false;
    sigset_t waitMask_;
};

// One turn of the loop every serving thread runs: fire due timers, then wait
// for descriptors until the next timer is due.
void RunEventLoopPass(KtTimerGroup& group, SelectManager& manager);
