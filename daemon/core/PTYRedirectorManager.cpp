/*
 * Runs the daemon's life and owns its set of ports. Startup reads the command word, blocks the
 * handled signals, takes the lock file made with the control port, detaches when asked, starts the
 * services and loads the ports. RunEventLoop then turns signals into a zero-delay timer on the
 * main loop and runs timers and polls until SIGINT or SIGTERM, after which Shutdown stops
 * everything. ports_ (running) and failedPorts_ (names that failed and are retried on the next add
 * or reload) change only under mutex_, and SetPorts is built on AddPorts and RemovePorts.
 */
#include "daemon/core/PTYRedirectorManager.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "common/config/ConfigKeys.h"
#include "common/config/PortSettings.h"
#include "common/config/PtyListIterator.h"
#include "common/config/RegistryCache.h"
#include "common/runtime/DebugMonitor.h"
#include "common/runtime/PortvanePaths.h"
#include "daemon/core/DaemonResolver.h"
#include "daemon/core/DescriptorReserve.h"
#include "daemon/core/MainLoop.h"

namespace {

// Atomic because the signal handler reads it while the constructor and destructor set it; once it
// is null, a late signal does nothing.
std::atomic<PTYRedirectorManager*> g_manager{nullptr};

void HandleSignal(int signal) {
    PTYRedirectorManager* manager = g_manager.load();
    if (manager != nullptr) {
        manager->OnSignal(signal);
    }
}

DebugMonitor& Log() {
    return DebugMonitor::Instance();
}

// A daemon with a few hundred ports needs more descriptors than the usual
// soft limit of 1024.
void RaiseDescriptorLimit() {
    struct rlimit limit;
    // Raises the soft limit to the hard one only when it is lower; if setrlimit fails, the old
    // limit stays.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The same three signals are blocked in Startup and let through only during RunEventLoop's wait.
void HandledSignals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
}

}  // namespace

// Timers run on the main loop's group, and registering here makes signals reach this manager.
PTYRedirectorManager::PTYRedirectorManager() : KtTimerManager(&MainLoop::Instance().Group()) {
    g_manager.store(this);
}

PTYRedirectorManager::~PTYRedirectorManager() {
    // Cleared first, so a signal that arrives during teardown does not reach a half-destroyed
    // manager.
    g_manager.store(nullptr);
    StopTimer(&signalTimer_);
    StopTimer(&reloadTimer_);
    if (lock_) {
        lock_->Release();
        lock_.reset();
    }
}

PTYRedirectorManager* PTYRedirectorManager::Current() {
    return g_manager.load();
}

void PTYRedirectorManager::ExitWith(int status) {
    // Syslog is closed before exit, as on every exit path that goes through here.
    Log().CloseSyslog();
    exit(status);
}

// Only argv[1] is read. --version exits 0; --status exits 1 when a process holds the lock and 2
// when none does. --start detaches, --stop signals the daemon holding the lock, and anything else
// runs in the foreground.
bool PTYRedirectorManager::Startup(int argc, char** argv) {
    std::string first = argc > 1 ? argv[1] : "";
    Mode mode = Mode::Foreground;
    if (first == "--version") {
        printf("%s\n", kVersion);
        exit(0);
    }
    if (first == "--status") {
        LockFile probe(kLockName, 0);
        int pid = 0;
        if (probe.ReadOwner(&pid, nullptr) == LockFile::HELD) {
            printf("running at pid %d\n", pid);
            exit(1);
        }
        printf("stopped\n");
        exit(2);
    }
    if (first == "--start") {
        mode = Mode::Start;
    } else if (first == "--stop") {
        mode = Mode::Stop;
    }

    // Every thread started from here on inherits the blocked signals; only
    // the main loop's wait lets them in (see RunEventLoop).
    sigset_t handled;
    HandledSignals(&handled);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    Log().OpenSyslog(kSource);
    Log().SetLevel(7);
    RaiseDescriptorLimit();
    PortvanePaths::EnsureRootDirectories();

    // The control channel starts before the lock, so the lock file is made with the port it got;
    // every exit that follows stops the channel again.
    if (!StartControlChannel()) {
        Log().CloseSyslog();
        return false;
    }
    lock_ = std::make_unique<LockFile>(kLockName, ControlPort());
    // Another process holds the lock: --stop sends it SIGTERM and exits 0, and every other mode
    // prints its pid when one can be read and exits 1.
    if (lock_->Acquire() != LockFile::ACQUIRED) {
        if (mode == Mode::Stop) {
            StopRunningDaemon();
            lock_.reset();
            StopControlChannel();
            ExitWith(0);
        }
        Log().Log(DEBUG_INFO, kSource, 0, "Daemon already running, exiting");
        int pid = 0;
        if (lock_->ReadOwner(&pid, nullptr) == LockFile::HELD) {
            printf("already running at pid %d\n", pid);
        } else {
            printf("already running\n");
        }
        lock_.reset();
        StopControlChannel();
        ExitWith(1);
    }
    // The lock was free, so no daemon is running: --stop exits 2.
    if (mode == Mode::Stop) {
        printf("already stopped\n");
        // The file stays, naming this process: the next start finds it gone
        // and takes the lock over as stale.
        lock_.reset();
        StopControlChannel();
        ExitWith(2);
    }
    if (mode == Mode::Start && !Detach()) {
        return false;
    }

    Log().Logf(DEBUG_INFO, kSource, "Daemon Start, control channel on port %d", ControlPort());
    StartServices();
    // Ports are loaded last, after listener_, which each created port is given, has started.
    Reload();
    return true;
}

