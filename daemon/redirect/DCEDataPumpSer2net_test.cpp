// Integration test harness (not a unit test): the DCE pump on a real event
// loop against a real RFC 2217 device server, ser2net, started here on a
// free loopback port with a pseudo-terminal as its serial device. The test
// holds the device's slave open itself, reads the settings ser2net applied
// with tcgetattr and exchanges data through the master. Every wait is
// bounded; ser2net is stopped by its process id. Skipped when ser2net is
// not installed.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "daemon/ports/UARTBits.h"
#include "daemon/redirect/DCEDataPump.h"
#include "daemon/telnet/PumpTestSupport.h"

namespace {

class Ser2netPeer {
  public:
    ~Ser2netPeer() { Stop(); }

    bool Start() {
        if (access("/usr/sbin/ser2net", X_OK) != 0) {
            return false;
        }
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return false;
        }
        char name[64];
        if (ptsname_r(master_, name, sizeof name) != 0) {
            return false;
        }
        // Held open for the whole test, so the master never sees a hang-up.
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        char pattern[] = "/tmp/portvane-ser2net-XXXXXX";
        if (slave_ < 0 || mkdtemp(pattern) == nullptr) {
            return false;
        }
        dir_ = pattern;
        int probe = sockettest::RawListener(&port_);
        close(probe);
        std::ofstream(dir_ + "/ser2net.yaml")
            << "%YAML 1.1\n---\nconnection: &test\n"
            << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
            << "  connector: serialdev," << name << ",9600n81,local\n"
            << "  options:\n    kickolduser: true\n";
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/sbin/ser2net", "ser2net", "-n", "-u", "-c",
                  (dir_ + "/ser2net.yaml").c_str(), "-P", (dir_ + "/ser2net.pid").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once it accepts connections.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            int fd = sockettest::RawConnect(port_);
            if (fd >= 0) {
                close(fd);
                // Let it notice the probe's end before the real client.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        for (int* fd : {&slave_, &master_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        if (!dir_.empty()) {
            unlink((dir_ + "/ser2net.yaml").c_str());
            unlink((dir_ + "/ser2net.pid").c_str());
            rmdir(dir_.c_str());
            dir_.clear();
        }
    }

    uint16_t Port() const { return port_; }
    int Master() const { return master_; }
    termios Settings() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    uint16_t port_ = 0;
    std::string dir_;
};

class DCEDataPumpSer2netTest : public pumptest::PumpFixture<DCEDataPump> {
  protected:
    void SetUp() override {
        PumpFixture::SetUp();
        if (!ser2net_.Start()) {
            ser2net_.Stop();
            GTEST_SKIP() << "ser2net could not be started";
        }
        MakePump();
        pump_->ResetSettings();
        pump_->SetTelnetMode(1);
    }
    void TearDown() override {
        pump_.reset();
        ser2net_.Stop();
        PumpFixture::TearDown();
    }

    bool DialServer() {
        std::string dial = "127.0.0.1(" + std::to_string(ser2net_.Port()) + ")";
        return pump_->Dial(dial.c_str()) &&
               RunUntil([this] { return client_.Saw("connected"); }, 5000);
    }

    // Runs the loop until the device's settings satisfy `done`.
    bool SettingsReach(const std::function<bool(const termios&)>& done) {
        return RunUntil([&] { return done(ser2net_.Settings()); }, 5000);
    }

    Ser2netPeer ser2net_;
};

TEST_F(DCEDataPumpSer2netTest, PortSettingsAreAppliedToTheServersDevice) {
    pump_->SetBaudRate(19200);
    pump_->SetLineFormat(8, 'N', 2);
    pump_->SetFlowControl(FLOW_OUT_CTS | FLOW_IN_RTS);
    ASSERT_TRUE(DialServer());
    EXPECT_TRUE(client_.Saw("comport 1"));
    EXPECT_TRUE(SettingsReach([](const termios& t) {
        return cfgetospeed(&t) == B19200 && (t.c_cflag & CSTOPB) && (t.c_cflag & CRTSCTS);
    })) << "ser2net did not apply 19200, two stop bits and RTS/CTS";

    pump_->SetBaudRate(38400);
    pump_->SetLineFormat(8, 'N', 1);
    pump_->SetFlowControl(0);
    EXPECT_TRUE(SettingsReach([](const termios& t) {
        return cfgetospeed(&t) == B38400 && !(t.c_cflag & CSTOPB) && !(t.c_cflag & CRTSCTS);
    })) << "ser2net did not follow the changed settings";
    EXPECT_EQ(pump_->GetState(), DataPump::Online);
    // The server answers some commands with other codes (the line-state
    // mask with a line-state notification): none of it may reach the port
    // as a break or line error.
    EXPECT_FALSE(client_.Saw("break"));
}

TEST_F(DCEDataPumpSer2netTest, EveryByteValuePassesBothWays) {
    ASSERT_TRUE(DialServer());
    ASSERT_TRUE(SettingsReach([](const termios& t) { return cfgetospeed(&t) == B9600; }));
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    ASSERT_EQ(pump_->WriteNetwork(all.data(), static_cast<uint16_t>(all.size())), 256);
    std::string atDevice;
    RunUntil(
        [&] {
            char buffer[512];
            while (sockettest::Readable(ser2net_.Master(), 0)) {
                ssize_t n = read(ser2net_.Master(), buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                atDevice.append(buffer, static_cast<size_t>(n));
            }
            return atDevice.size() >= all.size();
        },
        5000);
    EXPECT_EQ(atDevice, all);

    ASSERT_EQ(write(ser2net_.Master(), all.data(), all.size()), 256);
    RunUntil([this, &all] { return client_.received.size() >= all.size(); }, 5000);
    EXPECT_EQ(client_.received, all);
}

}  // namespace
