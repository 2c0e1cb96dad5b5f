#include "common/config/PtyListIterator.h"

#include "common/config/WholeLineMatch.h"

namespace {

const boost::regex& ElementAndRest() {
    static const boost::regex r(
        "^[[:blank:]]*([a-zA-Z0-9_\\-\\+]+)[[:blank:]]*,[[:blank:]]*(.+)[[:blank:]]*$",
        boost::regex::perl);
    return r;
}

const boost::regex& LastElement() {
    static const boost::regex r("^[[:blank:]]*([a-zA-Z0-9_\\-\\+]+)[[:blank:]]*$",
                                boost::regex::perl);
    return r;
}

// One element and its comma at the start of the text.
const boost::regex& ElementAndComma() {
    static const boost::regex r("[[:blank:]]*([a-zA-Z0-9_\\-\\+]+)[[:blank:]]*,",
                                boost::regex::perl);
    return r;
}

bool IsPlain(const std::string& list) {
    static const boost::regex r("[a-zA-Z0-9_\\-\\+[:blank:],]*", boost::regex::perl);
    return WholeLineMatch(list, r);
}

}  // namespace

PtyListIterator::PtyListIterator(const std::string& list)
    : plain_(IsPlain(list)), remaining_(list) {
    Next();
}

// Matching the rest of the list again for every element made a walk of a
// long list quadratic. Here each element is matched on its own; the rest
// only has to be there (one character at least), which for a plain list is
// what the whole pattern asked of it.
bool PtyListIterator::NextInPlace() {
    const char* begin = remaining_.data() + position_;
    const char* end = remaining_.data() + remaining_.size();
    boost::cmatch m;
    bool element = false;
    try {
        element = boost::regex_search(begin, end, m, ElementAndComma(), boost::match_continuous) &&
                  m[0].second != end;
    } catch (...) {
        element = false;
    }
    if (element) {
        current_ = m.str(1);
        position_ = static_cast<size_t>(m[0].second - remaining_.data());
    } else {
        current_ = WholeLineMatch(begin, end, LastElement(), &m) ? m.str(1) : std::string();
        done_ = true;
    }
    return !current_.empty();
}

bool PtyListIterator::Next() {
    if (done_) {
        current_.clear();
        return false;
    }
    if (plain_) {
        return NextInPlace();
    }
    boost::smatch m;
    if (WholeLineMatch(remaining_, ElementAndRest(), &m)) {
        current_ = m.str(1);
        std::string rest = m.str(2);
        remaining_.swap(rest);
    } else {
        current_ = WholeLineMatch(remaining_, LastElement(), &m) ? m.str(1) : std::string();
        done_ = true;
    }
    return !current_.empty();
}
