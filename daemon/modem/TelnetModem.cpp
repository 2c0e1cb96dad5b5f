/*
 * Adds telnet behavior on top of ATModem: extra S registers 1000 to 1023, mostly read and written
 * through the data pump, the +S settings commands, and purge and throttle switches kept on the
 * modem itself. The +S commands reach CryptParser through a command mapping added to the AT
 * parser; CryptParser calls back the On* handlers here, which answer queries from
 * TelnetDataPump::QueryTLS and accept only plain-TCP forms of the protocol settings. Opening the
 * port starts a zero-delay timer whose callback re-applies the listen port and throttling and
 * reports the connection status to the virtual UART.
 */
#include "daemon/modem/TelnetModem.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "daemon/ports/PortStatus.h"
#include "daemon/ports/VirtualUART.h"
#include "daemon/ports/VirtualUARTChannel.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Longer values are cut to their first 15 characters before any comparison.
constexpr size_t kMaxSettingText = 15;

// The value of a PROTO or NP set: up to a semicolon, at most 15 characters.
std::string SettingText(const char* cursor) {
    std::string text;
    while (*cursor != '\0' && *cursor != ';' && text.size() < kMaxSettingText) {
        text += *cursor++;
    }
    return text;
}

bool SameText(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Reads at most 9 decimal digits, so the value stays below 1,000,000,000 and fits a long;
// "1234567890" yields 123456789 and leaves the cursor on "0". With no leading digit it returns
// false and moves nothing.
bool ParseNumber(const char** cursor, long* value) {
    const char* p = *cursor;
    long v = 0;
    while (*p >= '0' && *p <= '9' && p - *cursor < 9) {
        v = v * 10 + (*p++ - '0');
    }
    if (p == *cursor) {
        return false;
    }
    *cursor = p;
    *value = v;
    return true;
}

// "min,max" optionally followed by ",family" entries.
bool ValidCipherSet(const char* cursor) {
    long low = 0;
    long high = 0;
    if (!ParseNumber(&cursor, &low) || *cursor++ != ',' || !ParseNumber(&cursor, &high)) {
        return false;
    }
    static const char* const kFamilies[] = {"RC2", "RC4", "DES", "3DES", "AES"};
    while (*cursor == ',') {
        ++cursor;
        const char* end = cursor;
        while (*end != '\0' && *end != ',' && *end != ';') {
            ++end;
        }
        std::string name(cursor, static_cast<size_t>(end - cursor));
        bool known = name.empty();
        for (const char* family : kFamilies) {
            known = known || SameText(name, family);
        }
        if (!known) {
            return false;
        }
        cursor = end;
    }
    // After the last family the value must end at the line's end or a semicolon.
    return *cursor == '\0' || *cursor == ';';
}

}  // namespace

int TelnetModem::CommandMapping::Execute(ATParserClient*, const char** cursor) {
    return parser_->Parse(cursor);
}

// cryptParser_ reports to this modem and writes through parser_; mapping_ is what the AT parser
// calls for +S.
TelnetModem::TelnetModem(VirtualUART* uart, KtTimerGroup* group, SelectManager* manager,
                         InboundCallRegistry* registry)
    : ATModem(uart, group, manager, registry),
      cryptParser_(this, &parser_),
      mapping_(&cryptParser_) {
    Guard guard(GetLock());
    parser_.AddExtension(&mapping_);
    // Also pushes the default throttle setting, off, to the UART if one is attached.
    ResetExtraSettings();
}

TelnetModem::~TelnetModem() {
    Guard guard(GetLock());
    StopTimer(&openTimer_);
}

void TelnetModem::ResetExtraSettings() {
    showFailureText_ = 1;
    paceOutput_ = 1;
    ignorePurge_ = 0;
    throttle_ = 0;
    ApplyThrottle();
}

// Bit 0 of throttle_ governs the driver-bound channel and bit 1 the device-bound one, so 3
// throttles both. With no UART nothing is applied; the value is applied again from the open timer.
void TelnetModem::ApplyThrottle() {
    VirtualUART* uart = GetUART();
    if (uart == nullptr) {
        return;
    }
    uart->ToDriver().EnableThrottle((throttle_ & 1) != 0);
    uart->ToDevice().EnableThrottle((throttle_ & 2) != 0);
}

