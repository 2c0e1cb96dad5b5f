#include "common/runtime/UnixEvent.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

namespace {

int OpenDescriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++n;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return n;
}

bool Readable(const UnixEvent& event) {
    struct pollfd p = {event.ReadFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

// Thousands of ports each hold one: an event must cost one descriptor.
TEST(UnixEventTest, HoldsOneDescriptor) {
    int before = OpenDescriptors();
    {
        UnixEvent event;
        ASSERT_NE(event.ReadFd(), -1);
        EXPECT_EQ(OpenDescriptors(), before + 1);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// A burst of signals is one wake-up: one Clear takes them all, never blocking.
TEST(UnixEventTest, ClearTakesEveryPendingSignal) {
    UnixEvent event;
    EXPECT_FALSE(Readable(event));
    for (int i = 0; i < 1000; ++i) {
        event.Signal();
    }
    EXPECT_TRUE(Readable(event));
    event.Clear();
    EXPECT_FALSE(Readable(event));
    event.Signal();
    EXPECT_TRUE(Readable(event));
    event.Clear();
    EXPECT_FALSE(Readable(event));
    event.Clear();  // nothing pending: returns at once
    EXPECT_FALSE(Readable(event));
}

TEST(UnixEventTest, WaitReturnsOnSignalAndConsumesNothing) {
    UnixEvent event;
    event.Signal();
    event.Wait(0xFFFFFFFFu);  // already signalled: no wait
    EXPECT_TRUE(Readable(event));
    event.Clear();
    event.Wait(1);  // times out
    EXPECT_FALSE(Readable(event));
}
