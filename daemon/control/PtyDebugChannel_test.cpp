/*
 * Drives a PtyDebugChannel against a monitor of its own and an in-memory connection, with the test
 * playing the socket's thread by hand: Pump runs due timers and writable events until enough lines
 * arrive. The connection can take only part of each write (accept) to act as a slow reader, or
 * hang inside Write to act as a stuck socket while other threads go on logging. The cases check
 * that held records go out before new ones and that nothing is lost while the monitor restarts its
 * history. They also cover the note that stands for dropped records, logging that never waits on
 * the socket, and Stop and OnClose ending the trace.
 */
#include "daemon/control/PtyDebugChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A monitor of the test's own, silent towards syslog.
class QuietMonitor : public DebugMonitor {
  protected:
    void WriteSyslog(int, const char*) override {}
};

// Holds records without reading them, as any attached sink makes it do.
struct IdleSink : DebugMonitorDataSink {
    void Write(const char*, int) override {}
    void ResetCursor() override {}
    void RecordsAvailable() override {}
};

// The trace connection: takes at most `accept` bytes per write (0: the
// reader is not reading) and keeps what it took.
class FakeConnection : public TCPDataServer {
  public:
    FakeConnection() : TCPDataServer(nullptr, nullptr) {}

    // Waits while stalled, with writing_ set so WaitUntilWriting can see a write in progress. It
    // then takes min(length, accept) bytes and counts the newlines among them, so `lines` counts
    // only lines fully taken. For example, a 20-byte line with accept 7 stores 7 bytes, returns 7
    // and adds no line.
    int Write(const char* data, uint16_t length) override {
        {
            // A write that hangs in the kernel, until the test lets it go.
            std::unique_lock<std::mutex> lock(stallMutex_);
            writing_ = true;
            stallChanged_.notify_all();
            // The predicate guards against spurious wake-ups; only Release clears stalled_.
            stallChanged_.wait(lock, [this] { return !stalled_; });
            writing_ = false;
        }
        size_t n = length < accept ? length : accept;
        received.append(data, n);
        lines += static_cast<size_t>(std::count(data, data + n, '\n'));
        return static_cast<int>(n);
    }

    // Complete lines received, the text after the direction mark.
    std::vector<std::string> Texts() const {
        // Keeps what follows " << " (a record's direction mark) or, if that is absent, " ** " (a
        // note). A line with neither comes back prefixed with "?", so it can never equal an
        // expected text.
        std::vector<std::string> texts;
        std::istringstream in(received);
        std::string line;
        while (std::getline(in, line)) {
            size_t mark = line.find(" << ");
            size_t note = line.find(" ** ");
            size_t at = mark != std::string::npos ? mark : note;
            texts.push_back(at == std::string::npos ? "?" + line : line.substr(at + 4));
        }
        return texts;
    }

    void Stall() {
        std::lock_guard<std::mutex> lock(stallMutex_);
        stalled_ = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(stallMutex_);
        stalled_ = false;
        stallChanged_.notify_all();
    }
    // Returns false after five seconds, so a channel that never writes fails the assertion instead
    // of hanging the test.
    bool WaitUntilWriting() {
        std::unique_lock<std::mutex> lock(stallMutex_);
        return stallChanged_.wait_for(lock, std::chrono::seconds(5), [this] { return writing_; });
    }

    // 65535 is the most a uint16_t length can ask for, so by default every write is taken whole.
    size_t accept = 65535;
    std::string received;
    size_t lines = 0;

    int Close() override { return 0; }
    int Bind(uint16_t) override { return 0; }
    int Read(char*, uint16_t) override { return 0; }
    int ReadBuffer(void**, uint16_t) override { return 0; }
    int Peek(char*, uint16_t) override { return 0; }
    int PeekBuffered(void**, uint16_t) override { return 0; }
    uint16_t GetRemotePort() override { return 0; }
    const IPAddress* GetRemoteAddress() override { return &address_; }
    const IPAddress* GetLocalAddress() override { return &address_; }
    bool IsOpen() override { return true; }
    int GetLastError() override { return 0; }
    int Connect(const char*, uint16_t, IPAddress*) override { return 0; }
    int ConnectAsync(const char*, uint16_t) override { return 0; }
    int GetStatus() override { return 0; }
    bool IsConnecting() override { return false; }
    int Attach(TCPListener*, const IPAddress*, const IPAddress*, int*) override { return 0; }
    int GetReceiveBufferSize() override { return 0; }
    int SetReceiveBufferSize(int) override { return 0; }
    int GetSendBufferSize() override { return 0; }
    int SetSendBufferSize(int) override { return 0; }
    int SetKeepAlive(int) override { return 0; }
    int BytesAvailable() override { return 0; }
    int SetNoDelay(int) override { return 0; }

