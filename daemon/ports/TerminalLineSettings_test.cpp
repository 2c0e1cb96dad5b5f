/*
 * Checks TerminalLineSettings::Read against real pseudo-terminals. A change the application makes
 * on the slave must show when read through the master, and a fresh pty's defaults must read back.
 * A descriptor that is no terminal must fail. Each test opens its own Pty, which closes both ends
 * when it goes.
 */
#include "daemon/ports/TerminalLineSettings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "daemon/ports/UARTBits.h"

namespace {

// A pseudo-terminal whose slave plays the application.
class Pty {
  public:
    // slave stays -1 when opening, granting or unlocking the master fails, so each test asserts on
    // the end it uses.
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        }
    }
    ~Pty() {
        if (slave >= 0) {
            close(slave);
        }
        if (master >= 0) {
            close(master);
        }
    }
    int master = -1;
    int slave = -1;
};

}  // namespace

TEST(TerminalLineSettings, MasterShowsWhatTheApplicationSetOnTheSlave) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    cfmakeraw(&t);
    cfsetspeed(&t, B19200);
    t.c_cflag |= CSTOPB | CRTSCTS;
    t.c_iflag |= IXOFF;
    // IXON is cleared while IXOFF is set, so the test tells xonOutput and xonInput apart.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);

    TerminalLineSettings s;
    ASSERT_TRUE(s.Read(pty.master));
    // Read takes c_ospeed as a plain number, so B19200 reads back as 19200.
    EXPECT_EQ(s.speed, 19200u);
    EXPECT_TRUE(s.twoStopBits);
    EXPECT_TRUE(s.hardwareFlow);
    EXPECT_FALSE(s.xonOutput);
    EXPECT_TRUE(s.xonInput);
    EXPECT_EQ(s.FlowBits(), static_cast<unsigned>(FLOW_IN_RTS | FLOW_OUT_CTS | FLOW_IN_XON));
}

TEST(TerminalLineSettings, FreshPtyRunsAt38400WithXonOutput) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    TerminalLineSettings s;
    ASSERT_TRUE(s.Read(pty.master));
    EXPECT_EQ(s.speed, 38400u);
    EXPECT_FALSE(s.twoStopBits);
    EXPECT_FALSE(s.hardwareFlow);
    EXPECT_TRUE(s.xonOutput);
    EXPECT_FALSE(s.xonInput);
}

TEST(TerminalLineSettings, ReadFailsOnSomethingThatIsNoTerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    TerminalLineSettings s;
    EXPECT_FALSE(s.Read(fds[0]));
    close(fds[0]);
    close(fds[1]);
}
