/*
 * Answers the control channel's one-line text commands. Each pattern in kPatterns is registered
 * with the command server, HandleCommand maps the id of the pattern that matched back to a
 * Command, and Run dispatches to set, delete or get on ports or the configuration, port-list
 * changes, copying and tracing. Port commands check names against the port set before they touch
 * the per-port configuration store, and owner, group and mode keys are applied to the devices at
 * once. Start registers every pattern before the server starts, Stop ends the server's thread
 * before the trace is taken down, and traceSession_ records the one session holding the trace.
 */
#include "daemon/control/PtyControlChannel.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include "common/config/ConfigKeySchema.h"
#include "common/config/ConfigKeys.h"
#include "common/config/PortSettings.h"
#include "common/config/RegistryCache.h"
#include "daemon/control/ServerAddressEditor.h"

using Session = SocketCommandLine::Session;

// clang-format off
const char* const PtyControlChannel::kPatterns[COMMAND_COUNT] = {
    R"(^echo[[:blank:]]+(.*)$)",
    R"(^set[[:blank:]]+port[[:blank:]]+([a-zA-Z0-9_\-\+\,]+)[[:blank:]]+([a-zA-Z0-9_\-]+)[[:blank:]]+(.*)$)",
    R"(^set[[:blank:]]+config[[:blank:]]+([a-zA-Z0-9_\-]+)[[:blank:]]+(.*)[[:blank:]]*$)",
    R"(^delete[[:blank:]]+port[[:blank:]]+([a-zA-Z0-9_\-\+\,]+)[[:blank:]]+([a-zA-Z0-9_\-]+)$)",
    R"(^delete[[:blank:]]+config[[:blank:]]+([a-zA-Z0-9_\-]+)$)",
    R"(^get[[:blank:]]+port[[:blank:]]+([a-zA-Z0-9_\-\+]+)[[:blank:]]+([a-zA-Z0-9_\-]+)$)",
    R"(^get[[:blank:]]+config[[:blank:]]+([a-zA-Z0-9_\-]+)[[:blank:]]*$)",
    R"(^copy[[:blank:]]+port[[:blank:]]+([a-zA-Z0-9_\-\+]+)[[:blank:]]+([a-zA-Z0-9_\-\+\,]+)$)",
    R"(^trace[[:blank:]]+([a-zA-Z0-9_\-\+\,]+)$)",
    R"(^traceoff$)",
};
// clang-format on

namespace {

// Status codes handed back to the command server; STATUS_NEXT, used below, lets it try another
// handler.
constexpr int kOK = SocketCommandLine::STATUS_OK;
constexpr int kError = SocketCommandLine::STATUS_ERROR;

const std::string kServer = "Server";
const std::string kServerPort = "ServerPort";
const std::string kTelnetMode = "TelnetMode";
const std::string kPassword = "Password";
const std::string kAuthSource = "AuthSource";
const std::string kChown = "chown";
const std::string kChgrp = "chgrp";
const std::string kChmod = "chmod";

// Stored values: a "telnet" or "telnetcr" choice stores kTelnetOn as TelnetMode, and "telnetcr"
// adds kTelnetCRPadded as TelnetCRMode; GetPort maps the same values back to words.
constexpr unsigned kTelnetOn = 1;
constexpr unsigned kTelnetCRPadded = 3;
constexpr unsigned kAuthByUsername = 3;
constexpr unsigned kAuthNone = 0;

// The configuration tool accepts its choice words in any case and sends them
// as typed ("-protocol TelnetCR"), so the words are compared the same way.
bool SameWord(const std::string& value, const char* word) {
    // strcasecmp stops at the first NUL, so "telnet\0x" would compare equal to "telnet"; the find
    // rejects any value with an embedded NUL.
    return strcasecmp(value.c_str(), word) == 0 && value.find('\0') == std::string::npos;
}

// Only these two spellings mean every port; "All" is taken as a port name and fails as unknown
// unless such a port exists.
bool IsAllPorts(const std::string& argument) {
    return argument == "all" || argument == "ALL";
}

// Every element, empty ones included: an empty element names no port and is
// reported like any other unknown name.
std::vector<std::string> SplitList(const std::string& list) {
    // Examples: "a,,b" gives {"a","","b"}, "a," gives {"a",""} and "" gives {""}. When no comma is
    // left, find returns npos and substr takes the rest of the string.
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        names.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) {
            return names;
        }
        start = comma + 1;
    }
}

