/*
 * Drives VirtualUART through two FakeUARTClient objects, one for the application side and one for
 * the network side, with a ManualClock installed for each test so that timers fire only when the
 * clock is moved. Port bundles one UART with both fakes and binds the network side on
 * construction. Each test then opens, closes, reports and steps the clock, and checks the open and
 * thread states, the statuses the application side received, the calls the network side saw and
 * the captured trace. The state table covers each OpenState transition once. The later groups
 * cover the close delay, deferred open, line settings from configuration, modem reports, binding
 * and the port thread's life.
 */
#include "daemon/ports/VirtualUART.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

#include "common/config/RegistryCache.h"
#include "daemon/ports/PortStatus.h"
#include "daemon/ports/UARTBits.h"
#include "daemon/ports/UARTTestSupport.h"

namespace {

using OpenState = VirtualUART::OpenState;
using ThreadState = VirtualUART::ThreadState;

// Used both as the UART's name and as the key for its per-port configuration and its trace
// records.
const char* const kPort = "tty0";

// Its LaunchThread always fails with EAGAIN, so every attempt to start the port thread fails. The
// open then fails too, and "Unable to launch pty thread" is traced.
class UnstartableUART : public VirtualUART {
  public:
    using VirtualUART::VirtualUART;

  protected:
    int LaunchThread() override { return EAGAIN; }
};

// One port with both sides, as the PTY device and a DCE device would hold
// it. The UART goes first so that its thread is gone before the fakes.
struct Port {
    FakeUARTClient driver;
    FakeUARTClient device;
    std::unique_ptr<VirtualUART> uart;
    // What the state-table test saw before and after its event, when the
    // state was only visible inside a call.
    std::optional<OpenState> from;
    std::optional<OpenState> to;
    // Set by the hook in the "Restarting, reopenTimer" row, from inside the network side's open.
    bool openedOnPortThread = false;
    // Held to keep the port thread from running its timers.
    std::unique_lock<std::recursive_mutex> deviceHeld;

    explicit Port(bool threadStarts = true) {
        driver.realLock = false;
        // threadStarts false builds the port around UnstartableUART, for the rows whose thread
        // cannot start.
        uart = threadStarts ? std::make_unique<VirtualUART>(kPort)
                            : std::make_unique<UnstartableUART>(kPort);
        // Binds the network side before any open. No application side is attached yet, so the
        // returned toDriver channel goes unused here.
        uart->AttachDevice(&device);
    }
    // Unlocks first because the port thread may be blocked on the held device lock, and resetting
    // the UART stops that thread. The reset also runs before the fakes it still points at are
    // destroyed.
    ~Port() {
        if (deviceHeld.owns_lock()) {
            deviceHeld.unlock();
        }
        uart.reset();
    }

    // reopen 0 is the plain open; only RestartWithoutAThreadFailsTheOpen passes 1.
    VirtualUARTChannel* Open() { return uart->AttachDriver(&driver, 0); }
    void Close() { uart->DetachDriver(&driver); }
    // While this lock is held, the port thread's deferred reopen cannot reach the network side, so
    // the port stays Restarting until ReleaseDevice.
    void HoldDevice() { deviceHeld = std::unique_lock<std::recursive_mutex>(device.ClientLock()); }
    void ReleaseDevice() { deviceHeld.unlock(); }
    // Polls because transitions made on the port thread land at some later moment. Callers expect
    // or assert on the returned result.
    bool WaitState(OpenState state) {
        return WaitUntil([&] { return uart->GetOpenState() == state; });
    }
    bool WaitThread(ThreadState state) {
        return WaitUntil([&] { return uart->GetThreadState() == state; });
    }
    // Milliseconds until the UART's next timer, or KtTimerGroup::kNoTimer when none is set. It is
    // compared with 8000 for the close delay and 60000 for negotiation.
    uint32_t NextTimer() { return uart->GetTimerGroup()->TimeToNextTimer(); }
};

class VirtualUARTTest : public ::testing::Test {
  public:
    // Timer groups read time from clock_ while it is installed. TearDown removes it before the
    // fixture, and so clock_, is destroyed.
    void SetUp() override { ClockSource::Install(&clock_); }
    void TearDown() override { ClockSource::Install(nullptr); }