// The lock and control channel are given up before daemon(), since the process holding them exits
// inside that call. The child starts a new channel and takes the lock again; if another process
// takes either in between, this one exits with status 2. stdout is flushed first so that text
// already printed is not lost when the output is redirected.
bool PTYRedirectorManager::Detach() {
    lock_->Release();
    lock_.reset();
    StopControlChannel();
    fflush(stdout);
    if (daemon(0, 0) != 0) {
        // Running on half-detached, without lock or control channel, would
        // leave a daemon nobody can find or stop.
        Log().Log(DEBUG_ERROR, kSource, 0, "Unable to detach");
        ExitWith(2);
    }
    if (!StartControlChannel()) {
        Log().Log(DEBUG_INFO, kSource, 0, "Control channel/lock file race condition, exiting");
        ExitWith(2);
    }
    lock_ = std::make_unique<LockFile>(kLockName, ControlPort());
    if (lock_->Acquire() != LockFile::ACQUIRED) {
        Log().Log(DEBUG_INFO, kSource, 0, "Daemon lock file race condition, exiting");
        lock_.reset();
        ExitWith(2);
    }
    return true;
}

// Returns at once if no process holds the lock. Otherwise it waits up to five seconds, checking
// once a second; getpgid fails once the pid no longer exists, which ends the wait early.
void PTYRedirectorManager::StopRunningDaemon() {
    int pid = 0;
    if (lock_->ReadOwner(&pid, nullptr) != LockFile::HELD) {
        return;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 5; ++i) {
        sleep(1);
        if (getpgid(pid) < 0) {
            break;
        }
    }
}

bool PTYRedirectorManager::StartControlChannel() {
    // A listener that could not bind is only logged: the daemon then runs
    // without a channel and publishes port 0.
    bool started = controlChannel_.Start();
    controlPort_ = controlChannel_.Port();
    return started;
}

void PTYRedirectorManager::StopControlChannel() {
    controlChannel_.Stop();
    controlPort_ = 0;
}

// Only the listener's failure is logged, and start-up goes on without it; the resolver starts
// last.
void PTYRedirectorManager::StartServices() {
    RegistryCache::Instance().Start();
    if (!listener_.Start()) {
        Log().Log(DEBUG_ERROR, kSource, 0, "Unable to launch pty listener thread");
    }
    DaemonResolver::Start();
}

// Stops in the reverse order of StartServices; the registry cache is left for Shutdown.
void PTYRedirectorManager::StopServices() {
    DaemonResolver::Stop();
    listener_.Stop();
}

// Each port leaves the map before Close runs, so ports_ never holds a closed port; failed names
// are simply forgotten.
void PTYRedirectorManager::ClosePorts() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    while (!ports_.empty()) {
        auto first = ports_.begin();
        std::unique_ptr<PTYRedirector> port = std::move(first->second);
        ports_.erase(first);
        port->Close();
    }
    failedPorts_.clear();
}

// Re-arms the reload timer on every call, so the port list is re-read every kReloadIntervalMs.
// SetPorts runs non-strict and its reply is discarded, so a failing name lands in failedPorts_ and
// is tried again at the next reload.
bool PTYRedirectorManager::Reload() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string list;
    // An absent key leaves the ports alone; an empty one removes them all.
    if (PortSettings::General().FindText(ConfigKeys::kPorts, &list)) {
        std::string scratch;
        SetPorts(list, scratch, false);
    }
    StartTimer(&reloadTimer_, kReloadIntervalMs);
    return true;
}

