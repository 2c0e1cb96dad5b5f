"""Redirected ports end to end: pyserial as the application on /dev/<name>,
the real daemon in between, and real peers behind it (socat as a raw TCP
echo server or client, ser2net as an RFC 2217 device server over a pty that
the test holds). Every peer listens on a free port of 127.0.0.1 and is
stopped by its pid."""
import os
import re
import shutil
import socket
import termios
import threading
import time

import pytest
import serial

from conftest import Daemon, wait_for, free_port, published, write_config
from peers import Ser2net, echo_through, read_exactly

pytestmark = pytest.mark.skipif(shutil.which("socat") is None, reason="socat is not installed")


@pytest.fixture
def start(daemon_with):
    return lambda config: daemon_with(config, ("tty0",))


def port_config(server_port, extra="", general=""):
    return ("[main]\nPorts=tty0\n%s\n[tty0]\nServerAddress=127.0.0.1[%d]\n%s" %
            (general, server_port, extra))


# ---------------------------------------------------------------- raw TCP

def test_raw_echo_carries_every_byte_value_and_a_megabyte(root, start, peers):
    server = free_port()
    peers.echo_server(server)
    start(port_config(server, "PortCloseDelay=0\n"))
    port = serial.Serial(root.dev("tty0"), baudrate=115200, timeout=0.5)
    try:
        every = bytes(range(256)) + b"\xff" * 64 + b"\r" * 64 + b"\r\n\x00\xff\xff\r"
        assert echo_through(port, every) == every
        pattern = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(1 << 20))
        assert echo_through(port, pattern, timeout=60) == pattern
    finally:
        port.close()


def test_an_application_that_only_reads_gets_the_banner(root, start, peers):
    server = free_port()
    peers.echo_server(server, command="system:'printf WELCOME-BANNER; cat'")
    start(port_config(server, "PortCloseDelay=0\n"))
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    try:
        assert read_exactly(port, len(b"WELCOME-BANNER"), timeout=10) == b"WELCOME-BANNER"
    finally:
        port.close()


def test_a_peer_that_pushes_back_does_not_stall_the_port(root, start, peers):
    """The echo server's writes block while the application does not read;
    the application's writes must still go out, and everything arrives once
    it reads."""
    server = free_port()
    peers.echo_server(server)
    start(port_config(server, "PortCloseDelay=0\n"))
    port = serial.Serial(root.dev("tty0"), baudrate=115200, timeout=0.5, write_timeout=30)
    try:
        data = bytes((i * 13) & 0xFF for i in range(4 << 20))
        writer = threading.Thread(target=lambda: (port.write(data), port.flush()))
        writer.start()
        time.sleep(1.0)
        got = read_exactly(port, len(data), timeout=60)
        writer.join(30)
        assert not writer.is_alive()
        assert len(got) == len(data)
        first = next((i for i in range(len(data)) if got[i] != data[i]), None)
        assert first is None and got == data
    finally:
        port.close()


def test_closing_the_port_hangs_up(root, start, peers, trace):
    """A one-client server: its port is free again for another client once
    the application has closed the device."""
    s2n = Ser2net(root.path, telnet=False)
    try:
        start(port_config(s2n.port, "PortCloseDelay=0\n"))
        t = trace()
        port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
        port.write(b"first")
        assert s2n.read_master(5) == b"first"
        port.close()
        assert t.wait(r"^Port close$")
        other = socket.create_connection(("127.0.0.1", s2n.port), timeout=5)
        try:
            other.settimeout(5)
            # Bytes from the device reach only a client ser2net has already
            # bridged: the second client's own bytes arriving show it is.
            other.sendall(b"from-second")
            assert s2n.read_master(11) == b"from-second"
            os.write(s2n.master, b"to-second")
            got = b""
            deadline = time.monotonic() + 5
            while len(got) < 9 and time.monotonic() < deadline:
                got += other.recv(64)
            assert got == b"to-second"
        finally:
            other.close()
    finally:
        s2n.close()


# ---------------------------------------------------------------- Telnet + RFC 2217

