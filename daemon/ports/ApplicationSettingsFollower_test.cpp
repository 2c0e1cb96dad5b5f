/*
 * Tests two steps: which setting groups the follower reports as changed against a fresh terminal,
 * and how UARTSettings::Follow and ChangeRecords apply those groups to a configured port. The
 * parameterised cases start each follower from Fresh, edit one or more groups through With, and
 * check both the reported bits and that a second Compare of the same settings reports nothing. The
 * later tests cover a follower that is stopped or never started, a hang-up at speed 0, a restart,
 * and the rule that only followed groups replace the configured baud, stop bits and flow.
 */
#include "daemon/ports/ApplicationSettingsFollower.h"

#include <gtest/gtest.h>

#include "daemon/ports/UARTBits.h"
#include "daemon/ports/UARTSettings.h"

namespace {

using F = ApplicationSettingsFollower;

// The reference terminal runs at 38400 with output XON on, so clearing xonOutput counts as a flow
// change just as setting another flow flag does.
TerminalLineSettings Fresh() {
    TerminalLineSettings t;
    t.speed = 38400;
    t.xonOutput = true;
    return t;
}

struct Case {
    const char* name;
    TerminalLineSettings now;
    unsigned changes;
};

// Each case is Fresh with one edit applied; the captureless lambdas in the cases convert to this
// function pointer.
TerminalLineSettings With(void (*edit)(TerminalLineSettings*)) {
    TerminalLineSettings t = Fresh();
    edit(&t);
    return t;
}

class FollowerCompare : public ::testing::TestWithParam<Case> {};

TEST_P(FollowerCompare, ReportsTheGroupsThatChanged) {
    F follower;
    follower.Start(Fresh());
    EXPECT_EQ(follower.Compare(GetParam().now), GetParam().changes);
    // What was seen is the new reference: the same settings again are no
    // change.
    EXPECT_EQ(follower.Compare(GetParam().now), 0u);
}

// The naming lambda turns Case::name into the test name, so each name must be a unique, valid
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Groups, FollowerCompare,
    ::testing::Values(
        Case{"Nothing", Fresh(), 0},
        Case{"Speed", With([](TerminalLineSettings* t) { t->speed = 19200; }), F::kSpeed},
        Case{"StopBits", With([](TerminalLineSettings* t) { t->twoStopBits = true; }),
             F::kStopBits},
        Case{"HardwareFlow", With([](TerminalLineSettings* t) { t->hardwareFlow = true; }),
             F::kFlow},
        Case{"XonOutputCleared", With([](TerminalLineSettings* t) { t->xonOutput = false; }),
             F::kFlow},
        Case{"XonInput", With([](TerminalLineSettings* t) { t->xonInput = true; }), F::kFlow},
        Case{"HangUpIsNoSpeed", With([](TerminalLineSettings* t) { t->speed = 0; }), 0},
        Case{"All", With([](TerminalLineSettings* t) {
                 t->speed = 19200;
                 t->twoStopBits = true;
                 t->hardwareFlow = true;
                 t->xonOutput = false;
             }),
             F::kSpeed | F::kStopBits | F::kFlow}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Follower, ReportsNothingWhileStopped) {
    F follower;
    TerminalLineSettings t = Fresh();
    t.speed = 19200;
    // Compare reports 0 before any Start, because active_ starts out false.
    EXPECT_EQ(follower.Compare(t), 0u);
    follower.Start(Fresh());
    follower.Stop();
    EXPECT_EQ(follower.Compare(t), 0u);
}

TEST(Follower, RaisingTheLineAgainAtTheSameSpeedIsNoChange) {
    F follower;
    follower.Start(Fresh());
    TerminalLineSettings t = Fresh();
    // Speed 0 is not reported, and 38400 stays as the speed seen; 38400 again is therefore 0,
    // while 9600 is kSpeed.
    t.speed = 0;
    EXPECT_EQ(follower.Compare(t), 0u);
    t.speed = 38400;
    EXPECT_EQ(follower.Compare(t), 0u);
    t.speed = 9600;
    EXPECT_EQ(follower.Compare(t), F::kSpeed);
}

TEST(Follower, StartTakesANewReference) {
    F follower;
    follower.Start(Fresh());
    TerminalLineSettings t = Fresh();
    t.speed = 19200;
    EXPECT_EQ(follower.Compare(t), F::kSpeed);
    // The next use of the port starts from a fresh terminal again.
    follower.Start(Fresh());
    // Start resets the reference to Fresh, so the same 19200 counts as a change again.
    EXPECT_EQ(follower.Compare(t), F::kSpeed);
}

// ---- what the port's settings become -----------------------------------------

UARTSettings Configured() {
    UARTSettings s;
    s.baud = 115200;
    s.dataBits = 7;
    s.parity = 'E';
    s.stopBits = 1;
    s.flow = FLOW_IN_DTR | FLOW_OUT_DSR;
    return s;
}

TEST(FollowSettings, OnlyTheChangedGroupsReplaceTheConfiguredValues) {
    TerminalLineSettings t;
    t.speed = 19200;
    t.twoStopBits = true;
    t.hardwareFlow = true;
    UARTSettings s = Configured();
    // Only kSpeed is asked for, so t's stop bits and flow are ignored even though they differ from
    // the configured values.
    EXPECT_EQ(s.Follow(t, F::kSpeed), F::kSpeed);
    EXPECT_EQ(s.baud, 19200);
    EXPECT_EQ(s.stopBits, 1);
    EXPECT_EQ(s.flow, static_cast<unsigned>(FLOW_IN_DTR | FLOW_OUT_DSR));
    // Data bits and parity are never the terminal's.
    EXPECT_EQ(s.dataBits, 7);
    EXPECT_EQ(s.parity, 'E');

    EXPECT_EQ(s.Follow(t, F::kStopBits | F::kFlow), F::kStopBits | F::kFlow);
    EXPECT_EQ(s.stopBits, 2);
    // hardwareFlow maps to RTS input and CTS output, replacing the configured DTR and DSR flow.
    EXPECT_EQ(s.flow, static_cast<unsigned>(FLOW_IN_RTS | FLOW_OUT_CTS));
}

TEST(FollowSettings, AValueEqualToTheCurrentOneIsNotApplied) {
    TerminalLineSettings t;
    t.speed = 115200;
    UARTSettings s = Configured();
    // 115200 equals the configured baud, and twoStopBits false means 1 stop bit, also as
    // configured, so nothing is applied.
    EXPECT_EQ(s.Follow(t, F::kSpeed | F::kStopBits), 0u);
}

TEST(FollowSettings, ChangeRecordsAreTheTraceTextsOfConfiguredSettings) {
    UARTSettings s = Configured();
    unsigned oldFlow = s.flow;
    TerminalLineSettings t;
    t.speed = 57600;
    t.twoStopBits = true;
    t.hardwareFlow = true;
    unsigned applied = s.Follow(t, F::kSpeed | F::kStopBits | F::kFlow);
    std::vector<std::string> records = s.ChangeRecords(applied, oldFlow);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], "Baud: 00057600");
    // The framing record keeps the configured data bits and parity and shows only the followed
    // stop bits.
    EXPECT_EQ(records[1], "Framing: 07,E,2");
    EXPECT_EQ(records[2], "RTSFlow: 1 DTRFlow: 0 CTSFlow: 1 DSRFlow: 0 ");
    EXPECT_TRUE(s.ChangeRecords(F::kSpeed, s.flow).size() == 1);
}

}  // namespace
