/*
 * Tests the NEW-ENVIRON dispatcher over a scripted engine. Bytes fed through
 * ScriptedEngine::Receive go through the engine's parser, which calls the dispatcher's verb and
 * subnegotiation handlers; TakeWritten then returns whatever the dispatcher answered. Tests
 * register Variables objects as providers or patterns and OptionWatcher as a listener. They
 * compare wire bytes built with Sub, which wraps a payload in the engine's IAC SB 39 header and
 * IAC SE trailer.
 */
#include "daemon/telnet/TelnetEnvironmentDispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/telnet/TelnetTestSupport.h"

namespace {

// The length is explicit so that embedded zero bytes (VAR, IS) stay in the string; a plain literal
// would end at the first one.
std::string B(const char* text, size_t length) {
    return std::string(text, length);
}

const std::string kHeader = B("\xff\xfa\x27", 3);
const std::string kTrailer = "\xff\xf0";

// For example, Sub("\x01") is a six-byte SEND message: three header bytes, the payload, and two
// trailer bytes.
std::string Sub(const std::string& payload) {
    return kHeader + payload + kTrailer;
}

// Logs every reported variable and every value query, and answers from `values`. The c_str of a
// map entry stays valid while the map is unchanged, which meets the rule that provided text
// outlive the call; a name not in the map gets null.
struct Variables : TelnetEnvironmentVariableListener {
    void OnVariable(uint8_t kind, const char* name, const char* value) override {
        received.emplace_back(kind, name, value);
    }
    const char* ProvideVariable(uint8_t type, const char* name) override {
        asked.emplace_back(type, name);
        auto it = values.find(name);
        return it != values.end() ? it->second.c_str() : nullptr;
    }
    std::map<std::string, std::string> values;
    std::vector<std::tuple<uint8_t, std::string, std::string>> received;
    std::vector<std::pair<uint8_t, std::string>> asked;
};

// Counts connection starts and logs each (changed, enabled, verb) report, so tests can check both
// how many calls came and their order.
struct OptionWatcher : TelnetEnvironmentListener {
    void OnEnvironmentStart() override { ++starts; }
    void OnEnvironmentOption(bool changed, bool enabled, uint8_t verb) override {
        events.emplace_back(changed, enabled, verb);
    }
    int starts = 0;
    std::vector<std::tuple<bool, bool, uint8_t>> events;
};

class TelnetEnvironmentDispatchTest : public ::testing::Test {
  protected:
    // The peer agrees to our WILL 39, so the option is in force.
    void Enable() {
        // A registered provider is what makes OnTelnetStart offer WILL 39; the peer's DO 39 then
        // puts our half in force, and TakeWritten drops the offer so that tests see only their own
        // output.
        dispatch_.AddProvider(&provider_);
        dispatch_.OnTelnetStart();
        engine_.Receive("\xff\xfd\x27");
        engine_.TakeWritten();
    }