    // Moves the clock and wakes the port thread so that it looks again.
    void Advance(Port& port, uint32_t ms) {
        clock_.Advance(ms);
        // This is the same event VirtualUART::Signal uses. Without it, a thread waiting for its
        // next timer would not notice the moved clock.
        port.uart->GetTimerGroup()->GetEvent().Signal();
    }
    // Open, close, then move the clock by the full default delay (8000 ms) so the close-delay
    // timer fires. ShutDown also tells the thread to stop, so both states are awaited. A failed
    // ASSERT here returns only from this helper.
    void ReachShutDown(Port& port) {
        ASSERT_NE(port.Open(), nullptr);
        port.Close();
        Advance(port, VirtualUART::kDefaultCloseDelayMs);
        ASSERT_TRUE(port.WaitState(OpenState::ShutDown));
        ASSERT_TRUE(port.WaitThread(ThreadState::Stopped));
    }

  protected:
    // The captured trace texts of one level for kPort, in order.
    std::vector<std::string> Status() { return trace_.Texts(DEBUG_STATUS, kPort); }
    std::vector<std::string> Errors() { return trace_.Texts(DEBUG_ERROR, kPort); }
    // The status records from "Current UART Settings:" to the line record.
    std::vector<std::string> SettingsRecords() {
        // If the header record is missing, the result is empty. If no record starts with "DTR: ",
        // everything after the header is taken.
        std::vector<std::string> all = Status();
        auto first = std::find(all.begin(), all.end(), "Current UART Settings:");
        std::vector<std::string> records;
        for (auto it = first; it != all.end(); ++it) {
            records.push_back(*it);
            // rfind at position 0 is a prefix test: the line record starts with "DTR: ".
            if (it->rfind("DTR: ", 0) == 0) {
                break;
            }
        }
        return records;
    }