// ---- port open and close -------------------------------------------------------

bool TelnetModem::OpenDevice(VirtualUART* uart) {
    Guard guard(GetLock());
    bool ok = ATModem::OpenDevice(uart);
    if (ok) {
        // The listen port, throttle and status report are left to the zero-delay open timer, so
        // they run later from OnTimer rather than inside this call.
        StartTimer(&openTimer_, 0);
        Signal();
    }
    return ok;
}

bool TelnetModem::CloseDevice(VirtualUART* uart) {
    Guard guard(GetLock());
    // A pending open timer is stopped before the port closes, under the same lock OnTimer takes.
    StopTimer(&openTimer_);
    return ATModem::CloseDevice(uart);
}

void TelnetModem::PurgeReceive() {
    // S1011 value 2 (bit 1) skips receive purges, value 1 (bit 0) skips transmit purges, and 3
    // skips both.
    if ((ignorePurge_ & 2) == 0) {
        ATModem::PurgeReceive();
    }
}

void TelnetModem::PurgeTransmit() {
    if ((ignorePurge_ & 1) == 0) {
        ATModem::PurgeTransmit();
    }
}

void TelnetModem::OnTimer(KtTimerHandle timer, void* argument) {
    Guard guard(GetLock());
    if (timer != openTimer_) {
        ATModem::OnTimer(timer, argument);
        return;
    }
    openTimer_ = nullptr;
    int port = pump_->GetListenPort();
    // Passing the pump its own listen port again asks it to listen there; port 0 means no
    // listening and is skipped. A failure is only traced and the open still reports success.
    if (port != 0 && !pump_->SetListenPort(port)) {
        Trace("Unable to listen on TCP port");
    }
    ApplyThrottle();
    VirtualUART* uart = GetUART();
    VirtualUARTChannel* channel = GetChannel();
    if (uart != nullptr && channel != nullptr) {
        uart->ReportConnectionStatus(channel, UART_STATUS_SUCCESS);
    }
}

// ---- registers -----------------------------------------------------------------

bool TelnetModem::SetExtraRegister(int number, int value, const char** cursor, int* result) {
    // Numbers it does not know return false, leaving them to the caller; a known number returns
    // true with OK or ERROR in result.
    bool ok = false;
    switch (number) {
        case 1000:
            // A negative value with a quote means a quoted terminal type: S1000="vt100" sets vt100
            // and moves the cursor past the closing quote, and without one the text runs to the
            // line's end. A non-negative value picks a terminal type by index.
            if (value < 0 && **cursor == '"') {
                const char* start = *cursor + 1;
                const char* end = strchr(start, '"');
                if (end == nullptr) {
                    end = start + strlen(start);
                }
                pump_->SetTerminalType(std::string(start, end).c_str());
                *cursor = *end == '"' ? end + 1 : end;
                ok = true;
            } else if (value >= 0) {
                pump_->SetTerminalTypeIndex(static_cast<uint32_t>(value));
                ok = true;
            }
            break;
        case 1001:
            ok = pump_->SetTelnetMode(value);
            break;
        case 1002:
            ok = pump_->SetBinaryMode(value);
            break;
        case 1003:
            ok = pump_->SetEchoFlags(value);
            break;
        case 1004:
        case 1010:
        case 1023:
            // S1004, S1010 and S1023 accept only 0 or 1.
            ok = value == 0 || value == 1;
            if (ok) {
                if (number == 1004) {
                    showFailureText_ = value;
                } else if (number == 1010) {
                    paceOutput_ = value;
                } else {
                    pump_->SetModemFlag(value == 1);
                }
            }
            break;
        case 1005:
            ok = pump_->SetCRMode(value);
            break;
        case 1006:
            // S1006 accepts any value and stores nothing; it always reads back 0.
            ok = true;
            break;
        case 1007:
            ok = pump_->SetBreakCommand(value);
            break;
        case 1008:
            ok = value >= 0 && pump_->SetListenPort(value);
            break;
        case 1009:
            ok = pump_->SetDefaultPort(value);
            break;
        case 1011:
            // A bit mask for ignoring purges, so only 0 to 3.
            ok = value >= 0 && value <= 3;
            if (ok) {
                ignorePurge_ = value;
            }
            break;
        case 1020:
            ok = pump_->SetNoDelay(value);
            break;
        case 1021:
            ok = value >= 0 && value <= 3;
            if (ok) {
                // Applied to the UART at once, and again when the port opens.
                throttle_ = value;
                ApplyThrottle();
            }
            break;
        // Example: S1022=50 passes 500 to the pump and reads back as 500 / 10 = 50; the largest
        // value, 100000, gives 1,000,000.
        case 1022:
            // In units of 10 ms; bounded so the product stays an int.
            ok = value >= 0 && value <= 100000 && pump_->SetCRPauseDelay(value * 10);
            break;
        default:
            return false;
    }
    *result = ok ? ATParser::kOk : ATParser::kError;
    return true;
}

