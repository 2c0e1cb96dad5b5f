/*
 * Runs ServerPort under each pair of PORTVANE_ROOT and port-variable values, setting or clearing
 * both for that one case only. Each case is named by its label.
 */
#include "daemon/core/DaemonResolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Sets or clears an environment variable for one test and restores it.
class ScopedVariable {
  public:
    // Copies the old text, because a pointer from getenv may not survive setenv. A null value
    // unsets the variable, and the destructor restores whichever state was found.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

struct PortCase {
    const char* label;
    const char* root;
    const char* port;
    uint16_t expected;
};

class DaemonResolverPortTest : public ::testing::TestWithParam<PortCase> {};

// The name-server port moves only for a daemon in a scratch root; anything
// but a plain port number leaves it at 53.
TEST_P(DaemonResolverPortTest, ServerPort) {
    const PortCase& c = GetParam();
    ScopedVariable root("PORTVANE_ROOT", c.root);
    ScopedVariable port(DaemonResolver::kServerPortVariable, c.port);
    EXPECT_EQ(DaemonResolver::ServerPort(), c.expected);
}

// "Wrapping" is above 65535 after strtoul, so it is rejected. "Negative" and "LeadingBlank" fail
// the first-digit check even though strtoul itself would accept a sign or leading blanks.
// "RootIsSlash" expects a root of "/" to count as no root.
INSTANTIATE_TEST_SUITE_P(Cases, DaemonResolverPortTest,
                         ::testing::Values(PortCase{"Unset", "/tmp/scratch", nullptr, 53},
                                           PortCase{"ScratchRoot", "/tmp/scratch", "5353", 5353},
                                           PortCase{"HighestPort", "/tmp/scratch", "65535", 65535},
                                           PortCase{"NoRoot", nullptr, "5353", 53},
                                           PortCase{"RootIsSlash", "/", "5353", 53},
                                           PortCase{"Zero", "/tmp/scratch", "0", 53},
                                           PortCase{"TooLarge", "/tmp/scratch", "65536", 53},
                                           PortCase{"Wrapping", "/tmp/scratch", "4294972649", 53},
                                           PortCase{"Negative", "/tmp/scratch", "-5353", 53},
                                           PortCase{"LeadingBlank", "/tmp/scratch", " 5353", 53},
                                           PortCase{"TrailingText", "/tmp/scratch", "5353x", 53},
                                           PortCase{"Empty", "/tmp/scratch", "", 53}),
                         [](const ::testing::TestParamInfo<PortCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
