"""Many ports in one daemon: a thousand under an ordinary descriptor limit,
and a daemon that runs out of descriptors while creating its ports."""
import os
import resource
import signal

import pytest
import serial

from conftest import Daemon, program, wait_for
from test_port_life import start_trace
from conftest import write_config


def pty_room():
    with open("/proc/sys/kernel/pty/max") as f:
        most = int(f.read())
    with open("/proc/sys/kernel/pty/nr") as f:
        used = int(f.read())
    return most - used


def sanitized():
    """The sanitizer runtime opens pipes of its own to check memory; with no
    descriptor left it reports every virtual call as a bad object."""
    with open(program("portvaned"), "rb") as f:
        return b"libasan" in f.read()


def limit_descriptors(count):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))
    return apply


def start(root, names, limit):
    with open(root.config_path, "w") as f:
        f.write("[main]\nPorts=%s\n" % ",".join(names))
    return Daemon(root, preexec_fn=limit_descriptors(limit))


def links(root, names):
    return sum(1 for n in names if os.path.islink(root.dev(n)))


def test_thousand_ports_under_4096_descriptors(root):
    names = ["s%d" % i for i in range(1000)]
    if pty_room() < len(names) + 50:
        pytest.skip("the kernel has too few pseudo-terminals left")
    d = start(root, names, 4096)
    try:
        assert wait_for(lambda: links(root, names) == len(names), timeout=30)
        # Every idle port holds its master and its wake-up event, no more.
        assert len(os.listdir("/proc/%d/fd" % d.pid)) < 2 * len(names) + 64
        port = serial.Serial(root.dev(names[-1]), baudrate=9600, timeout=0.1, write_timeout=5)
        try:
            assert port.write(b"hello") == 5
            port.flush()
        finally:
            port.close()
        assert d.proc.poll() is None
    finally:
        assert d.stop() == 0


def test_running_out_of_descriptors_is_said_once_and_retried(root):
    if sanitized():
        pytest.skip("needs descriptors the sanitizer runtime takes")
    names = ["r%d" % i for i in range(300)]
    if pty_room() < len(names) + 50:
        pytest.skip("the kernel has too few pseudo-terminals left")
    d = start(root, ["first"], 4096)
    trace = None
    try:
        assert wait_for(lambda: links(root, ["first"]) == 1, timeout=15)
        trace = start_trace(root, d)
        # Lowered under the daemon's feet (raising it back needs no privilege).
        resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (256, 4096))
        write_config(root, "[main]\nPorts=first,%s\n" % ",".join(names))
        d.signal(signal.SIGHUP)
        text = trace.until("(limit 256)")
        said = [line for line in text if "too many open files" in line]
        assert len(said) == 1, text
        assert "Unable to create port r" in said[0]
        assert said[0].endswith(": too many open files (limit 256)")
        # The ports made so far stay; the daemon still answers.
        created = links(root, names)
        assert 50 < created < len(names)
        assert root.run("pvquery").returncode == 0
        # Another reload without room: said once more, nothing lost.
        d.signal(signal.SIGHUP)
        text = trace.until("no such line", seconds=2)
        assert len([line for line in text if "too many open files" in line]) == 2, text
        assert links(root, names) == created
        assert d.proc.poll() is None
        # Room again: the next reload creates the rest.
        resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (4096, 4096))
        d.signal(signal.SIGHUP)
        assert wait_for(lambda: links(root, names) == len(names), timeout=15)
    finally:
        if trace is not None:
            trace.stop()
        assert d.stop() == 0