// The look-up functions stop at a NUL, so a name containing one would be
// taken for its first part.
bool IsUser(const std::string& name) {
    if (name.find('\0') != std::string::npos) {
        return false;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    // If the entry needs more than this buffer, getpwnam_r returns non-zero and the name counts as
    // no user.
    char scratch[16384];
    return getpwnam_r(name.c_str(), &entry, scratch, sizeof scratch, &found) == 0 &&
           found != nullptr;
}

bool IsGroup(const std::string& name) {
    if (name.find('\0') != std::string::npos) {
        return false;
    }
    struct group entry;
    struct group* found = nullptr;
    char scratch[16384];
    return getgrnam_r(name.c_str(), &entry, scratch, sizeof scratch, &found) == 0 &&
           found != nullptr;
}

// Server and ServerPort are two parts of this one stored address; it reads "" when none is stored.
std::string StoredServerAddress(const std::string& port) {
    std::string stored;
    PortConfigGetString(port, ConfigKeys::kServerAddress.name, &stored, "");
    return stored;
}

bool StoreServerAddress(const std::string& port, const std::string& value) {
    return PortConfigSetString(port, ConfigKeys::kServerAddress.name, value);
}

// Lets a caller set the reply text and return the error status in one statement.
int Failed(std::string* reply, const std::string& text) {
    *reply = text;
    return kError;
}

}  // namespace

// The debug channel is built with the server's timer group.
PtyControlChannel::PtyControlChannel(PtyPortSet* ports)
    : ports_(ports), debugChannel_(this, server_.GetTimerGroup()) {}

PtyControlChannel::~PtyControlChannel() {
    // Stop also runs when Start never ran or failed: command ids of zero are skipped.
    Stop();
}

bool PtyControlChannel::RegisterCommands() {
    // Removing earlier ids first keeps a second Start from registering every pattern twice. A
    // failure part-way removes all of them again, so either every command is registered or none
    // is.
    RemoveCommands();
    for (int c = 0; c < COMMAND_COUNT; ++c) {
        commandIds_[c] = server_.AddCommand(kPatterns[c], this);
        if (commandIds_[c] == 0) {
            RemoveCommands();
            return false;
        }
    }
    return true;
}

void PtyControlChannel::RemoveCommands() {
    for (int& id : commandIds_) {
        if (id != 0) {
            server_.RemoveCommand(id);
            id = 0;
        }
    }
}

bool PtyControlChannel::Start() {
    if (!RegisterCommands()) {
        return false;
    }
    // If the server fails to start, the commands stay registered until Stop.
    return server_.Start();
}

void PtyControlChannel::Stop() {
    // The server's thread ends first, so that no command or trace event runs
    // while the trace is taken down; closing the sessions ends the trace.
    server_.Stop();
    // exchange reads the session and clears it in one step, so the session is detached at most
    // once here.
    if (Session* session = traceSession_.exchange(nullptr)) {
        session->Detach(&debugChannel_);
    }
    debugChannel_.Stop();
    RemoveCommands();
}

void PtyControlChannel::TraceEnded() {
    // Clearing the session lets a later trace command start a new trace.
    traceSession_ = nullptr;
}

int PtyControlChannel::HandleCommand(Session* session, int commandId, const boost::smatch& match,
                                     std::string* reply) {
    // An id that belongs to none of these commands returns STATUS_NEXT, so the server can offer
    // the line to another handler.
    for (int c = 0; c < COMMAND_COUNT; ++c) {
        if (commandIds_[c] == commandId) {
            return Run(static_cast<Command>(c), session, match, reply);
        }
    }
    return SocketCommandLine::STATUS_NEXT;
}

