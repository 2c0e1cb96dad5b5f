/*
 * Opens /dev/null up to kCount times, stops at the first failure and keeps its errno, and closes
 * every descriptor it got when destroyed.
 */
#include "daemon/core/DescriptorReserve.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

DescriptorReserve::DescriptorReserve() {
    fds_.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_ = errno;
            break;
        }
        fds_.push_back(fd);
    }
}

DescriptorReserve::~DescriptorReserve() {
    for (int fd : fds_) {
        close(fd);
    }
}
