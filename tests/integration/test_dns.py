"""Ports whose server is a host name, end to end: pyserial as the application,
the real daemon resolving the name from the scratch root's etc/hosts or from
a small name server run by the test on 127.0.0.1, and socat as the echo
server behind the name. The port's trace must show the name and the address
it resolved to, once, under the port's own name."""
import re
import shutil
import socket
import struct
import threading
import time

import pytest
import serial

from conftest import free_port
from peers import Trace, echo_through

pytestmark = pytest.mark.skipif(shutil.which("socat") is None, reason="socat is not installed")


class NameServer:
    """A name server on a free UDP port of 127.0.0.1: it answers A queries
    for the names it knows and says "no such name" to the others. The names
    may change while it runs."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.names = {}
        self.asked = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def add(self, name, address):
        with self.lock:
            self.names[name.lower()] = address

    def queries(self):
        with self.lock:
            return list(self.asked)

    def _serve(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = self._answer(data)
            if reply is not None:
                self.sock.sendto(reply, sender)

    def _answer(self, data):
        if len(data) < 12:
            return None
        ident, flags, qdcount = struct.unpack(">HHH", data[:6])
        if qdcount != 1 or flags & 0x8000:
            return None
        labels, pos = [], 12
        while pos < len(data) and data[pos] != 0:
            length = data[pos]
            labels.append(data[pos + 1:pos + 1 + length].decode("ascii", "replace"))
            pos += 1 + length
        pos += 1
        if pos + 4 > len(data):
            return None
        qtype, qclass = struct.unpack(">HH", data[pos:pos + 4])
        question = data[12:pos + 4]
        name = ".".join(labels)
        with self.lock:
            self.asked.append(name)
            address = self.names.get(name.lower())
        if address is None or qtype != 1 or qclass != 1:
            return struct.pack(">HHHHHH", ident, 0x8183, 1, 0, 0, 0) + question
        answer = (struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address))
        return struct.pack(">HHHHHH", ident, 0x8180, 1, 1, 0, 0) + question + answer

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


class PortTrace(Trace):
    """pvtrace's status records as (source, text) pairs."""

    LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} (\S+) \|\| (.*)$")

    def _read(self):
        for raw in self.proc.stdout:
            match = self.LINE.match(raw.decode("latin-1").rstrip("\n"))
            if match:
                with self.lock:
                    self.lines.append((match.group(1), match.group(2)))

    def records(self, source):
        with self.lock:
            return [text for s, text in self.lines if s == source]

    def texts(self):
        return self.records("tty0")

    def count(self, text, source="tty0"):
        return self.records(source).count(text)

    def all_texts(self):
        with self.lock:
            return [text for _, text in self.lines]


@pytest.fixture
def nameserver():
    server = NameServer()
    yield server
    server.stop()


@pytest.fixture
def setup(root, daemon_with):
    """Writes the scratch hosts and resolver files and the port's
    configuration, starts the daemon (pointed at the test's name server when
    there is one) and pvtrace."""
    traces = []

    def run(server, hosts="", resolver=None, extra="PortCloseDelay=0\n"):
        with open(root.path + "/etc/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n" + hosts)
        if resolver is not None:
            with open(root.path + "/etc/resolv.conf", "w") as f:
                f.write("nameserver 127.0.0.1\n")
            root.env["PORTVANE_NAMESERVER_PORT"] = str(resolver.port)
        d = daemon_with("[main]\nPorts=tty0\n\n[tty0]\nServerAddress=%s\n%s" % (server, extra),
                        ("tty0",))
        t = PortTrace(root)
        traces.append(t)
        # The trace session is up once the daemon has answered it.
        time.sleep(0.5)
        return d, t

    yield run
    for t in traces:
        t.stop()


def connects_and_echoes(root, trace, name, port):
    """Opens the port, checks that data goes both ways through the echo
    server and that the trace names the host and the address, in order and
    the resolution once."""
    closes = trace.count("Port close")
    app = serial.Serial(root.dev("tty0"), baudrate=115200, timeout=0.5)
    try:
        connected = "Connected to 127.0.0.1:%d" % port
        assert trace.wait("^%s$" % re.escape(connected), timeout=15), trace.all_texts()
        data = bytes(range(256)) * 16
        assert echo_through(app, data) == data
    finally:
        app.close()
    assert trace.wait(r"^Port close$", count=closes + 1)
    texts = trace.records("tty0")
    dialing = "Connecting to server %s[%d]" % (name, port)
    resolved = "Resolved %s to 127.0.0.1" % name
    assert texts.count(resolved) == 1, texts
    assert texts.index(dialing) < texts.index(resolved) < texts.index(connected), texts
    # The note belongs to the port: no other source carries it.
    assert trace.all_texts().count(resolved) == 1


