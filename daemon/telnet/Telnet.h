// The Telnet layer of a connection: a data pipe standing directly above a
// TCP socket, below a data pump. It removes and interprets Telnet commands in
// received data (parsing in place in the reader's buffer; bytes behind a
// command that must wait for the data before it are kept for the next read),
// doubles 0xFF in sent data, applies the CR rules, negotiates options and
// carries subnegotiations for the option handlers registered in its table.
// With framing switched off it is fully transparent. It owns its socket
// (through the pipe base), its options, its two output queues and the kept
// input; the pump and the handlers are non-owning. The queues' storage, the
// kept input and the subnegotiation block are made at their first use and
// kept until the owner releases them, so an engine that never carried a
// Telnet connection holds none. No lock of its own: everything runs on the
// socket's event-loop thread, or under the external mutex the owner gave at
// construction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/runtime/RingBuffer.h"
#include "common/runtime/TCPDataPipe.h"
#include "daemon/telnet/TelnetHeapObject.h"
#include "daemon/telnet/TelnetOption.h"
#include "daemon/telnet/TelnetOptionClient.h"

class Telnet : public TCPDataPipe, public TelnetOptionClient, public TelnetHeapObject {
  public:
    // Commands (RFC 854).
    static constexpr uint8_t IAC = 255;
    static constexpr uint8_t DONT = 254;
    static constexpr uint8_t DO = 253;
    static constexpr uint8_t WONT = 252;
    static constexpr uint8_t WILL = 251;
    static constexpr uint8_t SB = 250;
    static constexpr uint8_t GA = 249;
    static constexpr uint8_t EL = 248;
    static constexpr uint8_t EC = 247;
    static constexpr uint8_t AYT = 246;
    static constexpr uint8_t AO = 245;
    static constexpr uint8_t IP = 244;
    static constexpr uint8_t BRK = 243;
    static constexpr uint8_t DM = 242;
    static constexpr uint8_t NOP = 241;
    static constexpr uint8_t SE = 240;

    // Option codes the product uses.
    static constexpr uint8_t OPTION_BINARY = 0;
    static constexpr uint8_t OPTION_ECHO = 1;
    static constexpr uint8_t OPTION_SGA = 3;
    static constexpr uint8_t OPTION_TERMINAL_TYPE = 24;
    static constexpr uint8_t OPTION_TERMINAL_SPEED = 32;
    static constexpr uint8_t OPTION_NEW_ENVIRON = 39;
    static constexpr uint8_t OPTION_COM_PORT = 44;

    // crMode bits.
    static constexpr int CR_REMOVE_NUL = 1;  // drop a NUL received right after CR
    static constexpr int CR_SEND_NUL = 2;    // send a CR not followed by LF as CR NUL

    static constexpr int kSubnegotiationSize = 4096;
    // The negotiation queue.
    static constexpr int kQueueSize = 8192;
    // The queue of escaped data: what one write could not send straight.
    static constexpr int kDataQueueSize = 16384;
    // The most one read takes from the socket, and so the most input ever
    // kept for the next read.
    static constexpr int kReadSize = 16384;
    // Plain data at least this long leaves straight from the writer's block
    // instead of through the data queue.
    static constexpr unsigned kDirectSize = 512;

    enum ParserState {
        // Framing switched off: every byte is data. -> Data by EnableTelnet
        // or Reset.
        Off,
        // Plain data. IAC -> Iac (only as the first byte of a read: data
        // before an IAC is delivered first); CR with CR_REMOVE_NUL -> AfterCr.
        Data,
        // After IAC. SB -> SbOption; SE ends a subnegotiation -> Data;
        // DO/DONT/WILL/WONT -> the verb state; IAC or NUL is an escaped byte
        // -> savedState; any other command is dropped -> Data.
        Iac,
        // After IAC SB: the option code -> SbData.
        SbOption,
        // After IAC DO/DONT/WILL/WONT: the option code -> Data.
        Do,
        Dont,
        Will,
        Wont,
        // After a data CR: a NUL is dropped; -> Data (IAC as in Data).
        AfterCr,
        // Collecting parameter bytes. IAC -> Iac.
        SbData,
    };

