/*
 * Runs one virtual serial port between an application side (the driver client) and a network side
 * (the device client). AttachDevice and AttachDriver bind the clients to the two channels. An open
 * reads the port's settings, opens or reopens the network side, and starts a port thread that runs
 * the shared timer group and polls the SelectManager. Open, close, restart and close-delay steps
 * move openState_ under lock_, and the reopen, close-delay and negotiation timers finish them on
 * the port thread. Most calls into the clients are made with lock_ released, on values copied
 * while it was held.
 */
#include "daemon/ports/VirtualUART.h"

#include <chrono>
#include <cstdio>

#include "common/config/ConfigKeys.h"
#include "common/config/PortSettings.h"
#include "common/runtime/ClockSource.h"
#include "common/runtime/DebugMonitor.h"
#include "daemon/ports/ApplicationSettingsFollower.h"
#include "daemon/ports/PortStatus.h"
#include "daemon/ports/TerminalLineSettings.h"
#include "daemon/ports/UARTBits.h"
#include "daemon/ports/UARTTraceText.h"
#include "daemon/ports/VirtualUARTClient.h"

using Lock = std::lock_guard<std::recursive_mutex>;
using UniqueLock = std::unique_lock<std::recursive_mutex>;

namespace {

// The UART whose port thread the calling thread is, if any.
thread_local const VirtualUART* tPortThreadOf = nullptr;

// The reopen timer's argument: whether the network side is opened afresh.
void* const kFresh = reinterpret_cast<void*>(1);

// kNoTimer becomes -1, so Poll waits until a descriptor is ready or Signal wakes it; any other
// wait drops the top bit to stay a non-negative int, so 250 stays 250.
int PollTimeout(uint32_t t) {
    return t == KtTimerGroup::kNoTimer ? -1 : static_cast<int>(t & 0x7FFFFFFF);
}

}  // namespace

// The name is cut to kMaxNameLength; both channels and the SelectManager use the timer group of
// the KtTimerManager base, whose timers the port thread runs.
VirtualUART::VirtualUART(const std::string& name)
    : KtTimerManager(),
      name_(name.substr(0, kMaxNameLength)),
      toDriver_(this, VirtualUARTChannel::Direction::ToDriver, GetTimerGroup()),
      toDevice_(this, VirtualUARTChannel::Direction::ToDevice, GetTimerGroup()),
      selectManager_(GetTimerGroup()) {}

// Timers stop first so none fires during teardown; the thread is then stopped and reaped before
// the clients are unbound and the channels emptied.
VirtualUART::~VirtualUART() {
    {
        Lock lock(lock_);
        StopTimer(&reopenTimer_);
        StopTimer(&closeDelayTimer_);
        StopTimer(&negotiationTimer_);
    }
    StopThread(true);
    // On the port thread itself a join would wait for itself.
    if (!IsPortThread()) {
        // A thread that left its loop on its own (after the close delay) has
        // not been reaped yet.
        thread_.Join();
    }
    if (VirtualUARTClient* device = device_.exchange(nullptr)) {
        device->Unbind();
    }
    if (VirtualUARTClient* driver = driver_.exchange(nullptr)) {
        driver->Unbind();
    }
    toDriver_.SetSource(nullptr);
    toDriver_.SetDestination(nullptr);
    toDevice_.SetSource(nullptr);
    toDevice_.SetDestination(nullptr);
}

void VirtualUART::Trace(const char* text) {
    DebugMonitor::Instance().Log(DEBUG_STATUS, name_.c_str(), 0, text);
}

// ---- binding of the two sides ---------------------------------------------

VirtualUARTChannel* VirtualUART::AttachDevice(VirtualUARTClient* client) {
    // The device is bound to both channels before a waiting driver is told in OpenDevice; a
    // refusal undoes the binding and returns null.
    device_.store(client);
    toDriver_.SetSource(client);
    toDevice_.SetDestination(client);
    VirtualUARTClient* driver = driver_.load();
    if (driver != nullptr && !driver->OpenDevice(this)) {
        device_.store(nullptr);
        toDriver_.SetSource(nullptr);
        toDevice_.SetDestination(nullptr);
        return nullptr;
    }
    return &toDriver_;
}

