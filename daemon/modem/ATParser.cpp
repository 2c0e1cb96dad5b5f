/*
 * Turns bytes typed in command mode into an edited line, finds "AT" in it and runs the commands
 * that follow one at a time. Most commands go to the ATParserClient; S2 to S5 and S12 are kept
 * here. Results are written either as text from a replaceable table or as numeric codes. All
 * output goes through a queue that the client can pace one line at a time using the pace timer. In
 * online mode DataByte counts escape characters framed by the guard time, and when the escape
 * timer expires with three counted, the client is told through EscapeDetected.
 */
#include "daemon/modem/ATParser.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/runtime/ClockSource.h"

namespace {

// Commands accepted for compatibility and skipped with their digits.
const char* const kIgnored[] = {"B",  "C",  "L",  "M",  "N",  "Y",  "&A", "&B", "&G", "&J",  "&K",
                                "&L", "&O", "&Q", "&R", "&T", "&U", "&W", "&X", "&Y", "+MS="};

// A value far beyond any register or command range; keeps long digit runs
// from overflowing.
constexpr long kNumberCap = 1000000000L;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A run of decimal digits; none gives `none`.
int ReadNumber(const char** cursor, int none, bool* any = nullptr) {
    // The cursor ends after the digits, or stays put if there are none. For example, "12X" gives
    // 12 with the cursor on 'X', while "X" gives `none`. Callers pass -1 as `none` when a missing
    // value must differ from 0.
    const char* p = *cursor;
    long value = 0;
    bool found = false;
    while (IsDigit(*p)) {
        found = true;
        value = value * 10 + (*p - '0');
        // The value is clamped after each digit, so a long run of digits ends at kNumberCap, which
        // still fits in an int.
        if (value > kNumberCap) {
            value = kNumberCap;
        }
        ++p;
    }
    *cursor = p;
    if (any != nullptr) {
        *any = found;
    }
    return found ? static_cast<int>(value) : none;
}

// Case-insensitive: does `text` start with `prefix`?
bool StartsWith(const char* text, const char* prefix) {
    // Only the prefix's length is compared. A shorter text fails at its terminator, because '\0'
    // never matches a prefix character, and an empty prefix always matches.
    for (; *prefix != '\0'; ++prefix, ++text) {
        if (std::toupper(static_cast<unsigned char>(*text)) !=
            std::toupper(static_cast<unsigned char>(*prefix))) {
            return false;
        }
    }
    return true;
}

bool InRange(int value, int low, int high) {
    return value >= low && value <= high;
}

}  // namespace

// The queue works in the fixed outputStorage_, so its room is kOutputSize bytes. The standard
// result table is used until SetResultTexts replaces it.
ATParser::ATParser(ATParserClient* client, KtTimerGroup* group)
    : KtTimerManager(group), client_(client) {
    outputQueue_.SetSize(kOutputSize, outputStorage_);
    resultTexts_ = StandardResultTexts();
    line_[0] = '\0';
}

// Both timers are stopped here, since either may still be pending when the parser goes away.
ATParser::~ATParser() {
    StopTimer(&escapeTimer_);
    StopTimer(&paceTimer_);
}