// ---- the port set ----------------------------------------------------------

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// For example, {"a","b"} gives "a,b", and an empty list gives an empty string.
std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) {
            text += ",";
        }
        text += name;
    }
    return text;
}

}  // namespace

// A null factory restores the built-in one, so the two factory pointers are never null.
void PTYRedirectorManager::SetDeviceFactories(VirtualDCEDeviceFactory* redirectorFactory,
                                              VirtualDCEDeviceFactory* telnetModemFactory) {
    Guard lock(mutex_);
    redirectorFactory_ = redirectorFactory != nullptr ? redirectorFactory : &dceRedirectorFactory_;
    telnetModemFactory_ = telnetModemFactory != nullptr ? telnetModemFactory : &modemFactory_;
}

PTYRedirector* PTYRedirectorManager::FindPort(const std::string& name) {
    Guard lock(mutex_);
    auto port = ports_.find(name);
    return port == ports_.end() ? nullptr : port->second.get();
}

bool PTYRedirectorManager::IsKnownPort(const std::string& name) {
    Guard lock(mutex_);
    return ports_.count(name) != 0 || failedPorts_.count(name) != 0;
}

// std::set sorts the names and merges duplicates, so the result is ordered and each name appears
// once.
std::string PTYRedirectorManager::ListPorts(bool includeFailed) {
    Guard lock(mutex_);
    std::set<std::string> names;
    for (const auto& port : ports_) {
        names.insert(port.first);
    }
    if (includeFailed) {
        for (const auto& failed : failedPorts_) {
            names.insert(failed.first);
        }
    }
    return JoinNames(std::vector<std::string>(names.begin(), names.end()));
}

// A non-zero TelnetModem setting for this port's name selects the modem factory; otherwise the
// redirector factory is used.
VirtualDCEDeviceFactory* PTYRedirectorManager::ChooseFactory(const std::string& name) {
    return PortSettings(name).Number(ConfigKeys::kTelnetModem) != 0 ? telnetModemFactory_
                                                                    : redirectorFactory_;
}

// On failure it returns null and any partly built port is destroyed. *resource is ENOMEM when
// allocation fails, otherwise whatever ResourceError reports, and stays 0 for an ordinary failure.
std::unique_ptr<PTYRedirector> PTYRedirectorManager::CreatePort(const std::string& name,
                                                                std::string* error, int* resource) {
    *resource = 0;
    std::unique_ptr<PTYRedirector> port(new (std::nothrow)
                                            PTYRedirector(name, ChooseFactory(name), &listener_));
    if (!port || !port->IsBuilt()) {
        *resource = port ? port->ResourceError() : ENOMEM;
        *error = "Unable to create pty redirector";
        return nullptr;
    }
    if (!port->CreatePty()) {
        *resource = port->ResourceError();
        *error = "Unable to open/create pty";
        return nullptr;
    }
    return port;
}

namespace {

// Said once per attempt, not once per port: the rest of the list would only
// fail the same way.
void LogOutOfResources(const std::string& name, int error) {
    // Any error other than ENOMEM is reported as too many open files, together with the soft
    // limit; the limit is -1 when it is unlimited or cannot be read.
    if (error == ENOMEM) {
        Log().Logf(DEBUG_ERROR, name.c_str(), "Unable to create port %s: out of memory",
                   name.c_str());
        return;
    }
    struct rlimit limit;
    long soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                    ? static_cast<long>(limit.rlim_cur)
                    : -1;
    Log().Logf(DEBUG_ERROR, name.c_str(),
               "Unable to create port %s: too many open files (limit %d)", name.c_str(),
               static_cast<int>(soft));
}

}  // namespace

