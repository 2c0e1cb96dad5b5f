/*
 * Tests the manager's port-set operations on a manager that is never started. The network side is
 * replaced by two recording factories, links live under a scratch root, and logged texts are
 * captured per source. Occupy puts a plain file at a port's link path so that port cannot be made,
 * and Free removes it again. Each test adds, removes or sets names, then checks the running list
 * (ListPorts(false)), the known list that also holds failed names (ListPorts(true)), whether
 * FindPort returns the same pointer, how often each factory built a name, and which links exist.
 */
#include "daemon/core/PTYRedirectorManager.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/config/RegistryCache.h"
#include "daemon/ports/PTYTestSupport.h"
#include "daemon/ports/UARTTestSupport.h"

namespace {

// The port set of a manager that is never started: ports are created and
// removed, but no thread watches them.
class PTYRedirectorManagerTest : public ::testing::Test {
  protected:
    // The recording factories are installed before any port exists, so every port in these tests
    // is built by redirectors_ or modems_ and never by the built-in factories.
    PTYRedirectorManagerTest() { manager_->SetDeviceFactories(&redirectors_, &modems_); }
    // The manager and its ports are destroyed before the factories they were built with, which
    // must outlive every port made while they are in use.
    ~PTYRedirectorManagerTest() override { manager_.reset(); }