// The table is indexed by result code and built once. Empty entries mark codes with no text;
// WriteResult then writes an empty body between the line ends.
const std::vector<const char*>& ATParser::StandardResultTexts() {
    static const std::vector<const char*> table = {
        "OK",
        "CONNECT",
        "RING",
        "NO CARRIER",
        "ERROR",
        "CONNECT 1200",
        "NO DIALTONE",
        "BUSY",
        "NO ANSWER",
        "",  // 9
        "CONNECT 2400",
        "CONNECT 4800",
        "CONNECT 9600",
        "CONNECT 14400",
        "CONNECT 19200",  // 10-14
        "",
        "",
        "",
        "",
        "",  // 15-19
        "CONNECT 230400",
        "",  // 20-21
        "CONNECT 1200/75",
        "CONNECT 75/1200",
        "CONNECT 7200",
        "CONNECT 12000",  // 22-25
        "",
        "",  // 26-27
        "CONNECT 38400",
        "CONNECT 57600",
        "CONNECT 115200",  // 28-30
        "",
        "",
        "",
        "",
        "",
        "",
        "",
        "",
        "",  // 31-39
        "CARRIER 300",
        "",
        "",
        "",  // 40-43
        "CARRIER 1200/75",
        "CARRIER 75/1200",
        "CARRIER 1200",
        "CARRIER 2400",
        "CARRIER 4800",
        "CARRIER 7200",
        "CARRIER 9600",
        "CARRIER 12000",
        "CARRIER 14400",
        "CARRIER 16800",
        "CARRIER 19200",
        "CARRIER 21600",
        "CARRIER 24000",
        "CARRIER 26400",
        "CARRIER 28800",  // 44-58
        "CONNECT 16800",
        "",  // 59-60
        "CONNECT 21600",
        "CONNECT 24000",
        "CONNECT 26400",
        "CONNECT 28800",  // 61-64
        "",               // 65
        "COMPRESSION: CLASS 5",
        "COMPRESSION: V.42BIS",
        "COMPRESSION: ADC",
        "COMPRESSION: NONE",  // 66-69
        "PROTOCOL: NONE",
        "PROTOCOL: LAPB",
        "PROTOCOL: ERROR-CONTROL/LAPB/HDX",
        "PROTOCOL: ERROR-CONTROL/LAPB/AFT",
        "PROTOCOL: X.25/LAPB",
        "PROTOCOL: X.25/LAPB/HDX",
        "PROTOCOL: X.25/LAPB/AFT",
        "PROTOCOL: LAP-M",  // 70-77
        "CARRIER 31200",
        "CARRIER 33600",
        "PROTOCOL: ALT",
        "PROTOCOL: ALT-CELLULAR",  // 78-81
        "",
        "",  // 82-83
    };
    return table;
}

// Only the pointers are copied, so the strings must outlive the parser.
void ATParser::SetResultTexts(const std::vector<const char*>& table) {
    resultTexts_ = table;
}

// Extensions are tried in the order they were added and before the ignored list, so the first name
// that matches as a prefix wins.
void ATParser::AddExtension(CommandMapping* mapping) {
    extensions_.push_back(mapping);
}

// Resets the parser's registers, flags and the partly typed line; the output queue, the result
// table and the timers are left as they are.
void ATParser::FactoryDefaults() {
    escapeChar_ = '+';
    crChar_ = 13;
    lfChar_ = 10;
    bsChar_ = 8;
    guardTime_ = 50;
    echo_ = 1;
    verbose_ = 1;
    quiet_ = 0;
    escapeCount_ = 0;
    lineLength_ = 0;
    line_[0] = '\0';
}

// The queue is emptied by reading its whole count with no destination, and the pace timer is
// stopped so nothing already queued is sent later.
void ATParser::DiscardOutput() {
    outputQueue_.Read(nullptr, outputQueue_.Count());
    StopTimer(&paceTimer_);
}

// ---- line editing ------------------------------------------------------------

void ATParser::Input(uint8_t byte) {
    // Backspace on an empty line does nothing. Otherwise backspace, space, backspace is echoed to
    // erase the character on the terminal.
    if (byte == bsChar_) {
        if (lineLength_ > 0) {
            --lineLength_;
            if (echo_) {
                const uint8_t erase[] = {bsChar_, ' ', bsChar_};
                Output(erase, sizeof erase);
            }
        }
        return;
    }
    // The line is executed and then cleared, whether or not it held a command.
    if (byte == crChar_) {
        if (echo_) {
            Output(&byte, 1);
        }
        line_[lineLength_] = '\0';
        ExecuteLine(false);
        lineLength_ = 0;
        line_[0] = '\0';
        return;
    }
    // Control characters other than BS and CR are dropped, as is anything past kMaxLine. Dropped
    // characters are not echoed, and the terminator always has room.
    if (byte > 31 && lineLength_ < kMaxLine) {
        line_[lineLength_++] = static_cast<char>(byte);
        if (echo_) {
            Output(&byte, 1);
        }
    }
}

