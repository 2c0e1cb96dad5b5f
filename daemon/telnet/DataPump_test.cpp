/*
 * Runs a DataPump on a manual clock and a real timer group. The client records ready notices, ring
 * times and ring-end states, and can answer the call on a chosen ring by setting Online from
 * inside OnRing. RunFor fires the timers one by one at their due times, so ring times can be
 * checked to the millisecond.
 */
#include "daemon/telnet/DataPump.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/runtime/ClockSource.h"
#include "daemon/telnet/DataPumpClient.h"

namespace {

class RecordingClient : public DataPumpClient {
  public:
    void SetReady(int on) override { ready.push_back(on); }
    const char* GetPortName() override { return "tty2"; }
    void OnLineUp(int, int, int) override {}
    void OnProtocol(int) override {}
    void OnCompression(int) override {}
    void OnBreakReceived() override {}
    void OnLineErrors(unsigned) override {}
    void OnModemStatus(unsigned, unsigned) override {}
    void OnComPortControl(int) override {}
    void OnRing() override {
        rings.push_back(TickCountMs());
        // Zero never answers. The call to SetState here runs under the recursive lock already held
        // by the pump, so StartRinging or OnRingTimer then sees the state is no longer Ringing and
        // does not rearm the timer.
        if (answerOnRing != 0 && static_cast<int>(rings.size()) == answerOnRing) {
            pump->SetState(DataPump::Online);
        }
    }
    void OnRingEnd(int state) override { ringEnds.push_back(state); }
    void OnConnected() override {}
    void OnError(int, int, const char*) override {}
    void OnDisconnected(int) override {}
    void OnConnectResult(int, uint32_t, uint16_t) override {}
    void OnNetworkData() override {}
    void OnNetworkWritable() override {}
    void Trace(const char*) override {}

    DataPump* pump = nullptr;
    int answerOnRing = 0;  // answer the call at this ring
    std::vector<int> ready;
    std::vector<uint32_t> rings;
    std::vector<int> ringEnds;
};

class DataPumpTest : public ::testing::Test {
  protected:
    DataPumpTest() {
        ClockSource::Install(&clock_);
        pump_ = std::make_unique<DataPump>(&client_, &lock_, &group_);
        client_.pump = pump_.get();
    }
    ~DataPumpTest() override {
        // The pump goes first, so its destructor stops its timers while the manual clock is still
        // installed.
        pump_.reset();
        ClockSource::Install(nullptr);
    }
    // Moves the clock to each timer in turn until `ms` have passed.
    void RunFor(uint32_t ms) {
        uint32_t end = clock_.NowMs() + ms;
        for (;;) {
            uint32_t t = group_.TimeToNextTimer();
            // A timer due after `end` is left for a later call. The clock still moves to `end`, so
            // successive calls add up. Example: RunFor(9) from 100000 stops short of the start
            // timer due at 100010. RunFor(1) then fires it.
            if (t == KtTimerGroup::kNoTimer || clock_.NowMs() + t > end) {
                break;
            }
            clock_.Advance(t);
            group_.RunExpiredTimers();
        }
        clock_.Set(end);
    }

    ManualClock clock_{100000};
    std::recursive_mutex lock_;
    KtTimerGroup group_;
    RecordingClient client_;
    std::unique_ptr<DataPump> pump_;
};

TEST_F(DataPumpTest, StartTimerReportsReadyAfterTenMilliseconds) {
    RunFor(9);
    EXPECT_TRUE(client_.ready.empty());
    RunFor(1);
    EXPECT_EQ(client_.ready, std::vector<int>{1});
}

TEST_F(DataPumpTest, UnansweredCallRingsNineTimesThenGoesIdle) {
    RunFor(10);  // past the start notice
    uint32_t start = clock_.NowMs();
    pump_->StartRinging();
    EXPECT_EQ(pump_->GetState(), DataPump::Ringing);
    // Rings fall at 0, 2900 and so on up to 8 × 2900. The ninth timer fire, at 9 × 2900, turns the
    // pump Idle, so one millisecond earlier it is still ringing.
    RunFor(9 * 2900 - 1);
    EXPECT_EQ(pump_->GetState(), DataPump::Ringing);
    RunFor(1);
    EXPECT_EQ(pump_->GetState(), DataPump::Idle);
    ASSERT_EQ(client_.rings.size(), 9u);
    for (size_t i = 0; i < client_.rings.size(); ++i) {
        EXPECT_EQ(client_.rings[i] - start, 2900u * i);
    }
    EXPECT_EQ(client_.ringEnds, std::vector<int>{DataPump::Idle});
    // The ring timer was stopped by SetState and the start timer has already fired, so none is
    // left.
    EXPECT_EQ(group_.ActiveTimers(), 0);
}

TEST_F(DataPumpTest, AnsweringEndsTheRinging) {
    // The answer on ring 3 ends the rings at three even across 60 s, and OnRingEnd reports Online
    // exactly once.
    client_.answerOnRing = 3;
    pump_->StartRinging();
    RunFor(60000);
    EXPECT_EQ(client_.rings.size(), 3u);
    EXPECT_EQ(pump_->GetState(), DataPump::Online);
    EXPECT_EQ(client_.ringEnds, std::vector<int>{DataPump::Online});
    EXPECT_TRUE(pump_->IsBusy());
}

TEST_F(DataPumpTest, RingingIsEnteredOnlyThroughStartRinging) {
    // From Idle, a request for Ringing changes nothing and reports no ring and no ring end.
    pump_->SetState(DataPump::Ringing);
    EXPECT_EQ(pump_->GetState(), DataPump::Idle);
    EXPECT_TRUE(client_.rings.empty());
    EXPECT_TRUE(client_.ringEnds.empty());
}

TEST_F(DataPumpTest, RingAgainMovesTheNextRing) {
    pump_->StartRinging();
    // The second ring comes 100 ms after the first instead of 2900 ms. Once the pump is Idle,
    // RingAgain arms nothing.
    pump_->RingAgain(100);
    RunFor(100);
    EXPECT_EQ(client_.rings.size(), 2u);
    pump_->SetState(DataPump::Idle);
    pump_->RingAgain(100);  // not ringing: nothing
    RunFor(10000);
    EXPECT_EQ(client_.rings.size(), 2u);
}

TEST_F(DataPumpTest, BusyStatesAndTheBaseHangup) {
    struct Case {
        DataPump::State state;
        bool busy;
        DataPump::State afterHangup;
    };
    const Case cases[] = {
        {DataPump::Idle, false, DataPump::Idle},       {DataPump::Connecting, true, DataPump::Idle},
        {DataPump::Disabled, true, DataPump::Idle},    {DataPump::Online, true, DataPump::Idle},
        {DataPump::Ringing, false, DataPump::Ringing},
    };
    for (const Case& c : cases) {
        if (c.state == DataPump::Ringing) {
            pump_->StartRinging();
        } else {
            pump_->SetState(c.state);
        }
        // Disabled counts as busy, like Connecting and Online. A ringing call does not.
        EXPECT_EQ(pump_->IsBusy(), c.busy) << c.state;
        pump_->Hangup();
        EXPECT_EQ(pump_->GetState(), c.afterHangup) << c.state;
        pump_->ResetSettings();
        EXPECT_EQ(pump_->GetState(), c.afterHangup) << c.state;
    }
    // The loop ends with the call still ringing, so Disable produces the only ring end of this
    // test.
    pump_->Disable();
    EXPECT_EQ(pump_->GetState(), DataPump::Disabled);
    EXPECT_EQ(client_.ringEnds, std::vector<int>{DataPump::Disabled});
}

}  // namespace