  private:
    IPAddress address_;
    std::mutex stallMutex_;
    std::condition_variable stallChanged_;
    bool stalled_ = false;
    bool writing_ = false;
};

class PtyDebugChannelTest : public ::testing::Test {
  protected:
    // Level 7 is the one the daemon sets at start, so the DEBUG_READ records that Log writes are
    // kept.
    PtyDebugChannelTest() { monitor_.SetLevel(7); }
    // Stop takes the channel off the monitor as its sink before the destructor runs and any member
    // is destroyed.
    ~PtyDebugChannelTest() override { channel_->Stop(); }

    // Replaces the default channel, so it must run before Start; the old channel is destroyed by
    // the assignment.
    void MakeChannel(size_t limit) {
        channel_ = std::make_unique<PtyDebugChannel>(nullptr, &group_, &monitor_, limit);
    }

    void Log(const std::string& text) {
        monitor_.Log(DEBUG_READ, "tty0", static_cast<int>(text.size()), text.data());
    }

    // What the socket's thread does: due timers, then writable events,
    // until `lines` complete lines arrived or nothing moves any more.
    void Pump(size_t lines = SIZE_MAX) {
        // Ends once connection_.lines reaches `lines`, or after three passes in a row that add no
        // byte to received. With the default SIZE_MAX, only the idle rule ends it.
        for (int idle = 0; idle < 3 && connection_.lines < lines;) {
            size_t before = connection_.received.size();
            // Runs timers only when one is due (TimeToNextTimer returns 0), as the socket thread's
            // loop does.
            if (group_.TimeToNextTimer() == 0) {
                group_.RunExpiredTimers();
            }
            // Called on every pass, as if the socket could always take more; connection_.accept
            // decides how much is really taken.
            channel_->OnWritable();
            idle = connection_.received.size() == before ? idle + 1 : 0;
        }
    }

    QuietMonitor monitor_;
    KtTimerGroup group_;
    FakeConnection connection_;
    std::unique_ptr<PtyDebugChannel> channel_ =
        std::make_unique<PtyDebugChannel>(nullptr, &group_, &monitor_);
};

TEST_F(PtyDebugChannelTest, SendsHeldRecordsFirstThenNewOnesAndDropsTheHistory) {
    IdleSink idle;
    // This sink reads nothing, so the monitor holds the two records until Start takes them.
    monitor_.SetSink(&idle);
    Log("held 1");
    Log("held 2^");
    channel_->Start(&connection_);
    Pump(2);
    Log("new\r");
    Pump(3);
    EXPECT_EQ(connection_.Texts(), (std::vector<std::string>{"held 1", "held 2^", "new^M"}));
    // Once the channel has copied the history, the monitor holds no records.
    EXPECT_EQ(monitor_.RecordCount(), 0);
    EXPECT_TRUE(channel_->IsTracing());
    // Every line, including the last, ends with a newline.
    EXPECT_EQ(connection_.received.back(), '\n');
}

// Each line is 5 + 1 + 200 = 206 characters, so 3000 of them make about 618 KB. The reader takes 7
// bytes once every 500 records and nothing otherwise, so the monitor's history fills and restarts
// while the channel keeps its own copies. That total stays under the default 16 MiB queue limit,
// so every line must arrive, in order.
TEST_F(PtyDebugChannelTest, SlowReaderLosesNothingWhileTheHistoryRestarts) {
    channel_->Start(&connection_);
    connection_.accept = 0;
    const int count = 3000;
    char text[256];
    for (int i = 0; i < count; ++i) {
        snprintf(text, sizeof text, "%05d %0200d", i, 0);
        Log(text);
        // The reader takes a little now and then.
        if (i % 500 == 0) {
            connection_.accept = 7;
            Pump();
            connection_.accept = 0;
        }
    }
    // 13 bytes per write splits lines across writes, so the channel must resume correctly
    // mid-line.
    connection_.accept = 13;
    Pump(count);
    std::vector<std::string> texts = connection_.Texts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        snprintf(text, sizeof text, "%05d %0200d", i, 0);
        ASSERT_EQ(texts[i], text) << i;
    }
    // Once everything has been written, the channel holds no copies.
    EXPECT_EQ(channel_->QueuedBytes(), 0u);
}

