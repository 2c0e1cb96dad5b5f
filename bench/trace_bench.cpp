// What a trace costs the data paths: four port threads push 2048-byte blocks
// through their own virtual UART channel, each block a trace record, while
// nobody traces, while a trace reader takes everything, and while a trace
// reader has stopped reading. The trace runs over the real control channel
// on 127.0.0.1. A reader that stops reading must leave the ports as fast as
// no trace at all: the records it misses are dropped on its own connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/SinkClient.h"
#include "common/runtime/DebugMonitor.h"
#include "daemon/control/PtyControlChannel.h"
#include "daemon/control/PtyPortSet.h"
#include "daemon/ports/VirtualUART.h"
#include "daemon/ports/VirtualUARTChannel.h"
#include "daemon/ports/VirtualUARTClient.h"

namespace {

class NoPorts : public PtyPortSet {
  public:
    std::string ListPorts(bool) override { return ""; }
    bool IsKnownPort(const std::string&) override { return false; }
    bool AddPorts(const std::string&, std::string&, bool) override { return false; }
    bool RemovePorts(const std::string&, std::string&, bool) override { return false; }
    bool SetPorts(const std::string&, std::string&, bool) override { return false; }
    bool ApplyMode(const std::string&) override { return true; }
    bool ApplyOwner(const std::string&) override { return true; }
    bool ApplyGroup(const std::string&) override { return true; }
};

enum class Reader { None, Reading, Stalled };

// One trace session at a time over the control channel, as pvtrace makes it.
class TraceClient {
  public:
    explicit TraceClient(PtyControlChannel* channel) : channel_(channel) {}
    ~TraceClient() { Set(Reader::None); }

    void Set(Reader reader) {
        Close();
        if (reader == Reader::None) {
            return;
        }
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window, so that a reader that stops is felt at once.
        int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(channel_->Port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            write(fd_, "trace all\n", 10) != 10 || ReadLine() != "OK \n") {
            fprintf(stderr, "no trace session\n");
            return;
        }
        if (reader == Reader::Reading) {
            draining_.store(true);
            drain_ = std::thread([this] {
                char buffer[65536];
                while (draining_.load()) {
                    pollfd p = {fd_, POLLIN, 0};
                    if (poll(&p, 1, 50) > 0 && read(fd_, buffer, sizeof buffer) <= 0) {
                        return;
                    }
                }
            });
        }
    }

  private:
    std::string ReadLine() {
        std::string line;
        char c;
        while (line.empty() || line.back() != '\n') {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0 || read(fd_, &c, 1) != 1) {
                break;
            }
            line += c;
        }
        return line;
    }

    void Close() {
        draining_.store(false);
        if (drain_.joinable()) {
            drain_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
            // The next session can start once the channel has seen this end.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (channel_->TraceActive() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    PtyControlChannel* channel_;
    int fd_ = -1;
    std::atomic<bool> draining_{false};
    std::thread drain_;
};

TraceClient* g_trace = nullptr;

void FourPorts(benchmark::State& state, Reader reader) {
    if (state.thread_index() == 0) {
        g_trace->Set(reader);
    }
    SinkClient driver;
    SinkClient device;
    VirtualUART uart("bench" + std::to_string(state.thread_index()));
    uart.AttachDriver(&driver, 0);
    uart.AttachDevice(&device);
    std::vector<uint8_t> block(2048, 'A');
    VirtualUARTChannel& channel = uart.ToDevice();
    for (auto _ : state) {
        benchmark::DoNotOptimize(channel.Write(block.data(), 2048));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2048);
    uart.DetachDevice(&device);
    uart.DetachDriver(&driver);
}

void BM_NoTrace(benchmark::State& state) {
    FourPorts(state, Reader::None);
}
void BM_TraceReaderReading(benchmark::State& state) {
    FourPorts(state, Reader::Reading);
}
void BM_TraceReaderStalled(benchmark::State& state) {
    FourPorts(state, Reader::Stalled);
}

BENCHMARK(BM_NoTrace)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TraceReaderReading)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TraceReaderStalled)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    DebugMonitor::Instance().SetLevel(7);
    NoPorts ports;
    PtyControlChannel channel(&ports);
    if (!channel.Start() || channel.Port() == 0) {
        fprintf(stderr, "control channel did not start\n");
        return 1;
    }
    {
        TraceClient trace(&channel);
        g_trace = &trace;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_trace = nullptr;
    }
    channel.Stop();
    return 0;
}