    // The large start leaves room for ClockGoingBackIsTracedAsRollover to step back 1000 ms at a
    // time.
    ManualClock clock_{1000000};
    ScratchRoot config_;
    TraceCapture trace_;
};

// ---- the state table, row by row --------------------------------------------

TEST_F(VirtualUARTTest, StateTable) {
    // reach brings a fresh port to `from`, event causes the transition, `to` is the state expected
    // afterwards, and effect checks the side effects.
    struct Row {
        const char* name;
        OpenState from;
        bool threadStarts;
        std::function<void(VirtualUARTTest&, Port&)> reach;
        std::function<void(VirtualUARTTest&, Port&)> event;
        OpenState to;
        std::function<void(Port&)> effect;
    };
    // In the Opening rows the state is Opening only during the network side's open; by the time
    // AttachDriver returns it is already Closed.
    auto observeOpening = [](Port& p) {
        p.device.onOpen = [&p] { p.from = p.uart->GetOpenState(); };
    };
    // The returned channel is ignored; the row's `to` and effect decide the outcome.
    auto open = [](VirtualUARTTest&, Port& p) { p.Open(); };
    const Row rows[] = {
        {"Closed, application open", OpenState::Closed, true, nullptr, open, OpenState::Open,
         [](Port& p) {
             // No deferred open is configured, so the application side gets exactly one SUCCESS,
             // and the port thread runs.
             EXPECT_EQ(p.device.Opens(), 1);
             EXPECT_TRUE(p.WaitThread(ThreadState::Running));
             EXPECT_EQ(p.driver.Statuses(), std::vector<int>{UART_STATUS_SUCCESS});
         }},
        {"Opening, DCE refuses", OpenState::Opening, true,
         [&](VirtualUARTTest&, Port& p) {
             // The network side refuses, so AttachDriver returns null, OPEN_FAILED is reported,
             // the application side is unbound and the thread never stays up.
             p.device.openResult = false;
             observeOpening(p);
         },
         [](VirtualUARTTest&, Port& p) { EXPECT_EQ(p.Open(), nullptr); }, OpenState::Closed,
         [](Port& p) {
             EXPECT_EQ(p.driver.Statuses(), std::vector<int>{UART_STATUS_OPEN_FAILED});
             EXPECT_EQ(p.uart->GetDriver(), nullptr);
             EXPECT_EQ(p.uart->GetThreadState(), ThreadState::Stopped);
         }},
        {"Opening, thread cannot start", OpenState::Opening, false,
         [&](VirtualUARTTest&, Port& p) { observeOpening(p); },
         [](VirtualUARTTest&, Port& p) { EXPECT_EQ(p.Open(), nullptr); }, OpenState::Closed,
         [](Port& p) {
             // The network side had accepted before the thread failed, so it is closed once more.
             // The toDevice channel is left without a source.
             EXPECT_EQ(p.device.Closes(), 1);
             EXPECT_EQ(p.driver.Statuses(), std::vector<int>{UART_STATUS_OPEN_FAILED});
             EXPECT_EQ(p.uart->GetDriver(), nullptr);
             EXPECT_EQ(p.uart->ToDevice().GetSource(), nullptr);
         }},
        {"Open, application close", OpenState::Open, true,
         [](VirtualUARTTest&, Port& p) { p.Open(); }, [](VirtualUARTTest&, Port& p) { p.Close(); },
         OpenState::CloseDelay,
         [](Port& p) {
             // The close only arms the 8000 ms close-delay timer; the network side stays open.
             EXPECT_EQ(p.NextTimer(), 8000u);
             EXPECT_EQ(p.device.Closes(), 0);
             EXPECT_EQ(p.uart->GetDriver(), nullptr);
         }},
        {"CloseDelay, application open", OpenState::CloseDelay, true,
         [](VirtualUARTTest&, Port& p) {
             p.Open();
             p.Close();
         },
         open, OpenState::Open,
         [](Port& p) {
             // The open within the delay reopens the network side instead of opening it again,
             // reports a second SUCCESS and cancels the close-delay timer.
             EXPECT_EQ(p.device.Opens(), 1);
             EXPECT_EQ(p.device.Reopens(), 1);
             EXPECT_EQ(p.driver.Statuses(),
                       (std::vector<int>{UART_STATUS_SUCCESS, UART_STATUS_SUCCESS}));
             EXPECT_EQ(p.NextTimer(), KtTimerGroup::kNoTimer);
         }},
        {"CloseDelay, closeDelayTimer", OpenState::CloseDelay, true,
         [](VirtualUARTTest&, Port& p) {
             p.Open();
             p.Close();
         },
         [](VirtualUARTTest& t, Port& p) {
             // Moving the clock by the full 8000 ms fires the timer on the port thread, so the
             // ShutDown state is waited for.
             t.Advance(p, 8000);
             EXPECT_TRUE(p.WaitState(OpenState::ShutDown));
         },
         OpenState::ShutDown,
         [](Port& p) {
             EXPECT_EQ(p.device.Closes(), 1);
             EXPECT_TRUE(p.WaitThread(ThreadState::Stopped));
             // After the shutdown, the last status the application side saw is PORT_CLOSED.
             EXPECT_EQ(p.driver.Statuses().back(), UART_STATUS_PORT_CLOSED);
         }},
        {"ShutDown, application open", OpenState::ShutDown, true,
         [](VirtualUARTTest& t, Port& p) { t.ReachShutDown(p); },
         [](VirtualUARTTest&, Port& p) {
             // With the device lock held, the open returns a channel at once while the reopen
             // waits for the port thread. The network side's open count stays at 1.
             p.HoldDevice();
             EXPECT_NE(p.Open(), nullptr);
         },
         OpenState::Restarting,
         [](Port& p) {
             EXPECT_TRUE(p.uart->IsReopenPending());
             EXPECT_TRUE(p.WaitThread(ThreadState::Running));
             EXPECT_EQ(p.device.Opens(), 1);
         }},
        {"Restarting, reopenTimer", OpenState::Restarting, true,
         [](VirtualUARTTest& t, Port& p) {
             t.ReachShutDown(p);
             p.HoldDevice();
             p.Open();
             // Installed after reach, so it observes only the restart's open.
             p.device.onOpen = [&p] { p.openedOnPortThread = p.uart->IsPortThread(); };
         },
         [](VirtualUARTTest&, Port& p) {
             // Releasing the lock lets the reopen timer's open run, so the state is awaited.
             p.ReleaseDevice();
             EXPECT_TRUE(p.WaitState(OpenState::Open));
         },
         OpenState::Open,
         [](Port& p) {
             EXPECT_EQ(p.device.Opens(), 2);
             // The restart's open ran on the port thread. Its SUCCESS arrives from there, so the
             // last status is also awaited.
             EXPECT_TRUE(p.openedOnPortThread);
             EXPECT_TRUE(
                 WaitUntil([&] { return p.driver.Statuses().back() == UART_STATUS_SUCCESS; }));
         }},
        {"Restarting, application close", OpenState::Restarting, true,
         [](VirtualUARTTest& t, Port& p) {
             t.ReachShutDown(p);
             p.HoldDevice();
             p.Open();
         },
         [](VirtualUARTTest&, Port& p) {
             // The close joins the port thread, which waits for the device
             // lock held here: close from elsewhere, release once closed.
             std::thread closer([&p] { p.Close(); });
             // The close sets Closed before joining the thread. Waiting for it first makes sure
             // the lock is released only after the close has happened.
             EXPECT_TRUE(p.WaitState(OpenState::Closed));
             p.ReleaseDevice();
             closer.join();
         },
         OpenState::Closed,
         [](Port& p) {
             // The restart's open never ran: one network open in all, and nothing left pending.
             EXPECT_EQ(p.uart->GetThreadState(), ThreadState::Stopped);
             EXPECT_EQ(p.device.Opens(), 1);
             EXPECT_FALSE(p.uart->IsReopenPending());
         }},
        {"Opening, application close", OpenState::Opening, true,
         [](VirtualUARTTest&, Port& p) {
             // A close that arrives during the network side's open. Both states are taken inside
             // the hook, because after the call they would be identical.
             p.device.onOpen = [&p] {
                 p.from = p.uart->GetOpenState();
                 p.Close();
                 p.to = p.uart->GetOpenState();
             };
         },
         open, OpenState::Closed, [](Port& p) { EXPECT_EQ(p.uart->GetDriver(), nullptr); }},
    };
    // Each row gets a fresh Port, destroyed at the end of the iteration. The clock is not reset
    // between rows, but every timer is relative.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Port port(row.threadStarts);
        if (row.reach) {
            row.reach(*this, port);
        }
        // Read here only when no hook already recorded the state inside a call.
        if (!port.from) {
            port.from = port.uart->GetOpenState();
        }
        row.event(*this, port);
        if (!port.to) {
            port.to = port.uart->GetOpenState();
        }
        // Cast to int so that a mismatch prints the numeric state.
        EXPECT_EQ(static_cast<int>(*port.from), static_cast<int>(row.from));
        EXPECT_EQ(static_cast<int>(*port.to), static_cast<int>(row.to));
        row.effect(port);
    }
}