    // Something at /dev/<name> that is not ours: that port cannot be made.
    void Occupy(const std::string& name) {
        // An ordinary file, not a link to /dev/pts/, so the manager cannot take this path over.
        // The descriptor is only needed to create the file.
        int fd = open(root_.Dev(name).c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
    }
    void Free(const std::string& name) { unlink(root_.Dev(name).c_str()); }
    bool Linked(const std::string& name) {
        // rfind with position 0 is a prefix test: true only when the link points into /dev/pts/.
        return LinkTarget(root_.Dev(name)).rfind("/dev/pts/", 0) == 0;
    }
    std::vector<std::string> Logged(int kind, const std::string& source) {
        return trace_.Texts(kind, source);
    }

    ScratchRoot root_;
    TraceCapture trace_;
    RecordingDCEFactory redirectors_;
    RecordingDCEFactory modems_;
    std::unique_ptr<PTYRedirectorManager> manager_ = std::make_unique<PTYRedirectorManager>();
};

// A non-strict add goes on past a failed name: it reports the failure in reply, still returns
// true, and keeps the name as known but not running.
TEST_F(PTYRedirectorManagerTest, NonStrictAddKeepsTheFailedNames) {
    Occupy("bad");
    std::string reply;
    EXPECT_TRUE(manager_->AddPorts("a,bad,c", reply, false));
    EXPECT_EQ(reply, "Unable to open/create pty for bad");
    EXPECT_EQ(manager_->ListPorts(false), "a,c");
    EXPECT_EQ(manager_->ListPorts(true), "a,bad,c");
    EXPECT_TRUE(manager_->IsKnownPort("bad"));
    EXPECT_EQ(manager_->FindPort("bad"), nullptr);
    ASSERT_NE(manager_->FindPort("a"), nullptr);
    EXPECT_TRUE(Linked("a"));
    EXPECT_TRUE(Linked("c"));
    EXPECT_EQ(Logged(DEBUG_INFO, "a"), std::vector<std::string>{"Create Port"});
    std::vector<std::string> errors = Logged(DEBUG_ERROR, "bad");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Unable to open/create pty");

    // Running ports are skipped; a failed one is tried again.
    PTYRedirector* a = manager_->FindPort("a");
    Free("bad");
    reply.clear();
    // "a" is already running, so it is skipped and keeps its pointer. "bad" is free now, so it is
    // created and moves from the failed set to the running set, and the reply stays empty.
    EXPECT_TRUE(manager_->AddPorts("a,bad", reply, false));
    EXPECT_EQ(reply, "");
    EXPECT_EQ(manager_->FindPort("a"), a);
    EXPECT_EQ(manager_->ListPorts(false), "a,bad,c");
    EXPECT_EQ(manager_->ListPorts(true), "a,bad,c");
}

// One failure in a strict add undoes every port that this call created, including a retry of a
// name that had failed before.
TEST_F(PTYRedirectorManagerTest, StrictAddIsAllOrNothing) {
    std::string reply;
    ASSERT_TRUE(manager_->AddPorts("old", reply, true));
    PTYRedirector* old = manager_->FindPort("old");
    Occupy("retried");
    // Made non-strict while occupied, so "retried" is known but failed. It is freed again so that
    // the strict call below really creates it and must then remove it.
    ASSERT_TRUE(manager_->AddPorts("retried", reply, false));
    Free("retried");
    Occupy("second");

    reply.clear();
    EXPECT_FALSE(manager_->AddPorts("first,retried,second", reply, true));
    EXPECT_EQ(reply, "Unable to open/create pty for second");
    // Neither new port exists, the running one is untouched, and the name
    // that was failed before is failed still.
    EXPECT_EQ(manager_->ListPorts(false), "old");
    EXPECT_EQ(manager_->ListPorts(true), "old,retried");
    EXPECT_EQ(manager_->FindPort("old"), old);
    EXPECT_FALSE(PathExists(root_.Dev("first")));
    EXPECT_FALSE(PathExists(root_.Dev("retried")));
    EXPECT_TRUE(Linked("old"));
}

// When the factory refuses to build, a strict add leaves nothing behind: no known name and no
// link. A non-strict add of the same name returns true and keeps "x" as a known, failed name.
TEST_F(PTYRedirectorManagerTest, APortThatCannotBeBuilt) {
    redirectors_.buildable = false;
    std::string reply;
    EXPECT_FALSE(manager_->AddPorts("x", reply, true));
    EXPECT_EQ(reply, "Unable to create pty redirector for x");
    EXPECT_EQ(Logged(DEBUG_ERROR, "x"),
              std::vector<std::string>{"Unable to create pty redirector"});
    EXPECT_FALSE(manager_->IsKnownPort("x"));
    EXPECT_FALSE(PathExists(root_.Dev("x")));
    EXPECT_TRUE(manager_->AddPorts("x", reply, false));
    EXPECT_EQ(manager_->ListPorts(true), "x");
}

// Duplicates within one list are folded. Across AddPorts and SetPorts each name is built once, and
// "e" logs a single "Create Port".
TEST_F(PTYRedirectorManagerTest, ANameListedTwiceMakesOnePort) {
    std::string reply;
    EXPECT_TRUE(manager_->AddPorts("d,d", reply, true));
    EXPECT_TRUE(manager_->SetPorts("d,e,e", reply, true));
    EXPECT_EQ(manager_->ListPorts(true), "d,e");
    EXPECT_EQ(redirectors_.BuiltCount("d"), 1);
    EXPECT_EQ(redirectors_.BuiltCount("e"), 1);
    EXPECT_EQ(Logged(DEBUG_INFO, "e"), std::vector<std::string>{"Create Port"});
    EXPECT_TRUE(Linked("d"));
    EXPECT_TRUE(Linked("e"));
}

// A strict remove with an unknown name fails as a whole, so even the known "a" stays.
TEST_F(PTYRedirectorManagerTest, RemoveStrictAndNot) {
    Occupy("bad");
    std::string reply;
    ASSERT_TRUE(manager_->AddPorts("a,b,bad", reply, false));

    EXPECT_FALSE(manager_->RemovePorts("a,zz", reply, true));
    EXPECT_EQ(reply, "zz is not redirected");
    EXPECT_EQ(manager_->ListPorts(true), "a,b,bad");

    reply.clear();
    // A non-strict remove skips the unknown "zz". It drops the failed "bad" and the running "a",
    // whose link goes.
    EXPECT_TRUE(manager_->RemovePorts("zz,bad,a", reply, false));
    EXPECT_EQ(reply, "");
    EXPECT_EQ(manager_->ListPorts(true), "b");
    EXPECT_FALSE(PathExists(root_.Dev("a")));
    EXPECT_EQ(Logged(DEBUG_INFO, "a"), (std::vector<std::string>{"Create Port", "Remove pty"}));
    EXPECT_EQ(Logged(DEBUG_INFO, "bad"), std::vector<std::string>{"Remove failed pty"});
    // Not ours: left alone.
    EXPECT_TRUE(PathExists(root_.Dev("bad")));
}

// Table-driven: after each SetPorts the running and known lists are compared with the step's
// expectations.
TEST_F(PTYRedirectorManagerTest, SetMakesTheKnownNamesEqualToTheList) {
    struct Step {
        const char* list;
        bool strict;
        bool result;
        const char* running;
        const char* known;
    };
    Occupy("bad");
    const Step steps[] = {
        {"a,b,bad", false, true, "a,b", "a,b,bad"},
        {"bad,b,a", false, true, "a,b", "a,b,bad"},  // another order changes nothing
        {"b,c", false, true, "b,c", "b,c"},
        {"b,c,bad", true, false, "b,c", "b,c"},  // a strict failure removes nothing
        {"", false, true, "", ""},
    };
    std::string reply;
    // Run once before the loop so that b's pointer can be captured; the loop's first step repeats
    // the same list and must change nothing.
    ASSERT_TRUE(manager_->SetPorts(steps[0].list, reply, false));
    PTYRedirector* b = manager_->FindPort("b");
    for (const Step& s : steps) {
        SCOPED_TRACE(s.list);
        EXPECT_EQ(manager_->SetPorts(s.list, reply, s.strict), s.result);
        EXPECT_EQ(manager_->ListPorts(false), s.running);
        EXPECT_EQ(manager_->ListPorts(true), s.known);
        // Whenever "b" is running, it must still be the first object built. Together with the
        // build count of one, this shows that SetPorts never rebuilt a port it kept.
        if (std::string(s.running).find('b') != std::string::npos) {
            EXPECT_EQ(manager_->FindPort("b"), b);
        }
    }
    EXPECT_EQ(redirectors_.BuiltCount("b"), 1);
    EXPECT_FALSE(PathExists(root_.Dev("b")));
}

// The general TelnetModem value of 1 applies to a port that has no value of its own ("inherits");
// a per-port 0 overrides it. Built() lists names in the order the add made them.
TEST_F(PTYRedirectorManagerTest, TelnetModemChoosesTheFactory) {
    ConfigSetUnsigned("TelnetModem", 1);
    PortConfigSetUnsigned("plain", "TelnetModem", 0);
    PortConfigSetUnsigned("modem", "TelnetModem", 1);
    std::string reply;
    ASSERT_TRUE(manager_->AddPorts("plain,modem,inherits", reply, true));
    EXPECT_EQ(redirectors_.Built(), std::vector<std::string>{"plain"});
    EXPECT_EQ(modems_.Built(), (std::vector<std::string>{"modem", "inherits"}));
}

// Reload acts only when the Ports key exists. Absent, it leaves the set as it is; present, it sets
// the ports to its list, even when the list is empty.
TEST_F(PTYRedirectorManagerTest, ReloadFollowsThePortsKey) {
    std::string reply;
    ASSERT_TRUE(manager_->AddPorts("a", reply, true));
    // Absent: nothing changes.
    EXPECT_TRUE(manager_->Reload());
    EXPECT_EQ(manager_->ListPorts(true), "a");
    ConfigSetString("Ports", "b,c");
    EXPECT_TRUE(manager_->Reload());
    EXPECT_EQ(manager_->ListPorts(true), "b,c");
    // Present and empty: everything goes.
    ConfigSetString("Ports", "");
    EXPECT_TRUE(manager_->Reload());
    EXPECT_EQ(manager_->ListPorts(true), "");
}

// The slaves start at mode 0777. An unknown name still returns true and changes nothing, and "all"
// in lower case matches no port.
TEST_F(PTYRedirectorManagerTest, ApplyReachesTheNamedOrAllRunningPorts) {
    std::string reply;
    ASSERT_TRUE(manager_->AddPorts("a,b", reply, true));
    std::string slaveA = manager_->FindPort("a")->GetSlavePath();
    std::string slaveB = manager_->FindPort("b")->GetSlavePath();
    auto mode = [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
    };
    ConfigSetString("chmod", "0600");
    EXPECT_TRUE(manager_->ApplyMode("a"));
    EXPECT_EQ(mode(slaveA), 0600u);
    EXPECT_EQ(mode(slaveB), 0777u);
    EXPECT_TRUE(manager_->ApplyMode("nosuch"));
    ConfigSetString("chmod", "0640");
    EXPECT_TRUE(manager_->ApplyMode("all"));  // only "ALL" means all
    EXPECT_EQ(mode(slaveB), 0777u);
    EXPECT_TRUE(manager_->ApplyMode("ALL"));
    EXPECT_EQ(mode(slaveA), 0640u);
    EXPECT_EQ(mode(slaveB), 0640u);

    // Owner and group of every running port, from the general settings.
    struct passwd* nobody = getpwnam("nobody");
    struct group* nogroup = getgrnam("nogroup");
    // Giving a slave away needs root and both account names, so the rest is skipped without them.
    if (geteuid() != 0 || nobody == nullptr || nogroup == nullptr) {
        GTEST_SKIP() << "needs root and nobody/nogroup to give the slaves away";
    }
    auto owner = [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? std::make_pair(st.st_uid, st.st_gid)
                                            : std::make_pair(uid_t(-1), gid_t(-1));
    };
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nogroup->gr_gid;
    // The group before ApplyOwner, used to show that ApplyOwner changes only the user and
    // ApplyGroup only the group.
    const gid_t before = owner(slaveA).second;
    ConfigSetString("chown", "nobody");
    ConfigSetString("chgrp", "nogroup");
    manager_->ApplyOwner("ALL");
    EXPECT_EQ(owner(slaveA), std::make_pair(uid, before));
    EXPECT_EQ(owner(slaveB), std::make_pair(uid, before));
    manager_->ApplyGroup("ALL");
    EXPECT_EQ(owner(slaveA), std::make_pair(uid, gid));
    EXPECT_EQ(owner(slaveB), std::make_pair(uid, gid));
}

// Destroying a manager that still has running ports removes each of their links.
TEST_F(PTYRedirectorManagerTest, TheManagerTakesItsLinksWithIt) {
    std::string reply;
    ASSERT_TRUE(manager_->AddPorts("a,b", reply, true));
    manager_.reset();
    EXPECT_FALSE(PathExists(root_.Dev("a")));
    EXPECT_FALSE(PathExists(root_.Dev("b")));
}

}  // namespace