// Every known number answers OK; unknown numbers return false for the caller to handle.
bool TelnetModem::GetExtraRegister(int number, int* value, const char**, int* result) {
    *result = ATParser::kOk;
    switch (number) {
        case 1000:
            // The text on a line of its own, then the usual digits (000).
            parser_.Output(pump_->GetTerminalType() + "\r\n");
            *value = 0;
            return true;
        case 1001:
            *value = pump_->GetTelnetMode();
            return true;
        case 1002:
            *value = pump_->GetBinaryMode();
            return true;
        case 1003:
            *value = pump_->GetEchoFlags();
            return true;
        case 1004:
            *value = showFailureText_;
            return true;
        case 1005:
            *value = pump_->GetCRMode();
            return true;
        case 1006:
            *value = 0;
            return true;
        case 1007:
            *value = pump_->GetBreakCommand();
            return true;
        case 1008:
            *value = pump_->GetListenPort();
            return true;
        case 1009:
            *value = pump_->GetDefaultPort();
            return true;
        case 1010:
            *value = paceOutput_;
            return true;
        case 1011:
            *value = ignorePurge_;
            return true;
        case 1020:
            *value = pump_->GetNoDelay();
            return true;
        case 1021:
            *value = throttle_;
            return true;
        // Integer division drops any remainder, so a pump value of 505 reads back as 50.
        case 1022:
            *value = pump_->GetCRPauseDelay() / 10;
            return true;
        case 1023:
            *value = pump_->GetModemFlag() ? 1 : 0;
            return true;
        default:
            return false;
    }
}

// Writes the terminal type on its own line, then the numeric registers, with ports in five digits
// and the rest in three.
void TelnetModem::ShowExtraProfile() {
    char line[200];
    std::string report = "S1000:" + pump_->GetTerminalType() + "\r\n";
    snprintf(line, sizeof line,
             "S1001:%03d S1002:%03d S1003:%03d S1004:%03d S1005:%03d S1007:%03d\r\n",
             pump_->GetTelnetMode(), pump_->GetBinaryMode(), pump_->GetEchoFlags(),
             showFailureText_, pump_->GetCRMode(), pump_->GetBreakCommand());
    report += line;
    snprintf(line, sizeof line,
             "S1008:%05d S1009:%05d S1010:%03d S1011:%03d S1021:%03d S1022:%03d\r\n",
             pump_->GetListenPort(), pump_->GetDefaultPort(), paceOutput_, ignorePurge_, throttle_,
             pump_->GetCRPauseDelay() / 10);
    report += line;
    snprintf(line, sizeof line, "S1023:%03d\r\n\r\n", pump_->GetModemFlag() ? 1 : 0);
    report += line;
    parser_.Output(report);
}

// ---- +S settings ---------------------------------------------------------------

void TelnetModem::WriteValue(const std::string& value) {
    parser_.Output("\r\n" + value + "\r\n");
}

