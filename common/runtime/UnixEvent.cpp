#include "common/runtime/UnixEvent.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

UnixEvent::UnixEvent() {
    // A counter: any number of signals before the loop looks again is one
    // wake-up, so a burst of registrations costs the loop one pass, not one
    // per signal. Non-blocking both ways: a signal never blocks the
    // signalling thread, a drain never blocks the loop.
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ == -1) {
        error_ = errno;
    }
}

UnixEvent::~UnixEvent() {
    if (fd_ != -1) {
        close(fd_);
        fd_ = -1;
    }
}

void UnixEvent::Signal() {
    if (fd_ != -1) {
        uint64_t one = 1;
        ssize_t ignored = write(fd_, &one, sizeof one);
        (void)ignored;
    }
}

void UnixEvent::Clear() {
    if (fd_ != -1) {
        uint64_t value;
        ssize_t ignored = read(fd_, &value, sizeof value);
        (void)ignored;
    }
}

void UnixEvent::Wait(uint32_t timeoutMs) {
    if (fd_ == -1) {
        if (timeoutMs == 0xFFFFFFFFu) {
            return;
        }
        struct timespec ts;
        ts.tv_sec = timeoutMs / 1000;
        ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
        nanosleep(&ts, nullptr);
        return;
    }
    struct pollfd p = {fd_, POLLIN, 0};
    int timeout =
        timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
    poll(&p, 1, timeout);
}
