"""Redirected ports against device servers that misbehave on purpose: a
reset in the middle of a transfer, silence where Telnet negotiation should
be, garbage, and a Telnet peer that refuses every option. Each peer is
scripted here, listens on a free port of 127.0.0.1 and is closed by the
test; pyserial is the application and the real daemon sits in between."""
import random
import socket
import struct
import threading
import time

import pytest
import serial

from conftest import wait_for, free_port, published
from peers import echo_through
from test_redirect import port_config

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


class ScriptedServer:
    """A TCP server whose every connection runs `handler(conn, index, server)`
    in a thread of its own. What each connection received is kept in
    `received[index]`."""

    def __init__(self, handler):
        self.handler = handler
        self.received = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.conns = []
        self.finished = set()
        self.threads = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(0.05)
            with self.lock:
                index = len(self.received)
                self.received.append(bytearray())
                self.conns.append(conn)
            t = threading.Thread(target=self._run, args=(conn, index), daemon=True)
            t.start()
            self.threads.append(t)

    def _run(self, conn, index):
        try:
            self.handler(conn, index, self)
        except OSError:
            pass
        with self.lock:
            self.finished.add(index)

    def recv(self, conn, index):
        """One read: bytes, b"" at end of stream, None on timeout or stop."""
        if self.stopping.is_set():
            return b""
        try:
            data = conn.recv(65536)
        except socket.timeout:
            return None
        with self.lock:
            self.received[index] += data
        return data

    def got(self, index):
        with self.lock:
            return bytes(self.received[index]) if index < len(self.received) else b""

    def connections(self):
        with self.lock:
            return len(self.received)

    def stop(self):
        self.stopping.set()
        self.acceptor.join(5)
        for t in self.threads:
            t.join(5)
        assert not self.acceptor.is_alive() and not any(t.is_alive() for t in self.threads)
        with self.lock:
            for c in self.conns:
                c.close()
        self.listener.close()


