"""Ports that follow the application's own line settings: pyserial (or a shell
reader) as the application on /dev/<name>, the real daemon, and ser2net as the
RFC 2217 device server over a pty whose slave the test holds, so the settings
ser2net applies to its device can be read back with tcgetattr. Every peer
listens on a free port of 127.0.0.1 and is stopped by its pid."""
import os
import shutil
import signal
import subprocess
import termios
import time

import pytest
import serial

from conftest import wait_for
from conftest import published
from peers import Ser2net, Trace

pytestmark = pytest.mark.skipif(shutil.which("ser2net") is None,
                                reason="ser2net is not installed")


@pytest.fixture
def s2n(root):
    s = Ser2net(root.path, kick_old_user=True)
    yield s
    s.close()


@pytest.fixture
def start(daemon_with):
    def run(server_port, follow, close_delay=0):
        # Configured: 4800 baud, one stop bit, no flow control; ser2net's own
        # default for its device is 9600, so what the backend shows tells
        # which settings reached it.
        config = ("[main]\nPorts=tty0\n\n[tty0]\nServerAddress=127.0.0.1[%d]\n"
                  "TelnetMode=1\nPortCloseDelay=%d\nBaud=4800\nStopBits=1\n"
                  "InFlow=none\nOutFlow=none\n%s" %
                  (server_port, close_delay,
                   "FollowApplicationSettings=1\n" if follow else ""))
        return daemon_with(config, ("tty0",))

    return run


def send(app, s2n, data):
    """Writes through the port and waits until the backend has it all: the
    settings ser2net applied before these bytes are then in force."""
    app.write(data)
    app.flush()
    assert s2n.read_master(len(data)) == data


def test_the_applications_speed_stop_bits_and_flow_reach_the_server(root, start, s2n):
    start(s2n.port, follow=True)
    trace = Trace(root)
    # The session is up once the daemon has answered it.
    time.sleep(0.5)
    app = serial.Serial(root.dev("tty0"), baudrate=19200, stopbits=2, rtscts=True, timeout=0.5)
    try:
        send(app, s2n, b"first")
        assert s2n.speed() == termios.B19200, "|".join(trace.texts())
        assert s2n.cflag() & termios.CSTOPB
        assert s2n.cflag() & termios.CRTSCTS

        # Changed mid-session and written at once: the new speed is in force
        # before the bytes that follow it arrive.
        app.baudrate = 57600
        send(app, s2n, b"second")
        assert s2n.speed() == termios.B57600

        app.stopbits = 1
        app.rtscts = False
        send(app, s2n, b"third")
        assert not s2n.cflag() & termios.CSTOPB
        assert not s2n.cflag() & termios.CRTSCTS

        # Traced as configured settings are.
        for text in ["Baud: 00019200", "Framing: 08,N,2", "RTSFlow: 1 CTSFlow: 1 ",
                     "Baud: 00057600", "Framing: 08,N,1", "InFlow None OutFlow None "]:
            assert trace.wait("^%s$" % text), text
    finally:
        app.close()
        trace.stop()


def test_a_change_while_idle_reaches_the_server_soon(root, start, s2n):
    start(s2n.port, follow=True)
    app = serial.Serial(root.dev("tty0"), baudrate=19200, timeout=0.5)
    try:
        send(app, s2n, b"up")
        assert s2n.speed() == termios.B19200
        began = time.monotonic()
        app.baudrate = 115200
        assert wait_for(lambda: s2n.speed() == termios.B115200, timeout=5, interval=0.005)
        # 100 ms is the promise; the margin is for a loaded test machine.
        assert time.monotonic() - began < 0.5
    finally:
        app.close()


def test_without_the_key_the_configured_settings_stay(root, start, s2n):
    start(s2n.port, follow=False)
    app = serial.Serial(root.dev("tty0"), baudrate=19200, stopbits=2, rtscts=True, timeout=0.5)
    try:
        send(app, s2n, b"first")
        app.baudrate = 57600
        send(app, s2n, b"second")
        time.sleep(0.2)
        assert s2n.speed() == termios.B4800
        assert not s2n.cflag() & termios.CSTOPB
        assert not s2n.cflag() & termios.CRTSCTS
    finally:
        app.close()


def test_the_next_open_starts_from_the_configuration_again(root, start, s2n):
    start(s2n.port, follow=True)
    app = serial.Serial(root.dev("tty0"), baudrate=19200, timeout=0.5)
    try:
        send(app, s2n, b"first")
        assert s2n.speed() == termios.B19200
    finally:
        app.close()
    # ser2net reopens its device with its own defaults when the next
    # connection comes while it still closes the last one: let it finish.
    time.sleep(1)
    # A fresh pseudo-terminal for the next use; an application that sets
    # nothing gets the configured speed.
    assert wait_for(lambda: published(root, "tty0"), timeout=10)
    with open(root.dev("tty0"), "r+b", buffering=0) as plain:
        plain.write(b"again")
        assert s2n.read_master(5) == b"again"
        assert wait_for(lambda: s2n.speed() == termios.B4800, timeout=5), s2n.speed()
    with open(root.config_path) as f:
        assert "Baud=4800" in f.read()