// Runs `text` as if it had been typed, without disturbing a line the user is part way through.
// Text longer than kMaxLine is cut off, and `silent` suppresses the final result code.
void ATParser::Execute(const char* text, bool silent) {
    char saved[kLineSize];
    int savedLength = lineLength_;
    memcpy(saved, line_, sizeof saved);
    size_t n = strnlen(text, kMaxLine);
    memcpy(line_, text, n);
    line_[n] = '\0';
    lineLength_ = static_cast<int>(n);
    ExecuteLine(silent);
    memcpy(line_, saved, sizeof saved);
    lineLength_ = savedLength;
}

// ---- executing a line --------------------------------------------------------

void ATParser::ExecuteLine(bool silent) {
    // "AT" may appear anywhere, in either case, and anything before it is ignored: "xxate0" runs
    // E0. A line without AT writes no result at all.
    line_[lineLength_] = '\0';
    const char* p = line_;
    for (; *p != '\0'; ++p) {
        if ((p[0] == 'A' || p[0] == 'a') && (p[1] == 'T' || p[1] == 't')) {
            break;
        }
    }
    if (*p == '\0') {
        return;
    }
    // The line may be executed again by a command (stored profiles), so it
    // is worked on from a copy.
    char copy[kLineSize];
    memcpy(copy, line_, sizeof copy);
    const char* cursor = copy + (p - line_) + 2;
    int result = kOk;
    // Commands run until the end of the line or until the first result other than kOk. A bare "AT"
    // therefore answers OK.
    for (;;) {
        while (*cursor == ' ' || *cursor == '\t') {
            ++cursor;
        }
        if (*cursor == '\0') {
            break;
        }
        result = ExecuteCommand(&cursor);
        if (result != kOk) {
            break;
        }
    }
    // A command returns kNoResult when it reports its own outcome. Every other result that is not
    // kOk becomes the ERROR code.
    if (silent || result == kNoResult) {
        return;
    }
    WriteResult(result == kOk ? kCodeOk : kCodeError);
}

int ATParser::ExecuteCommand(const char** cursor) {
    const char* start = *cursor;
    // The command letter is matched in either case, and the cursor moves past it before each
    // handler reads its digits.
    char command = static_cast<char>(std::toupper(static_cast<unsigned char>(**cursor)));
    ++*cursor;
    int n;
    switch (command) {
        case 'A':
            return client_->Answer();
        case 'D': {
            // D takes the rest of the line as its dial string, so no command can follow it on the
            // same line.
            const char* rest = *cursor;
            *cursor += strlen(rest);
            return client_->Dial(rest);
        }
        case 'E':
            return SetParserFlag(cursor, 1, &echo_);
        case 'F':
            // A missing digit counts as 0, so "F" alone turns online echo off.
            n = ReadNumber(cursor, 0);
            return InRange(n, 0, 1) ? client_->SetOnlineEcho(n == 1) : kError;
        case 'H': {
            // H, H0 and H1 are passed on, with the range left to the client. "H10" consumes two
            // digits and fails.
            const char* digits = *cursor;
            n = ReadNumber(cursor, 0);
            return *cursor - digits > 1 ? kError : client_->Hook(n);
        }
        case 'I': {
            // Digits are required: "ATI" alone is an error, while "ATI3" calls Identify(3).
            bool any = false;
            n = ReadNumber(cursor, 0, &any);
            return any ? client_->Identify(n) : kError;
        }
        case 'K':
            return client_->SetK(ReadNumber(cursor, 0));
        case 'O':
            return client_->GoOnline(ReadNumber(cursor, 0));
        case 'Q': {
            // quiet_ is stored before the client hears of it. Value 1 silences WriteResult, and
            // value 2 is left to the client.
            int result = SetParserFlag(cursor, 2, &quiet_);
            return result == kOk ? client_->SetQ(quiet_) : result;
        }
        case 'S':
            return ExecuteRegister(cursor);
        // T is accepted and its digits skipped.
        case 'T':
            ReadNumber(cursor, 0);
            return kOk;
        case 'V':
            return SetParserFlag(cursor, 1, &verbose_);
        case 'W':
            return CallInRange(cursor, 2, &ATParserClient::SetW);
        case 'X':
            return CallInRange(cursor, 4, &ATParserClient::SetX);
        case 'Z':
            return CallInRange(cursor, 1, &ATParserClient::ResetProfile);
        case '&':
            return ExecuteAmpersand(cursor);
        // `start` points at the letter itself, so extension names and ignored names such as "B"
        // are matched from it.
        default:
            return ExecuteOther(start, cursor);
    }
}