    // upper: the pump (non-owning). The socket is made by `factory` on
    // `manager`, sharing `mutex` (may be null).
    Telnet(TCPDataClient* upper, TCPDataServerFactory* factory, SelectManager* manager,
           std::recursive_mutex* mutex);
    ~Telnet() override;

    // Option table. AddOption: null when the code is taken. FindOption and
    // RemoveOption act only on an option that belongs to `client`.
    TelnetOption* AddOption(TelnetOptionClient* client, uint8_t code);
    TelnetOption* FindOption(TelnetOptionClient* client, uint8_t code);
    bool RemoveOption(TelnetOptionClient* client, uint8_t code);
    // The option of `code` whoever owns it; null when not registered.
    TelnetOption* GetOption(uint8_t code);

    // Mode control. EnableTelnet leaves an active parser alone.
    void EnableTelnet(bool doubleIac);
    void DisableTelnet();
    bool IsTelnetEnabled() const { return parserState_ != Off; }
    void SetCRMode(int flags);
    int GetCRMode() const { return crMode_; }
    bool GetDoubleIacInSubnegotiation() const { return doubleIacInSubnegotiation_; }
    // Whether 0xFF inside subnegotiation data is doubled on the wire, both
    // ways; Reset turns it back on.
    void SetDoubleIacInSubnegotiation(bool on) { doubleIacInSubnegotiation_ = on; }
    // Gives the queues' storage, the kept input and the subnegotiation block
    // back, forgetting what Reset forgets; the next use makes them again.
    // Does nothing while a connection is open or being made, or from within
    // a call of the engine. For the owner, under the lock the engine runs
    // under, once the connection is gone (at the port's close).
    void ReleaseBuffers();
    // True while they exist.
    bool HoldsBuffers() const { return storage_ != nullptr; }
    // While set, making the blocks fails as it does out of memory: a seam
    // for tests of that path.
    void SetAllocationFails(bool fails) { allocationFails_ = fails; }
    // Forgets the connection: parser, queues, counts, and the enabled,
    // pending and reply-count state of every option (what we desire stays).
    void Reset();

    // Negotiation requests: 0 when framing is off or the option is not
    // registered, else 1 (whether or not anything had to be sent).
    int RequestDo(uint8_t code);
    int RequestDont(uint8_t code);
    int RequestWill(uint8_t code);
    int RequestWont(uint8_t code);
    // Queue IAC verb code, or IAC command. 0 when framing is off or the
    // queue has no room for it (nothing is queued then), else 1.
    int SendVerb(uint8_t verb, uint8_t code);
    int SendCommand(uint8_t command);
    // Queues IAC SB code data IAC SE, escaping 0xFF in the data when
    // doubleIacInSubnegotiation is on. The block is queued whole or not at
    // all (0); the caller's buffer is only read.
    int SendSubnegotiation(uint8_t code, const uint8_t* data, int length);
    int SendSubnegotiation(uint8_t code, const char* data, int length) {
        return SendSubnegotiation(code, reinterpret_cast<const uint8_t*>(data), length);
    }

    // Batching: between Suppress and Release nothing is written to the
    // socket; the last Release flushes, so a burst of negotiation leaves in
    // one write. Nests.
    void SuppressFlush() { ++flushSuppression_; }
    int ReleaseFlush();
    // Moves queued bytes to the socket: data first, then negotiation. The
    // bytes still queued, or a socket error code.
    int Flush();
    unsigned QueuedBytes() const { return dataEnd_ - dataStart_ + commandQueue_.Count(); }
    // Received bytes kept for the next read: they follow a command that had
    // to wait for the data before it. The socket no longer reports them, so
    // whoever stops reading while some are kept must come back for them.
    unsigned KeptInput() const { return keptCount_; }