int PtyControlChannel::Run(Command command, Session* session, const boost::smatch& match,
                           std::string* reply) {
    switch (command) {
        case COMMAND_ECHO:
            *reply = match.str(1);
            return kOK;
        case COMMAND_SET_PORT:
            return SetOnPorts(match.str(1), match.str(2), match.str(3), reply);
        case COMMAND_SET_CONFIG:
            return SetConfig(match.str(1), match.str(2), reply);
        case COMMAND_DELETE_PORT:
            return DeleteOnPorts(match.str(1), match.str(2), reply);
        case COMMAND_DELETE_CONFIG:
            return DeleteConfig(match.str(1));
        case COMMAND_GET_PORT:
            return GetPort(match.str(1), match.str(2), reply);
        case COMMAND_GET_CONFIG:
            return GetConfig(match.str(1), reply);
        case COMMAND_COPY_PORT:
            return CopyPort(match.str(1), match.str(2), reply);
        case COMMAND_TRACE:
            return StartTrace(session, reply);
        case COMMAND_TRACEOFF:
            return StopTrace(session, reply);
        // COMMAND_COUNT is the array size, not a command, so it falls through to STATUS_NEXT.
        case COMMAND_COUNT:
            break;
    }
    return SocketCommandLine::STATUS_NEXT;
}

bool PtyControlChannel::KnownPorts(const std::string& argument, std::vector<std::string>* names,
                                   std::string* reply) {
    // "all" expands to every port, failed ones included; an empty port list gives no names, so the
    // command changes nothing and succeeds.
    if (IsAllPorts(argument)) {
        std::string all = ports_->ListPorts(true);
        names->clear();
        if (!all.empty()) {
            *names = SplitList(all);
        }
        return true;
    }
    *names = SplitList(argument);
    for (const std::string& name : *names) {
        if (!ports_->IsKnownPort(name)) {
            *reply = name + " does not exist";
            return false;
        }
    }
    return true;
}

void PtyControlChannel::ApplyDeviceSetting(const std::string& key, const std::string& port) {
    // Any other key does nothing here, so the delete paths can call this with every key they
    // remove.
    if (key == kChown) {
        ports_->ApplyOwner(port);
    } else if (key == kChgrp) {
        ports_->ApplyGroup(port);
    } else if (key == kChmod) {
        ports_->ApplyMode(port);
    }
}

// ---- set port / delete port / get port ------------------------------------

int PtyControlChannel::SetOnPorts(const std::string& list, const std::string& key,
                                  const std::string& value, std::string* reply) {
    std::vector<std::string> names;
    if (!KnownPorts(list, &names, reply)) {
        return kError;
    }
    // Nothing is undone when a later port fails.
    for (const std::string& name : names) {
        // The first failing port's status and reply are returned; ports before it keep their new
        // values.
        int status = SetPortSetting(name, key, value, reply);
        if (status != kOK) {
            return status;
        }
    }
    return kOK;
}

int PtyControlChannel::SetPortSetting(const std::string& port, const std::string& key,
                                      const std::string& value, std::string* reply) {
    if (!ports_->IsKnownPort(port)) {
        return Failed(reply, port + " does not exist");
    }
    bool stored;
    if (key == kServer) {
        // Setting the host rewrites only the host part of the stored address, so a port number
        // already stored is kept; ServerPort does the reverse.
        stored = StoreServerAddress(port,
                                    ServerAddressEditor(StoredServerAddress(port)).WithHost(value));
    } else if (key == kServerPort) {
        stored = StoreServerAddress(port,
                                    ServerAddressEditor(StoredServerAddress(port)).WithPort(value));
    } else if (key == kTelnetMode) {
        // "TelnetCR" stores mode 1 with CR mode 3, "telnet" stores 1 with 0, and any other word
        // such as "tcp" stores 0 with 0. The && skips the second write if the first one fails.
        bool padded = SameWord(value, "telnetcr");
        unsigned mode = padded || SameWord(value, "telnet") ? kTelnetOn : 0;
        unsigned crMode = padded ? kTelnetCRPadded : 0;
        stored = PortConfigSetUnsigned(port, ConfigKeys::kTelnetMode.name, mode) &&
                 PortConfigSetUnsigned(port, ConfigKeys::kTelnetCRMode.name, crMode);
    } else if (key == kPassword) {
        // The login answer carries at most this much; a longer password
        // could never be sent whole, so it is refused rather than cut.
        if (value.size() > kMaxPasswordLength) {
            return Failed(reply, "Password too long (at most 63 characters)");
        }
        stored = PortSettings(port).SetPassword(value);
    } else if (key == kAuthSource) {
        // Any word other than "username", in any case, stores kAuthNone.
        stored = PortConfigSetUnsigned(port, ConfigKeys::kAuthSource.name,
                                       SameWord(value, "username") ? kAuthByUsername : kAuthNone);
    } else if (key == kChown || key == kChgrp) {
        // Owner and group names must resolve to a real user or group before anything is stored; a
        // mode value is stored as given.
        if (key == kChown ? !IsUser(value) : !IsGroup(value)) {
            return Failed(reply,
                          "'" + value + "' is not a valid " + (key == kChown ? "user" : "group"));
        }
        stored = PortConfigSetString(port, key, value);
        // The device setting is applied whatever the store returned; only the store result decides
        // the reply.
        ApplyDeviceSetting(key, port);
    } else if (key == kChmod) {
        stored = PortConfigSetString(port, key, value);
        ApplyDeviceSetting(key, port);
    } else {
        // All other keys go through the generic text setter.
        stored = SetPortSettingFromText(port, key, value);
    }
    if (!stored) {
        // A failed store gives an error with an empty reply text.
        return Failed(reply, "");
    }
    return kOK;
}