void VirtualUART::DetachDevice(VirtualUARTClient* client) {
    // Only the currently attached device may detach; a null or stale client is ignored.
    if (client == nullptr || client != device_.load()) {
        return;
    }
    toDriver_.SetSource(nullptr);
    toDevice_.SetDestination(nullptr);
    if (VirtualUARTClient* driver = driver_.load()) {
        driver->CloseDevice(this);
    }
    device_.store(nullptr);
}

void VirtualUART::ReleaseDriver() {
    // Unbinds the application side from both channels without telling it; callers report the
    // failure themselves.
    toDriver_.SetDestination(nullptr);
    toDevice_.SetSource(nullptr);
    driver_.store(nullptr);
}

// ---- open -----------------------------------------------------------------

VirtualUARTChannel* VirtualUART::AttachDriver(VirtualUARTClient* client, int reopen) {
    driver_.store(client);
    toDriver_.SetDestination(client);
    toDevice_.SetSource(client);
    VirtualUARTClient* device = device_.load();
    if (device == nullptr) {
        // The open stays pending until a network side attaches.
        return &toDevice_;
    }
    Trace("Open");
    bool fresh;
    OpenState state;
    {
        Lock lock(lock_);
        connectionStatus_ = 0;
        // fresh only when the network side was closed (Closed or ShutDown); from CloseDelay the
        // connection is still up and is reopened instead.
        fresh = openState_ == OpenState::Closed || openState_ == OpenState::ShutDown;
        // ShutDown means the close-delay timer is closing the network side, so this open, like an
        // explicit reopen, goes through the reopen timer; otherwise it continues here.
        openState_ = (openState_ == OpenState::ShutDown || reopen != 0) ? OpenState::Restarting
                                                                        : OpenState::Opening;
        state = openState_;
        // The port is in use again, so a pending close delay is cancelled.
        StopTimer(&closeDelayTimer_);
    }
    char driverText[64];
    snprintf(driverText, sizeof driverText, "Driver: %s %s", kDriverName, kDriverVersion);
    Trace(driverText);
    // Settings are read again at every open, so configuration changes apply from the next open on.
    ReadSettings();
    TraceSettings();
    if (state == OpenState::Opening) {
        return ContinueOpen(client, device, fresh);
    }
    return ContinueRestart(client, fresh);
}

void VirtualUART::ReadSettings() {
    UARTSettings settings;
    unsigned lines;
    {
        Lock lock(lock_);
        settings = settings_;
        lines = lines_;
    }
    settings.Read(name_, &lines);
    Lock lock(lock_);
    settings_ = settings;
    lines_ =
        (lines_ & ~static_cast<unsigned>(LINE_DTR | LINE_RTS)) | (lines & (LINE_DTR | LINE_RTS));
}

void VirtualUART::TraceSettings() {
    UARTSettings settings;
    unsigned lines;
    {
        Lock lock(lock_);
        settings = settings_;
        lines = lines_;
    }
    for (const std::string& record : settings.StatusRecords(lines)) {
        Trace(record.c_str());
    }
}

bool VirtualUART::BeginOpen(VirtualUARTClient* device, bool fresh) {
    PortSettings port(name_);
    // Both values are read at each open and cached under lock_ for the close and negotiation
    // paths.
    int delay = port.Number(ConfigKeys::kPortCloseDelay);
    // Deferred only when the network side asks for it and the port's configuration enables it.
    bool deferred = device->WantsDeferredOpen() && port.Number(ConfigKeys::kDeferredPortOpen) != 0;
    {
        Lock lock(lock_);
        // A negative delay (a "-1" stored unsigned reads back as -1) would
        // otherwise wrap into a timer that expires at once or in 49 days.
        closeDelay_ = delay < 0 ? 0 : delay;
        deferredOpen_ = deferred;
    }
    if (deferred) {
        Trace("Waiting for connection negotiation before releasing COM port open request");
        {
            Lock lock(lock_);
            // The negotiation timer releases the open if no connection status comes; Signal wakes
            // the port thread so its poll wait takes the new timer into account.
            StartTimer(&negotiationTimer_, kNegotiationTimeoutMs);
        }
        Signal();
    }
    bool followed;
    UARTSettings settings;
    {
        Lock lock(lock_);
        // followed_ is read and cleared in one step, so the configured settings are pushed again
        // at most once per reopen.
        followed = followed_;
        followed_ = false;
        settings = settings_;
    }
    if (fresh) {
        // A fresh open goes straight to OpenDevice; the reset to configured settings below only
        // applies when an open connection is reused.
        return device->OpenDevice(this);
    }
    if (!device->ReopenDevice(this)) {
        return false;
    }
    if (followed) {
        // The connection outlived the last use, whose application set its
        // own line settings: this use starts from the configured ones again.
        device->Lock();
        device->SetBaudRate(settings.baud);
        device->SetFraming(settings.dataBits, settings.parity, settings.stopBits);
        device->SetFlowControl(settings.flow);
        device->Unlock();
    }
    return true;
}

