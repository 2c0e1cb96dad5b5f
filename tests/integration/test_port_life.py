"""A port's whole life with the real daemon and pyserial as the application:
the daemon stopped under held and idle ports, the renewed pseudo-terminal's
mode and owner, the trace of a real port, and settings from pvconfig at the
next open and across a restart."""
import errno
import grp
import os
import pwd
import select
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest
import serial

from conftest import node, program, published, settled, threads, wait_for


def hung_up(port):
    """The slave of a pseudo-terminal whose master is gone: poll reports the
    hang-up and writes fail."""
    p = select.poll()
    p.register(port.fileno(), select.POLLIN)
    events = dict(p.poll(0)).get(port.fileno(), 0)
    try:
        os.write(port.fileno(), b"x")
        failed = None
    except OSError as e:
        failed = e.errno
    return bool(events & select.POLLHUP) and failed == errno.EIO


class Trace:
    """pvtrace on stdout, read with a time limit."""

    def __init__(self, root):
        self.proc = subprocess.Popen([program("pvtrace")], env=root.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.text = b""

    def until(self, ending, seconds=10):
        """Everything read so far once `ending` has arrived (or the time is
        up), as text lines."""
        deadline = time.monotonic() + seconds
        while ending.encode() not in self.text:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                break
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            self.text += chunk
        return self.text.decode(errors="replace").splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status


def trace_running(control_port):
    """True once a trace session runs: from another connection, traceoff is
    answered OK and leaves it running."""
    with socket.create_connection(("127.0.0.1", control_port), timeout=5) as s:
        s.sendall(b"traceoff\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            reply += chunk
        return reply == b"OK \n"


def start_trace(root, d):
    t = Trace(root)
    assert wait_for(lambda: trace_running(d.control_port), timeout=10)
    return t


def port_records(lines, name):
    """The marks and texts of one port's records: ("||", "Open"), ..."""
    records = []
    for line in lines:
        parts = line.split(" ", 3)
        if len(parts) >= 3 and parts[1] == name:
            records.append((parts[2], parts[3] if len(parts) > 3 else ""))
    return records


@pytest.fixture
def started(daemon_with):
    return daemon_with


# ------------------------------------------------------------- stopping

@pytest.mark.parametrize("held", [False, True], ids=["idle", "one_held"])
@pytest.mark.parametrize("how", ["SIGTERM", "--stop"])
def test_stopping_removes_every_link_and_hangs_up_the_holder_at_once(root, started, how, held):
    # A close delay far longer than the stop may take.
    d = started("[main]\nPorts=idle1,held,idle2\n\n[held]\nPortCloseDelay=20000\n")
    names = ("idle1", "held", "idle2")
    assert wait_for(lambda: all(published(root, n) for n in names))
    idle = settled(lambda: threads(d.pid))
    port = None
    try:
        if held:
            port = serial.Serial(root.dev("held"), baudrate=9600, timeout=0.1)
            port.write(b"busy")
            assert wait_for(lambda: threads(d.pid) == idle + 1, timeout=5)
        reaper = threading.Thread(target=d.proc.wait)
        reaper.start()
        began = time.monotonic()
        if how == "SIGTERM":
            d.signal(signal.SIGTERM)
            reaper.join(timeout=15)
        else:
            r = root.run("portvaned", "--stop")
            assert r.returncode == 0
            assert not reaper.is_alive(), "--stop returned before the daemon ended"
        took = time.monotonic() - began
        reaper.join(timeout=15)
        assert d.proc.returncode == 0
        # --stop looks once a second: the daemon was gone by the first look.
        assert took < 3, took
        for n in names:
            assert not os.path.lexists(root.dev(n)), n
        assert root.read_lock() is None
        if held:
            assert hung_up(port)
    finally:
        if port is not None:
            port.close()


# ------------------------------------------------ the renewed pseudo-terminal

OPEN_AS_APPLICATION = """
import sys, serial
port = serial.Serial(sys.argv[1], baudrate=9600, timeout=0.1)
port.write(b"hello")
port.close()
"""


def as_nobody():
    os.setgroups([])
    os.setgid(grp.getgrnam("nogroup").gr_gid)
    os.setuid(pwd.getpwnam("nobody").pw_uid)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give the port away")
def test_every_renewed_pty_gets_mode_owner_and_group(root, started):
    started("[main]\nPorts=tty0\n\n[tty0]\nchmod=0660\nchown=nobody\nchgrp=nogroup\n"
            "PortCloseDelay=0\n")
    assert wait_for(lambda: published(root, "tty0"))
    nobody = pwd.getpwnam("nobody").pw_uid
    nogroup = grp.getgrnam("nogroup").gr_gid
    for use in range(3):
        slave = published(root, "tty0")
        st = os.stat(slave)
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o660, nobody, nogroup), use
        before = node(slave)
        # The scratch root is private to root: the application opens the
        # slave itself, as the user the port was given to.
        r = subprocess.run([sys.executable, "-c", OPEN_AS_APPLICATION, slave],
                           preexec_fn=as_nobody, capture_output=True, text=True, timeout=15)
        assert (r.returncode, r.stderr) == (0, ""), use
        assert wait_for(lambda: published(root, "tty0") and
                        node(published(root, "tty0")) not in (None, before), timeout=5)


# -------------------------------------------------------------- the trace

def test_pvtrace_shows_a_ports_open_data_and_close(root, started):
    d = started("[main]\nPorts=tty0\n\n[tty0]\nPortCloseDelay=0\n")
    assert wait_for(lambda: published(root, "tty0"))
    trace = start_trace(root, d)
    try:
        port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.1, write_timeout=5)
        # Well below the 1080 bytes a trace record keeps.
        port.write(b"AT\r\n")
        port.write(b"x" * 500)
        port.flush()
        port.close()
        lines = trace.until(" tty0 || Close")
    finally:
        assert trace.stop() == 0
    records = port_records(lines, "tty0")
    marks = [mark for mark, _ in records]
    assert ("||", "Open") in records and ("||", "Close") in records, lines
    opened, closed = records.index(("||", "Open")), records.index(("||", "Close"))
    assert opened < closed
    data = "".join(text for mark, text in records[opened:closed] if mark == ">>")
    assert data == "AT^M^J" + "x" * 500
    assert marks.count(">>") >= 1


