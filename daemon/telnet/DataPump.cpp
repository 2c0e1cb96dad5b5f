/*
 * Drives the base pump's two timers. The start timer reports readiness once, 10 ms after
 * construction. The ring timer repeats OnRing every 2900 ms until the call is answered or the
 * rings run out. Every state change goes through SetState, which clears the ring count and the
 * ring timer and tells the client when Ringing is left.
 */
#include "daemon/telnet/DataPump.h"

#include "daemon/telnet/DataPumpClient.h"

DataPump::DataPump(DataPumpClient* client, std::recursive_mutex* lock, KtTimerGroup* group)
    : KtTimerManager(group), client_(client), lock_(lock) {
    Lock();
    StartTimer(&startTimer_, kStartDelayMs);
    Unlock();
    // The pump is usually made on another thread than the port's.
    GetTimerGroup()->GetEvent().Signal();
}

DataPump::~DataPump() {
    Lock();
    StopTimer(&ringTimer_);
    StopTimer(&startTimer_);
    Unlock();
}

void DataPump::SetState(State state) {
    Lock();
    ringCount_ = 0;
    StopTimer(&ringTimer_);
    State old = state_;
    // A request for Ringing leaves state_ as it was, but the ring count and the ring timer are
    // still cleared.
    if (state != Ringing) {
        state_ = state;
    }
    if (old == Ringing && state_ != Ringing) {
        client_->OnRingEnd(state_);
    }
    Unlock();
}

void DataPump::StartRinging() {
    Lock();
    state_ = Ringing;
    client_->OnRing();
    // The client may have answered or hung up on the first ring.
    if (state_ == Ringing) {
        ringCount_ = kRings;
        StartTimer(&ringTimer_, kRingIntervalMs);
    }
    Unlock();
}

void DataPump::RingAgain(uint32_t ms) {
    Lock();
    if (state_ == Ringing) {
        StartTimer(&ringTimer_, ms);
    }
    Unlock();
}

void DataPump::Hangup() {
    Lock();
    if (state_ != Ringing) {
        SetState(Idle);
    }
    Unlock();
}

void DataPump::ResetSettings() {
    Lock();
    if (state_ != Ringing) {
        SetState(Idle);
    }
    Unlock();
}

void DataPump::OnRingTimer() {
    // StartRinging gives ring 1 and sets the count to 9. Fires 1 to 8 (before = 9 down to 2) give
    // rings 2 to 9. Fire 9 sees before = 1 and goes Idle at 9 × 2900 ms without a tenth ring.
    int before = ringCount_--;
    if (before <= 1) {
        SetState(Idle);
        return;
    }
    client_->OnRing();
    if (state_ == Ringing) {
        StartTimer(&ringTimer_, kRingIntervalMs);
    }
}

// Each handle is nulled before its handler runs, so a restart inside OnRingTimer stores a fresh
// handle.
void DataPump::OnTimer(KtTimerHandle timer, void*) {
    Lock();
    if (timer == ringTimer_) {
        ringTimer_ = nullptr;
        OnRingTimer();
    } else if (timer == startTimer_) {
        startTimer_ = nullptr;
        client_->SetReady(1);
    }
    Unlock();
}
