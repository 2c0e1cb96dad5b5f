// Only the unit tests of daemon/control include this: a scratch
// PORTVANE_ROOT with a configuration cache installed on its file, a port set
// that only keeps names and records what was asked of it, and a blocking
// loopback client that speaks the one-line protocol.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config/RegistryCache.h"
#include "common/config/ScratchRoot.h"
#include "common/runtime/SocketTestSupport.h"
#include "daemon/control/PtyPortSet.h"

namespace controltest {

// The port set as the control channel sees it, without pseudo-terminals: the
// real one is the daemon core's, tested there. It keeps names, fails a name
// listed in `refused`, and records every apply call as "owner a",
// "mode ALL", ...
class FakePortSet : public PtyPortSet {
  public:
    std::string ListPorts(bool includeFailed) override {
        std::string list;
        for (const std::string& name : names) {
            list += (list.empty() ? "" : ",") + name;
        }
        (void)includeFailed;
        return list;
    }
    bool IsKnownPort(const std::string& name) override { return names.count(name) != 0; }
    bool AddPorts(const std::string& list, std::string& reply, bool strict) override {
        std::set<std::string> added;
        for (const std::string& name : Split(list)) {
            if (refused.count(name) != 0) {
                reply = "Unable to open/create pty for " + name;
                if (strict) {
                    return false;
                }
                continue;
            }
            added.insert(name);
        }
        names.insert(added.begin(), added.end());
        return true;
    }
    bool RemovePorts(const std::string& list, std::string& reply, bool strict) override {
        std::vector<std::string> gone = Split(list);
        for (const std::string& name : gone) {
            if (strict && names.count(name) == 0) {
                reply = name + " is not redirected";
                return false;
            }
        }
        for (const std::string& name : gone) {
            names.erase(name);
        }
        return true;
    }
    bool SetPorts(const std::string& list, std::string& reply, bool strict) override {
        std::set<std::string> before = names;
        names.clear();
        if (!AddPorts(list, reply, strict)) {
            names = before;
            return false;
        }
        return true;
    }
    bool ApplyMode(const std::string& name) override { return Record("mode " + name); }
    bool ApplyOwner(const std::string& name) override { return Record("owner " + name); }
    bool ApplyGroup(const std::string& name) override { return Record("group " + name); }

    std::set<std::string> names;
    std::set<std::string> refused;
    std::vector<std::string> applied;

  private:
    static std::vector<std::string> Split(const std::string& list) {
        std::vector<std::string> parts;
        std::stringstream in(list);
        std::string part;
        while (std::getline(in, part, ',')) {
            if (!part.empty()) {
                parts.push_back(part);
            }
        }
        return parts;
    }
    bool Record(const std::string& call) {
        applied.push_back(call);
        return true;
    }
};

// Reads one reply line (up to and including "\n"); "" on time-out or end.
inline std::string ReadLine(int fd, int timeoutMs = 3000) {
    std::string line;
    char c;
    while (sockettest::Readable(fd, timeoutMs)) {
        if (recv(fd, &c, 1, 0) != 1) {
            break;
        }
        line += c;
        if (c == '\n') {
            return line;
        }
    }
    return line;
}

// Sends one request and returns its reply line.
inline std::string Ask(int fd, const std::string& request) {
    sockettest::RawSend(fd, request);
    return ReadLine(fd);
}

// Polls `done` until it holds or the limit passes; for state another thread
// changes.
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace controltest