// With an 8192-byte queue and a reader that takes nothing, most of 1000 lines of about 103 bytes
// cannot be queued. The oldest ones that fit arrive in order, then one note counting the rest,
// then the next record logged. If 70 lines were kept, the note reads "930 trace records dropped:
// trace reader too slow".
TEST_F(PtyDebugChannelTest, ReaderTooFarBehindIsToldWhereLinesAreMissing) {
    MakeChannel(8192);
    channel_->Start(&connection_);
    connection_.accept = 0;
    for (int i = 0; i < 1000; ++i) {
        Log(std::to_string(i) + std::string(100, '.'));
    }
    // The queue limit holds even though far more was logged.
    EXPECT_LE(channel_->QueuedBytes(), 8192u);
    connection_.accept = 65535;
    Pump();
    Log("after");
    Pump();
    std::vector<std::string> texts = connection_.Texts();
    ASSERT_GE(texts.size(), 3u);
    // Everything except the note and "after" counts as a kept line.
    size_t kept = texts.size() - 2;
    EXPECT_EQ(texts[kept],
              std::to_string(1000 - kept) + " trace records dropped: trace reader too slow");
    EXPECT_EQ(texts.back(), "after");
    for (size_t i = 0; i < kept; ++i) {
        EXPECT_EQ(texts[i], std::to_string(i) + std::string(100, '.'));
    }
}

// The trace socket's write hangs (a reader that stopped reading, a write
// stuck in the kernel): the sending thread waits, every other thread logs
// on as if nobody traced, and nothing logged meanwhile is lost.
TEST_F(PtyDebugChannelTest, LoggingNeverWaitsForTheTraceSocket) {
    channel_->Start(&connection_);
    // Stalled before anything is logged, so the very first write hangs.
    connection_.Stall();
    Log("first");
    // This thread plays the socket thread and hangs in Write while sending "first".
    std::thread sender([&] { Pump(1); });
    ASSERT_TRUE(connection_.WaitUntilWriting());
    // Logging from a second thread must finish within five seconds while the send hangs; a monitor
    // callback that waited on the lock held across the write would block it.
    std::future<void> logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < 100; ++i) {
            Log("while the socket hangs " + std::to_string(i));
        }
    });
    // Measured before Release, so a logger that was blocked cannot pass just because the write was
    // freed.
    bool finished = logging.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    connection_.Release();
    sender.join();
    logging.wait();
    EXPECT_TRUE(finished) << "logging waited for the trace socket";
    // The 100 lines logged during the hang were queued, so all 101 lines arrive.
    Pump(101);
    std::vector<std::string> texts = connection_.Texts();
    ASSERT_EQ(texts.size(), 101u);
    EXPECT_EQ(texts.front(), "first");
    EXPECT_EQ(texts.back(), "while the socket hangs 99");
}

TEST_F(PtyDebugChannelTest, StopAndCloseEndTheTrace) {
    channel_->Start(&connection_);
    Log("one");
    // Stop comes before any pump, so "one" is dropped unsent and nothing logged afterwards reaches
    // the connection.
    channel_->Stop();
    EXPECT_FALSE(channel_->IsTracing());
    // Stop also cancels the channel's send timer.
    EXPECT_EQ(group_.ActiveTimers(), 0);
    Log("two");
    Pump(1);
    EXPECT_EQ(connection_.received, "");

    channel_->Start(&connection_);
    Log("three");
    // OnClose ends the second trace the same way, dropping "three".
    channel_->OnClose(0);
    EXPECT_FALSE(channel_->IsTracing());
    Pump(1);
    EXPECT_EQ(connection_.received, "");
    // Without a sink the monitor keeps nothing.
    Log("four");
    EXPECT_EQ(monitor_.RecordCount(), 0);
}

}  // namespace
