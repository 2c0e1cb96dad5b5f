/*
 * Keeps the name-server and search lists in step with the resolver configuration file. Refresh
 * stats the file, skips the read when the stamp matches the last one, and otherwise clears both
 * lists and feeds each line to ParseLine. ParseLine matches a line against two patterns: a
 * nameserver line adds one IPv4 address, and a search line replaces the whole search list.
 */
#include "common/runtime/DNSResolvConf.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <boost/regex.hpp>

namespace {

constexpr size_t kLineLength = 16384;

const boost::regex& NameServerLine() {
    static const boost::regex pattern(
        "^[[:blank:]]*nameserver[[:blank:]]+([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)[[:blank:]]*$");
    return pattern;
}

const boost::regex& SearchLine() {
    static const boost::regex pattern("^[[:blank:]]*search[[:blank:]]+(.+)[[:blank:]]*$");
    return pattern;
}

// Inode and device are compared as well as time and size, so a file renamed into place counts as
// changed even when its time and size match.
bool SameStamp(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_size == b.st_size && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

bool DNSResolvConf::Refresh() {
    struct stat now;
    // A changed stamp either way counts: a file put back from an older copy
    // is a change too.
    if (stat(path_.c_str(), &now) != 0 || (loaded_ && SameStamp(now, stamp_))) {
        return false;
    }
    FILE* file = fopen(path_.c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    // The stamp is taken before reading, so a failed read below is not retried until the file
    // changes again.
    stamp_ = now;
    loaded_ = true;
    servers_.clear();
    search_.clear();
    std::vector<char> buffer(kLineLength);
    int size = static_cast<int>(buffer.size());
    bool lineStart = true;
    // fgets keeps at most kLineLength-1 bytes per call, so a longer line arrives in several pieces
    // and only the first piece ends in a newline.
    while (fgets(buffer.data(), size, file) != nullptr) {
        std::string line(buffer.data());
        bool whole = !line.empty() && line.back() == '\n';
        if (whole) {
            line.pop_back();
        }
        // The tail of an over-long line is not a line of its own.
        if (lineStart) {
            ParseLine(line);
        }
        // A piece that did not end in a newline makes the next piece a tail, and that tail is
        // skipped.
        lineStart = whole;
    }
    fclose(file);
    return true;
}

void DNSResolvConf::ParseLine(const std::string& line) {
    boost::smatch match;
    if (boost::regex_match(line, match, NameServerLine())) {
        in_addr_t address = inet_addr(match[1].str().c_str());
        if (address != 0 && address != INADDR_NONE && servers_.size() < kMaxServers) {
            servers_.push_back(ntohl(address));
        }
    } else if (boost::regex_match(line, match, SearchLine())) {
        search_.clear();
        std::string words = match[1].str();
        size_t at = 0;
        while (search_.size() < kMaxSearchDomains) {
            // Splits on blanks: for "a.example b c " the domains are a.example, b and c.
            size_t start = words.find_first_not_of(" \t\r", at);
            if (start == std::string::npos) {
                break;
            }
            size_t stop = words.find_first_of(" \t\r", start);
            // When no blank follows the last word, npos takes the rest of the string; `at` then
            // becomes npos and the next search ends the loop.
            search_.push_back(words.substr(start, stop == std::string::npos ? stop : stop - start));
            at = stop;
        }
    }
}
