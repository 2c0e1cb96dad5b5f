// The applications of the busy-ports benchmark: one process per serial
// port, as on a real host where every port has its own program. Each opens
// its port raw at 115200, writes its bytes in 16 KiB blocks while reading
// the echo back, and checks every byte. All of them start at one moment;
// each reports the time until its last byte came back.
//
// Usage: echo_apps BYTES PATH...
// Prints "go" the moment the ports start (so that the caller can take its
// measures), then one line per port, in the order given: "<seconds> ok" or
// "<seconds> <what went wrong>". Exit status 0 when every port was echoed
// intact.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kWriteBlock = 16384;
constexpr int kStallMs = 20000;

// Reproducible bytes per port, so that no two ports carry the same data.
void Fill(std::vector<unsigned char>& bytes, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (unsigned char& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
}

int OpenRaw(const char* path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// One port's transfer: "ok" or what went wrong.
std::string Echo(int fd, size_t size, uint32_t seed) {
    std::vector<unsigned char> sent(size);
    std::vector<unsigned char> back(size);
    Fill(sent, seed);
    size_t written = 0;
    size_t got = 0;
    while (got < size) {
        pollfd p{fd, static_cast<short>(POLLIN | (written < size ? POLLOUT : 0)), 0};
        int n = poll(&p, 1, kStallMs);
        if (n == 0) {
            return "stalled at " + std::to_string(got) + " of " + std::to_string(size);
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::string("poll: ") + strerror(errno);
        }
        if ((p.revents & POLLOUT) && written < size) {
            ssize_t w = write(fd, sent.data() + written, std::min(kWriteBlock, size - written));
            if (w > 0) {
                written += static_cast<size_t>(w);
            } else if (w < 0 && errno != EAGAIN) {
                return std::string("write: ") + strerror(errno);
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = read(fd, back.data() + got, size - got);
            if (r > 0) {
                got += static_cast<size_t>(r);
            } else if (r == 0 || errno != EAGAIN) {
                return "port closed at " + std::to_string(got) + " of " + std::to_string(size);
            }
        }
    }
    auto differs = std::mismatch(sent.begin(), sent.end(), back.begin());
    if (differs.first != sent.end()) {
        return "echo differs from byte " + std::to_string(differs.first - sent.begin());
    }
    return "ok";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: echo_apps BYTES PATH...\n");
        return 2;
    }
    size_t size = strtoull(argv[1], nullptr, 10);
    int ports = argc - 2;
    // Every child opens its port, then waits for the start pipe to close,
    // so that process creation is not part of anyone's time.
    int start[2];
    int results[2];
    if (pipe(start) != 0 || pipe(results) != 0) {
        perror("pipe");
        return 2;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < ports; ++i) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 2;
        }
        if (pid == 0) {
            close(start[1]);
            close(results[0]);
            int fd = OpenRaw(argv[i + 2]);
            char go;
            ssize_t ignored = read(start[0], &go, 1);
            (void)ignored;
            auto began = std::chrono::steady_clock::now();
            std::string outcome = fd < 0 ? std::string("open: ") + strerror(errno)
                                         : Echo(fd, size, static_cast<uint32_t>(i + 1));
            double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            char line[256];
            int length = snprintf(line, sizeof line, "%d %.6f %s\n", i, took, outcome.c_str());
            ssize_t done = write(results[1], line, static_cast<size_t>(length));
            (void)done;
            _exit(outcome == "ok" ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(results[1]);
    // Give the children a moment to open their ports before the start.
    usleep(200000 + 2000 * static_cast<useconds_t>(ports));
    printf("go\n");
    fflush(stdout);
    close(start[1]);

    std::vector<std::string> lines(static_cast<size_t>(ports), "- did not report");
    std::string pending;
    char buffer[4096];
    ssize_t n;
    while ((n = read(results[0], buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            size_t space = line.find(' ');
            int index = atoi(line.c_str());
            if (space != std::string::npos && index >= 0 && index < ports) {
                lines[static_cast<size_t>(index)] = line.substr(space + 1);
            }
        }
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    for (const std::string& line : lines) {
        printf("%s\n", line.c_str());
    }
    return failed == 0 ? 0 : 1;
}
