/*
 * Reads a hosts file into memory and answers name lookups from it, reloading whenever the file's
 * stat stamp changes. Lookup takes the recursive mutex and calls RefreshLocked, which stats the
 * path and calls Load when the file is new, changed, replaced or gone. Load clears the entries and
 * passes each line to ParseLine, which appends an entry only for lines with a dotted-quad address
 * and at least one valid name. The entries, stamp and loaded flag are shared state, so
 * RefreshLocked and Load run only with the mutex held.
 */
#include "common/runtime/DNSHostCache.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <boost/regex.hpp>

#include "common/runtime/IPAddress.h"

namespace {

// fgets buffer size: a line longer than this is read in pieces, and Load parses only the first
// piece.
constexpr size_t kLineLength = 16384;

const boost::regex& HostName() {
    // A word must be one or more letters, digits, underscores, dots or hyphens; a word like
    // "bad!name" is skipped on its own, without dropping its line.
    static const boost::regex pattern("^[[:alnum:]_.-]+$");
    return pattern;
}

// Mtime to the nanosecond, size, inode and device must all agree; inode and device catch another
// file renamed into place with the same mtime and size.
bool SameStamp(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_size == b.st_size && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

bool DNSHostCache::Lookup(const std::string& name, DNSHostInfo* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    RefreshLocked();
    for (const DNSHostCacheEntry& e : entries_) {
        // The canonical name is tried before the aliases, and the first matching entry in file
        // order wins.
        bool match = strcasecmp(e.name.c_str(), name.c_str()) == 0;
        for (size_t i = 0; !match && i < e.aliases.size(); ++i) {
            match = strcasecmp(e.aliases[i].c_str(), name.c_str()) == 0;
        }
        if (match) {
            out->Set(e.name, e.aliases, {e.address});
            return true;
        }
    }
    return false;
}

void DNSHostCache::RefreshLocked() {
    struct stat now;
    // A stamp that moved either way, or a file replaced by another, is a
    // change: an older copy moved into place must be read as well.
    if (stat(path_.c_str(), &now) == 0) {
        if (loaded_ && SameStamp(now, stamp_)) {
            return;
        }
        stamp_ = now;
        loaded_ = true;
    } else {
        // Clearing the flag makes the next successful stat reload even if its stamp equals the old
        // one; Load still runs now and leaves the entries empty.
        loaded_ = false;
    }
    Load();
}

void DNSHostCache::Load() {
    entries_.clear();
    FILE* file = fopen(path_.c_str(), "re");
    if (file == nullptr) {
        return;
    }
    std::vector<char> buffer(kLineLength);
    char* line = buffer.data();
    int size = static_cast<int>(buffer.size());
    while (fgets(line, size, file) != nullptr) {
        size_t length = strlen(line);
        bool whole = length > 0 && line[length - 1] == '\n';
        ParseLine(line);
        // The rest of an over-long line is not a line of its own.
        while (!whole && fgets(line, size, file) != nullptr) {
            length = strlen(line);
            whole = length > 0 && line[length - 1] == '\n';
        }
    }
    fclose(file);
}

void DNSHostCache::ParseLine(const char* line) {
    std::string text(line);
    size_t hash = text.find('#');
    if (hash != std::string::npos) {
        text.erase(hash);
    }
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string::npos) {
            break;
        }
        size_t stop = text.find_first_of(" \t\r\n", start);
        if (stop == std::string::npos) {
            stop = text.size();
        }
        words.push_back(text.substr(start, stop - start));
        at = stop;
    }
    DNSHostCacheEntry entry;
    if (words.size() < 2 || !IPAddress::ParseDottedQuad(words[0].c_str(), &entry.address)) {
        return;
    }
    for (size_t i = 1; i < words.size(); ++i) {
        if (!boost::regex_match(words[i], HostName())) {
            continue;
        }
        if (entry.name.empty()) {
            entry.name = words[i];
        } else {
            entry.aliases.push_back(words[i]);
        }
    }
    // A line whose names all fail the pattern adds no entry.
    if (!entry.name.empty()) {
        entries_.push_back(std::move(entry));
    }
}
