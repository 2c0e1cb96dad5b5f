// Descriptors held back while ports are created, so that a daemon that runs
// out of descriptors still has some for its control channel, its trace
// sessions and its configuration file once creation ends. It owns the held
// descriptors (of /dev/null); one thread, the one that creates ports.
#pragma once

#include <vector>

class DescriptorReserve {
  public:
    static constexpr int kCount = 32;

    // Takes up to kCount descriptors.
    DescriptorReserve();
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Whether all kCount could be taken; if not, the process is already
    // short of descriptors and should create nothing more.
    bool IsComplete() const { return static_cast<int>(fds_.size()) == kCount; }
    // Why the reserve is short (errno of the failed open); 0 when complete.
    int Error() const { return error_; }

  private:
    std::vector<int> fds_;
    int error_ = 0;
};