def test_a_reopen_on_the_kept_connection_starts_from_the_configuration(root, start, s2n):
    # The connection outlives the application's close by the close delay.
    start(s2n.port, follow=True, close_delay=10000)
    app = serial.Serial(root.dev("tty0"), baudrate=19200, stopbits=2, rtscts=True, timeout=0.5)
    try:
        send(app, s2n, b"first")
        assert s2n.speed() == termios.B19200
    finally:
        app.close()
    assert wait_for(lambda: published(root, "tty0"), timeout=10)
    time.sleep(0.3)
    with open(root.dev("tty0"), "r+b", buffering=0) as plain:
        plain.write(b"again")
        assert s2n.read_master(5) == b"again"
        assert s2n.speed() == termios.B4800
        assert not s2n.cflag() & (termios.CSTOPB | termios.CRTSCTS)


def test_a_canonical_reader_gets_whole_lines(root, start, s2n):
    start(s2n.port, follow=True)
    reader = subprocess.Popen(
        ["sh", "-c", 'exec 3<>"$1"; stty icanon echo <&3; echo ready; exec head -n 1 <&3',
         "sh", root.dev("tty0")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert reader.stdout.readline() == b"ready\n"
        # Connected once the configured speed is on the backend (ser2net
        # opens it with its own default first).
        assert wait_for(lambda: s2n.speed() == termios.B4800, timeout=10)
        os.write(s2n.master, b"half a lx")
        # The kernel echoes what it takes into the line, as on a plain port.
        assert s2n.read_master(9) == b"half a lx"
        # Half a line wakes no canonical reader.
        time.sleep(0.3)
        assert reader.poll() is None
        # The erase character edits the line before the reader sees it.
        os.write(s2n.master, b"\x7fine\nand more\n")
        out, err = reader.communicate(timeout=10)
        assert (reader.returncode, out, err) == (0, b"half a line\n", b"")
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait()


class Strace:
    """strace attached to ser2net, recording its ioctls on the device."""

    def __init__(self, pid, path):
        self.path = path
        self.proc = subprocess.Popen(["strace", "-f", "-e", "trace=ioctl", "-o", path,
                                      "-p", str(pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Attached once the output file exists and has had time to fill in.
        wait_for(lambda: os.path.exists(path), timeout=5)
        time.sleep(0.3)

    def flushes(self):
        with open(self.path) as f:
            return [line.split("TCFLSH, ", 1)[1].split(")")[0] for line in f if "TCFLSH" in line]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("follow", [True, False], ids=["following", "not_following"])
def test_the_applications_flushes_purge_the_servers_buffers(root, start, s2n, follow):
    start(s2n.port, follow=follow)
    tracer = Strace(s2n.proc.pid, os.path.join(root.path, "strace.txt"))
    try:
        app = serial.Serial(root.dev("tty0"), baudrate=19200, timeout=0.5)
        try:
            send(app, s2n, b"first")
            assert tracer.flushes() == []
            app.reset_output_buffer()
            if follow:
                assert wait_for(lambda: len(tracer.flushes()) == 1, timeout=5)
            app.reset_input_buffer()
            if follow:
                assert wait_for(lambda: tracer.flushes()[1:] == ["TCIFLUSH"], timeout=5)
            else:
                time.sleep(0.5)
                assert tracer.flushes() == []
            # The port still carries data afterwards.
            send(app, s2n, b"after")
        finally:
            app.close()
    finally:
        tracer.stop()


def test_pvconfig_and_pvquery_set_and_show_the_key(root, start, s2n):
    start(s2n.port, follow=False)
    assert root.run("pvquery", "-tty", "tty0", "-follow").stdout == "\n"
    assert root.run("pvconfig", "-follow", "Y").returncode == 0
    assert root.run("pvconfig", "-tty", "tty0", "-follow", "N").returncode == 0
    assert root.run("pvquery", "-tty", "tty0", "-follow").stdout == "N\n"
    assert root.run("pvquery", "-follow").stdout == "Y\n"
    # Without its own value the device falls back to the general one.
    assert root.run("pvconfig", "-tty", "tty0", "-follow").returncode == 0
    assert root.run("pvquery", "-tty", "tty0", "-follow").stdout == "\n"
    app = serial.Serial(root.dev("tty0"), baudrate=19200, timeout=0.5)
    try:
        send(app, s2n, b"general")
        assert s2n.speed() == termios.B19200
    finally:
        app.close()