VirtualUARTChannel* VirtualUART::ContinueOpen(VirtualUARTClient* client, VirtualUARTClient* device,
                                              bool fresh) {
    // BeginOpen runs without lock_, since it calls into the network side.
    bool ok = BeginOpen(device, fresh);
    UniqueLock lock(lock_);
    if (!ok) {
        ReleaseDriver();
        openState_ = OpenState::Closed;
        StopTimer(&negotiationTimer_);
        lock.unlock();
        if (!fresh) {
            // A refused reopen finds the port thread still serving from the
            // last use; the application side, let go, now drains the port
            // itself, and two loops must not serve the same descriptors.
            StopThread(true);
        }
        client->OpenComplete(UART_STATUS_OPEN_FAILED);
        return nullptr;
    }
    bool deferred = deferredOpen_;
    // connectionStatus_ was zeroed in AttachDriver, so any status here was reported by the network
    // side during BeginOpen.
    if (deferred && connectionStatus_ > 1) {
        // The network side reported a failure from inside its open. The
        // application side is let go as if the thread had not started: it
        // then drains the port itself and still notices the close, which
        // it could not if it stayed attached to a port nobody serves.
        lock.unlock();
        return AbandonOpen(client, device, !fresh);
    }
    openState_ = OpenState::Open;
    lock.unlock();
    // Only a fresh open starts the thread; when the connection is reused, the thread of the last
    // use is still serving.
    if (fresh && !StartThread()) {
        return AbandonOpen(client, device, false);
    }
    if (fresh && deferred) {
        // Released by the first connection status or the negotiation timer.
        return &toDevice_;
    }
    // A reused connection, or a fresh open that is not deferred, completes at once, and the
    // negotiation timer BeginOpen may have started is no longer needed.
    client->OpenComplete(UART_STATUS_SUCCESS);
    {
        Lock relock(lock_);
        StopTimer(&negotiationTimer_);
    }
    return &toDevice_;
}

VirtualUARTChannel* VirtualUART::AbandonOpen(VirtualUARTClient* client, VirtualUARTClient* device,
                                             bool stopThread) {
    {
        Lock lock(lock_);
        // ShutDown covers the time CloseDevice runs, the same state OnCloseDelayTimer uses while
        // it closes the network side; Closed follows once the driver is released.
        openState_ = OpenState::ShutDown;
    }
    device->CloseDevice(this);
    {
        Lock lock(lock_);
        ReleaseDriver();
        openState_ = OpenState::Closed;
        StopTimer(&negotiationTimer_);
    }
    if (stopThread) {
        // A port thread left from an earlier use would compete with the
        // application side's drain loop for the same descriptors.
        StopThread(true);
    }
    client->OpenComplete(UART_STATUS_OPEN_FAILED);
    return nullptr;
}