    // engine_ is declared before dispatch_, so dispatch_ is destroyed, and detaches, while the
    // engine still exists.
    telnettest::ScriptedEngine engine_;
    TelnetEnvironmentDispatch dispatch_{&engine_.telnet};
    Variables provider_;
};

TEST_F(TelnetEnvironmentDispatchTest, StartOffersToSendForProvidersAndAsksForListeners) {
    // With nothing registered, a start requests nothing. A provider brings an offer to send (WILL
    // 39), and a listener alone brings a request for the peer's variables (DO 39).
    dispatch_.OnTelnetStart();
    EXPECT_EQ(engine_.TakeWritten(), "") << "nothing registered, nothing requested";
    dispatch_.AddProvider(&provider_);
    dispatch_.OnTelnetStart();
    EXPECT_EQ(engine_.TakeWritten(), "\xff\xfb\x27");

    telnettest::ScriptedEngine other;
    TelnetEnvironmentDispatch listening(&other.telnet);
    OptionWatcher watcher;
    listening.AddListener(&watcher);
    // The duplicate add must not create a second entry, or the listener would be started twice.
    listening.AddListener(&watcher);
    listening.OnTelnetStart();
    EXPECT_EQ(watcher.starts, 1) << "a listener is registered once";
    EXPECT_EQ(other.TakeWritten(), "\xff\xfd\x27");
    listening.RemoveListener(&watcher);
}

TEST_F(TelnetEnvironmentDispatchTest, UnrequestedOptionIsRefused) {
    // No OnTelnetStart ran, so neither half was asked for; both offers are refused in the order
    // they arrived (DONT for the WILL, WONT for the DO).
    engine_.Receive("\xff\xfb\x27\xff\xfd\x27");
    EXPECT_EQ(engine_.TakeWritten(), "\xff\xfe\x27\xff\xfc\x27");
}

TEST_F(TelnetEnvironmentDispatchTest, ListenersHearVerbsAndStateChanges) {
    OptionWatcher watcher;
    dispatch_.AddListener(&watcher);
    dispatch_.OnTelnetStart();
    // The first WILL switches the peer's half on (changed true); the repeat finds it on already
    // (changed false). Both still report the verb.
    engine_.Receive("\xff\xfb\x27\xff\xfb\x27");
    ASSERT_EQ(watcher.events.size(), 2u);
    EXPECT_EQ(watcher.events[0], std::make_tuple(true, true, uint8_t{0xFB}));
    EXPECT_EQ(watcher.events[1], std::make_tuple(false, true, uint8_t{0xFB}));
    dispatch_.RemoveListener(&watcher);
}

struct SendCase {
    const char* name;
    std::string request;  // after SEND
    std::string answer;   // after IS
};

class EnvironmentSend : public TelnetEnvironmentDispatchTest,
                        public ::testing::WithParamInterface<SendCase> {};

TEST_P(EnvironmentSend, IsAnswered) {
    // TERM's value ends in byte 1, the VALUE marker, so one case checks that it goes out escaped.
    provider_.values = {{"USER", "joe"}, {"TERM", "vt\x01"}};
    Enable();
    engine_.Receive(Sub("\x01" + GetParam().request));
    EXPECT_EQ(engine_.TakeWritten(), Sub(B("\0", 1) + GetParam().answer));
}

// Worked example: the request \0USER names VAR USER, and the answer IS is followed by \0USER\1joe
// (9 bytes). An empty SEND is answered with the two type bytes alone, and vt\1 goes out as vt\2\1
// with ESC before the marker.
INSTANTIATE_TEST_SUITE_P(
    Wire, EnvironmentSend,
    ::testing::Values(SendCase{"EmptyRequestListsTypes", "", B("\0\3", 2)},
                      SendCase{"KnownVariable", B("\0USER", 5), B("\0USER\1joe", 9)},
                      SendCase{"UnknownVariableHasEmptyValue", B("\0HOME", 5), B("\0HOME\1", 6)},
                      SendCase{"SeveralEntries", B("\0USER\3X", 7), B("\0USER\1joe\3X\1", 12)},
                      SendCase{"EmptyNameGivesTheTypeAlone", B("\3", 1), B("\3", 1)},
                      SendCase{"SeparatorBytesInAValueAreEscaped", B("\0TERM", 5),
                               B("\0TERM\1vt\2\1", 10)}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

TEST_F(TelnetEnvironmentDispatchTest, SubnegotiationsAreIgnoredWhileTheOptionIsOff) {
    dispatch_.AddProvider(&provider_);
    // Without Enable the option is not in force, so even a SEND that a provider could answer gets
    // no reply.
    engine_.Receive(Sub("\x01"));
    EXPECT_EQ(engine_.TakeWritten(), "");
}

TEST_F(TelnetEnvironmentDispatchTest, ProvidersAreAskedInOrderAndByName) {
    Variables named, everything;
    named.values = {{"USER", "named"}};
    everything.values = {{"USER", "any"}, {"HOME", "/h"}};
    // Provider order decides. `named` answers USER because its lowercase name still matches. It is
    // never asked for HOME, and `everything`, registered twice, is asked only once, for HOME,
    // since USER was already answered.
    dispatch_.AddProvider(&named, "user");
    dispatch_.AddProvider(&everything);
    dispatch_.AddProvider(&everything);
    Enable();
    engine_.Receive(Sub(B("\x01\0USER\0HOME", 11)));
    // 20 bytes: IS, then VAR USER VALUE "named" (11), then VAR HOME VALUE "/h" (8).
    EXPECT_EQ(engine_.TakeWritten(), Sub(B("\0\0USER\1named\0HOME\1/h", 20)));
    EXPECT_EQ(named.asked.size(), 1u) << "a named provider is asked for its name only";
    EXPECT_EQ(everything.asked.size(), 1u) << "registered once without a name";
    dispatch_.RemoveProvider(&named);
    dispatch_.RemoveProvider(&everything);
}

TEST_F(TelnetEnvironmentDispatchTest, ReportedVariablesReachMatchingPatterns) {
    Variables patterns;
    dispatch_.AddPattern(&patterns, "user");
    dispatch_.AddPattern(&patterns, "DISPLAY");
    Enable();
    // An IS report: USER=joe matches "user"; USERVAR X=y matches no pattern; DISPLAY has no VALUE
    // item and arrives with an empty value.
    engine_.Receive(
        Sub(B("\x00\x00USER\x01joe\x03X\x01y\x00"
              "DISPLAY\x00",
              23)));
    // An INFO report: Y is unmatched. User matches regardless of case, and its value carries an
    // escaped zero byte, so the listener's C string ends after "j".
    engine_.Receive(
        Sub(B("\x02\x03Y\x01z\x00User\x01j\x02\x00"
              "e",
              14)));
    ASSERT_EQ(patterns.received.size(), 3u);
    EXPECT_EQ(patterns.received[0], std::make_tuple(uint8_t{0}, "USER", "joe"));
    EXPECT_EQ(patterns.received[1], std::make_tuple(uint8_t{0}, "DISPLAY", ""));
    EXPECT_EQ(patterns.received[2], std::make_tuple(uint8_t{2}, "User", "j"));
    // Removing with "USER" also finds the pattern added as "user", so the next USER report reaches
    // nobody.
    dispatch_.RemovePattern(&patterns, "USER");
    engine_.Receive(Sub(B("\x00\x00USER\x01joe", 9)));
    EXPECT_EQ(patterns.received.size(), 3u);
}

TEST_F(TelnetEnvironmentDispatchTest, SendAndRequestVariables) {
    // No Enable here: sending needs an attached engine with framing on, not the option in force.
    EXPECT_TRUE(dispatch_.SendVariable("USER", "joe", TelnetEnvironmentDispatch::USERVAR,
                                       TelnetEnvironmentDispatch::INFO));
    EXPECT_EQ(engine_.TakeWritten(), Sub(B("\2\3USER\1joe", 10)));
    const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    // The bytes 00 AB FF become six hex characters, which makes the payload IS, VAR, "K", VALUE
    // and "00ABFF": 10 bytes.
    EXPECT_TRUE(dispatch_.SendBinaryVariable("K", bytes, 3, TelnetEnvironmentDispatch::VAR,
                                             TelnetEnvironmentDispatch::IS));
    EXPECT_EQ(engine_.TakeWritten(), Sub(B("\0\0K\1"
                                           "00ABFF",
                                           10)));
    EXPECT_TRUE(dispatch_.RequestVariable(TelnetEnvironmentDispatch::VAR, "TERM"));
    EXPECT_EQ(engine_.TakeWritten(), Sub(B("\1\0TERM", 6)));
}

TEST_F(TelnetEnvironmentDispatchTest, AVariableThatDoesNotFitIsRefused) {
    // kMaxPayload is 1024 - 5 = 1019. Kind, type, "N" and VALUE take 4 bytes, so a 1015-byte value
    // gives exactly 1019, and with the 5 framing bytes the whole 1024-byte buffer. One more byte
    // is refused.
    std::string value(TelnetEnvironmentDispatch::kMaxPayload - 4, 'v');
    EXPECT_TRUE(dispatch_.SendVariable("N", value.c_str(), 0, 0)) << "exactly fits";
    EXPECT_EQ(engine_.TakeWritten().size(),
              static_cast<size_t>(TelnetEnvironmentDispatch::kSendBufferSize));
    value += 'v';
    EXPECT_FALSE(dispatch_.SendVariable("N", value.c_str(), 0, 0));
    std::vector<uint8_t> bytes(600, 0x11);
    // 600 bytes need 1200 hex digits, beyond the 1019-byte payload, so the whole message is
    // refused.
    EXPECT_FALSE(dispatch_.SendBinaryVariable("N", bytes.data(), 600, 0, 0));
    EXPECT_EQ(engine_.TakeWritten(), "") << "nothing at all is sent";
}

TEST_F(TelnetEnvironmentDispatchTest, DetachedDispatcherSendsNothing) {
    // Detaching removes the option from the engine's table; a second dispatcher can then claim
    // code 39, and the first can no longer attach.
    EXPECT_TRUE(dispatch_.Attach(nullptr));
    EXPECT_EQ(engine_.telnet.GetOption(Telnet::OPTION_NEW_ENVIRON), nullptr);
    EXPECT_FALSE(dispatch_.SendVariable("USER", "joe", 0, 0));
    EXPECT_EQ(engine_.TakeWritten(), "");
    TelnetEnvironmentDispatch second(&engine_.telnet);
    EXPECT_FALSE(dispatch_.Attach(&engine_.telnet)) << "the option belongs to another";
}

}  // namespace
