/*
 * Drives the control channel's command set by handing request lines straight to the command
 * server's Dispatch, with no socket, against a fake port set holding ports a and b and a scratch
 * configuration. Each test compares the exact reply text, including the trailing newline. Where
 * the point is what got stored, it then reads the configuration directly. SetUp registers the
 * commands before any request. Only the last test starts the real server and reads a trace over a
 * loopback TCP connection.
 */
#include "daemon/control/PtyControlChannel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/config/PortSettings.h"
#include "common/config/RegistryCache.h"
#include "daemon/control/ControlTestSupport.h"

namespace {

// One request line and the exact text Dispatch must return for it; steps run in order and share
// all state.
struct Step {
    const char* request;
    std::string reply;
};

// The command set over a server that is not started: each request line goes
// straight into a session, against a port set of names and a scratch
// configuration.
class PtyControlChannelTest : public ::testing::Test {
  protected:
    // Only the commands are registered; the listener is not started, so Port() stays 0 unless a
    // test calls Start.
    void SetUp() override { ASSERT_TRUE(channel_.RegisterCommands()); }

    // A second session stands for another connection; the trace test uses one to act against a
    // trace it does not own.
    std::string Ask(const std::string& line, SocketCommandLine::Session* session = nullptr) {
        return channel_.Server().Dispatch(session != nullptr ? session : &session_, line);
    }

    // EXPECT rather than ASSERT, so one wrong reply is reported with its request and the later
    // steps still run.
    void Run(const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            EXPECT_EQ(Ask(s.request), s.reply) << s.request;
        }
    }

    // A member initializer builds ports_ before channel_, which keeps a pointer to it, so the
    // member order below matters.
    static controltest::FakePortSet MakePorts() {
        controltest::FakePortSet ports;
        ports.names = {"a", "b"};
        return ports;
    }

    // Reads the raw stored value, past the channel's get-side translations; "<absent>" tells a
    // missing key apart from an empty one.
    static std::string Stored(const std::string& port, const std::string& key) {
        std::string value;
        if (!PortConfigGetString(port, key, &value, "")) {
            return "<absent>";
        }
        return value;
    }

    // Declared first, so the scratch configuration exists before the port set and channel are
    // built and is destroyed after them.
    ScratchRoot root_;
    // Ports a and b exist.
    controltest::FakePortSet ports_ = MakePorts();
    PtyControlChannel channel_{&ports_};
    // Built after channel_ because it takes the server's address, and destroyed before it.
    SocketCommandLine::Session session_{&channel_.Server()};
};

// Matching is exact and case-sensitive ("echo" with no text and "ECHO" are unknown). A refused set
// keeps the old value (5000 survives "soon"). Get and delete of an unknown general key still
// answer OK with empty text.
TEST_F(PtyControlChannelTest, GeneralCommands) {
    Run({
        {"echo hello  world ", "OK hello  world \n"},
        {"echo", "ERR unknown command\n"},
        {"ECHO x", "ERR unknown command\n"},
        {"get config helpabout", "OK VER=4.0\n"},
        {"get config helpabout  ", "OK VER=4.0\n"},
        {"set config MaxReconnectDelay 5000", "OK \n"},
        {"get config MaxReconnectDelay", "OK 5000\n"},
        {"set config MaxReconnectDelay soon", "ERR \n"},
        {"get config MaxReconnectDelay", "OK 5000\n"},
        // The value keeps its trailing blanks.
        {"set config DebugLog a b  ", "OK \n"},
        {"get config DebugLog", "OK a b  \n"},
        {"set config NoSuchKey 1", "ERR \n"},
        {"get config NoSuchKey", "OK \n"},
        {"delete config NoSuchKey", "OK \n"},
        {"delete config MaxReconnectDelay", "OK \n"},
        {"get config MaxReconnectDelay", "OK \n"},
        {"set config chown no-such-user-here", "ERR 'no-such-user-here' is not a valid user\n"},
        {"set config chgrp no-such-group-here", "ERR 'no-such-group-here' is not a valid group\n"},
        {"set config chown root", "OK \n"},
        {"set config chgrp root", "OK \n"},
        {"set config chmod 0660", "OK \n"},
        {"get config chmod", "OK 0660\n"},
        {"delete config chmod", "OK \n"},
        {"get port nothere Baud", "ERR nothere does not exist\n"},
        {"set port nothere Baud 9600", "ERR nothere does not exist\n"},
        {"delete port nothere Baud", "ERR nothere does not exist\n"},
        {"copy port nothere all", "ERR nothere does not exist\n"},
        {"traceoff", "ERR No trace session active\n"},
        {"traceoff now", "ERR unknown command\n"},
    });
    // The refused key never reached the configuration, while the accepted chown was stored as
    // given.
    std::string value;
    EXPECT_FALSE(ConfigGetString("NoSuchKey", &value, ""));
    EXPECT_TRUE(ConfigGetString("chown", &value, ""));
    EXPECT_EQ(value, "root");
}