@pytest.mark.skipif(shutil.which("ser2net") is None, reason="ser2net is not installed")
def test_rfc2217_applies_settings_and_carries_data_both_ways(root, start, peers, trace):
    s2n = Ser2net(root.path)
    try:
        start(port_config(s2n.port, "TelnetMode=1\nPortCloseDelay=0\nBaud=19200\n"
                          "DataLength=8\nParity=N\nStopBits=2\n"))
        t = trace()
        port = serial.Serial(root.dev("tty0"), baudrate=19200, timeout=0.5)
        try:
            assert t.wait(r"^Connected to 127\.0\.0\.1:%d$" % s2n.port)

            def applied():
                attrs = termios.tcgetattr(s2n.slave)
                return attrs[4] == termios.B19200 and (attrs[2] & termios.CSTOPB)
            assert wait_for(applied, timeout=10)

            every = bytes(range(256)) + b"\xff\xff\xff"
            port.write(every)
            assert s2n.read_master(len(every)) == every
            os.write(s2n.master, every)
            assert read_exactly(port, len(every)) == every
            # 0xFF goes doubled on the wire and single at both ends: a
            # stream of them in both directions keeps its length.
            port.write(b"\xff" * 1000)
            assert s2n.read_master(1000) == b"\xff" * 1000
        finally:
            port.close()
    finally:
        s2n.close()


# ---------------------------------------------------------------- reconnect

def test_reconnect_backs_off_and_connects_while_the_device_stays_open(root, start, peers,
                                                                      trace):
    server = free_port()
    start(port_config(server, "AutoReconnect=1\nPortCloseDelay=0\n",
                      "MaxReconnectDelay=3000\n"))
    t = trace()
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    try:
        retries = t.wait(r"^Connect failed, will retry in \d+ ms$", timeout=20, count=5)
        assert retries
        delays = [int(re.search(r"(\d+) ms", r).group(1)) for r in retries]
        assert delays[0] == 10
        assert delays[1] == 1000
        assert 1750 <= delays[2] <= 2000
        assert all(d <= 3000 for d in delays)
        assert delays[3] >= 2600 or delays[3] == 3000
        peers.echo_server(server)
        assert t.wait(r"^Connected to 127\.0\.0\.1:%d$" % server, timeout=10)
        time.sleep(0.2)
        assert echo_through(port, b"after-reconnect") == b"after-reconnect"
    finally:
        port.close()


def test_a_tiny_maximum_delay_still_backs_off(root, start, peers, trace):
    server = free_port()
    start(port_config(server, "AutoReconnect=1\nPortCloseDelay=0\n", "MaxReconnectDelay=0\n"))
    t = trace()
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    try:
        retries = t.wait(r"^Connect failed, will retry in \d+ ms$", timeout=10, count=6)
        assert retries
        delays = [int(re.search(r"(\d+) ms", r).group(1)) for r in retries]
        assert delays[0] == 10 and all(d == 100 for d in delays[1:])
    finally:
        port.close()


def test_data_after_a_reconnect_is_not_lost(root, start, peers, trace):
    server = free_port()
    echo = peers.echo_server(server)
    start(port_config(server, "AutoReconnect=1\nPortCloseDelay=0\n",
                      "ReconnectLatencyValue=5000\n"))
    t = trace()
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    try:
        assert echo_through(port, b"before") == b"before"
        peers.stop(echo)
        assert t.wait(r"^Connect failed, will retry in", timeout=10)
        peers.echo_server(server)
        assert t.wait(r"^Connected to", timeout=10, count=2)
        # Well inside the latency time: the data must go out all the same.
        assert echo_through(port, b"soon-after") == b"soon-after"
    finally:
        port.close()


# ---------------------------------------------------------------- inbound

def test_inbound_connection_is_answered_and_carries_data(root, start, peers, trace):
    incoming = free_port()
    write = "[main]\nPorts=tty0\n\n[tty0]\nIncomingPort=%d\nPortCloseDelay=0\n" % incoming
    write_config(root, write)
    d = Daemon(root)
    try:
        assert wait_for(lambda: published(root, "tty0"), timeout=10)
        t = trace()
        port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
        try:
            assert t.wait(r"^Listening on TCP port %d$" % incoming)
            client = socket.create_connection(("127.0.0.1", incoming), timeout=5)
            try:
                assert t.wait(r"^Incoming connection from 127\.0\.0\.1:\d+$")
                client.sendall(b"from-network")
                assert read_exactly(port, 12) == b"from-network"
                port.write(b"from-application")
                client.settimeout(5)
                got = b""
                while len(got) < 16:
                    chunk = client.recv(64)
                    if not chunk:
                        break
                    got += chunk
                assert got == b"from-application"
            finally:
                client.close()
        finally:
            port.close()
    finally:
        assert d.stop() == 0