// ---- close delay --------------------------------------------------------------

TEST_F(VirtualUARTTest, CloseDelayComesFromThePortThenTheGeneralSection) {
    // A null port or general value means the key is absent.
    struct Case {
        const char* port;
        const char* general;
        int delay;
    };
    // Worked cases: no keys gives the default 8000; port "0" gives 0, so zero counts as set;
    // general "500" applies only when the port key is absent; port "250" overrides general "500".
    const Case cases[] = {
        {nullptr, nullptr, 8000}, {"0", nullptr, 0}, {nullptr, "500", 500}, {"250", "500", 250}};
    for (const Case& c : cases) {
        // Configuration persists between iterations, so both keys are removed first.
        PortConfigDelete(kPort, "PortCloseDelay");
        ConfigDelete("PortCloseDelay");
        if (c.port != nullptr) {
            PortConfigSetString(kPort, "PortCloseDelay", c.port);
        }
        if (c.general != nullptr) {
            ConfigSetString("PortCloseDelay", c.general);
        }
        Port port;
        // The delay is read from configuration during the open, so it is checked after it.
        ASSERT_NE(port.Open(), nullptr);
        EXPECT_EQ(port.uart->GetCloseDelay(), c.delay);
    }
}

// A zero delay closes the network side at the port thread's next pass, and the port then shuts
// down and its thread stops.
TEST_F(VirtualUARTTest, CloseDelayZeroClosesAtOnce) {
    PortConfigSetUnsigned(kPort, "PortCloseDelay", 0);
    Port port;
    ASSERT_NE(port.Open(), nullptr);
    port.Close();
    // No clock movement: the next pass of the port thread closes.
    EXPECT_TRUE(WaitUntil([&] { return port.device.Closes() == 1; }));
    EXPECT_TRUE(port.WaitThread(ThreadState::Stopped));
    EXPECT_EQ(port.uart->GetOpenState(), OpenState::ShutDown);
}

TEST_F(VirtualUARTTest, CloseDelayOfEightSecondsKeepsTheNetworkSideOpen) {
    Port port;
    ASSERT_NE(port.Open(), nullptr);
    port.Close();
    // At 7999 of 8000 ms, 1 ms remains and nothing is closed yet.
    Advance(port, 7999);
    EXPECT_EQ(port.NextTimer(), 1u);
    EXPECT_EQ(port.device.Closes(), 0);
    EXPECT_EQ(port.uart->GetOpenState(), OpenState::CloseDelay);
    // The last millisecond fires the timer on the port thread, so the close and the PORT_CLOSED
    // status are awaited.
    Advance(port, 1);
    EXPECT_TRUE(WaitUntil([&] { return port.device.Closes() == 1; }));
    EXPECT_TRUE(
        WaitUntil([&] { return port.driver.Statuses().back() == UART_STATUS_PORT_CLOSED; }));
    // The close is traced as the final status record.
    EXPECT_EQ(Status().back(), "Close");
}