VirtualUARTChannel* VirtualUART::ContinueRestart(VirtualUARTClient* client, bool fresh) {
    {
        Lock lock(lock_);
        // OnReopenTimer finishes the open on the port thread; the timer's argument carries fresh.
        StartTimer(&reopenTimer_, 0, fresh ? kFresh : nullptr);
    }
    // A non-fresh restart only wakes the port thread; a fresh one needs the thread started before
    // the timer can fire.
    if (!fresh) {
        Signal();
        return &toDevice_;
    }
    if (StartThread()) {
        Signal();
        return &toDevice_;
    }
    {
        // On failure the timer and the driver binding are undone before the report, so no reopen
        // runs later for a departed application.
        Lock lock(lock_);
        StopTimer(&reopenTimer_);
        ReleaseDriver();
        openState_ = OpenState::Closed;
    }
    client->OpenComplete(UART_STATUS_OPEN_FAILED);
    return nullptr;
}

// ---- close ----------------------------------------------------------------

void VirtualUART::DetachDriver(VirtualUARTClient* client) {
    // Only the current driver detaches; a null or stale client is ignored.
    if (client == nullptr || client != driver_.load()) {
        return;
    }
    UniqueLock lock(lock_);
    toDriver_.SetDestination(nullptr);
    toDevice_.SetSource(nullptr);
    // With no network side the open was still pending, so there is nothing to close or delay.
    if (device_.load() == nullptr) {
        lock.unlock();
        driver_.store(nullptr);
        return;
    }
    switch (openState_) {
        // A restart that has not run yet is dropped and the port thread stopped.
        case OpenState::Restarting:
            StopTimer(&reopenTimer_);
            openState_ = OpenState::Closed;
            lock.unlock();
            StopThread(true);
            break;
        case OpenState::Open:
            // The connection stays up for closeDelay_ ms; the departing client rides along as the
            // timer argument and is told the port closed when it fires. A delay of 0 gives a timer
            // that expires at once.
            openState_ = OpenState::CloseDelay;
            StartTimer(&closeDelayTimer_, static_cast<uint32_t>(closeDelay_), client);
            lock.unlock();
            Signal();
            break;
        case OpenState::Opening:
            // Opening means ContinueOpen or OnReopenTimer is still under way; the state is set to
            // Closed.
            openState_ = OpenState::Closed;
            StopTimer(&closeDelayTimer_);
            lock.unlock();
            break;
        // Closed, CloseDelay and ShutDown need nothing beyond the unbinding above.
        default:
            lock.unlock();
            break;
    }
    Trace("Close");
    driver_.store(nullptr);
}

// ---- reports from the network side ----------------------------------------

void VirtualUART::ReportConnectionStatus(VirtualUARTChannel* channel, int status) {
    bool deferred;
    int reported;
    {
        Lock lock(lock_);
        StopTimer(&negotiationTimer_);
        deferred = deferredOpen_;
        // Without a deferred open any status counts as success; only a deferred open passes the
        // network side's status on to the application.
        connectionStatus_ = deferred ? status : UART_STATUS_SUCCESS;
        reported = connectionStatus_;
    }
    if (deferred) {
        if (const char* text = PortStatus::Text(status)) {
            Trace(text);
        }
    }
    // The client the channel delivers to gets the status as its open completion; a null channel or
    // destination is skipped.
    VirtualUARTClient* destination = channel == nullptr ? nullptr : channel->GetDestination();
    if (destination != nullptr) {
        destination->OpenComplete(reported);
    }
}

void VirtualUART::ReportModemStatus(VirtualUARTChannel* channel, unsigned values, unsigned mask) {
    // Only the named lines are shown: a change of the private ready bit
    // alone makes no record.
    std::string lines = mask != 0 ? UARTTraceText::Lines(values, mask) : std::string();
    if (!lines.empty()) {
        Trace(lines.c_str());
    }
    VirtualUARTClient* destination = channel == nullptr ? nullptr : channel->GetDestination();
    if (destination != nullptr) {
        // The destination's lock is held while it takes the new lines.
        destination->Lock();
        destination->SetModemControl(values, mask);
        destination->Unlock();
    }
    Lock lock(lock_);
    // Bits outside mask are kept, so a report about CTS alone leaves DTR and RTS as the open set
    // them.
    lines_ = (lines_ & ~mask) | (values & mask);
}

