/*
 * Drives a real PTYRedirector, with its listener and a recording DCE device on the network side,
 * through a pseudo-terminal the test opens the way an application would. SetUp starts the
 * listener, builds the port and publishes its pty; OpenApp opens the published slave and waits
 * until the DCE saw one open and the device is no longer waiting on it. Each test then writes on
 * the application side and checks what the DCE received, or has the DCE send and reads it back.
 * The follow tests run twice: with the port's FollowApplicationSettings set, and without it.
 */
#include "daemon/ports/PTYDevice.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>

#include "daemon/ports/PTYConnectionListener.h"
#include "daemon/ports/PTYRedirector.h"
#include "daemon/ports/PTYTestSupport.h"
#include "daemon/ports/UARTTestSupport.h"
#include "daemon/ports/VirtualUARTChannel.h"

namespace {

// The port's name, used both for its published device path and for matching trace lines.
const char* const kPort = "tty0";

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // Byte i is (7*i + i/251) mod 256: i=1 gives 7, i=251 gives 1758 & 255 = 222. The i/251
        // term stops the sequence repeating every 256 bytes, so bytes lost or repeated in whole
        // blocks do not compare equal.
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

// A port whose application side is opened by the test as an application.
class PTYDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Started first: CreatePty registers the new master with the listener before publishing
        // it.
        ASSERT_TRUE(listener_.Start());
        port_ = std::make_unique<PTYRedirector>(kPort, &factory_, &listener_);
        ASSERT_TRUE(port_->CreatePty());
        // The cast holds only because factory_ builds RecordingDCEDevice objects.
        dce_ = static_cast<RecordingDCEDevice*>(port_->GetDCEDevice());
    }
    void TearDown() override {
        if (app_ >= 0) {
            close(app_);
        }
        // The port goes before the listener stops, so its Close can still Forget and Unwatch with
        // it.
        port_.reset();
        listener_.Stop();
    }
    void OpenApp() {
        app_ = OpenApplication(root_.Dev(kPort));
        ASSERT_GE(app_, 0);
        ASSERT_TRUE(WaitUntil([&] { return dce_->Opens() == 1; }));
        // Both waits are needed: the DCE counting the open does not yet mean the device has its
        // answer to it.
        ASSERT_TRUE(WaitUntil([&] { return !port_->GetDevice().IsOpenPending(); }));
    }
    // Writes all of `bytes` to the application's side, waiting while the
    // kernel is full; returns what went.
    size_t WriteAll(const std::string& bytes, int timeoutMs = 10000) {
        size_t done = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (done < bytes.size() && std::chrono::steady_clock::now() < end) {
            // A write that takes nothing waits up to 10 ms for room, then retries until the
            // deadline, so the count returned can be short.
            ssize_t n = write(app_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                struct pollfd p = {app_, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
        return done;
    }

    ScratchRoot root_;
    TraceCapture trace_;
    RecordingDCEFactory factory_;
    PTYConnectionListener listener_;
    std::unique_ptr<PTYRedirector> port_;
    RecordingDCEDevice* dce_ = nullptr;
    int app_ = -1;
};

TEST_F(PTYDeviceTest, ANetworkSideThatTakesNothingHoldsTheApplicationBack) {
    // The network side accepts no bytes, so the device's channel toward it must block.
    dce_->Accept(0);
    OpenApp();
    std::string bytes = Pattern(100000);
    // The kernel takes only a few kilobytes while nothing is read.
    size_t first = WriteAll(bytes, 300);
    ASSERT_LT(first, bytes.size());
    EXPECT_TRUE(WaitUntil([&] { return port_->GetUART().ToDevice().IsBlocked(); }));
    EXPECT_EQ(dce_->Received(), "");

    // Once the network side takes again and pulls, everything arrives once
    // and in order.
    dce_->Accept(INT_MAX);
    std::string rest = bytes.substr(first);
    ASSERT_EQ(WriteAll(rest) + first, bytes.size());
    EXPECT_TRUE(WaitUntil([&] { return dce_->Received().size() >= bytes.size(); }, 10000));
    EXPECT_TRUE(dce_->Received() == bytes);
    EXPECT_FALSE(port_->GetUART().ToDevice().IsBlocked());
}

TEST_F(PTYDeviceTest, AfterAPullTheApplicationsLaterWritesAreReadByThemselves) {
    dce_->Accept(0);
    OpenApp();
    ASSERT_EQ(WriteAll("first"), 5u);
    ASSERT_TRUE(WaitUntil([&] { return port_->GetUART().ToDevice().IsBlocked(); }));
    // Waits in the kernel: the pull reads it with a short read, which ends
    // the pass with reading switched on again.
    ASSERT_EQ(WriteAll("-more"), 5u);
    // Accepts everything and resumes the blocked channel once, which makes the device pull what
    // waits in the kernel.
    dce_->AcceptAndResumeOnce(INT_MAX);
    ASSERT_TRUE(WaitUntil([&] { return dce_->Received() == "first-more"; }));
    ASSERT_EQ(WriteAll("-last"), 5u);
    EXPECT_TRUE(WaitUntil([&] { return dce_->Received() == "first-more-last"; }));
}

TEST_F(PTYDeviceTest, AFullMasterHoldsNetworkDataUntilTheApplicationReads) {
    OpenApp();
    std::string bytes = Pattern(200000);
    // 200000 bytes is more than the master can hold while the application reads nothing.
    dce_->Send(bytes);
    // Nothing reads: the master fills and the network side keeps the rest.
    EXPECT_TRUE(WaitUntil([&] { return port_->GetUART().ToDriver().IsBlocked(); }));
    EXPECT_GT(dce_->Unsent(), 0u);
    std::string got = ReadFor(app_, bytes.size(), 10000);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
    EXPECT_EQ(dce_->Unsent(), 0u);
}

TEST_F(PTYDeviceTest, BytesWrittenBeforeTheCloseStillArrive) {
    OpenApp();
    ASSERT_EQ(write(app_, "last words", 10), 10);
    // The close must not lose the bytes written just before it.
    close(app_);
    app_ = -1;
    EXPECT_TRUE(WaitUntil([&] { return dce_->Received() == "last words"; }));
    // One watch again means the close was followed by a fresh pty that the listener is watching.
    EXPECT_TRUE(WaitUntil([&] { return listener_.WatchCount() == 1; }));
}

TEST_F(PTYDeviceTest, DetachIgnoresAStaleDescriptor) {
    OpenApp();
    int master = port_->GetMasterFd();
    // A descriptor that is not the attached master must leave the device attached.
    EXPECT_FALSE(port_->GetDevice().Detach(master + 1000));
    EXPECT_EQ(port_->GetDevice().GetFd(), master);
    EXPECT_TRUE(port_->GetDevice().Detach(master));
    EXPECT_EQ(port_->GetDevice().GetFd(), -1);
    EXPECT_EQ(port_->GetDevice().GetChannel(), nullptr);
    EXPECT_FALSE(port_->GetDevice().Detach(master));
    // Data for a detached device is dropped as if delivered.
    EXPECT_EQ(port_->GetDevice().ReceiveData(reinterpret_cast<const uint8_t*>("x"), 1), 1);
}

// ---- following the application's line settings ------------------------------

class PTYDeviceFollowTest : public PTYDeviceTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        PTYDeviceTest::SetUp();
        if (GetParam()) {
            // Only the parameterised "true" case turns following on, before the application opens
            // the port.
            root_.Cache().SetPortValue(kPort, "FollowApplicationSettings", "1");
        }
    }
    void SetSpeed(speed_t speed, bool twoStopBits) {
        struct termios t;
        ASSERT_EQ(tcgetattr(app_, &t), 0);
        // Sets input and output speed together; CSTOPB chooses two stop bits instead of one.
        cfsetspeed(&t, speed);
        if (twoStopBits) {
            t.c_cflag |= CSTOPB;
        } else {
            t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        }
        ASSERT_EQ(tcsetattr(app_, TCSANOW, &t), 0);
    }
};