TEST_F(VirtualUARTTest, ReopenWithinTheDelayKeepsTheConnection) {
    Port port;
    ASSERT_NE(port.Open(), nullptr);
    port.Close();
    Advance(port, 5000);
    // At 5000 of 8000 ms the delay is still running, so this open takes the reopen path.
    ASSERT_NE(port.Open(), nullptr);
    EXPECT_EQ(port.device.Reopens(), 1);
    EXPECT_EQ(port.device.Opens(), 1);
    EXPECT_EQ(port.uart->GetOpenState(), OpenState::Open);
    // The close-delay timer is gone: nothing closes later.
    EXPECT_EQ(port.NextTimer(), KtTimerGroup::kNoTimer);
    // Both opens report SUCCESS.
    EXPECT_EQ(port.driver.Statuses(), (std::vector<int>{UART_STATUS_SUCCESS, UART_STATUS_SUCCESS}));
}

TEST_F(VirtualUARTTest, RefusedReopenFailsTheOpen) {
    Port port;
    ASSERT_NE(port.Open(), nullptr);
    port.Close();
    // The network side refuses the reopen, which fails the open during the close delay.
    port.device.reopenResult = false;
    EXPECT_EQ(port.Open(), nullptr);
    EXPECT_EQ(port.uart->GetOpenState(), OpenState::Closed);
    EXPECT_EQ(port.uart->GetDriver(), nullptr);
    EXPECT_EQ(port.driver.Statuses().back(), UART_STATUS_OPEN_FAILED);
    // The application side drains from here; the port thread is gone.
    EXPECT_EQ(port.uart->GetThreadState(), ThreadState::Stopped);
}

// ---- deferred open --------------------------------------------------------------

class DeferredOpenTest : public VirtualUARTTest {
  protected:
    // port_ already exists here, but the deferred-open key is read at open time, so setting it in
    // SetUp is early enough.
    void SetUp() override {
        VirtualUARTTest::SetUp();
        ConfigSetUnsigned("DeferredPortOpen", 1);
        port_.device.deferred = true;
    }
    Port port_;
};

TEST_F(DeferredOpenTest, ReleasedByTheFirstStatus) {
    ASSERT_NE(port_.Open(), nullptr);
    EXPECT_TRUE(port_.uart->IsDeferredOpen());
    EXPECT_TRUE(port_.driver.Statuses().empty());
    EXPECT_EQ(trace_.Count(DEBUG_STATUS, kPort,
                           "Waiting for connection negotiation before releasing COM port open "
                           "request"),
              1);
    // The 60000 ms timer is kNegotiationTimeoutMs, armed while the open waits for the network
    // side's first status.
    EXPECT_EQ(port_.NextTimer(), 60000u);

    // The first reported status passes through unchanged, its text is traced, and the negotiation
    // timer is cancelled.
    port_.uart->ReportConnectionStatus(&port_.uart->ToDriver(), UART_STATUS_BAD_HOSTNAME);
    EXPECT_EQ(port_.driver.Statuses(), std::vector<int>{UART_STATUS_BAD_HOSTNAME});
    EXPECT_EQ(Status().back(), "Invalid or missing server hostname");
    EXPECT_EQ(port_.NextTimer(), KtTimerGroup::kNoTimer);
}

TEST_F(DeferredOpenTest, ReleasedAfterSixtySecondsWithoutStatus) {
    ASSERT_NE(port_.Open(), nullptr);
    Advance(port_, 59999);
    // At 59999 ms, 1 ms remains and the open is still held.
    EXPECT_EQ(port_.NextTimer(), 1u);
    EXPECT_TRUE(port_.driver.Statuses().empty());
    Advance(port_, 1);
    EXPECT_TRUE(WaitUntil([&] { return !port_.driver.Statuses().empty(); }));
    // At the timeout the open is released with PORT_NOT_AVAILABLE, while the port itself stays
    // Open.
    EXPECT_EQ(port_.driver.Statuses(), std::vector<int>{UART_STATUS_PORT_NOT_AVAILABLE});
    EXPECT_EQ(port_.uart->GetOpenState(), OpenState::Open);
}

TEST_F(DeferredOpenTest, FailureReportedDuringTheOpenLetsTheApplicationSideGo) {
    // A failure reported while the network side is still inside its open.
    port_.device.onOpen = [this] {
        port_.uart->ReportConnectionStatus(&port_.uart->ToDriver(), UART_STATUS_REFUSED);
    };
    // The application side sees REFUSED and then OPEN_FAILED. The network side is closed again,
    // both channels are unlinked, the thread stops and no timer remains.
    EXPECT_EQ(port_.Open(), nullptr);
    EXPECT_EQ(port_.driver.Statuses(),
              (std::vector<int>{UART_STATUS_REFUSED, UART_STATUS_OPEN_FAILED}));
    EXPECT_EQ(port_.device.Closes(), 1);
    EXPECT_EQ(port_.uart->GetOpenState(), OpenState::Closed);
    EXPECT_EQ(port_.uart->GetDriver(), nullptr);
    EXPECT_EQ(port_.uart->ToDevice().GetSource(), nullptr);
    EXPECT_EQ(port_.uart->ToDriver().GetDestination(), nullptr);
    EXPECT_EQ(port_.uart->GetThreadState(), ThreadState::Stopped);
    EXPECT_EQ(port_.NextTimer(), KtTimerGroup::kNoTimer);
}