def reset(conn):
    """Closes with SO_LINGER 0: the peer sees a reset, not an orderly end."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def strip_telnet(wire):
    """The data bytes of a Telnet stream, and the commands that came with it."""
    data = bytearray()
    commands = []
    i = 0
    while i < len(wire):
        b = wire[i]
        if b != IAC:
            data.append(b)
            i += 1
            continue
        if i + 1 >= len(wire):
            break
        c = wire[i + 1]
        if c == IAC:
            data.append(IAC)
            i += 2
        elif c in (DO, DONT, WILL, WONT):
            if i + 2 >= len(wire):
                break
            commands.append((c, wire[i + 2]))
            i += 3
        elif c == SB:
            end = wire.find(bytes([IAC, SE]), i + 2)
            if end < 0:
                break
            commands.append((SB, wire[i + 2]))
            i = end + 2
        else:
            commands.append((c, None))
            i += 2
    return bytes(data), commands


def refusing_echo(conn, index, server):
    """A plain Telnet peer: refuses every option it is offered or asked for
    and echoes the data back, its 0xFF doubled again."""
    seen = 0
    answered = 0
    while True:
        chunk = server.recv(conn, index)
        if chunk == b"":
            return
        if chunk is None:
            continue
        wire = server.got(index)
        data, commands = strip_telnet(wire)
        # Parse from the start each time; answer only what is new.
        answers = bytearray()
        for c, opt in commands[answered:]:
            if c == DO:
                answers += bytes([IAC, WONT, opt])
            elif c == WILL:
                answers += bytes([IAC, DONT, opt])
        answered = len(commands)
        new = data[seen:]
        seen = len(data)
        conn.sendall(bytes(answers) + new.replace(b"\xff", b"\xff\xff"))


@pytest.fixture
def servers():
    made = []

    def run(handler):
        s = ScriptedServer(handler)
        made.append(s)
        return s

    yield run
    for s in made:
        s.stop()


def two_ports(first, second, first_extra="", second_extra=""):
    return ("[main]\nPorts=tty0,tty1\n\n[tty0]\nServerAddress=127.0.0.1[%d]\nPortCloseDelay=0\n"
            "%s\n[tty1]\nServerAddress=127.0.0.1[%d]\nPortCloseDelay=0\n%s"
            % (first, first_extra, second, second_extra))


# ---------------------------------------------------------------- reset

def test_a_reset_in_mid_transfer_reconnects_and_keeps_what_was_accepted(root, daemon_with,
                                                                          servers, trace):
    limit = 60000

    def handler(conn, index, server):
        if index == 0:
            # Take some of the stream, then reset the connection.
            while len(server.got(index)) < limit:
                if server.recv(conn, index) == b"":
                    return
            reset(conn)
            return
        conn.sendall(b"hello-after-reset")
        while server.recv(conn, index) != b"":
            pass

    server = servers(handler)
    daemon_with(port_config(server.port, "AutoReconnect=1\nPortCloseDelay=0\n"), ("tty0",))
    t = trace()
    port = serial.Serial(root.dev("tty0"), baudrate=115200, timeout=0.5, write_timeout=2)
    stop = threading.Event()
    stream = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(1 << 20))

    def write():
        offset = 0
        while not stop.is_set() and offset < len(stream):
            try:
                offset += port.write(stream[offset:offset + 4096])
            except serial.SerialTimeoutException:
                return

    writer = threading.Thread(target=write)
    writer.start()
    try:
        assert wait_for(lambda: server.connections() >= 2, timeout=15)
        stop.set()
        writer.join(10)
        assert not writer.is_alive()
        first = server.got(0)
        assert len(first) >= limit
        assert first == stream[:len(first)]
        assert t.wait(r"^Connected to 127\.0\.0\.1:%d$" % server.port, count=2)
        # The new connection carries data both ways.
        assert wait_for(lambda: b"hello-after-reset" in port.read(4096), timeout=10)
        port.write(b"MARK-after-reset")
        assert wait_for(lambda: b"MARK-after-reset" in server.got(1), timeout=10)
    finally:
        stop.set()
        writer.join(10)
        port.close()


# ---------------------------------------------------------------- no Telnet answer

def silent_reader(conn, index, server):
    while server.recv(conn, index) != b"":
        pass


def raw_echo(conn, index, server):
    while True:
        chunk = server.recv(conn, index)
        if chunk == b"":
            return
        if chunk:
            conn.sendall(chunk)


def test_a_telnet_port_against_a_server_that_echoes_the_negotiation(root, daemon_with,
                                                                    servers, peers):
    """The server reflects every byte, the daemon's own offers included:
    no loop, and the data comes back."""
    server = servers(raw_echo)
    other = free_port()
    peers.echo_server(other)
    daemon_with(two_ports(server.port, other, "TelnetMode=1\n"), names=("tty0", "tty1"))
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5, write_timeout=5)
    neighbour = serial.Serial(root.dev("tty1"), baudrate=9600, timeout=0.5)
    try:
        assert wait_for(lambda: server.connections() >= 1, timeout=10)
        port.write(b"plain-data")
        assert wait_for(lambda: b"plain-data" in port.read(4096), timeout=10)
        assert echo_through(neighbour, b"neighbour", timeout=5) == b"neighbour"
        assert root.run("pvquery", "-tty", "tty0").returncode == 0
        # The reflection settled: the wire is quiet again.
        size = len(server.got(0))
        time.sleep(1.0)
        assert len(server.got(0)) == size
    finally:
        port.close()
        neighbour.close()


def test_a_telnet_port_against_a_silent_server_gives_up_and_stays_usable(root, daemon_with,
                                                                        servers, peers, trace):
    """Nothing answers the Telnet offers: the application's data is held
    (it must not reach a session that never came up), the connection is
    given up after the negotiation time and the port and its neighbour stay
    usable throughout."""
    server = servers(silent_reader)
    other = free_port()
    peers.echo_server(other)
    daemon_with(two_ports(server.port, other, "TelnetMode=1\n"), names=("tty0", "tty1"))
    t = trace()
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5, write_timeout=5)
    neighbour = serial.Serial(root.dev("tty1"), baudrate=9600, timeout=0.5)
    try:
        assert wait_for(lambda: server.connections() >= 1, timeout=10)
        port.write(b"held-data")
        assert echo_through(neighbour, b"neighbour", timeout=5) == b"neighbour"
        assert root.run("pvquery", "-tty", "tty0").returncode == 0
        time.sleep(1.0)
        assert b"held-data" not in strip_telnet(server.got(0))[0]
        # Given up: the daemon hangs up and shows the failure as framing
        # errors, the way a line without retries reports it.
        assert wait_for(lambda: 0 in server.finished, timeout=40)
        assert t.wait(r"^CE_FRAME", timeout=10)
        assert echo_through(neighbour, b"still-here", timeout=5) == b"still-here"
        assert root.run("pvquery", "-tty", "tty0").returncode == 0
    finally:
        began = time.monotonic()
        port.close()
        neighbour.close()
        assert time.monotonic() - began < 5


# ---------------------------------------------------------------- garbage

def test_garbage_on_a_telnet_port_leaves_the_daemon_and_the_port_working(root, daemon_with,
                                                                         servers, peers):
    rng = random.Random(14)
    garbage = bytearray()
    for _ in range(200):
        garbage += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
        garbage += rng.choice([b"\xff", b"\xff\xff", b"\xff\xfa", b"\xff\xfa\x2c",
                               b"\xff\xfa\x2c\x65\xff", b"\xff\xf0", b"\xff\xfb", b"\xff\xfd\x2c"])
    garbage += b"\xff\xfa\x2c\x01\x00\x00"  # a subnegotiation that never ends

    def handler(conn, index, server):
        if index == 0:
            for i in range(0, len(garbage), 97):
                conn.sendall(bytes(garbage[i:i + 97]))
            while server.recv(conn, index) != b"":
                pass
            return
        refusing_echo(conn, index, server)

    server = servers(handler)
    other = free_port()
    peers.echo_server(other)
    daemon_with(two_ports(server.port, other, "TelnetMode=1\n"), names=("tty0", "tty1"))
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    try:
        assert wait_for(lambda: server.connections() >= 1, timeout=10)
        time.sleep(1.0)
        port.read(1 << 16)
        assert root.run("pvquery", "-tty", "tty0").returncode == 0
        neighbour = serial.Serial(root.dev("tty1"), baudrate=9600, timeout=0.5)
        try:
            assert echo_through(neighbour, b"neighbour", timeout=5) == b"neighbour"
        finally:
            neighbour.close()
    finally:
        port.close()
    assert wait_for(lambda: published(root, "tty0"), timeout=5)
    time.sleep(0.3)
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    try:
        assert wait_for(lambda: server.connections() >= 2, timeout=10)
        assert echo_through(port, b"fresh-start", timeout=10) == b"fresh-start"
    finally:
        port.close()
    assert root.run("pvquery", "-tty", "tty0").returncode == 0


# ---------------------------------------------------------------- 0xFF on the wire

def test_0xff_is_doubled_on_the_wire_and_single_at_the_ends(root, daemon_with, servers):
    server = servers(refusing_echo)
    daemon_with(port_config(server.port, "TelnetMode=1\nPortCloseDelay=0\n"), ("tty0",))
    port = serial.Serial(root.dev("tty0"), baudrate=115200, timeout=0.5)
    try:
        payload = b"A\xffB\xff\xffC" + bytes(range(256)) + b"\xff" * 300 + b"Z"
        assert echo_through(port, payload, timeout=10) == payload
        wire = server.got(0)
        assert b"A\xff\xffB\xff\xff\xff\xffC" in wire
        assert b"\xff" * 600 + b"Z" in wire
        data, commands = strip_telnet(wire)
        assert data == payload
        # Nothing more than the refusals came back: no pacing, no late bytes.
        time.sleep(0.3)
        assert port.read(4096) == b""
    finally:
        port.close()