// A missing digit means 0, so "E" equals "E0". An out-of-range value leaves the flag unchanged and
// gives an error.
int ATParser::SetParserFlag(const char** cursor, int high, int* flag) {
    int n = ReadNumber(cursor, 0);
    if (!InRange(n, 0, high)) {
        return kError;
    }
    *flag = n;
    return kOk;
}

int ATParser::CallInRange(const char** cursor, int high, int (ATParserClient::*operation)(int)) {
    int n = ReadNumber(cursor, 0);
    return InRange(n, 0, high) ? (client_->*operation)(n) : kError;
}

int ATParser::ExecuteAmpersand(const char** cursor) {
    // `start` points back at '&', so names such as "&K" match with their ampersand.
    const char* start = *cursor - 1;
    char command = static_cast<char>(std::toupper(static_cast<unsigned char>(**cursor)));
    // A trailing "&" fails without moving the cursor past the terminator.
    if (command == '\0') {
        return kError;
    }
    ++*cursor;
    switch (command) {
        case 'C':
            return CallInRange(cursor, 2, &ATParserClient::SetDcdMode);
        case 'D':
            return CallInRange(cursor, 3, &ATParserClient::SetDtrMode);
        // &F ignores its digits and always succeeds.
        case 'F':
            ReadNumber(cursor, 0);
            client_->FactoryDefaults();
            return kOk;
        case 'I':
            return CallInRange(cursor, 5, &ATParserClient::SetAndI);
        case 'S':
            return CallInRange(cursor, 2, &ATParserClient::SetDsrMode);
        case 'V':
            client_->ShowProfile(ReadNumber(cursor, 0));
            return kOk;
        default:
            return ExecuteOther(start, cursor);
    }
}

// The extensions are tried first, then the ignored names. An ignored command skips digits and
// commas, so "+MS=11,1,300" is consumed whole and answers OK.
int ATParser::ExecuteOther(const char* start, const char** cursor) {
    for (CommandMapping* mapping : extensions_) {
        if (StartsWith(start, mapping->Name())) {
            *cursor = start + strlen(mapping->Name());
            return mapping->Execute(client_, cursor);
        }
    }
    for (const char* name : kIgnored) {
        if (StartsWith(start, name)) {
            const char* p = start + strlen(name);
            while (IsDigit(*p) || *p == ',') {
                ++p;
            }
            *cursor = p;
            return kOk;
        }
    }
    return kError;
}

// ---- S-registers -------------------------------------------------------------

bool ATParser::IsParserRegister(int number) const {
    // S2 is the escape character, S3 CR, S4 LF, S5 backspace and S12 the guard time. Every other
    // register belongs to the client.
    return number == 2 || number == 3 || number == 4 || number == 5 || number == 12;
}

uint32_t ATParser::ParserRegister(int number) const {
    switch (number) {
        case 2:
            return escapeChar_;
        case 3:
            return crChar_;
        case 4:
            return lfChar_;
        case 5:
            return bsChar_;
        default:
            // Only S12 reaches this case, because callers check IsParserRegister first.
            return guardTime_;
    }
}

void ATParser::SetParserRegister(int number, int value) {
    // The character registers keep only the low byte, so S3=269 stores 13. S12 keeps the full
    // value.
    uint8_t byte = static_cast<uint8_t>(value & 0xFF);
    switch (number) {
        case 2:
            escapeChar_ = byte;
            break;
        case 3:
            crChar_ = byte;
            break;
        case 4:
            lfChar_ = byte;
            break;
        case 5:
            bsChar_ = byte;
            break;
        default:
            guardTime_ = static_cast<uint32_t>(value);
            break;
    }
}