TEST_F(VirtualUARTTest, WithoutDeferredOpenEveryStatusPassesAsSuccess) {
    Port port;
    // The fake still reports as a deferred device, but DeferredPortOpen is not set, so the port
    // ignores that.
    port.device.deferred = true;  // but DeferredPortOpen is 0
    ASSERT_NE(port.Open(), nullptr);
    EXPECT_FALSE(port.uart->IsDeferredOpen());
    // Without deferred open, a later report reaches the application side as SUCCESS, and no status
    // text is traced for it.
    port.uart->ReportConnectionStatus(&port.uart->ToDriver(), UART_STATUS_DROPPED);
    EXPECT_EQ(port.driver.Statuses(), (std::vector<int>{UART_STATUS_SUCCESS, UART_STATUS_SUCCESS}));
    EXPECT_EQ(trace_.Count(DEBUG_STATUS, kPort, "Server network connection dropped"), 0);
}

// ---- line settings --------------------------------------------------------------

TEST_F(VirtualUARTTest, SettingsReadAtOpenAndTraced) {
    using Keys = std::map<std::string, std::string>;
    // keys are set per port before the open. records run from the header to the line record.
    // errors are the error records expected.
    struct Case {
        Keys keys;
        std::vector<std::string> records;
        std::vector<std::string> errors;
    };
    const std::string lines0 = "DTR: 0 RTS: 0 CTS: 0 DSR: 0 CD: 0 ";
    const Case cases[] = {
        {{}, {"Current UART Settings:", "Baud: 00009600", "Framing: 08,N,1", lines0}, {}},
        {{{"DataLength", "5"}, {"StopBits", "1.5"}},
         {"Current UART Settings:", "Baud: 00009600", "Framing: 05,N,1.5", lines0},
         {}},
        {{{"DataLength", "8"}, {"StopBits", "1.5"}},
         {"Current UART Settings:", "Baud: 00009600", "Framing: 08,N,1", lines0},
         {}},
        {{{"Baud", "115200"}, {"Parity", "Even"}, {"DataLength", "7"}, {"StopBits", "2"}},
         {"Current UART Settings:", "Baud: 00115200", "Framing: 07,E,2", lines0},
         {}},
        {{{"Parity", "SPACE"}, {"InFlow", "DTR"}, {"OutFlow", "dsr"}},
         {"Current UART Settings:", "Baud: 00009600", "Framing: 08,S,1", "DTRFlow: 1 DSRFlow: 1 ",
          lines0},
         {}},
        {{{"DTR", "1"}, {"RTS", "1"}, {"InFlow", "rts"}, {"OutFlow", "cts"}},
         {"Current UART Settings:", "Baud: 00009600", "Framing: 08,N,1", "RTSFlow: 1 CTSFlow: 1 ",
          "DTR: 1 RTS: 1 CTS: 0 DSR: 0 CD: 0 "},
         {}},
        {{{"InFlow", "xonxoff"}, {"OutFlow", "XonXoff"}},
         {"Current UART Settings:", "Baud: 00009600", "Framing: 08,N,1",
          "InXONFlow: 1 OutXONFlow: 1 ", lines0},
         {}},
        {{{"DataLength", "9"},
          {"Parity", "x"},
          {"StopBits", "3"},
          {"DTR", "on"},
          {"RTS", "2"},
          {"InFlow", "bad"},
          {"OutFlow", "worse"}},
         {"Current UART Settings:", "Baud: 00009600", "Framing: 08,N,1", lines0},
         {"Invalid data length 9", "Invalid parity x", "Invalid stop bits 3",
          "Invalid dtr state on", "Invalid rts state 2", "Invalid input flow bad",
          "Invalid output flow worse"}},
    };
    for (const Case& c : cases) {
        // Each case is labelled by its Framing record.
        SCOPED_TRACE(c.records[2]);
        // The trace capture and the configuration carry over between iterations, so both are
        // reset.
        trace_.Clear();
        for (const char* key :
             {"Baud", "DataLength", "Parity", "StopBits", "DTR", "RTS", "InFlow", "OutFlow"}) {
            PortConfigDelete(kPort, key);
        }
        for (const auto& [key, value] : c.keys) {
            PortConfigSetString(kPort, key, value);
        }
        Port port;
        ASSERT_NE(port.Open(), nullptr);
        EXPECT_EQ(SettingsRecords(), c.records);
        EXPECT_EQ(Errors(), c.errors);
        // The driver record names kDriverName and kDriverVersion, once per open.
        EXPECT_EQ(trace_.Count(DEBUG_STATUS, kPort, "Driver: portvaned 4.0"), 1);
    }
}