void VirtualUART::FollowApplication(const TerminalLineSettings& terminal, unsigned changes) {
    UARTSettings settings;
    unsigned oldFlow;
    unsigned applied;
    {
        Lock lock(lock_);
        // Follow runs under lock_ so the old flow, the change and the copy agree; followed_ stays
        // set until the next BeginOpen clears it.
        oldFlow = settings_.flow;
        applied = settings_.Follow(terminal, changes);
        settings = settings_;
        followed_ = followed_ || applied != 0;
    }
    // Nothing changed: no trace and no calls to the network side.
    if (applied == 0) {
        return;
    }
    for (const std::string& record : settings.ChangeRecords(applied, oldFlow)) {
        Trace(record.c_str());
    }
    // Only the groups that changed are sent, under the device's lock.
    if (VirtualUARTClient* device = device_.load()) {
        device->Lock();
        if ((applied & ApplicationSettingsFollower::kSpeed) != 0) {
            device->SetBaudRate(settings.baud);
        }
        if ((applied & ApplicationSettingsFollower::kStopBits) != 0) {
            device->SetFraming(settings.dataBits, settings.parity, settings.stopBits);
        }
        if ((applied & ApplicationSettingsFollower::kFlow) != 0) {
            device->SetFlowControl(settings.flow);
        }
        device->Unlock();
    }
    if ((applied & ApplicationSettingsFollower::kSpeed) != 0 && toDevice_.IsThrottled()) {
        // Pacing runs at the port's rate: take the new one.
        toDevice_.EnableThrottle(true);
    }
}

void VirtualUART::PurgeFromApplication(bool receive, bool transmit) {
    VirtualUARTClient* device = device_.load();
    // Without a network side there is nothing to purge.
    if (device == nullptr) {
        return;
    }
    device->Lock();
    if (receive) {
        device->PurgeReceive();
    }
    if (transmit) {
        device->PurgeTransmit();
    }
    device->Unlock();
}

// ---- timers ----------------------------------------------------------------

void VirtualUART::OnTimer(KtTimerHandle timer, void* argument) {
    // The handle is matched and cleared under lock_, then handled with the lock released; a handle
    // that matches none of the three is ignored.
    enum class Which { None, Reopen, CloseDelay, Negotiation } which = Which::None;
    {
        Lock lock(lock_);
        if (timer == reopenTimer_) {
            reopenTimer_ = nullptr;
            which = Which::Reopen;
        } else if (timer == closeDelayTimer_) {
            closeDelayTimer_ = nullptr;
            which = Which::CloseDelay;
        } else if (timer == negotiationTimer_) {
            negotiationTimer_ = nullptr;
            which = Which::Negotiation;
        }
    }
    switch (which) {
        case Which::Reopen:
            // argument is kFresh when ContinueRestart found the network side closed.
            OnReopenTimer(argument == kFresh);
            break;
        case Which::CloseDelay:
            OnCloseDelayTimer(static_cast<VirtualUARTClient*>(argument));
            break;
        case Which::Negotiation:
            // Sixty seconds without a connection status: release the
            // application's open.
            if (VirtualUARTClient* driver = driver_.load()) {
                driver->OpenComplete(UART_STATUS_PORT_NOT_AVAILABLE);
            }
            break;
        case Which::None:
            break;
    }
}

void VirtualUART::OnReopenTimer(bool fresh) {
    {
        Lock lock(lock_);
        // Any state but Restarting means the reopen no longer applies, and it is dropped.
        if (openState_ != OpenState::Restarting) {
            return;
        }
        openState_ = OpenState::Opening;
    }
    VirtualUARTClient* device = device_.load();
    Pending result = Pending::None;
    // The network side detached while the restart waited, so the open is answered with port not
    // available.
    if (device == nullptr) {
        Lock lock(lock_);
        openState_ = OpenState::Closed;
        result = Pending::NotAvailable;
    } else {
        bool ok = BeginOpen(device, fresh);
        Lock lock(lock_);
        if (!ok) {
            openState_ = OpenState::Closed;
            StopTimer(&negotiationTimer_);
            result = Pending::OpenFailed;
        } else if (deferredOpen_ && connectionStatus_ > 1) {
            if (driver_.load() != nullptr) {
                openState_ = OpenState::Open;
                StopTimer(&negotiationTimer_);
                result = Pending::OpenFailed;
            } else {
                openState_ = OpenState::Closed;
            }
        } else {
            openState_ = OpenState::Open;
            // A fresh deferred open waits for the first connection status or the negotiation
            // timer, as in ContinueOpen.
            if (!(fresh && deferredOpen_)) {
                StopTimer(&negotiationTimer_);
                result = Pending::Success;
            }
        }
    }
    // The result goes only to an application that is still attached.
    VirtualUARTClient* driver = driver_.load();
    if (driver == nullptr) {
        return;
    }
    switch (result) {
        case Pending::Success:
            driver->OpenComplete(UART_STATUS_SUCCESS);
            break;
        case Pending::OpenFailed:
            driver->OpenComplete(UART_STATUS_OPEN_FAILED);
            break;
        case Pending::NotAvailable:
            driver->OpenComplete(UART_STATUS_PORT_NOT_AVAILABLE);
            break;
        case Pending::None:
            break;
    }
}

