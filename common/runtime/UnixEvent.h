// A wake-up event: one thread signals, the loop thread that waits in poll() on
// its descriptor wakes up. Owns one eventfd (a counter, so a port costs one
// descriptor for it, not a pipe pair). Signal() may be called from any thread
// and from a signal handler (it is one write()).
#pragma once

#include <cstdint>

class UnixEvent {
  public:
    UnixEvent();
    virtual ~UnixEvent();
    UnixEvent(const UnixEvent&) = delete;
    UnixEvent& operator=(const UnixEvent&) = delete;

    void Signal();
    // Consumes every pending wake-up (signals since the last Clear count as
    // one); never blocks. The loop clears before it looks at what changed.
    void Clear();
    // Waits until the event is signalled or the time-out passes; consumes
    // nothing. 0xFFFFFFFF waits without limit.
    void Wait(uint32_t timeoutMs);

    // The descriptor poll() watches for readability; -1 when none could be
    // created.
    int ReadFd() const { return fd_; }
    // Why there is no descriptor (EMFILE, ENFILE, ENOMEM...); 0 when there is.
    int Error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};