# ---------------------------------------------------------------- close delay

@pytest.mark.parametrize("delay,dials", [(4000, 1), (0, 2)], ids=["reopen-keeps", "delay-0"])
def test_close_delay(root, start, peers, trace, delay, dials):
    server = free_port()
    peers.echo_server(server)
    start(port_config(server, "PortCloseDelay=%d\n" % delay))
    t = trace()
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    assert echo_through(port, b"one") == b"one"
    port.close()
    if delay == 0:
        assert t.wait(r"^Port close$")
    assert wait_for(lambda: published(root, "tty0"), timeout=5)
    time.sleep(0.3)
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    try:
        assert echo_through(port, b"two") == b"two"
    finally:
        port.close()
    assert len([x for x in t.texts() if x.startswith("Connecting to server")]) == dials


# ---------------------------------------------------------------- emulation

def test_dcd_tracks_the_connection(root, start, peers, trace):
    server = free_port()
    echo = peers.echo_server(server)
    start(port_config(server, "PortCloseDelay=0\nDCDDSREmulation=4\nDCDEmulationType=2\n"))
    t = trace()
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    try:
        assert t.wait(r"^Track DCD to network connection$")
        assert t.wait(r"CD: 1")
        peers.stop(echo)
        assert t.wait(r"CD: 0 ?$", timeout=10)
    finally:
        port.close()


def test_paced_transfer_takes_the_time_of_the_line(root, start, peers):
    """Pacing forced at 9600 baud: 10000 bytes take about 8.7 s."""
    server = free_port()
    peers.echo_server(server)
    start(port_config(server, "PortCloseDelay=0\nBaud=9600\n", "ForceBaudRateThrottle=1\n"))
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    try:
        time.sleep(0.5)
        data = bytes((i * 3) & 0xFF for i in range(10000))
        began = time.monotonic()
        assert echo_through(port, data, timeout=30) == data
        took = time.monotonic() - began
        assert 6.5 <= took <= 12.0, took
    finally:
        port.close()


# ---------------------------------------------------------------- bad peers

def test_a_server_that_accepts_and_closes_at_once_is_redialled_with_back_off(root, start,
                                                                              peers, trace):
    server = free_port()
    peers.echo_server(server, command="exec:true")
    start(port_config(server, "AutoReconnect=1\nPortCloseDelay=0\n",
                      "MaxReconnectDelay=2000\nReconnectLatencyValue=1000\n"))
    t = trace()
    port = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
    try:
        retries = t.wait(r"^Connect failed, will retry in \d+ ms$", timeout=20, count=5)
        assert retries
        delays = [int(re.search(r"(\d+) ms", r).group(1)) for r in retries]
        # Each connection lasts no time: the back-off keeps growing.
        assert delays[0] == 10
        assert all(d >= 1000 for d in delays[1:]) and all(d <= 2000 for d in delays)
        assert len([x for x in t.texts() if x.startswith("Connecting to server")]) <= 6
    finally:
        port.close()


def test_a_flooding_server_leaves_the_other_ports_alone(root, peers, trace):
    flood = free_port()
    peers.echo_server(flood, command="system:'cat /dev/zero'")
    echo = free_port()
    peers.echo_server(echo)
    write_config(root, "[main]\nPorts=tty0,tty1\n\n[tty0]\nServerAddress=127.0.0.1[%d]\n"
                 "PortCloseDelay=0\n\n[tty1]\nServerAddress=127.0.0.1[%d]\nPortCloseDelay=0\n"
                 % (flood, echo))
    d = Daemon(root)
    try:
        assert wait_for(lambda: published(root, "tty0") and published(root, "tty1")), (
            os.listdir(os.path.join(root.path, "dev")), open(root.config_path).read())
        flooded = serial.Serial(root.dev("tty0"), baudrate=9600, timeout=0.5)
        other = serial.Serial(root.dev("tty1"), baudrate=9600, timeout=0.5)
        try:
            # The flooded port's application reads nothing for a while.
            time.sleep(1.0)
            for i in range(20):
                text = b"round %d" % i
                assert echo_through(other, text, timeout=5) == text
            assert read_exactly(flooded, 100000, timeout=10) == b"\x00" * 100000
        finally:
            flooded.close()
            other.close()
    finally:
        assert d.stop() == 0