void VirtualUART::OnCloseDelayTimer(VirtualUARTClient* departing) {
    {
        Lock lock(lock_);
        // Any state but CloseDelay means a new open took over the port, which stays up.
        if (openState_ != OpenState::CloseDelay) {
            return;
        }
        openState_ = OpenState::ShutDown;
    }
    if (VirtualUARTClient* device = device_.load()) {
        device->CloseDevice(this);
    }
    bool stillShutDown;
    {
        Lock lock(lock_);
        // An open during CloseDevice moves the state to Restarting and keeps the thread for it.
        // Otherwise the loop is told to end without a join, since timers run on the port thread
        // itself.
        stillShutDown = openState_ == OpenState::ShutDown;
    }
    if (stillShutDown) {
        StopThread(false);
    }
    if (departing != nullptr) {
        departing->OpenComplete(UART_STATUS_PORT_CLOSED);
    }
}

// ---- port thread -----------------------------------------------------------

int VirtualUART::LaunchThread() {
    return thread_.Start(&VirtualUART::ThreadEntry, this);
}

void* VirtualUART::ThreadEntry(void* parameter) {
    // The thread object comes in as the parameter and carries the UART as its argument.
    UnixThread* thread = static_cast<UnixThread*>(parameter);
    static_cast<VirtualUART*>(thread->GetArgument())->RunThread();
    thread->Exit(0);
}

bool VirtualUART::StartThread() {
    {
        Lock lock(lock_);
        if (threadState_ == ThreadState::Stopping) {
            // Still in its loop: it simply keeps running.
            threadState_ = ThreadState::Running;
        }
        // Starting or Running already: nothing to launch.
        if (threadState_ != ThreadState::Stopped) {
            return true;
        }
        threadState_ = ThreadState::Starting;
    }
    if (!IsPortThread()) {
        // A thread that has left its loop may not have ended yet; the
        // thread object would take it for a running one.
        thread_.Join();
    }
    {
        // threadStarted_ is reset before launch so the wait below sees only the new thread's
        // signal.
        std::lock_guard<std::recursive_mutex> started(startedMutex_);
        threadStarted_ = false;
    }
    if (LaunchThread() != 0) {
        {
            Lock lock(lock_);
            threadState_ = ThreadState::Stopped;
        }
        DebugMonitor::Instance().Log(DEBUG_ERROR, name_.c_str(), 0, "Unable to launch pty thread");
    } else {
        std::unique_lock<std::recursive_mutex> started(startedMutex_);
        // Waits at most kThreadStartWaitMs for RunThread to set threadStarted_; a timeout is no
        // error, as the state decides the result.
        startedCondition_.wait_for(started, std::chrono::milliseconds(kThreadStartWaitMs),
                                   [this] { return threadStarted_; });
    }
    Lock lock(lock_);
    // True while the thread is starting or running; false when the launch failed or a StopThread
    // came in meanwhile.
    return threadState_ == ThreadState::Starting || threadState_ == ThreadState::Running;
}

