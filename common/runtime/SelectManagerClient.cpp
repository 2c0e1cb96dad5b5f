/*
 * Forwards each selection call to the manager, which holds the interest bits. A negative
 * descriptor, or a client whose manager_ is null, gets false or 0 without reaching the manager.
 */
#include "common/runtime/SelectManagerClient.h"

#include "common/runtime/SelectManager.h"

SelectManagerClient::~SelectManagerClient() {
    if (manager_ != nullptr) {
        manager_->RemoveClient(this);
    }
}

bool SelectManagerClient::AddSelect(int fd, int mask) {
    if (fd < 0 || manager_ == nullptr) {
        return false;
    }
    return manager_->AddInterest(this, fd, mask);
}

bool SelectManagerClient::RemoveSelect(int fd, int mask) {
    if (fd < 0 || manager_ == nullptr) {
        return false;
    }
    return manager_->UpdateInterest(this, fd, mask);
}

int SelectManagerClient::GetSelect(int fd) const {
    if (fd < 0 || manager_ == nullptr) {
        return 0;
    }
    return manager_->InterestOf(this, fd);
}