int ATParser::ReadRegister(int number, int* value, const char** cursor) {
    if (IsParserRegister(number)) {
        *value = static_cast<int>(ParserRegister(number));
        return kOk;
    }
    return client_->GetRegister(number, value, cursor);
}

int ATParser::WriteRegister(int number, int value, const char** cursor) {
    if (IsParserRegister(number)) {
        SetParserRegister(number, value);
        return kOk;
    }
    return client_->SetRegister(number, value, cursor);
}

void ATParser::WriteRegisterValue(int value) {
    // At least three digits, as modems show them ("050"), but never fewer
    // than the value has: a listening port of 53417 must not read as 417.
    char text[24];
    snprintf(text, sizeof text, "\r\n%03u\r\n\r\n", static_cast<unsigned>(value));
    Output(text);
}

// The accepted forms are S$ (list), Sn.b=v (set one bit), Sn? (query) and Sn=v (set). With no
// digits the register number is 0.
int ATParser::ExecuteRegister(const char** cursor) {
    if (**cursor == '$') {
        ++*cursor;
        return client_->ListRegisters();
    }
    int number = ReadNumber(cursor, 0);
    if (**cursor == '.') {
        ++*cursor;
        bool any = false;
        int bit = ReadNumber(cursor, 0, &any);
        if (!any || !InRange(bit, 0, 7) || **cursor != '=') {
            return kError;
        }
        ++*cursor;
        // A missing 0 or 1 after '=' is an error here.
        int on = ReadNumber(cursor, -1);
        if (!InRange(on, 0, 1)) {
            return kError;
        }
        int value = 0;
        int result = ReadRegister(number, &value, cursor);
        if (result != kOk) {
            return result;
        }
        // For example, S14.3=1 with S14 at 0 writes 8, and the result is always masked to eight
        // bits.
        value = on ? (value | (1 << bit)) : (value & ~(1 << bit));
        return WriteRegister(number, value & 0xFF, cursor);
    }
    if (**cursor == '?') {
        ++*cursor;
        int value = 0;
        int result = ReadRegister(number, &value, cursor);
        if (result == kOk) {
            WriteRegisterValue(value);
        }
        return result;
    }
    if (**cursor == '=') {
        ++*cursor;
        // A missing value reaches the register as -1; its range is left to the client or to
        // SetParserRegister.
        int value = ReadNumber(cursor, -1);
        return WriteRegister(number, value, cursor);
    }
    // A bare "Sn" with no operator is an error.
    return kError;
}

// ---- results -----------------------------------------------------------------

void ATParser::WriteResult(int code, const char* text) {
    // Only Q1 suppresses results. The line ends use the S3 and S4 characters, and non-verbose mode
    // writes the decimal code, such as 0 for OK.
    if (quiet_ == 1) {
        return;
    }
    std::string out;
    out += static_cast<char>(crChar_);
    out += static_cast<char>(lfChar_);
    if (verbose_) {
        if (text != nullptr) {
            out += text;
        } else if (code >= 0 && code < static_cast<int>(resultTexts_.size())) {
            // If verbose and no text is given, an out-of-range code is shown as "ERROR".
            out += resultTexts_[static_cast<size_t>(code)];
        } else {
            out += "ERROR";
        }
    } else {
        out += std::to_string(code);
    }
    out += static_cast<char>(crChar_);
    out += static_cast<char>(lfChar_);
    Output(out);
}

// ---- escape sequence ---------------------------------------------------------

uint32_t ATParser::GuardMs() const {
    // A guard time set beyond reason must not wrap the clock arithmetic.
    uint64_t ms = static_cast<uint64_t>(guardTime_) * 20;
    // S12 is in units of 20 ms, so the default 50 gives 1000 ms. Huge values are clamped so that
    // tick differences stay comparable.
    return ms > 0x3FFFFFFF ? 0x3FFFFFFF : static_cast<uint32_t>(ms);
}