// For the list "a,b,a,c", non-strict, where b fails with EMFILE: a is created, the second a is
// skipped, b is logged and marked failed, and c is marked failed without being tried. The call
// returns true with reply "Unable to open/create pty for b".
bool PTYRedirectorManager::AddPorts(const std::string& list, std::string& reply, bool strict) {
    Guard lock(mutex_);
    std::map<std::string, std::unique_ptr<PTYRedirector>> added;
    // Names this call took out of failedPorts: a strict failure puts them
    // all back, so that the call leaves the port set as it found it.
    std::vector<std::string> retried;
    std::set<std::string> seen;
    // Out of descriptors or memory: the names after the one that failed are
    // not tried (each would fail alike) but kept for the next reload. The
    // reserve, given back when this call ends, leaves the daemon descriptors
    // to go on with.
    DescriptorReserve reserve;
    bool exhausted = false;
    for (PtyListIterator it(list); !it.AtEnd(); it.Next()) {
        std::string name = it.Current();
        // A name listed twice is created once: one port, one link.
        if (!seen.insert(name).second) {
            continue;
        }
        // After a resource failure, each remaining name that is not running is only marked failed.
        if (exhausted) {
            if (ports_.count(name) == 0) {
                failedPorts_[name] = true;
            }
            continue;
        }
        // A failed name is tried again and remembered for a strict rollback; a running name is
        // skipped.
        if (failedPorts_.erase(name) != 0) {
            retried.push_back(name);
        } else if (ports_.count(name) != 0) {
            continue;
        }
        std::string error;
        int resource = 0;
        std::unique_ptr<PTYRedirector> port;
        // A short reserve means descriptors have already run out, so the name fails as a resource
        // failure with the reserve's errno, or EMFILE if there is none.
        if (reserve.IsComplete()) {
            port = CreatePort(name, &error, &resource);
        } else {
            error = "Unable to create pty redirector";
            resource = reserve.Error() != 0 ? reserve.Error() : EMFILE;
        }
        if (port) {
            Log().Log(DEBUG_INFO, name.c_str(), 0, "Create Port");
            added[name] = std::move(port);
            continue;
        }
        if (resource != 0) {
            LogOutOfResources(name, resource);
            exhausted = true;
        } else {
            Log().Log(DEBUG_ERROR, name.c_str(), 0, error.c_str());
        }
        // reply keeps only the last failure.
        reply = error + " for " + name;
        // Strict mode closes the ports this call created and puts the retried names back. ports_
        // needs no undo because new ports join it only at the end.
        if (strict) {
            for (auto& [addedName, addedPort] : added) {
                addedPort->Close();
            }
            added.clear();
            for (const std::string& failed : retried) {
                failedPorts_[failed] = true;
            }
            return false;
        }
        failedPorts_[name] = true;
    }
    // New ports join ports_ only after the whole list has been handled.
    for (auto& [name, port] : added) {
        ports_[name] = std::move(port);
    }
    return true;
}

// Every name is checked before anything changes, so a strict call with one unknown name removes
// nothing; a non-strict call skips unknown names. Running ports are closed, while failed names are
// only forgotten.
bool PTYRedirectorManager::RemovePorts(const std::string& list, std::string& reply, bool strict) {
    Guard lock(mutex_);
    std::set<std::string> remove;
    std::set<std::string> forget;
    for (PtyListIterator it(list); !it.AtEnd(); it.Next()) {
        std::string name = it.Current();
        if (ports_.count(name) != 0) {
            remove.insert(name);
        } else if (failedPorts_.count(name) != 0) {
            forget.insert(name);
        } else if (strict) {
            reply = name + " is not redirected";
            return false;
        }
    }
    for (const std::string& name : remove) {
        Log().Log(DEBUG_INFO, name.c_str(), 0, "Remove pty");
        auto entry = ports_.find(name);
        std::unique_ptr<PTYRedirector> port = std::move(entry->second);
        ports_.erase(entry);
        port->Close();
    }
    for (const std::string& name : forget) {
        Log().Log(DEBUG_INFO, name.c_str(), 0, "Remove failed pty");
        failedPorts_.erase(name);
    }
    return true;
}

// known starts as every running and failed name and loses each name that is listed, leaving the
// ones to remove. add gets each listed name that is not running, once, including failed ones so
// they are retried. Example: running {a,b}, failed {c}, list "b,c,d" gives add "c,d" and remove
// "a". A strict add failure returns before anything is removed.
bool PTYRedirectorManager::SetPorts(const std::string& list, std::string& reply, bool strict) {
    Guard lock(mutex_);
    std::set<std::string> known;
    for (const auto& port : ports_) {
        known.insert(port.first);
    }
    for (const auto& failed : failedPorts_) {
        known.insert(failed.first);
    }
    std::vector<std::string> add;
    std::set<std::string> adding;
    for (PtyListIterator it(list); !it.AtEnd(); it.Next()) {
        std::string name = it.Current();
        known.erase(name);
        if (ports_.count(name) == 0 && adding.insert(name).second) {
            add.push_back(name);
        }
    }
    if (!add.empty() && !AddPorts(JoinNames(add), reply, strict)) {
        return false;
    }
    if (!known.empty()) {
        RemovePorts(JoinNames(std::vector<std::string>(known.begin(), known.end())), reply, strict);
    }
    return true;
}