// A traceoff from a session that does not own the trace answers OK but leaves the trace running.
// Closing the owning session ends the trace and frees the slot for another session.
TEST_F(PtyControlChannelTest, OneTraceAtATime) {
    SocketCommandLine::Session other(&channel_.Server());
    EXPECT_EQ(Ask("trace all"), "OK \n");
    EXPECT_TRUE(channel_.TraceActive());
    EXPECT_EQ(Ask("trace a,b", &other), "ERR Only one trace session may be active\n");
    // From another connection: answered, and the trace goes on.
    EXPECT_EQ(Ask("traceoff", &other), "OK \n");
    EXPECT_TRUE(channel_.TraceActive());
    // While tracing, the owning session has the trace attached; traceoff detaches it.
    EXPECT_EQ(session_.Attached() != nullptr, true);
    EXPECT_EQ(Ask("traceoff"), "OK \n");
    EXPECT_FALSE(channel_.TraceActive());
    EXPECT_EQ(session_.Attached(), nullptr);
    EXPECT_EQ(Ask("traceoff"), "ERR No trace session active\n");
    // A new trace on the same connection, and its end with the connection.
    EXPECT_EQ(Ask("trace x"), "OK \n");
    // Stands in for the connection closing; the trace must end with it.
    session_.OnClose(0);
    EXPECT_FALSE(channel_.TraceActive());
    EXPECT_EQ(Ask("trace x", &other), "OK \n");
    channel_.Stop();
    EXPECT_FALSE(channel_.TraceActive());
}

// A port list is checked as a whole before anything is written, so one unknown name, or the empty
// name between two commas, changes nothing. Get takes a single port. Values are normalized:
// TelnetMode ignores case and shows raw as tcp, and any AuthSource other than username reads back
// as none.
TEST_F(PtyControlChannelTest, PortSettings) {
    Run({
        {"set port a Baud 9600", "OK \n"},
        {"get port a Baud", "OK 9600\n"},
        {"set port a Baud fast", "ERR \n"},
        {"set port a NoSuchKey 1", "ERR \n"},
        {"get port a NoSuchKey", "OK \n"},
        // The whole list is checked before anything changes.
        {"set port a,zz Baud 1200", "ERR zz does not exist\n"},
        {"set port a,,b Baud 1200", "ERR  does not exist\n"},
        {"get port a Baud", "OK 9600\n"},
        {"get port a,b Baud", "ERR unknown command\n"},
        {"set port all TelnetMode telnetcr", "OK \n"},
        {"get port b TelnetMode", "OK telnetcr\n"},
        {"set port a TelnetMode telnet", "OK \n"},
        {"get port a TelnetMode", "OK telnet\n"},
        {"set port a TelnetMode TelnetCR", "OK \n"},
        {"get port a TelnetMode", "OK telnetcr\n"},
        {"set port a TelnetMode raw", "OK \n"},
        {"get port a TelnetMode", "OK tcp\n"},
        {"delete port a TelnetMode", "OK \n"},
        {"get port a TelnetMode", "OK \n"},
        {"set port a AuthSource username", "OK \n"},
        {"get port a AuthSource", "OK username\n"},
        {"set port a AuthSource UserName", "OK \n"},
        {"get port a AuthSource", "OK username\n"},
        {"set port a AuthSource other", "OK \n"},
        {"get port a AuthSource", "OK none\n"},
        {"get port b AuthSource", "OK \n"},
        {"set port a chown no-such-user-here", "ERR 'no-such-user-here' is not a valid user\n"},
        {"set port a chgrp no-such-group-here", "ERR 'no-such-group-here' is not a valid group\n"},
        {"set port a chown root", "OK \n"},
        {"set port a chgrp root", "OK \n"},
        {"set port a chmod 0600", "OK \n"},
        {"get port a chmod", "OK 0600\n"},
        {"delete port a chmod", "OK \n"},
        {"delete port a Baud", "OK \n"},
        {"delete port a Baud", "OK \n"},
        {"get port a Baud", "OK \n"},
    });
    // The raw store: the TelnetMode value set on b was written as two keys, and deleting
    // TelnetMode on a removed both of them.
    EXPECT_EQ(Stored("b", "TelnetMode"), "1");
    EXPECT_EQ(Stored("b", "TelnetCRMode"), "3");
    EXPECT_EQ(Stored("a", "TelnetMode"), "<absent>");
    EXPECT_EQ(Stored("a", "TelnetCRMode"), "<absent>");
    EXPECT_EQ(Stored("a", "NoSuchKey"), "<absent>");
    EXPECT_EQ(Stored("a", "AuthSource"), "0");
}

