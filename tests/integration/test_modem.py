"""Modem ports with the real daemon, driven by real modem clients: pyserial
typing AT commands, chat dialling a shell command's output, picocom talking
to the far host, and callers ringing the modem. The far hosts are socat and
plain loopback sockets."""
import os
import pty
import select
import signal
import socket
import subprocess
import time
import tty

import pytest
import serial

from conftest import wait_for, free_port

CONFIG = "[main]\nPorts=modem0,plain0\n\n[modem0]\nTelnetModem=1\n\n"


@pytest.fixture
def modem_daemon(daemon_with):
    return daemon_with(CONFIG, ("modem0", "plain0"))


@pytest.fixture
def modem(root, modem_daemon):
    port = serial.Serial(root.dev("modem0"), baudrate=9600, timeout=0.1)
    yield port
    port.close()


@pytest.fixture
def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    s.settimeout(5)
    yield s
    s.close()


def read_until(port, text, timeout=5.0):
    """Everything the port gives until `text` has arrived (or time is up)."""
    data = b""
    deadline = time.monotonic() + timeout
    while text not in data and time.monotonic() < deadline:
        data += port.read(256)
    return data


def command(port, line, until=b"OK\r\n"):
    port.reset_input_buffer()
    port.write(line + b"\r")
    return read_until(port, until)


def test_at_commands_answer_exactly(modem):
    assert command(modem, b"ATI0") == b"ATI0\r\r\nGeneric AT Modem\r\n\r\nOK\r\n"
    assert command(modem, b"ATE0") == b"ATE0\r\r\nOK\r\n"
    assert command(modem, b"ATS12?") == b"\r\n050\r\n\r\n\r\nOK\r\n"
    assert command(modem, b"ATI9", b"ERROR\r\n") == b"\r\nERROR\r\n"
    assert command(modem, b"AT+SPROTO=TLS", b"ERROR\r\n") == b"\r\nERROR\r\n"
    modem.write(b"no command\r")
    assert modem.read(64) == b""


def test_plain_port_beside_a_modem_port_is_not_a_modem(root, modem_daemon):
    with serial.Serial(root.dev("plain0"), baudrate=9600, timeout=0.5) as plain:
        plain.write(b"ATI0\r")
        assert plain.read(64) == b""


def test_output_arrives_line_by_line(modem):
    command(modem, b"ATE0")
    modem.write(b"AT&V\r")
    arrivals = []
    data = b""
    deadline = time.monotonic() + 5
    while b"OK\r\n" not in data and time.monotonic() < deadline:
        chunk = modem.read(256)
        if chunk:
            arrivals.append(time.monotonic())
            data += chunk
    assert data.startswith(b"ACTIVE PROFILE:\r\n")
    assert data.count(b"\r\n") == 10
    # Eight paced lines (the empty one goes with OK): at least seven pauses
    # of 100 ms, minus what the first read may have waited.
    assert arrivals[-1] - arrivals[0] >= 0.55
    assert len(arrivals) >= 6


def test_dial_carries_data_both_ways(modem, listener):
    command(modem, b"ATE0")
    modem.write(b"ATDT127.0.0.1(%d)\r" % listener.getsockname()[1])
    peer, _ = listener.accept()
    with peer:
        assert read_until(modem, b"CONNECT 9600\r\n") == b"\r\nCONNECT 9600\r\n"
        peer.sendall(b"from far\xff")
        assert read_until(modem, b"\xff") == b"from far\xff"
        modem.write(b"to far\xff")
        peer.settimeout(5)
        got = b""
        while len(got) < 7:
            got += peer.recv(64)
        assert got == b"to far\xff"
        time.sleep(1.1)
        modem.write(b"+++")
        assert read_until(modem, b"OK\r\n", timeout=4) == b"\r\nOK\r\n"
        modem.write(b"ATH\r")
        assert read_until(modem, b"OK\r\n") == b"\r\n\r\n\r\nNO CARRIER\r\n\r\nOK\r\n"
        assert peer.recv(64) == b"+++"


def test_refused_dial_says_why(modem):
    command(modem, b"ATE0")
    port = free_port()
    assert command(modem, b"ATD127.0.0.1(%d)" % port, b"NO ANSWER\r\n") == \
        b"\r\nWINSOCK: connection refused\r\n\r\nNO ANSWER\r\n"
    command(modem, b"ATS1004=0")
    assert command(modem, b"ATD127.0.0.1(%d)" % port, b"NO ANSWER\r\n") == b"\r\nNO ANSWER\r\n"


