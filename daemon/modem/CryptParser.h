// Reads the +S settings commands: one setting name, matched as a
// case-insensitive prefix (longer names first), then a query, a help
// request or a set, handed to the matching CryptParserClient handler. It
// writes the help texts it knows itself. Owns nothing; the client and the
// parser it writes through belong to the modem. Port thread only.
#pragma once

#include "daemon/modem/ATParser.h"
#include "daemon/modem/CryptParserClient.h"

class CryptParser {
  public:
    enum Mode { kSet = 0, kQuery = 1, kHelp = 2 };

    // Both non-owning.
    CryptParser(CryptParserClient* client, ATParser* output);

    // `cursor` points behind "+S"; it is moved past what the command used
    // (a set of a text setting takes the rest of the line). Returns an ATParser::Result.
    int Parse(const char** cursor);

  private:
    struct Entry {
        const char* name;
        const char* help;
        // The value ends at a semicolon, after which the line goes on;
        // otherwise a set takes the rest of the line.
        bool endsAtSemicolon;
        int (CryptParserClient::*handler)(const char* cursor, int mode);
    };
    static const Entry kEntries[];

    static bool SkipQueryTail(const char** cursor);

    CryptParserClient* client_;  // non-owning
    ATParser* output_;           // non-owning
};