// Server and ServerPort are stored together as one ServerAddress, "host[port]". Setting either
// keeps the other, whichever comes first. For a, h3 with 4001 gives "h3[4001]"; after ServerPort
// is deleted and set to 23 it gives "h3[23]".
TEST_F(PtyControlChannelTest, ServerAndServerPortKeepEachOther) {
    Run({
        {"set port a Server h", "OK \n"},
        {"set port a ServerPort 4001", "OK \n"},
        {"get port a Server", "OK h\n"},
        {"get port a ServerPort", "OK 4001\n"},
        // The port first, as "-port 4001 -server h" sends them.
        {"set port b ServerPort 4001", "OK \n"},
        {"get port b Server", "OK \n"},
        {"get port b ServerPort", "OK 4001\n"},
        {"set port b Server h2", "OK \n"},
        {"delete port a Server", "OK \n"},
        {"get port a ServerPort", "OK 4001\n"},
        {"set port a Server h3", "OK \n"},
    });
    EXPECT_EQ(Stored("a", "ServerAddress"), "h3[4001]");
    EXPECT_EQ(Stored("b", "ServerAddress"), "h2[4001]");
    Run({{"delete port a ServerPort", "OK \n"}, {"set port a ServerPort 23", "OK \n"}});
    EXPECT_EQ(Stored("a", "ServerAddress"), "h3[23]");
}

// Get only ever says that a password is set. 64 characters are refused and exactly 63 are accepted
// (kMaxPasswordLength), and inner blanks are kept.
TEST_F(PtyControlChannelTest, PasswordIsStoredScrambledAndNeverShown) {
    const std::string longest(63, 'p');
    Run({
        {"get port a Password", "OK \n"},
        {"set port a Login user", "OK \n"},
        {"set port a Password se cret", "OK \n"},
        {"get port a Password", "OK <password set>\n"},
        {"set port a Password 0123456789012345678901234567890123456789012345678901234567890123",
         "ERR Password too long (at most 63 characters)\n"},
    });
    EXPECT_EQ(PortSettings("a").Password(), "se cret");
    // The stored form differs from the text, yet PortSettings reads the text back.
    EXPECT_NE(Stored("a", "Password"), "se cret");
    EXPECT_EQ(Ask("set port a Password " + longest), "OK \n");
    EXPECT_EQ(PortSettings("a").Password(), longest);
}

// The destination list is checked whole, so "b,zz" copies nothing. ALL copies to every port but
// the source, and it replaces settings rather than merging them: b's Parity is gone afterwards.
TEST_F(PtyControlChannelTest, CopyPortToAllSkipsTheSource) {
    Run({
        {"set port a Login user", "OK \n"},
        {"set port a Password pw", "OK \n"},
        {"set port a Baud 19200", "OK \n"},
        {"set port b Parity even", "OK \n"},
        {"copy port a b,zz", "ERR zz does not exist\n"},
        {"get port b Baud", "OK \n"},
        {"copy port a ALL", "OK \n"},
        {"get port b Baud", "OK 19200\n"},
        {"get port b Parity", "OK \n"},
        {"copy port a a", "OK \n"},
    });
    EXPECT_EQ(PortSettings("b").Password(), "pw");
    EXPECT_EQ(PortSettings("a").Password(), "pw");
    // Both passwords read back as "pw", yet their stored forms differ, so the copy stores the
    // password anew rather than copying the raw value.
    EXPECT_NE(Stored("a", "Password"), Stored("b", "Password"));
}

// AddPorts appends a name, DelPorts skips unknown names such as nothere, and Ports replaces the
// whole list. The port set itself follows each change.
TEST_F(PtyControlChannelTest, PortListChangesAreSaved) {
    Run({
        {"set config AddPorts c", "OK \n"},
        {"get config Ports", "OK a,b,c\n"},
        {"set config DelPorts c,nothere", "OK \n"},
        {"get config Ports", "OK a,b\n"},
        {"set config Ports b", "OK \n"},
        {"get config Ports", "OK b\n"},
    });
    EXPECT_FALSE(ports_.IsKnownPort("a"));
    EXPECT_TRUE(ports_.IsKnownPort("b"));
    // Deleting the key leaves the ports alone.
    EXPECT_EQ(Ask("delete config Ports"), "OK \n");
    EXPECT_TRUE(ports_.IsKnownPort("b"));
}