// Only a query is answered; a set, or a help request the parser passes on because the entry has no
// help text, gets ERROR.
int TelnetModem::AnswerQuery(const char* setting, int mode) {
    if (mode != CryptParser::kQuery) {
        return ATParser::kError;
    }
    TelnetDataPump::TLSAnswer answer = TelnetDataPump::QueryTLS(setting);
    // The pump's answer form decides what is written: the value framed by WriteValue, a lone CR
    // LF, an empty framed value, or nothing; every form answers OK.
    switch (answer.form) {
        case TelnetDataPump::TLSAnswer::Text:
            WriteValue(answer.text);
            break;
        case TelnetDataPump::TLSAnswer::EmptyLine:
            parser_.Output("\r\n");
            break;
        case TelnetDataPump::TLSAnswer::EmptyValue:
            WriteValue("");
            break;
        case TelnetDataPump::TLSAnswer::Silent:
            break;
    }
    return ATParser::kOk;
}

int TelnetModem::OnProtocol(const char* cursor, int mode) {
    if (mode != CryptParser::kSet) {
        return AnswerQuery("PROTO", mode);
    }
    // No connection is ever encrypted: a request for encryption is refused
    // rather than accepted and silently ignored.
    std::string value = SettingText(cursor);
    // Any value whose first three characters are TCP passes, ignoring case: "tcp" and "TCP,TLS"
    // answer OK, "TLS" answers ERROR.
    return value.size() >= 3 && strncasecmp(value.c_str(), "TCP", 3) == 0 ? ATParser::kOk
                                                                          : ATParser::kError;
}

int TelnetModem::OnCipherSet(const char* cursor, int mode) {
    if (mode != CryptParser::kSet) {
        return AnswerQuery("CS", mode);
    }
    // Checked for form, then refused: there is nothing to apply it to.
    ValidCipherSet(cursor);
    return ATParser::kError;
}

int TelnetModem::OnKeyLength(const char*, int mode) {
    return AnswerQuery("NS", mode);
}

int TelnetModem::OnRequireValidCert(const char* cursor, int mode) {
    if (mode != CryptParser::kSet) {
        return AnswerQuery("CR", mode);
    }
    // Accepts 0, 1 or an empty value, each ended by the line's end or a semicolon; "2" or "10"
    // answer ERROR.
    bool valid = (cursor[0] == '0' || cursor[0] == '1') ? (cursor[1] == '\0' || cursor[1] == ';')
                                                        : (cursor[0] == '\0' || cursor[0] == ';');
    return valid ? ATParser::kOk : ATParser::kError;
}

int TelnetModem::OnCertificateCheck(const char*, int mode) {
    return AnswerQuery("CK", mode);
}

int TelnetModem::CertificateField(int) {
    // Queries, help and sets of the certificate subject fields all answer
    // OK and write nothing.
    return ATParser::kOk;
}

int TelnetModem::OnCertCountry(const char*, int mode) {
    return CertificateField(mode);
}

int TelnetModem::OnCertState(const char*, int mode) {
    return CertificateField(mode);
}

int TelnetModem::OnCertLocality(const char*, int mode) {
    return CertificateField(mode);
}

int TelnetModem::OnCertOrganization(const char*, int mode) {
    return CertificateField(mode);
}

int TelnetModem::OnCertOrgUnit(const char*, int mode) {
    return CertificateField(mode);
}

int TelnetModem::OnCertCommonName(const char*, int mode) {
    return CertificateField(mode);
}

int TelnetModem::OnCertEmail(const char*, int mode) {
    return CertificateField(mode);
}

// Sets of the path, and of the password below, are refused through AnswerQuery.
int TelnetModem::OnCertificatePath(const char*, int mode) {
    return AnswerQuery("CP", mode);
}

int TelnetModem::OnCertificatePassword(const char*, int mode) {
    return AnswerQuery("CPW", mode);
}

int TelnetModem::OnProtocolVersion(const char* cursor, int mode) {
    if (mode != CryptParser::kSet) {
        return AnswerQuery("NP", mode);
    }
    std::string value = SettingText(cursor);
    // The whole value must match, ignoring case: "tlsv1" passes, "TLSv1.2" does not.
    bool valid = SameText(value, "ANY") || SameText(value, "SSLv3") || SameText(value, "TLSv1");
    return valid ? ATParser::kOk : ATParser::kError;
}