TEST_P(PTYDeviceFollowTest, SettingsMadeBeforeAWriteReachTheNetworkSideBeforeIt) {
    bool follow = GetParam();
    OpenApp();
    EXPECT_EQ(port_->GetDevice().IsFollowing(), follow);
    SetSpeed(B19200, true);
    ASSERT_EQ(WriteAll("x"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return dce_->Received() == "x"; }));
    // Applied before the byte was delivered, not merely by now.
    EXPECT_EQ(dce_->GetBaud(), follow ? 19200 : 9600);
    int parity = 0;
    int dataBits = 0;
    int stopBits = 0;
    dce_->GetFraming(&parity, &dataBits, &stopBits);
    EXPECT_EQ(stopBits, follow ? 2 : 1);
    EXPECT_EQ(port_->GetUART().GetBaud(), follow ? 19200 : 9600);
    // Each change is traced exactly once when followed, never when not.
    EXPECT_EQ(trace_.Count(DEBUG_STATUS, kPort, "Baud: 00019200"), follow ? 1 : 0);
    EXPECT_EQ(trace_.Count(DEBUG_STATUS, kPort, "Framing: 08,N,2"), follow ? 1 : 0);
}

TEST_P(PTYDeviceFollowTest, AChangeWhileIdleIsTakenByThePoll) {
    bool follow = GetParam();
    OpenApp();
    SetSpeed(B57600, false);
    if (follow) {
        // Nothing written: only the poll can have seen it.
        EXPECT_TRUE(WaitUntil([&] { return dce_->GetBaud() == 57600; }));
        EXPECT_EQ(dce_->Received(), "");
    } else {
        ASSERT_EQ(WriteAll("y"), 1u);
        ASSERT_TRUE(WaitUntil([&] { return dce_->Received() == "y"; }));
        EXPECT_EQ(dce_->GetBaud(), 9600);
    }
}

INSTANTIATE_TEST_SUITE_P(Key, PTYDeviceFollowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Following" : "NotFollowing");
                         });

}  // namespace
