/*
 * Tests that PtyListIterator delivers names up to the first malformed element, stays at the end
 * once there, and walks a long plain list whole; Walk gathers every name the iterator yields.
 */
#include "common/config/PtyListIterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Walk(const std::string& list) {
    std::vector<std::string> names;
    for (PtyListIterator it(list); !it.AtEnd(); it.Next()) {
        names.push_back(it.Current());
    }
    return names;
}

struct ListCase {
    const char* list;
    std::vector<std::string> names;
};

// "a,b," yields only "a", yet "a,b\t,\t" also yields "b": the blank left after the last comma
// counts as a following element.
const ListCase kCases[] = {
    {"tty0", {"tty0"}},
    {"a,b,c", {"a", "b", "c"}},
    {"a, b , c", {"a", "b", "c"}},
    {"  a\t,\tb  ", {"a", "b"}},
    {"tty_0,a-b,c+d", {"tty_0", "a-b", "c+d"}},
    {"a,,b", {"a"}},
    {",a", {}},
    {"a,b c,d", {"a"}},
    {"a,b,", {"a"}},
    {"a,", {}},
    {"a,b.c,d", {"a"}},
    {"", {}},
    {"   ", {}},
    {",", {}},
    {"a,b\t,\t", {"a", "b"}},
    {"a ,b,c d", {"a", "b"}},
    {"a,b\n,c", {"a"}},
};

TEST(PtyListIteratorTest, WalkStopsAtTheFirstMalformedElement) {
    for (const ListCase& c : kCases) {
        EXPECT_EQ(Walk(c.list), c.names) << "'" << c.list << "'";
    }
}

TEST(PtyListIteratorTest, NextAfterTheEndStaysAtTheEnd) {
    PtyListIterator it("a,b");
    EXPECT_EQ(it.Current(), "a");
    EXPECT_TRUE(it.Next());
    EXPECT_EQ(it.Current(), "b");
    EXPECT_FALSE(it.Next());
    EXPECT_TRUE(it.AtEnd());
    // Once at the end, further calls keep returning false and leave Current empty.
    EXPECT_FALSE(it.Next());
    EXPECT_EQ(it.Current(), "");
}

// The daemon walks its whole port list at every reload: thousands of names.
TEST(PtyListIteratorTest, WalksALongListWhole) {
    std::string list;
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) {
        names.push_back("port" + std::to_string(i));
        // Separators alternate between ", " and ",", so both spellings are covered while the list
        // stays plain and takes the one-pass walk.
        list += (i == 0 ? "" : (i % 2 != 0 ? ", " : ",")) + names.back();
    }
    EXPECT_EQ(Walk(list), names);
}

}  // namespace
