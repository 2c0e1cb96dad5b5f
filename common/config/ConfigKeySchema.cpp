/*
 * Defines the known configuration keys in two tables, one for per-port settings and one for
 * general settings, each giving a key's value type and ending in a null name. Lookups scan a table
 * case-insensitively. The text setters and getters use the type found: number keys pass through
 * ConfigNumber parsing and formatting, and other types are stored as given. CopyPortSettings walks
 * the port table in order, mirroring each key from one port to another and re-encoding the
 * password for the destination.
 */
#include "common/config/ConfigKeySchema.h"

#include "common/config/ConfigNumber.h"
#include "common/config/PasswordScrambler.h"
#include "common/config/RegistryCache.h"

// The null entry ends every scan. Order matters here: Login comes before Password, so
// CopyPortSettings already holds the login when it re-encodes the password.
const ConfigKeyType kPortKeyTable[] = {
    {"TLSMinKeyLength", CONFIG_NUMBER},
    {"TLSMaxKeyLength", CONFIG_NUMBER},
    {"TLSEnabled", CONFIG_NUMBER},
    {"TLSProtocol", CONFIG_NUMBER},
    {"TLSCipherSet", CONFIG_NUMBER},
    {"TLSCAPath", CONFIG_TEXT},
    {"TLSRequireValidatedCertificateEnabled", CONFIG_NUMBER},
    {"TLSCertificatePath", CONFIG_TEXT},
    {"TLSCertificateEnabled", CONFIG_NUMBER},
    {"TLSCertCountry", CONFIG_TEXT},
    {"TLSCertState", CONFIG_TEXT},
    {"TLSCertLocality", CONFIG_TEXT},
    {"TLSCertOrganization", CONFIG_TEXT},
    {"TLSCertOrganizationalUnit", CONFIG_TEXT},
    {"TLSCertCommonName", CONFIG_TEXT},
    {"TLSCertEmailAddress", CONFIG_TEXT},
    {"PortCloseDelay", CONFIG_NUMBER},
    {"TelnetMode", CONFIG_NUMBER},
    {"TelnetCRMode", CONFIG_NUMBER},
    {"DTREmulation", CONFIG_NUMBER},
    {"DCDEmulationType", CONFIG_NUMBER},
    {"DSREmulationType", CONFIG_NUMBER},
    {"CTSEmulationType", CONFIG_NUMBER},
    {"DCDDSREmulation", CONFIG_NUMBER},
    {"AutoReconnect", CONFIG_NUMBER},
    {"ServerAddress", CONFIG_TEXT},
    {"TCPNODELAY", CONFIG_NUMBER},
    {"UpdateRouteTable", CONFIG_NUMBER},
    {"DeferredPortOpen", CONFIG_NUMBER},
    {"CPCKeepAliveTimer", CONFIG_NUMBER},
    {"ReportCTS", CONFIG_NUMBER},
    {"InboundEnabled", CONFIG_NUMBER},
    {"OutboundEnabled", CONFIG_NUMBER},
    {"IncomingPort", CONFIG_NUMBER},
    {"LoginPrompts1", CONFIG_TEXT},
    {"LoginPrompts2", CONFIG_TEXT},
    {"PasswordPrompts1", CONFIG_TEXT},
    {"PasswordPrompts2", CONFIG_TEXT},
    {"Login", CONFIG_TEXT},
    {"Password", CONFIG_TEXT},
    {"AuthTerminator", CONFIG_TEXT},
    {"Preset", CONFIG_TEXT},
    {"AuthSource", CONFIG_NUMBER},
    {"Baud", CONFIG_NUMBER},
    {"DataLength", CONFIG_NUMBER},
    {"Parity", CONFIG_TEXT},
    {"StopBits", CONFIG_TEXT},
    {"InFlow", CONFIG_TEXT},
    {"OutFlow", CONFIG_TEXT},
    {"DTR", CONFIG_NUMBER},
    {"RTS", CONFIG_NUMBER},
    {"TelnetModem", CONFIG_NUMBER},
    {"chown", CONFIG_TEXT},
    {"chgrp", CONFIG_TEXT},
    {"chmod", CONFIG_TEXT},
    {"FollowApplicationSettings", CONFIG_NUMBER},
    {nullptr, CONFIG_NONE},
};