bool VirtualUART::StopThread(bool join) {
    {
        Lock lock(lock_);
        if (threadState_ == ThreadState::Stopped) {
            return false;
        }
        // Only a live thread becomes Stopping; one already Stopping stays so.
        if (threadState_ == ThreadState::Starting || threadState_ == ThreadState::Running) {
            threadState_ = ThreadState::Stopping;
        }
    }
    // Signal wakes the poll so the loop sees the new state at once.
    Signal();
    if (join && !IsPortThread()) {
        thread_.Join();
    }
    Lock lock(lock_);
    // After a join the thread has set Stopped and the answer is false; without one it can still be
    // Stopping and the answer is true.
    return threadState_ == ThreadState::Stopping;
}

bool VirtualUART::IsPortThread() const {
    return tPortThreadOf == this;
}

bool VirtualUART::ThreadShouldPoll() {
    Lock lock(lock_);
    return threadState_ == ThreadState::Running;
}

void VirtualUART::RunThread() {
    // Marks the calling thread as this port's thread, so IsPortThread keeps StopThread,
    // StartThread and the destructor from joining themselves.
    tPortThreadOf = this;
    {
        std::lock_guard<std::recursive_mutex> started(startedMutex_);
        threadStarted_ = true;
    }
    // Wakes StartThread's wait once threadStarted_ is set.
    startedCondition_.notify_all();
    KtTimerGroup& group = *GetTimerGroup();
    for (;;) {
        {
            Lock lock(lock_);
            // The state is checked on each pass, so StopThread ends the loop after the current
            // poll; Starting becomes Running here.
            if (threadState_ != ThreadState::Starting && threadState_ != ThreadState::Running) {
                break;
            }
            threadState_ = ThreadState::Running;
        }
        uint32_t t0 = TickCountMs();
        uint32_t t = group.TimeToNextTimer();
        // A wait of 0 means a timer is due; after running the expired ones the wait is recomputed.
        if (t == 0) {
            // Timers of the network side run under its lock, as its data
            // path does.
            VirtualUARTClient* device = device_.load();
            if (device != nullptr) {
                device->Lock();
            }
            group.RunExpiredTimers();
            if (device != nullptr) {
                device->Unlock();
            }
            t = group.TimeToNextTimer();
        }
        // The state is checked again before blocking, so a StopThread made while timers ran skips
        // the poll.
        if (ThreadShouldPoll()) {
            selectManager_.Poll(PollTimeout(t));
        }
        // The millisecond tick wraps; a tick below t0 after this pass shows it wrapped during the
        // pass.
        if (TickCountMs() < t0) {
            Trace("Timer Rollover");
        }
    }
    {
        Lock lock(lock_);
        // Only Stopping becomes Stopped here, which is what a joined StopThread later reports.
        if (threadState_ == ThreadState::Stopping) {
            threadState_ = ThreadState::Stopped;
        }
    }
    tPortThreadOf = nullptr;
}

// ---- accessors -------------------------------------------------------------

int VirtualUART::GetBaud() {
    // Each accessor reads under lock_, since the port thread and the open and close paths change
    // these fields.
    Lock lock(lock_);
    return settings_.baud;
}

int VirtualUART::GetDataBits() {
    Lock lock(lock_);
    return settings_.dataBits;
}

int VirtualUART::GetParity() {
    Lock lock(lock_);
    return settings_.parity;
}

int VirtualUART::GetStopBits() {
    Lock lock(lock_);
    return settings_.stopBits;
}

unsigned VirtualUART::GetFlow() {
    Lock lock(lock_);
    return settings_.flow;
}

unsigned VirtualUART::GetLines() {
    Lock lock(lock_);
    return lines_;
}

int VirtualUART::GetCloseDelay() {
    Lock lock(lock_);
    return closeDelay_;
}

bool VirtualUART::IsDeferredOpen() {
    Lock lock(lock_);
    return deferredOpen_;
}

VirtualUART::OpenState VirtualUART::GetOpenState() {
    Lock lock(lock_);
    return openState_;
}

VirtualUART::ThreadState VirtualUART::GetThreadState() {
    Lock lock(lock_);
    return threadState_;
}

bool VirtualUART::IsReopenPending() {
    Lock lock(lock_);
    // A reopen is pending while its timer handle is set; OnTimer clears the handle before running
    // the reopen.
    return reopenTimer_ != nullptr;
}