# ------------------------------------------------------------ the settings

def baud_at_open(root, d, trace):
    """Opens and closes the port; the baud rate the port opened with."""
    before = node(published(root, "tty0"))
    port = serial.Serial(root.dev("tty0"), timeout=0.1)
    port.close()
    assert wait_for(lambda: published(root, "tty0") and
                    node(published(root, "tty0")) not in (None, before), timeout=5)
    records = port_records(trace.until(" tty0 || Close"), "tty0")
    trace.text = b""
    bauds = [text for mark, text in records if text.startswith("Baud: ")]
    assert bauds, records
    return bauds[-1]


def test_pvconfig_change_is_used_at_the_next_open_and_survives_a_restart(root, started):
    config = "[main]\nPorts=tty0\n\n[tty0]\nPortCloseDelay=0\n"
    d = started(config)
    assert wait_for(lambda: published(root, "tty0"))
    trace = start_trace(root, d)
    try:
        assert baud_at_open(root, d, trace) == "Baud: 00009600"
        r = root.run("pvconfig", "-tty", "tty0", "-speed", "19200")
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
        # No restart, no reload: the next open reads it.
        assert baud_at_open(root, d, trace) == "Baud: 00019200"
    finally:
        assert trace.stop() == 0
    # Stopped well inside the write-back delay: the stop writes it.
    assert d.stop() == 0

    d = started_again(root, started)
    assert wait_for(lambda: published(root, "tty0"))
    r = root.run("pvquery", "-tty", "tty0", "-speed")
    assert (r.returncode, r.stdout, r.stderr) == (0, "19200\n", "")
    trace = start_trace(root, d)
    try:
        assert baud_at_open(root, d, trace) == "Baud: 00019200"
    finally:
        assert trace.stop() == 0


def started_again(root, started):
    """A new daemon over the file the last one left."""
    with open(root.config_path) as f:
        text = f.read()
    return started(text)
