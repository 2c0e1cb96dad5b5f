#include "daemon/redirect/DCERedirector.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/config/RegistryCache.h"
#include "common/config/ScratchRoot.h"
#include "common/runtime/SocketTestSupport.h"
#include "daemon/ports/PortStatus.h"
#include "daemon/ports/UARTBits.h"
#include "daemon/ports/UARTTestSupport.h"
#include "daemon/ports/VirtualUART.h"

namespace {

// A redirector on a UART that is wired but never opened, so no port thread
// runs: the test drives the port's loop itself on a manual clock. Dials go
// to a closed port of 127.0.0.1 and fail at once.
class DCERedirectorTest : public ::testing::Test {
  protected:
    DCERedirectorTest() {
        ClockSource::Install(&clock_);
        driver_.realLock = false;
        uart_ = std::make_unique<VirtualUART>("tty1");
        uart_->AttachDriver(&driver_, 0);
        dce_ = std::make_unique<DCERedirector>(uart_.get(), &uart_->GetSelectManager(), nullptr);
        uint16_t closed = 0;
        closedPort_ = sockettest::RawClosedPort(&closed);
        Set("ServerAddress", "127.0.0.1[" + std::to_string(closed) + "]");
    }
    ~DCERedirectorTest() override {
        dce_.reset();
        uart_.reset();
        for (int fd : {closedPort_, listener_, peer_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        ClockSource::Install(nullptr);
    }

    void Set(const std::string& key, const std::string& value) {
        PortConfigSetString("tty1", key, value);
    }
    void SetGeneral(const std::string& key, const std::string& value) {
        ConfigSetString(key, value);
    }

    // One pass of the port's loop: due timers, then the descriptors.
    void RunFor(int ms) {
        KtTimerGroup& group = *uart_->GetTimerGroup();
        for (int i = 0; i < ms; ++i) {
            while (group.TimeToNextTimer() == 0) {
                group.RunExpiredTimers(false);
            }
            uart_->GetSelectManager().Poll(1);
        }
    }
    void Advance(uint32_t ms) {
        clock_.Advance(ms);
        RunFor(20);
    }

    // The delays the retry traces announced, in order.
    std::vector<int> Retries() {
        std::vector<int> delays;
        static const std::regex kRetry("Connect failed, will retry in (\\d+) ms");
        for (const std::string& text : trace_.Texts(DEBUG_STATUS, "tty1")) {
            std::smatch m;
            if (std::regex_match(text, m, kRetry)) {
                delays.push_back(std::stoi(m[1]));
            }
        }
        return delays;
    }
    // Walks the back-off: lets each announced retry come and fail.
    std::vector<int> FailRetries(size_t count) {
        RunFor(50);
        while (Retries().size() < count) {
            size_t before = Retries().size();
            if (before == 0) {
                return {};
            }
            Advance(static_cast<uint32_t>(Retries().back()));
            RunFor(50);
            if (Retries().size() == before) {
                return Retries();
            }
        }
        return Retries();
    }

    // Points the port at a listening socket of the test and accepts the
    // redirector's dial; true once the connection is established.
    bool Connect() {
        uint16_t port = 0;
        listener_ = sockettest::RawListener(&port);
        Set("ServerAddress", "127.0.0.1[" + std::to_string(port) + "]");
        if (!dce_->OpenDevice(uart_.get())) {
            return false;
        }
        RunFor(20);
        peer_ = sockettest::RawAccept(listener_);
        for (int i = 0; i < 100 && dce_->Pump().GetState() != DataPump::Online; ++i) {
            RunFor(10);
        }
        return peer_ >= 0 && dce_->Pump().GetState() == DataPump::Online;
    }

    ScratchRoot root_;
    TraceCapture trace_;
    int closedPort_ = -1;
    int listener_ = -1;
    int peer_ = -1;
    ManualClock clock_{500000};
    FakeUARTClient driver_;
    std::unique_ptr<VirtualUART> uart_;
    std::unique_ptr<DCERedirector> dce_;
};

TEST_F(DCERedirectorTest, RetriesBackOffFromTenMsAndNeverPassTheMaximum) {
    Set("AutoReconnect", "1");
    SetGeneral("MaxReconnectDelay", "5000");
    ASSERT_TRUE(dce_->OpenDevice(uart_.get()));
    std::vector<int> delays = FailRetries(7);
    ASSERT_EQ(delays.size(), 7u);
    EXPECT_EQ(delays[0], 10);
    EXPECT_EQ(delays[1], 1000);
    // Doubling with up to an eighth taken off.
    EXPECT_GE(delays[2], 1750);
    EXPECT_LE(delays[2], 2000);
    EXPECT_GE(delays[3], 3062);
    EXPECT_LE(delays[3], 4000);
    for (size_t i = 4; i < delays.size(); ++i) {
        EXPECT_EQ(delays[i], 5000) << i;
    }
    EXPECT_TRUE(dce_->ReconnectPending());
}

TEST_F(DCERedirectorTest, AMaximumBelowAHundredMsCountsAsAHundred) {
    Set("AutoReconnect", "1");
    SetGeneral("MaxReconnectDelay", "0");
    ASSERT_TRUE(dce_->OpenDevice(uart_.get()));
    EXPECT_EQ(dce_->MaxReconnectDelay(), DCERedirector::kMinMaxReconnectDelayMs);
    EXPECT_EQ(FailRetries(4), (std::vector<int>{10, 100, 100, 100}));
}

TEST_F(DCERedirectorTest, TheBackOffResetsOnlyAfterAnEstablishedConnectionLasts) {
    Set("AutoReconnect", "1");
    SetGeneral("ReconnectLatencyValue", "1000");
    ASSERT_TRUE(dce_->OpenDevice(uart_.get()));
    ASSERT_EQ(FailRetries(3).size(), 3u);
    ASSERT_NE(dce_->ReconnectDelay(), 0);

    // The line came up, but login and negotiation are still under way.
    dce_->OnLineUp(1, 9600, 9600);
    Advance(5000);
    EXPECT_NE(dce_->ReconnectDelay(), 0);
    EXPECT_TRUE(dce_->ReconnectPending());

    // Established: the application's data goes out at once, and the
    // back-off resets once the connection has lasted.
    dce_->OnConnected();
    EXPECT_FALSE(dce_->ReconnectPending());
    Advance(999);
    EXPECT_NE(dce_->ReconnectDelay(), 0);
    Advance(2);
    EXPECT_EQ(dce_->ReconnectDelay(), 0);
}

TEST_F(DCERedirectorTest, AFailureWithoutRetriesPulsesDSRAndCarrierAndReportsFrameErrors) {
    ASSERT_TRUE(dce_->OpenDevice(uart_.get()));
    RunFor(50);
    driver_.modem.clear();
    for (int i = 0; i < 10; ++i) {
        Advance(50);
    }
    ASSERT_FALSE(driver_.modem.empty());
    EXPECT_EQ(driver_.modem.back().first & (LINE_DSR | LINE_CD),
              static_cast<unsigned>(LINE_DSR | LINE_CD));
    for (int i = 0; i < 10; ++i) {
        Advance(50);
    }
    EXPECT_EQ(driver_.modem.back().first & (LINE_DSR | LINE_CD), 0u);
    size_t frames = 0;
    for (unsigned bits : driver_.lineErrors) {
        frames += (bits & CE_FRAME) != 0 ? 1 : 0;
    }
    // Every 150 ms over the second that passed.
    EXPECT_GE(frames, 6u);
    EXPECT_TRUE(Retries().empty());
}

TEST_F(DCERedirectorTest, NoServerAndNoIncomingPortIsABadHostName) {
    Set("ServerAddress", "");
    ASSERT_TRUE(dce_->OpenDevice(uart_.get()));
    std::vector<std::string> texts = trace_.Texts(DEBUG_STATUS, "tty1");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "No server specified"), texts.end());
}

TEST_F(DCERedirectorTest, DroppingDTRSendsTheModemEscapeBetweenGuardTimes) {
    Set("DTREmulation", "1");
    ASSERT_TRUE(Connect());
    dce_->SetModemControl(LINE_DTR, LINE_DTR);
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(dce_->ReceiveData(hello, 2), 2);
    EXPECT_EQ(sockettest::RawRead(peer_, 2), "hi");

    dce_->SetModemControl(0, LINE_DTR);
    // The application's data waits for the whole sequence.
    const uint8_t later[] = {'x'};
    EXPECT_EQ(dce_->ReceiveData(later, 1), 0);
    for (int i = 0; i < 7; ++i) {
        Advance(500);
    }
    EXPECT_EQ(sockettest::RawRead(peer_, 3, 50), "");
    Advance(600);
    EXPECT_EQ(sockettest::RawRead(peer_, 3), "+++");
    EXPECT_EQ(dce_->ReceiveData(later, 1), 0);
    for (int i = 0; i < 8; ++i) {
        Advance(500);
    }
    EXPECT_EQ(dce_->ReceiveData(later, 1), 1);
    EXPECT_EQ(sockettest::RawRead(peer_, 1), "x");
}

TEST_F(DCERedirectorTest, ClosingThePortHangsUp) {
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(dce_->CloseDevice(uart_.get()));
    RunFor(20);
    char byte;
    // End of stream: the server's port is free for its next client.
    ASSERT_TRUE(sockettest::Readable(peer_, 2000));
    EXPECT_EQ(recv(peer_, &byte, 1, 0), 0);
}

// An idle port (never opened, or opened and closed again) holds no data
// buffer, neither its receive ring nor its Telnet engine's queues; a reopen
// while the connection lasts keeps what it has, with what is queued in it.
TEST_F(DCERedirectorTest, DataBuffersExistOnlyWhileThePortIsOpen) {
    Set("TelnetMode", "1");
    EXPECT_EQ(dce_->RxRing().Capacity(), 0u);
    EXPECT_FALSE(dce_->Pump().Engine().HoldsBuffers());
    ASSERT_TRUE(Connect());
    EXPECT_EQ(dce_->RxRing().Capacity(), static_cast<unsigned>(DCERedirector::kRingSize));
    // The opening negotiation went through the engine's queue.
    EXPECT_TRUE(dce_->Pump().Engine().HoldsBuffers());

    // The application takes nothing: the server's bytes wait in the ring.
    driver_.acceptLimit = 0;
    sockettest::RawSend(peer_, "queued");
    for (int i = 0; i < 100 && dce_->RxRing().Count() < 6; ++i) {
        RunFor(10);
    }
    ASSERT_EQ(dce_->RxRing().Count(), 6u);
    ASSERT_TRUE(dce_->ReopenDevice(uart_.get()));
    EXPECT_EQ(dce_->RxRing().Count(), 6u);
    EXPECT_TRUE(dce_->Pump().Engine().HoldsBuffers());

    ASSERT_TRUE(dce_->CloseDevice(uart_.get()));
    EXPECT_EQ(dce_->RxRing().Capacity(), 0u);
    EXPECT_EQ(dce_->RxRing().Count(), 0u);
    EXPECT_FALSE(dce_->Pump().Engine().HoldsBuffers());
    close(peer_);
    peer_ = -1;
    close(listener_);
    listener_ = -1;

    // The next use gets a fresh ring, and data flows through it again.
    driver_.acceptLimit = 1 << 20;
    ASSERT_TRUE(Connect());
    EXPECT_EQ(dce_->RxRing().Capacity(), static_cast<unsigned>(DCERedirector::kRingSize));
    EXPECT_TRUE(dce_->Pump().Engine().HoldsBuffers());
    sockettest::RawSend(peer_, "again");
    for (int i = 0; i < 100 && driver_.received.find("again") == std::string::npos; ++i) {
        RunFor(10);
    }
    EXPECT_NE(driver_.received.find("again"), std::string::npos);
    EXPECT_EQ(driver_.received.find("queued"), std::string::npos);
}

struct EmulationCase {
    const char* name;
    int select;
    const char* dcdType;
    unsigned serverValues;
    unsigned reported;  // of DSR|CD|CTS, what reaches the application
};

class DCERedirectorEmulationTest : public DCERedirectorTest,
                                   public ::testing::WithParamInterface<EmulationCase> {};

TEST_P(DCERedirectorEmulationTest, ServerLinesAreFilteredByEmulation) {
    const EmulationCase& c = GetParam();
    Set("DCDDSREmulation", std::to_string(c.select));
    Set("DCDEmulationType", c.dcdType);
    ASSERT_TRUE(dce_->OpenDevice(uart_.get()));
    driver_.modem.clear();
    dce_->OnModemStatus(c.serverValues, LINE_DSR | LINE_CD | LINE_CTS);
    unsigned mask = 0;
    for (const auto& change : driver_.modem) {
        mask |= change.second;
    }
    EXPECT_EQ(mask & (LINE_DSR | LINE_CD | LINE_CTS), c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DCERedirectorEmulationTest,
    ::testing::Values(
        // Nothing emulated: every line that differs follows the server.
        EmulationCase{"FollowServer", 0, "0", LINE_CD | LINE_DSR | LINE_CTS, LINE_CD},
        // DCD held high: the server's DCD is ignored, its DSR still passes.
        EmulationCase{"DCDHeldHigh", 4, "1", 0, LINE_DSR | LINE_CTS},
        EmulationCase{"DCDTracksConnection", 4, "2", LINE_CD | LINE_DSR | LINE_CTS, 0}),
    [](const ::testing::TestParamInfo<EmulationCase>& info) { return info.param.name; });

}  // namespace