TEST_F(VirtualUARTTest, SettingsPersistAndInvalidValuesKeepThePreviousOnes) {
    // The first open takes these values; the second open sees a removed key and two invalid
    // values.
    PortConfigSetString(kPort, "DataLength", "7");
    PortConfigSetString(kPort, "InFlow", "rts");
    PortConfigSetString(kPort, "Parity", "odd");
    Port port;
    ASSERT_NE(port.Open(), nullptr);
    port.Close();
    PortConfigDelete(kPort, "DataLength");
    // Invalid values keep the previous settings and log an error. The removed DataLength also
    // keeps 7, with no error.
    PortConfigSetString(kPort, "InFlow", "sideways");
    PortConfigSetString(kPort, "Parity", "?");
    ASSERT_NE(port.Open(), nullptr);
    // Parity is returned as its letter.
    EXPECT_EQ(port.uart->GetDataBits(), 7);
    EXPECT_EQ(port.uart->GetFlow(), static_cast<unsigned>(FLOW_IN_RTS));
    EXPECT_EQ(port.uart->GetParity(), 'O');
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"Invalid parity ?", "Invalid input flow sideways"}));
}

TEST_F(VirtualUARTTest, SevenDataBitsMaskBothDirections) {
    PortConfigSetString(kPort, "DataLength", "7");
    Port port;
    ASSERT_NE(port.Open(), nullptr);
    // With seven data bits the top bit is cleared in both directions: 0xC1 becomes 0x41, 0xFF
    // becomes 0x7F, 0x80 becomes 0x00 and 0xBF becomes 0x3F.
    const uint8_t up[] = {0xC1, 0xFF, 0x41};
    const uint8_t down[] = {0x80, 0xBF};
    // Write still returns the full count of bytes it was given.
    EXPECT_EQ(port.uart->ToDevice().Write(up, 3), 3);
    EXPECT_EQ(port.uart->ToDriver().Write(down, 2), 2);
    EXPECT_EQ(port.device.Received(), std::string("\x41\x7F\x41"));
    // The expected string is built with an explicit length of 2 so that the 0x00 byte is kept.
    // Only the data toward the network side shows as a write record, and with the masked bytes.
    EXPECT_EQ(port.driver.Received(), std::string("\x00\x3F", 2));
    // The trace shows what the receiver got.
    EXPECT_EQ(trace_.Texts(DEBUG_WRITE, kPort), std::vector<std::string>{"\x41\x7F\x41"});
}

// ---- reports from the network side ---------------------------------------------

TEST_F(VirtualUARTTest, ModemStatusIsTracedPassedOnAndKept) {
    Port port;
    ASSERT_NE(port.Open(), nullptr);
    trace_.Clear();
    // values CTS|RING with mask CTS|CD: only the masked lines are traced, as "CTS: 1 CD: 0 ", and
    // RING is not kept.
    port.uart->ReportModemStatus(&port.uart->ToDriver(), LINE_CTS | LINE_RING, LINE_CTS | LINE_CD);
    // A zero mask changes nothing and traces nothing, but the report is still passed on.
    port.uart->ReportModemStatus(&port.uart->ToDriver(), LINE_DSR, 0);
    // The network side's private ready bit alone is passed on but shows no
    // (empty) record.
    port.uart->ReportModemStatus(&port.uart->ToDriver(), 0x4000, 0x4000);
    // Only the first report produced a record.
    EXPECT_EQ(Status(), std::vector<std::string>{"CTS: 1 CD: 0 "});
    EXPECT_EQ(port.device.modem.size(), 0u);
    ASSERT_EQ(port.driver.modem.size(), 3u);
    EXPECT_EQ(port.driver.modem[0], std::make_pair(static_cast<unsigned>(LINE_CTS | LINE_RING),
                                                   static_cast<unsigned>(LINE_CTS | LINE_CD)));
    // Every report goes to the application side unchanged and none to the network side. Kept are
    // CTS from the first report and the bit from the third.
    EXPECT_EQ(port.uart->GetLines(), static_cast<unsigned>(LINE_CTS | 0x4000));
}

// ---- binding --------------------------------------------------------------------