// Some keys appear only here, such as Ports and PresetsFileSpec. A lookup of those against the
// port table gives CONFIG_NONE. CONFIG_FILE keys take the text path in the setters and getters
// below.
const ConfigKeyType kGeneralKeyTable[] = {
    {"AuthTerminator", CONFIG_TEXT},
    {"CPCKeepAliveTimer", CONFIG_NUMBER},
    {"DeferredPortOpen", CONFIG_NUMBER},
    {"DynamicGUI", CONFIG_TEXT},
    {"DynGUIOEM", CONFIG_TEXT},
    {"ForceBaudRateThrottle", CONFIG_NUMBER},
    {"LoginPrompts1", CONFIG_TEXT},
    {"LoginPrompts2", CONFIG_TEXT},
    {"MaxReconnectDelay", CONFIG_NUMBER},
    {"ReconnectLatencyValue", CONFIG_NUMBER},
    {"PortCloseDelay", CONFIG_NUMBER},
    {"Ports", CONFIG_TEXT},
    {"PasswordPrompts1", CONFIG_TEXT},
    {"PasswordPrompts2", CONFIG_TEXT},
    {"PresetsFileSpec", CONFIG_FILE},
    {"ProxyServerEnable", CONFIG_NUMBER},
    {"ProxyServerIP", CONFIG_TEXT},
    {"ProxyServerLogin", CONFIG_TEXT},
    {"ProxyServerPassword", CONFIG_TEXT},
    {"ProxyServerPort", CONFIG_NUMBER},
    {"ProxyServerType", CONFIG_TEXT},
    {"ReportCTS", CONFIG_NUMBER},
    {"TCPNODELAY", CONFIG_NUMBER},
    {"TLSCAPath", CONFIG_TEXT},
    {"TLSCertCommonName", CONFIG_TEXT},
    {"TLSCertCountry", CONFIG_TEXT},
    {"TLSCertEmailAddress", CONFIG_TEXT},
    {"TLSCertLocality", CONFIG_TEXT},
    {"TLSCertOrganization", CONFIG_TEXT},
    {"TLSCertOrganizationalUnit", CONFIG_TEXT},
    {"TLSCertState", CONFIG_TEXT},
    {"TLSCertificateEnabled", CONFIG_NUMBER},
    {"TLSCertificatePassword", CONFIG_TEXT},
    {"TLSCertificatePath", CONFIG_TEXT},
    {"TLSCipherSet", CONFIG_NUMBER},
    {"TLSEnabled", CONFIG_NUMBER},
    {"TLSProtocol", CONFIG_NUMBER},
    {"TLSMaxKeyLength", CONFIG_NUMBER},
    {"TLSMinKeyLength", CONFIG_NUMBER},
    {"TLSRequireValidatedCertificateEnabled", CONFIG_NUMBER},
    {"UpdateRouteTable", CONFIG_NUMBER},
    {"UseGethostbyname", CONFIG_NUMBER},
    {"UseWindowsDomain", CONFIG_NUMBER},
    {"CPCKeepAliveWatch", CONFIG_NUMBER},
    {"DebugLog", CONFIG_TEXT},
    {"TelnetModem", CONFIG_NUMBER},
    {"chown", CONFIG_TEXT},
    {"chgrp", CONFIG_TEXT},
    {"chmod", CONFIG_TEXT},
    {"FollowApplicationSettings", CONFIG_NUMBER},
    {nullptr, CONFIG_NONE},
};