def test_a_name_from_the_hosts_file_connects(root, setup, peers):
    echo = free_port()
    peers.echo_server(echo)
    # No resolver file: no name server could have answered.
    _, trace = setup("echo-host.test[%d]" % echo, hosts="127.0.0.1 echo-host.test echo-alias\n")
    connects_and_echoes(root, trace, "echo-host.test", echo)


def test_an_alias_from_the_hosts_file_connects(root, setup, peers):
    echo = free_port()
    peers.echo_server(echo)
    _, trace = setup("Echo-Alias[%d]" % echo, hosts="127.0.0.1 echo-host.test echo-alias\n")
    connects_and_echoes(root, trace, "Echo-Alias", echo)


def test_a_name_answered_by_the_name_server_connects(root, setup, peers, nameserver):
    echo = free_port()
    peers.echo_server(echo)
    nameserver.add("dns-host.test", "127.0.0.1")
    _, trace = setup("dns-host.test[%d]" % echo, resolver=nameserver)
    connects_and_echoes(root, trace, "dns-host.test", echo)
    assert "dns-host.test" in nameserver.queries()


def test_an_unknown_name_fails_the_port_which_stays_usable(root, setup, peers, nameserver):
    echo = free_port()
    peers.echo_server(echo)
    _, trace = setup("nowhere.test[%d]" % echo, resolver=nameserver)
    app = serial.Serial(root.dev("tty0"), baudrate=115200, timeout=0.5, write_timeout=5)
    try:
        assert trace.wait(r"^Unable to resolve nowhere\.test$", timeout=20), trace.all_texts()
        assert trace.wait(r"^WINSOCK: unknown/bad IP address$", timeout=5), trace.all_texts()
        # The application is not stuck: its writes are taken.
        app.write(b"into the void")
        app.flush()
    finally:
        app.close()
    assert trace.wait(r"^Port close$")
    texts = trace.records("tty0")
    assert texts.count("Unable to resolve nowhere.test") == 1, texts
    assert not any(t.startswith("Connected to") for t in texts), texts
    assert "nowhere.test" in nameserver.queries()

    # Once the name exists, the next open connects: no failure was kept.
    nameserver.add("nowhere.test", "127.0.0.1")
    connects_and_echoes(root, trace, "nowhere.test", echo)


def test_an_unknown_name_without_name_servers_is_named_in_the_trace(root, setup, peers):
    """Only the hosts file to ask: the lookup fails at once, and the trace
    still says which name it was."""
    echo = free_port()
    peers.echo_server(echo)
    _, trace = setup("nowhere[%d]" % echo, hosts="127.0.0.1 somewhere\n")
    app = serial.Serial(root.dev("tty0"), baudrate=115200, timeout=0.5)
    try:
        assert trace.wait(r"^Unable to resolve nowhere$", timeout=10), trace.all_texts()
    finally:
        app.close()
    assert trace.wait(r"^Port close$")
    texts = trace.records("tty0")
    assert texts.count("Unable to resolve nowhere") == 1, texts
    failure = next(i for i, t in enumerate(texts) if t.startswith("WINSOCK: "))
    assert texts.index("Unable to resolve nowhere") < failure, texts
    assert not any(t.startswith("Connected to") for t in texts), texts


def test_an_unknown_name_is_retried_until_it_resolves(root, setup, peers, nameserver):
    echo = free_port()
    peers.echo_server(echo)
    _, trace = setup("later.test[%d]" % echo, resolver=nameserver,
                     extra="PortCloseDelay=0\nAutoReconnect=1\n")
    app = serial.Serial(root.dev("tty0"), baudrate=115200, timeout=0.5)
    try:
        assert trace.wait(r"^Unable to resolve later\.test$", timeout=20, count=2)
        assert trace.wait(r"^Connect failed, will retry in \d+ ms$", timeout=5)
        nameserver.add("later.test", "127.0.0.1")
        assert trace.wait(r"^Connected to 127\.0\.0\.1:%d$" % echo, timeout=20), trace.all_texts()
        data = b"resolved at last\r\n" * 64
        assert echo_through(app, data) == data
    finally:
        app.close()