// A changed mode, owner or group reaches the device nodes at once: of the one
// port for a port setting, of every port for the general one. A refused
// change re-applies nothing.
TEST_F(PtyControlChannelTest, DeviceSettingsAreReappliedToTheNodes) {
    Run({
        {"set port a chown root", "OK \n"},
        {"set port b chgrp root", "OK \n"},
        {"set port a chmod 0600", "OK \n"},
        {"set config chown root", "OK \n"},
        {"set config chgrp root", "OK \n"},
        {"set config chmod 0660", "OK \n"},
        {"set port a chown no-such-user-here", "ERR 'no-such-user-here' is not a valid user\n"},
        {"set port a Baud 9600", "OK \n"},
    });
    // Every re-application is recorded in order: port settings name their port, general ones
    // "ALL". The refused chown and the Baud change add nothing.
    EXPECT_EQ(ports_.applied, (std::vector<std::string>{"owner a", "group b", "mode a", "owner ALL",
                                                        "group ALL", "mode ALL"}));
}

// A strict port-list change the port set refuses answers with its text and
// leaves the saved list as it was.
TEST_F(PtyControlChannelTest, RefusedPortListChangeKeepsTheSavedList) {
    // The fake port set refuses these names, the way a pty that cannot be opened would be refused.
    ports_.refused = {"bad"};
    Run({
        {"set config AddPorts c", "OK \n"},
        {"set config AddPorts d,bad", "ERR Unable to open/create pty for bad\n"},
        {"get config Ports", "OK a,b,c\n"},
        {"set config Ports bad", "ERR Unable to open/create pty for bad\n"},
        {"get config Ports", "OK a,b,c\n"},
    });
    // The refused "d,bad" added neither name, not even d.
    EXPECT_EQ(ports_.names, (std::set<std::string>{"a", "b", "c"}));
}

// The whole road over TCP: records logged by other threads while the reader
// is not reading overrun the monitor's history many times, and every one of
// them still arrives, in order.
TEST_F(PtyControlChannelTest, TraceOverTheConnectionLosesNothing) {
    ASSERT_TRUE(channel_.Start());
    ASSERT_NE(channel_.Port(), 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer makes the server's writes block early, so records pile up in the
    // queue while the test is not yet reading.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to = sockettest::Loopback(channel_.Port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(controltest::Ask(fd, "trace all\n"), "OK \n");

    DebugMonitor& monitor = DebugMonitor::Instance();
    int level = monitor.GetLevel();
    // Changed only for the logging run and restored below, so other tests see the old level.
    monitor.SetLevel(7);
    const int perThread = 2000;
    auto logger = [&](const char* source) {
        char text[128];
        for (int i = 0; i < perThread; ++i) {
            // Each text is its index followed by 80 zero digits, which makes each record long
            // enough that 4000 of them overrun the monitor's history.
            snprintf(text, sizeof text, "%d %080d", i, 0);
            monitor.Log(DEBUG_READ, source, 0, text);
        }
    };
    std::thread one(logger, "one");
    std::thread two(logger, "two");
    one.join();
    two.join();
    monitor.SetLevel(level);

    int next[2] = {0, 0};
    int lines = 0;
    std::string received;
    // Partial lines stay in received until their newline arrives; Readable's 3-second limit makes
    // a stalled trace fail instead of hang.
    while (lines < 2 * perThread) {
        size_t end = received.find('\n');
        if (end == std::string::npos) {
            char more[65536];
            ASSERT_TRUE(sockettest::Readable(fd, 3000)) << "after " << lines << " lines";
            ssize_t n = recv(fd, more, sizeof more, 0);
            ASSERT_GT(n, 0) << "after " << lines << " lines";
            received.append(more, static_cast<size_t>(n));
            continue;
        }
        std::string line = received.substr(0, end + 1);
        received.erase(0, end + 1);
        // The source name sits just before " << " and the index just after it. Each source keeps
        // its own counter, so after "one << 41" the next line from one must carry 42. That checks
        // order within each thread and that no line is lost.
        size_t mark = line.find(" << ");
        ASSERT_NE(mark, std::string::npos) << line;
        bool first = line.compare(mark - 4, 4, " one") == 0;
        ASSERT_TRUE(first || line.compare(mark - 4, 4, " two") == 0) << line;
        int& expected = next[first ? 0 : 1];
        EXPECT_EQ(atoi(line.c_str() + mark + 4), expected) << line;
        expected = atoi(line.c_str() + mark + 4) + 1;
        ++lines;
    }
    EXPECT_EQ(next[0], perThread);
    EXPECT_EQ(next[1], perThread);
    close(fd);
    // Closing the socket ends the trace on the server's thread, so the test polls rather than
    // checking at once.
    EXPECT_TRUE(controltest::WaitFor([&] { return !channel_.TraceActive(); }));
    channel_.Stop();
}

}  // namespace