TEST_F(VirtualUARTTest, DeviceRefusedByAnOpenDriverIsUndone) {
    VirtualUART uart(kPort);
    FakeUARTClient driver;
    FakeUARTClient device;
    // With no network side bound yet, the open is left pending and returns toDevice.
    EXPECT_EQ(uart.AttachDriver(&driver, 0), &uart.ToDevice());  // pending: no network side
    driver.openResult = false;
    // The pending open is retried when the network side binds. The application side refuses it, so
    // the binding is undone and both channels are unlinked.
    EXPECT_EQ(uart.AttachDevice(&device), nullptr);
    EXPECT_EQ(uart.GetDevice(), nullptr);
    EXPECT_EQ(uart.ToDriver().GetSource(), nullptr);
    EXPECT_EQ(uart.ToDevice().GetDestination(), nullptr);
    driver.openResult = true;
    // Once the open is accepted, the binding succeeds and returns toDriver.
    EXPECT_EQ(uart.AttachDevice(&device), &uart.ToDriver());
    uart.DetachDevice(&device);
    // Detaching the network side closes the attached application side once.
    EXPECT_EQ(driver.Closes(), 1);
    EXPECT_EQ(uart.GetDevice(), nullptr);
    uart.DetachDriver(&driver);
    EXPECT_EQ(uart.GetDriver(), nullptr);
}

TEST_F(VirtualUARTTest, DestructionUnbindsBothSides) {
    Port port;
    ASSERT_NE(port.Open(), nullptr);
    port.uart.reset();
    // Destroying an open port unbinds each fake exactly once.
    EXPECT_EQ(port.device.unbinds, 1);
    EXPECT_EQ(port.driver.unbinds, 1);
}

// ---- port thread ----------------------------------------------------------------

TEST_F(VirtualUARTTest, ThreadStartsStopsAndRestarts) {
    VirtualUART uart(kPort);
    // A thread that never started cannot be stopped.
    EXPECT_FALSE(uart.StopThread(true));
    EXPECT_TRUE(uart.StartThread());
    EXPECT_TRUE(uart.StartThread());
    EXPECT_TRUE(WaitUntil([&] { return uart.GetThreadState() == ThreadState::Running; }));
    // With join, StopThread returns only after the thread has left, so the state is already
    // Stopped.
    EXPECT_FALSE(uart.StopThread(true));  // joined: stopped by now
    EXPECT_EQ(uart.GetThreadState(), ThreadState::Stopped);
    // Told to stop and started again before it left: it goes on running.
    EXPECT_TRUE(uart.StartThread());
    // Without join, the thread may still be Stopping when StartThread turns it back to Running.
    uart.StopThread(false);
    EXPECT_TRUE(uart.StartThread());
    EXPECT_TRUE(WaitUntil([&] { return uart.GetThreadState() == ThreadState::Running; }));
}

TEST_F(VirtualUARTTest, ThreadThatCannotStartIsReported) {
    UnstartableUART uart(kPort);
    EXPECT_FALSE(uart.StartThread());
    EXPECT_EQ(uart.GetThreadState(), ThreadState::Stopped);
    // The failed launch is traced once, and the state stays Stopped.
    EXPECT_EQ(Errors(), std::vector<std::string>{"Unable to launch pty thread"});
}

TEST_F(VirtualUARTTest, RestartWithoutAThreadFailsTheOpen) {
    Port port(false);
    // The reopen flag restarts the port on its thread, which cannot start.
    EXPECT_EQ(port.uart->AttachDriver(&port.driver, 1), nullptr);
    // The reopen flag routes the open to the restart on the port thread. That thread cannot start,
    // so the open fails at once, before the network side is opened.
    EXPECT_EQ(port.uart->GetOpenState(), OpenState::Closed);
    EXPECT_FALSE(port.uart->IsReopenPending());
    EXPECT_EQ(port.uart->GetDriver(), nullptr);
    EXPECT_EQ(port.driver.Statuses(), std::vector<int>{UART_STATUS_OPEN_FAILED});
    EXPECT_EQ(port.device.Opens(), 0);
}

TEST_F(VirtualUARTTest, ClockGoingBackIsTracedAsRollover) {
    VirtualUART uart(kPort);
    ASSERT_TRUE(uart.StartThread());
    // Each step back that lands while the thread waits shows as a rollover.
    EXPECT_TRUE(WaitUntil([&] {
        // Steps back 1000 ms on each try until one lands while the thread is waiting.
        clock_.Set(clock_.NowMs() - 1000);
        uart.GetTimerGroup()->GetEvent().Signal();
        // Gives the port thread time to wake up and compare the time before the next check.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return trace_.Count(DEBUG_STATUS, kPort, "Timer Rollover") > 0;
    }));
}

}  // namespace