// Acts only on running ports: an unknown or failed name changes nothing and still returns true, as
// do ApplyOwner and ApplyGroup.
bool PTYRedirectorManager::ApplyMode(const std::string& name) {
    Guard lock(mutex_);
    for (auto& [portName, port] : ports_) {
        if (name == "ALL" || name == portName) {
            port->ApplyPermissions();
        }
    }
    return true;
}

bool PTYRedirectorManager::ApplyOwner(const std::string& name) {
    Guard lock(mutex_);
    for (auto& [portName, port] : ports_) {
        if (name == "ALL" || name == portName) {
            port->ApplyOwner();
        }
    }
    return true;
}

bool PTYRedirectorManager::ApplyGroup(const std::string& name) {
    Guard lock(mutex_);
    for (auto& [portName, port] : ports_) {
        if (name == "ALL" || name == portName) {
            port->ApplyGroup();
        }
    }
    return true;
}

// Runs inside the signal handler. The signal number travels as the timer argument, cast to a
// pointer here and back in OnTimer, and the zero delay makes the timer due at the loop's next
// pass.
void PTYRedirectorManager::OnSignal(int signal) {
    KtTimerGroup* group = GetTimerGroup();
    group->StartTimer(this, &signalTimer_, 0,
                      reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
    // Delivered while the main thread waits, so the wait ends by itself; the
    // wake-up byte covers a delivery anywhere else.
    group->GetEvent().Signal();
}

// Each handle is cleared before acting, so Reload can start reloadTimer_ again. SIGINT and SIGTERM
// only clear running_, which the loop checks; other signals do nothing.
void PTYRedirectorManager::OnTimer(KtTimerHandle timer, void* argument) {
    if (timer == signalTimer_) {
        signalTimer_ = nullptr;
        int signal = static_cast<int>(reinterpret_cast<intptr_t>(argument));
        if (signal == SIGHUP) {
            Reload();
        } else if (signal == SIGINT || signal == SIGTERM) {
            running_ = false;
        }
    } else if (timer == reloadTimer_) {
        reloadTimer_ = nullptr;
        Reload();
    }
}

// Installs handlers for the three signals but keeps them blocked. The poll's wait mask is the
// current mask minus those three, so handlers run only inside the wait.
void PTYRedirectorManager::RunEventLoop() {
    sigset_t handled;
    HandledSignals(&handled);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = HandleSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // The handler starts a timer, which takes the group's lock: it may only
    // run while this thread holds no lock, that is inside the loop's wait.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    sigset_t waitMask;
    pthread_sigmask(SIG_BLOCK, nullptr, &waitMask);
    sigdelset(&waitMask, SIGHUP);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);

    MainLoop& loop = MainLoop::Instance();
    loop.Manager().SetWaitSignalMask(&waitMask);
    running_ = true;
    while (running_) {
        // Due timers run before polling, and running_ is checked again because a timer may have
        // ended the loop. With no timer the poll waits without limit (-1); otherwise t &
        // 0x7FFFFFFF keeps the cast to int non-negative.
        uint32_t t = loop.Group().TimeToNextTimer();
        if (t == 0) {
            loop.Group().RunExpiredTimers();
            t = loop.Group().TimeToNextTimer();
        }
        if (!running_) {
            break;
        }
        loop.Manager().Poll(t == KtTimerGroup::kNoTimer ? -1 : static_cast<int>(t & 0x7FFFFFFF));
    }
    // Once the loop ends, the wait mask is removed and the three signals go back to their default
    // actions.
    loop.Manager().SetWaitSignalMask(nullptr);
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

// Releases the lock and stops the control channel, then the services, then closes the ports.
// "Daemon Stop" is logged before the monitor is flushed and syslog is closed.
void PTYRedirectorManager::Shutdown() {
    if (lock_) {
        lock_->Release();
        lock_.reset();
    }
    StopControlChannel();
    StopServices();
    ClosePorts();
    // The configuration cache stops last, writing what is pending.
    RegistryCache::Instance().Stop();
    Log().Log(DEBUG_INFO, kSource, 0, "Daemon Stop");
    Log().Flush();
    Log().CloseSyslog();
}