def test_caller_rings_and_is_answered(modem):
    command(modem, b"ATE0")
    port = free_port()
    assert command(modem, b"ATS1008=%d" % port) == b"\r\nOK\r\n"
    # Every digit of the port, not just the last three.
    assert command(modem, b"ATS1008?") == b"\r\n%03d\r\n\r\n\r\nOK\r\n" % port
    caller = socket.create_connection(("127.0.0.1", port), timeout=5)
    with caller:
        assert read_until(modem, b"RING\r\n") == b"\r\nRING\r\n"
        assert command(modem, b"ATA", b"CONNECT 9600\r\n") == b"\r\nCONNECT 9600\r\n"
        caller.sendall(b"hello modem")
        assert read_until(modem, b"modem") == b"hello modem"


def test_chat_dials_and_a_commands_output_comes_back(root, modem_daemon):
    port = free_port()
    far = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port,
                            "EXEC:echo hello from the far side"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: _listening(port), timeout=5)
        # chat reads with blocking reads, as from a modem opened by pppd.
        dev = os.open(root.dev("modem0"), os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(dev)
            script = ["ABORT", "ERROR", "ABORT", "NO CARRIER", "ABORT", "NO ANSWER",
                      "", "ATZ", "OK", "ATDT127.0.0.1(%d)" % port, "CONNECT", ""]
            r = subprocess.run(["chat", "-t", "10"] + script, stdin=dev, stdout=dev,
                               timeout=30)
            assert r.returncode == 0
            data = b""
            deadline = time.monotonic() + 5
            while b"far side\n" not in data and time.monotonic() < deadline:
                if select.select([dev], [], [], 0.1)[0]:
                    data += os.read(dev, 256)
            assert b"hello from the far side\n" in data
        finally:
            os.close(dev)
    finally:
        if far.poll() is None:
            far.send_signal(signal.SIGTERM)
        far.wait(timeout=10)


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
    except OSError:
        return False
    return True


class Picocom:
    """picocom on a pseudo-terminal of our own, as a user would run it."""

    def __init__(self, device):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(["picocom", "-q", "-l", "-b", "9600", device],
                                     stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True)
        os.close(slave)
        self.screen = b""

    def type(self, data):
        os.write(self.master, data)

    def wait_for(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while text not in self.screen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.screen += os.read(self.master, 4096)
                except OSError:
                    break
        return text in self.screen

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.master)


def test_picocom_talks_to_the_far_host(root, modem_daemon, listener):
    term = Picocom(root.dev("modem0"))
    try:
        time.sleep(0.5)
        term.type(b"ATI0\r")
        assert term.wait_for(b"Generic AT Modem")
        term.type(b"ATDT127.0.0.1(%d)\r" % listener.getsockname()[1])
        peer, _ = listener.accept()
        with peer:
            assert term.wait_for(b"CONNECT 9600")
            peer.sendall(b"greetings from afar")
            assert term.wait_for(b"greetings from afar")
            term.type(b"typed in picocom")
            peer.settimeout(5)
            got = b""
            while b"picocom" not in got:
                chunk = peer.recv(64)
                if not chunk:
                    break
                got += chunk
            assert got == b"typed in picocom"
    finally:
        term.stop()


def test_bad_input_leaves_the_modem_answering(modem):
    command(modem, b"ATE0")
    modem.write(b"AT" + b"\x00\xff\x08\x7f" * 300 + b"\r")
    modem.write(b"\x08" * 50 + b"\r" * 5 + b"AT" + b"9" * 1000 + b"\r")
    modem.write(b"ATS99999999999999999999=1\r")
    time.sleep(0.5)
    modem.reset_input_buffer()
    assert command(modem, b"ATS0=300", b"ERROR\r\n") == b"\r\nERROR\r\n"
    assert command(modem, b"ATS0?") == b"\r\n000\r\n\r\n\r\nOK\r\n"
    assert command(modem, b"ATI0") == b"\r\nGeneric AT Modem\r\n\r\nOK\r\n"


def test_a_flood_of_callers_leaves_the_modem_usable(modem):
    command(modem, b"ATE0")
    port = free_port()
    assert command(modem, b"ATS1008=%d" % port) == b"\r\nOK\r\n"
    callers = []
    try:
        for i in range(40):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            if i % 2:
                c.close()  # connects and hangs up at once
            else:
                callers.append(c)
        assert b"RING\r\n" in read_until(modem, b"RING\r\n")
        assert b"CONNECT 9600\r\n" in command(modem, b"ATA", b"CONNECT 9600\r\n")
        time.sleep(1.1)
        modem.write(b"+++")
        assert read_until(modem, b"OK\r\n", timeout=4).endswith(b"OK\r\n")
        assert command(modem, b"ATH").endswith(b"NO CARRIER\r\n\r\nOK\r\n")
    finally:
        for c in callers:
            c.close()
    time.sleep(0.5)
    modem.reset_input_buffer()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as caller:
        assert b"RING\r\n" in read_until(modem, b"RING\r\n")
        assert command(modem, b"ATA", b"CONNECT 9600\r\n").endswith(b"CONNECT 9600\r\n")
        caller.sendall(b"still answering")
        assert read_until(modem, b"answering").endswith(b"still answering")