int PtyControlChannel::DeleteOnPorts(const std::string& list, const std::string& key,
                                     std::string* reply) {
    std::vector<std::string> names;
    if (!KnownPorts(list, &names, reply)) {
        return kError;
    }
    for (const std::string& name : names) {
        int status = DeletePortSetting(name, key, reply);
        if (status != kOK) {
            return status;
        }
    }
    return kOK;
}

int PtyControlChannel::DeletePortSetting(const std::string& port, const std::string& key,
                                         std::string* reply) {
    if (!ports_->IsKnownPort(port)) {
        return Failed(reply, port + " does not exist");
    }
    if (key == kServer) {
        // Results of the stores and deletes are not checked: a known port always gets OK.
        StoreServerAddress(port, ServerAddressEditor(StoredServerAddress(port)).WithoutHost());
    } else if (key == kServerPort) {
        StoreServerAddress(port, ServerAddressEditor(StoredServerAddress(port)).WithoutPort());
    } else if (key == kTelnetMode) {
        PortConfigDelete(port, ConfigKeys::kTelnetMode.name);
        PortConfigDelete(port, ConfigKeys::kTelnetCRMode.name);
    } else {
        // Deleting a key that is not there is no failure.
        PortConfigDelete(port, key);
        // For chown, chgrp and chmod the device setting is applied again once the per-port key is
        // gone.
        ApplyDeviceSetting(key, port);
    }
    return kOK;
}

int PtyControlChannel::GetPort(const std::string& port, const std::string& key,
                               std::string* reply) {
    if (!ports_->IsKnownPort(port)) {
        return Failed(reply, port + " does not exist");
    }
    // Clearing first makes an unset setting answer with an empty line.
    reply->clear();
    if (key == kServer) {
        *reply = ServerAddressEditor(StoredServerAddress(port)).Host();
    } else if (key == kServerPort) {
        *reply = ServerAddressEditor(StoredServerAddress(port)).Port();
    } else if (key == kTelnetMode) {
        int mode = 0;
        int crMode = 0;
        // With no TelnetMode stored the reply stays empty; any stored mode other than kTelnetOn
        // reads as "tcp".
        if (PortConfigGetInt(port, ConfigKeys::kTelnetMode.name, &mode, 0)) {
            PortConfigGetInt(port, ConfigKeys::kTelnetCRMode.name, &crMode, 0);
            *reply = mode != static_cast<int>(kTelnetOn)
                         ? "tcp"
                         : (crMode == static_cast<int>(kTelnetCRPadded) ? "telnetcr" : "telnet");
        }
    } else if (key == kPassword) {
        // Never the password itself.
        std::string stored;
        PortConfigGetString(port, ConfigKeys::kPassword.name, &stored, "");
        *reply = stored.empty() ? "" : "<password set>";
    } else if (key == kAuthSource) {
        int source = 0;
        // Likewise empty when unset; any stored source other than kAuthByUsername reads as "none".
        if (PortConfigGetInt(port, ConfigKeys::kAuthSource.name, &source, 0)) {
            *reply = source == static_cast<int>(kAuthByUsername) ? "username" : "none";
        }
    } else {
        GetPortSettingText(port, key, reply);
    }
    return kOK;
}

// ---- set config / delete config / get config -------------------------------