    ParserState GetParserState() const { return parserState_; }
    uint32_t GetCommandCount() const { return commandCount_; }

    // The option policy, for the engine's own options and for handlers
    // that pass their verbs on.
    void OnOptionVerb(TelnetOption::Half* half, uint8_t verb) override;
    void OnSubnegotiation(uint8_t code, const uint8_t* data, int length) override;
    void OnTelnetStart() override;

    // The pump's side.
    int Write(const char* data, uint16_t length) override;
    int Read(char* buffer, uint16_t length) override;
    int ReadBuffer(void** out, uint16_t length) override;
    // The raw bytes next in line: kept input first, else the socket's.
    int Peek(char* buffer, uint16_t length) override;
    int PeekBuffered(void** out, uint16_t length) override;
    int BytesAvailable() override;
    int Connect(const char* host, uint16_t port, IPAddress* resolved) override;
    int ConnectAsync(const char* host, uint16_t port) override;
    int Close() override;

    // The socket's side.
    void OnConnect(int result, const IPAddress* remote, uint16_t port) override;
    void OnWritable() override;
    void OnClose(int reason) override;

    // The parser proper, free of I/O: walks `length` bytes of `buffer`,
    // leaves the data bytes at its start and returns their count; *examined
    // is how many input bytes it dealt with (the rest must be offered
    // again). Replies and handler calls happen as it goes.
    int Parse(uint8_t* buffer, int length, int* examined);

  protected:
    // Calls OnTelnetStart of every handler, in option-code order.
    void StartOptions();
    // The framing a fresh connection starts with: on, with IAC doubling,
    // for the Telnet port, off for any other.
    void ApplyPortDefault(uint16_t port);

  private:
    int RequestChange(TelnetOption::Half TelnetOption::*side, uint8_t code, bool on, uint8_t verb);
    // Appends a whole chunk to the command queue, or nothing (0).
    int QueueCommand(const uint8_t* chunk, unsigned length);
    int FlushQueue(RingBuffer& queue);
    int FlushData();
    void StoreSubnegotiationByte(uint8_t byte, bool escaped);
    void EndSubnegotiation();
    void HandleVerb(uint8_t verb, uint8_t code);
    unsigned QueueEscaped(const uint8_t* data, unsigned length);
    // How many leading bytes of the block go on the wire as they are.
    unsigned PlainRun(const uint8_t* data, unsigned length) const;
    // Received input that was not examined yet (from the reader's or the
    // socket's buffer, at most kReadSize bytes) is kept for the next read.
    void Keep(const uint8_t* data, int length);
    // Makes the blocks below when they do not exist yet. False when out of
    // memory: the caller then queues, keeps and reads nothing.
    bool EnsureBuffers();

    ParserState parserState_ = Data;
    ParserState savedState_ = Data;
    uint32_t commandCount_ = 0;
    int32_t flushSuppression_ = 0;
    uint8_t sbOption_ = 0;
    int sbLength_ = 0;
    bool doubleIacInSubnegotiation_ = true;
    // One allocation holds the subnegotiation block, the command queue's
    // storage, the data queue and the kept input; the pointers lead into it
    // and are null while it does not exist. The command queue has no room
    // then, and the data queue and the kept input are empty.
    std::unique_ptr<uint8_t[]> storage_;
    bool allocationFails_ = false;
    uint8_t* sbBuffer_ = nullptr;  // kSubnegotiationSize bytes
    RingBuffer commandQueue_;
    // The data queue: filled only while empty (a write takes nothing
    // while older bytes wait), so a plain array with its unsent part.
    uint8_t* dataStorage_ = nullptr;  // kDataQueueSize bytes
    unsigned dataStart_ = 0;
    unsigned dataEnd_ = 0;
    uint8_t* kept_ = nullptr;  // kReadSize bytes
    int keptStart_ = 0;
    int keptCount_ = 0;
    std::unique_ptr<TelnetOption> options_[256];
    int crMode_ = CR_REMOVE_NUL | CR_SEND_NUL;
};
