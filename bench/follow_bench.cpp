// Cost of following the application's line settings on the data path: the
// check made before each block read from the pseudo-terminal master (one
// TCGETS2 and a compare), against the block itself (2048 bytes written by
// the application, read by the daemon): mode 0 as a plain port, 1 with the
// check, 3 with the check and packet mode (a following port).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "daemon/ports/ApplicationSettingsFollower.h"
#include "daemon/ports/TerminalLineSettings.h"

namespace {

constexpr int kBlock = 2048;

struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        close(slave);
        close(master);
    }
    int master = -1;
    int slave = -1;
};

// Raw, so the line discipline passes blocks through whole.
void MakeRaw(int fd) {
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

void Check(benchmark::State& state) {
    Pty pty;
    ApplicationSettingsFollower follower;
    TerminalLineSettings initial;
    initial.Read(pty.master);
    follower.Start(initial);
    for (auto _ : state) {
        TerminalLineSettings now;
        now.Read(pty.master);
        benchmark::DoNotOptimize(follower.Compare(now));
    }
}
BENCHMARK(Check);

void Block(benchmark::State& state) {
    // Bit 0: the check before each read; bit 1: packet mode.
    bool check = (state.range(0) & 1) != 0;
    bool packet = (state.range(0) & 2) != 0;
    Pty pty;
    MakeRaw(pty.slave);
    if (packet) {
        int on = 1;
        ioctl(pty.master, TIOCPKT, &on);
    }
    ApplicationSettingsFollower follower;
    TerminalLineSettings initial;
    initial.Read(pty.master);
    follower.Start(initial);
    std::vector<uint8_t> out(kBlock, 0x5A);
    std::vector<uint8_t> in(kBlock + 1);
    for (auto _ : state) {
        if (write(pty.slave, out.data(), out.size()) != kBlock) {
            state.SkipWithError("write");
            break;
        }
        int got = 0;
        while (got < kBlock) {
            if (check) {
                TerminalLineSettings now;
                now.Read(pty.master);
                benchmark::DoNotOptimize(follower.Compare(now));
            }
            ssize_t n = read(pty.master, in.data(), in.size());
            if (n <= 0) {
                state.SkipWithError("read");
                break;
            }
            got += static_cast<int>(n) - (packet ? 1 : 0);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(Block)->Arg(0)->Arg(1)->Arg(3)->ArgNames({"mode"});

}  // namespace

BENCHMARK_MAIN();