int PtyControlChannel::SetConfig(const std::string& key, const std::string& value,
                                 std::string* reply) {
    // These three keys change the running port set instead of being stored as text.
    if (key == "Ports" || key == "AddPorts" || key == "DelPorts") {
        return ChangePortList(key, value, reply);
    }
    bool stored;
    if (key == kChown || key == kChgrp) {
        if (key == kChown ? !IsUser(value) : !IsGroup(value)) {
            return Failed(reply,
                          "'" + value + "' is not a valid " + (key == kChown ? "user" : "group"));
        }
        stored = ConfigSetString(key, value);
        // "ALL" is passed to the port set as the port name for a global owner, group or mode
        // change.
        ApplyDeviceSetting(key, "ALL");
    } else if (key == kChmod) {
        stored = ConfigSetString(key, value);
        ApplyDeviceSetting(key, "ALL");
    } else {
        stored = SetConfigFromText(key, value);
    }
    return stored ? kOK : Failed(reply, "");
}

int PtyControlChannel::ChangePortList(const std::string& key, const std::string& value,
                                      std::string* reply) {
    bool done;
    if (key == "Ports") {
        // Ports and AddPorts are strict, so the port set may refuse the whole change; DelPorts is
        // not.
        done = ports_->SetPorts(value, *reply, true);
    } else if (key == "AddPorts") {
        done = ports_->AddPorts(value, *reply, true);
    } else {
        // Names that are not ports are simply ignored.
        done = ports_->RemovePorts(value, *reply, false);
    }
    if (!done) {
        return kError;
    }
    // The stored list is rewritten from the port set's own list, failed ports included, not from
    // the text that was sent.
    if (!ConfigSetString(ConfigKeys::kPorts.name, ports_->ListPorts(true))) {
        return Failed(reply, "Error saving port list");
    }
    return kOK;
}

int PtyControlChannel::DeleteConfig(const std::string& key) {
    // Deleting Ports leaves the running ports alone; the list is only read
    // again at the next reload.
    ConfigDelete(key);
    // For chown, chgrp or chmod, the global device setting is applied again once the key is gone.
    ApplyDeviceSetting(key, "ALL");
    return kOK;
}

int PtyControlChannel::GetConfig(const std::string& key, std::string* reply) {
    // "helpabout" answers with the built-in version text instead of a stored key.
    if (key == "helpabout") {
        *reply = kVersionText;
        return kOK;
    }
    // The reply is whatever GetConfigText leaves; the status is OK either way.
    GetConfigText(key, reply);
    return kOK;
}

// ---- copy port ---------------------------------------------------------------

int PtyControlChannel::CopyPort(const std::string& source, const std::string& destinations,
                                std::string* reply) {
    if (!ports_->IsKnownPort(source)) {
        return Failed(reply, source + " does not exist");
    }
    std::vector<std::string> names;
    if (!KnownPorts(destinations, &names, reply)) {
        return kError;
    }
    for (const std::string& name : names) {
        // A source listed among its own destinations is skipped: "copy port a a,b" copies only to
        // b.
        if (name == source) {
            continue;
        }
        // Copying stops at the first failure; destinations already copied keep the copied
        // settings.
        if (!CopyPortSettings(source, name)) {
            return Failed(reply, "Error copying settings from " + source + " to " + name);
        }
    }
    return kOK;
}

// ---- trace / traceoff --------------------------------------------------------

int PtyControlChannel::StartTrace(Session* session, std::string* reply) {
    // One trace for the whole channel: a second trace command fails even from the session that
    // holds it.
    if (traceSession_ != nullptr) {
        return Failed(reply, "Only one trace session may be active");
    }
    // A null session or a failed attach leaves traceSession_ unset and returns an error.
    TCPDataServer* socket = session != nullptr ? session->Attach(&debugChannel_) : nullptr;
    if (socket == nullptr) {
        return Failed(reply, "Internal error starting trace session");
    }
    traceSession_ = session;
    // Whatever the ports argument names, the trace carries every record.
    debugChannel_.Start(socket);
    return kOK;
}

int PtyControlChannel::StopTrace(Session* session, std::string* reply) {
    // traceoff with no trace running is an error on every connection.
    if (traceSession_ == nullptr) {
        return Failed(reply, "No trace session active");
    }
    // From another connection this is answered OK and the trace goes on.
    if (session == traceSession_.load()) {
        session->Detach(&debugChannel_);
        debugChannel_.Stop();
        traceSession_.store(nullptr);
    }
    return kOK;
}
