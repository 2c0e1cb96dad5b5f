// One thread's table of one-shot millisecond timers. The group owns its slot
// table (allocated a chunk at a time as timers are started, so that the
// group of an idle port costs next to nothing) and its wake-up event; clients hold handles
// (pointers to slots) in variables of their own. StartTimer/StopTimer/StopAllTimers may be called
// from any thread; RunExpiredTimers, TimeToNextTimer and WaitForTimers only
// from the thread that owns the group. Callbacks run without the group's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/runtime/UnixEvent.h"

// Empty base shared by the classes of the timer module.
class KtTimerHeapObject {};

class KtTimerClient;

struct KtTimerSlot {
    // Free slots carry this expiry; a computed expiry equal to it is stored
    // one lower so that an armed slot is never mistaken for a free one.
    static constexpr uint32_t kFree = 0xFFFFFFFFu;

    uint32_t expiry = kFree;
    KtTimerClient* client = nullptr;  // non-owning
    void* argument = nullptr;
    bool busy = false;  // set while the slot's callback runs or it is being handed out
};

using KtTimerHandle = KtTimerSlot*;

class KtTimerClient {
  public:
    // Runs on the group's thread. The client matches `timer` against its
    // handles, clears the matching one and acts; the slot is freed on return.
    virtual void OnTimer(KtTimerHandle timer, void* argument) = 0;

  protected:
    ~KtTimerClient() = default;
};

class KtTimerGroup : public KtTimerHeapObject {
  public:
    static constexpr int kSlotCount = 4096;
    // The last slot is never handed out, so at most 4095 timers run at once.
    static constexpr int kUsableSlots = kSlotCount - 1;
    static constexpr uint32_t kNoTimer = 0xFFFFFFFFu;
    // Slots come in chunks that never move once made: handles stay valid.
    static constexpr int kChunkSlots = 64;
    static constexpr int kChunkCount = kSlotCount / kChunkSlots;

    KtTimerGroup() = default;
    virtual ~KtTimerGroup() = default;
    KtTimerGroup(const KtTimerGroup&) = delete;
    KtTimerGroup& operator=(const KtTimerGroup&) = delete;

    // (Re)starts the timer named by *handle. With no free slot the handle is
    // left null, the old timer still cancelled.
    void StartTimer(KtTimerClient* client, KtTimerHandle* handle, uint32_t delayMs, void* argument);
    void StopTimer(KtTimerHandle* handle);
    void StopAllTimers(KtTimerClient* client);
    // Returns once no callback of `client` runs on another thread. An owner
    // that dies on another thread than its group's calls it after
    // StopAllTimers and before it is destroyed, without holding a lock the
    // callback takes: a callback claimed just before the stop would
    // otherwise run on a destroyed object.
    void WaitForCallbacks(KtTimerClient* client);

    // 0 when a timer is due, else ms until the earliest one, kNoTimer if none.
    uint32_t TimeToNextTimer();
    // With waitWhenIdle, a call that fires nothing waits up to 1 ms, so that
    // a loop told "due now" about a slot busy on another pass cannot spin.
    // The descriptor loop passes false after poll(): there the wait only
    // added a millisecond to every dispatched event. The wake-up event is
    // cleared first unless clearEvent is false: the descriptor loop clears
    // it itself, and only when poll() saw it signalled, which saves a read
    // of the event on every pass.
    void RunExpiredTimers(bool waitWhenIdle = true, bool clearEvent = true);
    // For threads with timers but no descriptors.
    uint32_t WaitForTimers();

    UnixEvent& GetEvent() { return event_; }

    // Number of slots armed or firing; for tests and diagnostics.
    int ActiveTimers();

  private:
    void FreeSlot(KtTimerSlot* slot);
    void TrimEnd();
    // Slot i; its chunk exists for every i below end_.
    KtTimerSlot& Slot(int i) { return chunks_[i / kChunkSlots][i % kChunkSlots]; }

    std::recursive_mutex mutex_;
    // The callback running now, and its thread; both under mutex_.
    KtTimerClient* runningClient_ = nullptr;
    std::thread::id runningThread_;
    // Made in order: a chunk exists only when all before it do.
    std::unique_ptr<KtTimerSlot[]> chunks_[kChunkCount];
    // One past the highest slot armed or firing.
    int end_ = 0;
    UnixEvent event_;
};
