// Types arbitrary bytes into the AT command parser, as an application on a
// modem port would, with the +S settings commands registered, and checks
// what must hold whatever is typed: the collected line never exceeds 255
// characters, the parser's own settings stay in their ranges, and every
// number handed to the modem side is one the parser accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/runtime/KtTimerGroup.h"
#include "daemon/modem/ATParser.h"
#include "daemon/modem/CryptParser.h"

namespace {

// Aborts when an invariant fails so the fuzzer records the input that caused it; unlike assert, it
// still fires when NDEBUG is defined.
void Check(bool ok) {
    if (!ok) {
        abort();
    }
}

int Ok(bool ok) {
    return ok ? ATParser::kOk : ATParser::kError;
}

// Stands in for the modem side of both parsers. Setters built on Range return kError above a fixed
// limit and abort on a negative number, and the text callbacks abort on text longer than kMaxLine.
class Modem : public ATParserClient, public CryptParserClient {
  public:
    int SetOnlineEcho(bool) override { return ATParser::kOk; }
    int Identify(int n) override { return Ok(n >= 0 && n <= 3); }
    int SetW(int n) override { return Range(n, 2); }
    int SetX(int n) override { return Range(n, 4); }
    int SetQ(int n) override { return Range(n, 2); }
    int SetAndI(int n) override { return Range(n, 5); }
    int Hook(int n) override { return Range(n, 9); }
    int SetK(int n) override { return Ok(n >= 0); }
    int GoOnline(int n) override { return Ok(n >= 0); }
    int ResetProfile(int n) override { return Range(n, 1); }
    int SetDcdMode(int n) override { return Range(n, 2); }
    int SetDtrMode(int n) override { return Range(n, 3); }
    int FactoryDefaults() override { return ATParser::kOk; }
    int SetDsrMode(int n) override { return Range(n, 2); }
    int ShowProfile(int) override { return ATParser::kOk; }
    int ListRegisters() override { return ATParser::kOk; }
    int SetRegister(int number, int value, const char** cursor) override {
        Check(number >= 0 && value >= -1 && *cursor != nullptr);
        // Register 1000 with no value (-1) and a quoted argument is consumed here. The cursor
        // moves past the closing quote, or to the end of the text if there is none; for example, a
        // cursor at "ab"x ends at x.
        if (number == 1000 && value < 0 && **cursor == '"') {
            const char* end = strchr(*cursor + 1, '"');
            *cursor = end != nullptr ? end + 1 : *cursor + strlen(*cursor);
            return ATParser::kOk;
        }
        // Other registers must lie in 0..255 and so must the value, so -1 (no value given) is
        // refused here.
        if (number > 255 || value < 0 || value > 255) {
            return ATParser::kError;
        }
        registers[number] = static_cast<uint8_t>(value);
        return ATParser::kOk;
    }
    int GetRegister(int number, int* value, const char**) override {
        Check(number >= 0);
        if (number > 255) {
            return ATParser::kError;
        }
        *value = registers[number];
        return ATParser::kOk;
    }
    // The dial text must fit in one line. A leading '(' yields kError and anything else yields
    // kNoResult.
    int Dial(const char* rest) override {
        Check(strlen(rest) <= ATParser::kMaxLine);
        return rest[0] == '(' ? ATParser::kError : ATParser::kNoResult;
    }
    int Answer() override { return ATParser::kError; }
    // Counts the bytes written; a zero or negative length aborts.
    void WriteToPort(const uint8_t*, int length) override {
        Check(length > 0);
        written += static_cast<size_t>(length);
    }
    uint32_t OutputPace() override { return pace; }
    void EscapeDetected() override {}
    bool PortOutputEmpty() override { return true; }

    int OnProtocol(const char* c, int) override { return Text(c); }
    int OnCipherSet(const char* c, int) override { return Text(c); }
    int OnKeyLength(const char* c, int) override { return Text(c); }
    int OnRequireValidCert(const char* c, int) override { return Text(c); }
    int OnCertificateCheck(const char* c, int) override { return Text(c); }
    int OnCertCountry(const char* c, int) override { return Text(c); }
    int OnCertState(const char* c, int) override { return Text(c); }
    int OnCertLocality(const char* c, int) override { return Text(c); }
    int OnCertOrganization(const char* c, int) override { return Text(c); }
    int OnCertOrgUnit(const char* c, int) override { return Text(c); }
    int OnCertCommonName(const char* c, int) override { return Text(c); }
    int OnCertEmail(const char* c, int) override { return Text(c); }
    int OnCertificatePath(const char* c, int) override { return Text(c); }
    int OnCertificatePassword(const char* c, int) override { return Text(c); }
    int OnProtocolVersion(const char* c, int) override { return Text(c); }

    // Backing store for registers 0..255, written by SetRegister and read by GetRegister.
    uint8_t registers[256] = {};
    size_t written = 0;
    // Set from the first input byte before the parser is built; OutputPace returns it.
    uint32_t pace = 0;

  private:
    // Accepts 0..high; for example, Range(3, 2) returns kError, while Range(-1, 2) aborts.
    static int Range(int n, int high) {
        Check(n >= 0);
        return Ok(n <= high);
    }
    static int Text(const char* cursor) {
        Check(strlen(cursor) <= ATParser::kMaxLine);
        return ATParser::kOk;
    }
};

// Registers the +S prefix with ATParser and hands the rest of such a command to the CryptParser,
// whose callbacks end in Modem's On... methods.
class Settings : public ATParser::CommandMapping {
  public:
    explicit Settings(CryptParser* parser) : CommandMapping("+S"), parser_(parser) {}
    int Execute(ATParserClient*, const char** cursor) override { return parser_->Parse(cursor); }

  private:
    CryptParser* parser_;
};

}  // namespace

// Each input runs through three paths with fresh local objects: byte by byte as typed commands,
// with bounds checked after each byte, then as online data through DataByte, then as one line
// handed to Execute.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KtTimerGroup group;
    Modem modem;
    // The first byte picks paced or direct output.
    modem.pace = size > 0 && (data[0] & 1) != 0 ? 100 : 0;
    ATParser parser(&modem, &group);
    CryptParser crypt(&modem, &parser);
    Settings settings(&crypt);
    // The extension is added before any input, so +S commands typed in the first loop already
    // reach the CryptParser.
    parser.AddExtension(&settings);
    for (size_t i = 0; i < size; ++i) {
        parser.Input(data[i]);
        // Checked after every byte rather than only at the end, so a line that overflows partway
        // through aborts at that byte.
        Check(parser.PendingLine().size() <= static_cast<size_t>(ATParser::kMaxLine));
        // Echo and Verbose must stay 0 or 1 and Quiet 0..2 whatever was typed.
        Check(parser.Echo() <= 1 && parser.Verbose() <= 1 && parser.Quiet() <= 2);
    }
    // The same bytes as online data and as a stored line.
    for (size_t i = 0; i < size; ++i) {
        parser.DataByte(data[i]);
    }
    // Copied into a std::string so Execute gets zero-terminated text; an embedded zero byte ends
    // the line there.
    std::string text(reinterpret_cast<const char*>(data), size);
    // The low bit of the input length chooses the flag passed with the line, so both settings are
    // exercised.
    parser.Execute(text.c_str(), (size & 1) != 0);
    return 0;
}
