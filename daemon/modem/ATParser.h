// Turns the bytes an application writes to a modem port into AT commands:
// it collects and echoes the command line, executes it through its client,
// writes result codes, watches online data for the escape sequence with its
// guard times, and paces its own output line by line. It owns the command
// line, its output queue and its two timers (on the port's group); the
// client is the modem that owns the parser. Port thread only, under the
// modem's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/runtime/KtTimerManager.h"
#include "common/runtime/RingBuffer.h"
#include "daemon/modem/ATParserClient.h"

class ATParser : public KtTimerManager {
  public:
    enum Result { kOk = 0, kNoResult = 1, kError = 2 };
    enum Code { kCodeOk = 0, kCodeError = 4 };

    static constexpr int kLineSize = 256;
    static constexpr int kMaxLine = kLineSize - 1;
    static constexpr int kOutputSize = 4096;
    static constexpr int kPaceChunk = 32;

    // An extended command: `name` is matched as a case-insensitive prefix;
    // Execute gets the cursor behind it and moves it past what it used.
    class CommandMapping {
      public:
        explicit CommandMapping(const char* name) : name_(name) {}
        virtual ~CommandMapping() = default;
        const char* Name() const { return name_; }
        virtual int Execute(ATParserClient* client, const char** cursor) = 0;

      private:
        const char* name_;
    };

    // client: non-owning, the modem that owns the parser.
    ATParser(ATParserClient* client, KtTimerGroup* group);
    ~ATParser() override;

    // One byte typed in command mode.
    void Input(uint8_t byte);
    // Runs a whole line; with `silent` no result code is written.
    void Execute(const char* text, bool silent);
    // One byte sent in online mode, checked for the escape sequence.
    void DataByte(uint8_t byte);
    // Modem output, paced line by line when the client asks for it.
    void Output(const void* bytes, int length);
    void Output(const std::string& text) { Output(text.data(), static_cast<int>(text.size())); }
    // A result: `text` (when not null) replaces the table text.
    void WriteResult(int code, const char* text = nullptr);
    // The table of verbose texts, indexed by code; empty texts are codes
    // without one.
    void SetResultTexts(const std::vector<const char*>& table);
    static const std::vector<const char*>& StandardResultTexts();
    // Not owned; must outlive the parser.
    void AddExtension(CommandMapping* mapping);

    void FactoryDefaults();
    bool HasQueuedOutput() const { return outputQueue_.Count() != 0; }
    // Drops the queued output (the port went away).
    void DiscardOutput();

    int Echo() const { return echo_; }
    int Quiet() const { return quiet_; }
    int Verbose() const { return verbose_; }
    uint8_t EscapeChar() const { return escapeChar_; }
    uint8_t CrChar() const { return crChar_; }
    uint8_t LfChar() const { return lfChar_; }
    uint8_t BsChar() const { return bsChar_; }
    uint32_t GuardTime() const { return guardTime_; }
    // The line collected so far; for tests.
    std::string PendingLine() const { return std::string(line_, lineLength_); }

    void OnTimer(KtTimerHandle timer, void* argument) override;

  private:
    void ExecuteLine(bool silent);
    int ExecuteCommand(const char** cursor);
    int ExecuteAmpersand(const char** cursor);
    int ExecuteOther(const char* start, const char** cursor);
    // A command whose digits (none: 0) must lie in 0..high: stores them in
    // a parser setting, or hands them to one client operation.
    int SetParserFlag(const char** cursor, int high, int* flag);
    int CallInRange(const char** cursor, int high, int (ATParserClient::*operation)(int));
    int ExecuteRegister(const char** cursor);
    bool IsParserRegister(int number) const;
    uint32_t ParserRegister(int number) const;
    void SetParserRegister(int number, int value);
    int ReadRegister(int number, int* value, const char** cursor);
    int WriteRegister(int number, int value, const char** cursor);
    void WriteRegisterValue(int value);
    void SendPaced(bool fromTimer);
    int NextLineLength() const;
    uint32_t GuardMs() const;

    ATParserClient* client_;  // non-owning: the owner
    char line_[kLineSize];
    int lineLength_ = 0;

    uint8_t escapeChar_ = '+';
    uint32_t guardTime_ = 50;
    uint32_t lastDataTime_ = 0;
    int escapeCount_ = 0;
    uint8_t crChar_ = 13;
    uint8_t lfChar_ = 10;
    uint8_t bsChar_ = 8;

    KtTimerHandle escapeTimer_ = nullptr;
    KtTimerHandle paceTimer_ = nullptr;
    RingBuffer outputQueue_;
    uint8_t outputStorage_[kOutputSize];

    int echo_ = 1;
    int quiet_ = 0;
    int verbose_ = 1;

    std::vector<CommandMapping*> extensions_;  // non-owning
    std::vector<const char*> resultTexts_;
};
