// What the control channel may do to the set of ports: list them, tell
// whether a name is known, change the set and re-apply a device node's mode,
// owner and group. The daemon core implements it (the port manager); keeping
// control to this narrow view means it never needs the core. Every operation
// may be called from the control channel's thread; the implementation locks.
#pragma once

#include <string>

class PtyPortSet {
  public:
    virtual ~PtyPortSet() = default;

    // Running ports, sorted and joined with ","; with the failed ones too
    // when asked.
    virtual std::string ListPorts(bool includeFailed) = 0;
    // Running or failed.
    virtual bool IsKnownPort(const std::string& name) = 0;
    // The list operations write a failure text into `reply`.
    virtual bool AddPorts(const std::string& list, std::string& reply, bool strict) = 0;
    virtual bool RemovePorts(const std::string& list, std::string& reply, bool strict) = 0;
    virtual bool SetPorts(const std::string& list, std::string& reply, bool strict) = 0;
    // `name` or "ALL" (exactly) for every running port.
    virtual bool ApplyMode(const std::string& name) = 0;
    virtual bool ApplyOwner(const std::string& name) = 0;
    virtual bool ApplyGroup(const std::string& name) = 0;
};