void ATParser::DataByte(uint8_t byte) {
    // Any data byte stops a pending escape timer. The first escape character counts only if at
    // least the guard time has passed since the last byte. Each counted escape character restarts
    // the timer, and any other byte, or a fourth escape character, resets the count. For example,
    // a pause, then "+++", then another pause ends with EscapeDetected; "a+++" typed quickly
    // counts none.
    uint32_t now = TickCountMs();
    if (guardTime_ > 0 && escapeTimer_ != nullptr) {
        StopTimer(&escapeTimer_);
    }
    if (escapeCount_ == 0 && now - lastDataTime_ < GuardMs()) {
        lastDataTime_ = now;
        return;
    }
    if (byte == escapeChar_ && escapeCount_ < 3) {
        ++escapeCount_;
        StartTimer(&escapeTimer_, GuardMs());
        lastDataTime_ = now;
        return;
    }
    escapeCount_ = 0;
    lastDataTime_ = now;
}

// ---- paced output ------------------------------------------------------------

void ATParser::Output(const void* bytes, int length) {
    if (length <= 0) {
        return;
    }
    uint32_t pace = client_->OutputPace();
    // Writing directly only when nothing is queued keeps new output in order behind queued bytes.
    if (pace == 0 && outputQueue_.Count() == 0) {
        client_->WriteToPort(static_cast<const uint8_t*>(bytes), length);
        return;
    }
    // Beyond the queue's room modem output is dropped: a flood of commands
    // must not grow memory without bound.
    outputQueue_.Write(bytes, static_cast<unsigned>(length));
    // If the pace timer is already pending, it will drain the new bytes.
    if (paceTimer_ == nullptr) {
        SendPaced(false);
    }
}

// Finds the length of the first line with content, from the start to a CR that follows a non-CR/LF
// byte, plus one LF after it. Leading line ends count with that line: "\r\nOK\r\nRING" gives 6. If
// no such CR exists, every peeked byte counts.
int ATParser::NextLineLength() const {
    uint8_t buffer[kOutputSize];
    unsigned count = outputQueue_.Peek(buffer, sizeof buffer);
    bool content = false;
    for (unsigned i = 0; i < count; ++i) {
        if (buffer[i] == crChar_ && content) {
            unsigned end = i + 1;
            if (end < count && buffer[end] == lfChar_) {
                ++end;
            }
            return static_cast<int>(end);
        }
        if (buffer[i] != lfChar_ && buffer[i] != crChar_) {
            content = true;
        }
    }
    return static_cast<int>(count);
}

void ATParser::SendPaced(bool fromTimer) {
    if (outputQueue_.Count() == 0) {
        return;
    }
    // A timer call sends the next line unconditionally. A direct call sends it only if the port's
    // output is empty.
    if (fromTimer || client_->PortOutputEmpty()) {
        int remaining = NextLineLength();
        while (remaining > 0) {
            uint8_t chunk[kPaceChunk];
            unsigned n = outputQueue_.Read(chunk, std::min<unsigned>(kPaceChunk, remaining));
            client_->WriteToPort(chunk, static_cast<int>(n));
            remaining -= static_cast<int>(n);
        }
    }
    if (outputQueue_.Count() != 0) {
        uint32_t pace = client_->OutputPace();
        // The timer waits at least 1 ms, so a queue blocked by a busy port is retried even when no
        // pace is set.
        StartTimer(&paceTimer_, pace == 0 ? 1 : pace);
    }
}

void ATParser::OnTimer(KtTimerHandle timer, void*) {
    // The handle is cleared first because the timer has fired. The escape counts only if exactly
    // three escape characters arrived and no other byte stopped the timer.
    if (timer == escapeTimer_) {
        escapeTimer_ = nullptr;
        bool detected = escapeCount_ == 3;
        escapeCount_ = 0;
        if (detected) {
            client_->EscapeDetected();
        }
    } else if (timer == paceTimer_) {
        paceTimer_ = nullptr;
        SendPaced(true);
    }
}