namespace {

// ASCII only, like the key names: the locale must not change which keys
// the control channel accepts.
bool EqualIgnoringCase(const char* a, const std::string& b) {
    // Walks a up to its terminator. It fails as soon as b runs out, and at the end it requires b
    // to be exactly used up. For example, "Baud" against "Baudx" stops at i=4 while b.size() is 5,
    // so it returns false. "Baud" against "Bau" fails at i=3.
    size_t i = 0;
    for (; a[i] != '\0'; ++i) {
        if (i >= b.size()) {
            return false;
        }
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return i == b.size();
}

// A linear scan where the first match wins. An empty key matches no entry, since every name in the
// tables is non-empty, and gives CONFIG_NONE.
int Lookup(const ConfigKeyType* table, const std::string& key) {
    for (; table->name != nullptr; ++table) {
        if (EqualIgnoringCase(table->name, key)) {
            return table->type;
        }
    }
    return CONFIG_NONE;
}

}  // namespace

int LookupPortKeyType(const std::string& key) {
    return Lookup(kPortKeyTable, key);
}

int LookupGeneralKeyType(const std::string& key) {
    return Lookup(kGeneralKeyTable, key);
}

// Unknown keys are refused. A number key is stored only if its text parses, since the && skips the
// store on failure. The key is stored as the caller spelled it, not as the table spells it, and
// text values keep any blanks.
bool SetPortSettingFromText(const std::string& port, const std::string& key,
                            const std::string& text) {
    int type = LookupPortKeyType(key);
    if (type == CONFIG_NONE) {
        return false;
    }
    if (type == CONFIG_NUMBER) {
        unsigned number;
        return ConfigNumber::ParseUnsigned(text, &number) &&
               PortConfigSetUnsigned(port, key, number);
    }
    return PortConfigSetString(port, key, text);
}

// Works the same way as the port setter, but against the general table and the general store.
bool SetConfigFromText(const std::string& key, const std::string& text) {
    int type = LookupGeneralKeyType(key);
    if (type == CONFIG_NONE) {
        return false;
    }
    if (type == CONFIG_NUMBER) {
        unsigned number;
        return ConfigNumber::ParseUnsigned(text, &number) && ConfigSetUnsigned(key, number);
    }
    return ConfigSetString(key, text);
}

// Clears text first, so every false return leaves it empty. A number is read as an int and
// formatted as unsigned, so a stored 4294967295 comes back unchanged. The default of 0 means
// stored text that does not parse still reads as "0" and returns true.
bool GetConfigText(const std::string& key, std::string* text) {
    text->clear();
    int type = LookupGeneralKeyType(key);
    if (type == CONFIG_NONE) {
        return false;
    }
    if (type == CONFIG_NUMBER) {
        int number;
        bool found = ConfigGetInt(key, &number, 0);
        if (found) {
            *text = ConfigNumber::Format(static_cast<unsigned>(number));
        }
        return found;
    }
    return ConfigGetString(key, text, "");
}

// Works the same way as GetConfigText, but for one port's keys.
bool GetPortSettingText(const std::string& port, const std::string& key, std::string* text) {
    text->clear();
    int type = LookupPortKeyType(key);
    if (type == CONFIG_NONE) {
        return false;
    }
    if (type == CONFIG_NUMBER) {
        int number;
        bool found = PortConfigGetInt(port, key, &number, 0);
        if (found) {
            *text = ConfigNumber::Format(static_cast<unsigned>(number));
        }
        return found;
    }
    return PortConfigGetString(port, key, text, "");
}

// For each key in the port table, a key present in the source is written to the destination, and
// an absent one is deleted there. The destination therefore ends up with the source's set of table
// keys, while keys outside the table stay untouched. Results of the store calls are not checked,
// and the function returns true.
bool CopyPortSettings(const std::string& source, const std::string& destination) {
    std::string login;
    for (const ConfigKeyType* entry = kPortKeyTable; entry->name != nullptr; ++entry) {
        const std::string key = entry->name;
        bool present;
        if (entry->type == CONFIG_NUMBER) {
            int number;
            present = PortConfigGetInt(source, key, &number, 0);
            if (present) {
                PortConfigSetUnsigned(destination, key, static_cast<unsigned>(number));
            }
        } else {
            std::string value;
            present = PortConfigGetString(source, key, &value, "");
            if (present) {
                // Keeps the source's login for the Password entry, which comes later in table
                // order.
                if (key == "Login") {
                    login = value;
                } else if (key == "Password") {
                    // Decodes with the source port's name and encodes with the destination's,
                    // using the same login. The stored text therefore differs, but it decodes
                    // correctly under the destination.
                    DecodePassword(source, login, &value);
                    EncodePassword(destination, login, &value);
                }
                PortConfigSetString(destination, key, value);
            }
        }
        // Deletion makes the copy a mirror rather than a merge, so copying from an empty port
        // clears the destination's table keys.
        if (!present) {
            PortConfigDelete(destination, key);
        }
    }
    return true;
}
