"""Shared fixtures: a scratch PORTVANE_ROOT and the real daemon started in it.

Every test bounds its time and stops what it started by PID. PORTVANE_BIN
names the build whose programs run (the plain or the sanitizer build).
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

BIN = os.environ.get(
    "PORTVANE_BIN",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))


def program(name):
    return os.path.join(BIN, name)


def free_port():
    """A port nothing listens on now: peers and daemons of parallel runs
    never share a fixed one."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def wait_for(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def write_config(root, text):
    """Writes the configuration file with a modification time later than any
    before, so that the daemon's cache reads it again at the next reload."""
    try:
        previous = os.stat(root.config_path).st_mtime
    except FileNotFoundError:
        previous = 0
    with open(root.config_path, "w") as f:
        f.write(text)
    later = max(time.time(), previous) + 2
    os.utime(root.config_path, (later, later))


def published(root, name):
    """The pseudo-terminal /dev/<name> leads to, once the daemon has made it."""
    try:
        target = os.readlink(root.dev(name))
    except OSError:
        return None
    return target if target.startswith("/dev/pts/") else None


def node(path):
    """The pseudo-terminal a link leads to: the kernel reuses pty numbers and
    inode numbers, so the change time tells a fresh one apart."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_dev, st.st_ino, st.st_ctime_ns)


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def settled(read, timeout=5.0, quiet=0.3):
    """A value that has stopped changing for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    value = read()
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = read()
        if now != value:
            value, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return value


class Root:
    """A scratch root: etc/, var/lock/ and dev/ below a temporary directory."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="portvane-test.")
        for d in ("etc", "var/lock", "dev"):
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        self.env = dict(os.environ, PORTVANE_ROOT=self.path)

    @property
    def lock_path(self):
        return os.path.join(self.path, "var/lock/LCK..portvaned")

    @property
    def config_path(self):
        return os.path.join(self.path, "etc/portvaned.conf")

    def dev(self, name):
        return os.path.join(self.path, "dev", name)

    def read_lock(self):
        try:
            with open(self.lock_path) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def lock_owner(self):
        text = self.read_lock()
        if not text or "," not in text:
            return None
        pid, port = text.split(",", 1)
        return int(pid), int(port)

    def run(self, *args, timeout=15, **kw):
        return subprocess.run([program(args[0])] + list(args[1:]), env=self.env,
                              capture_output=True, text=True, timeout=timeout, **kw)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Daemon:
    """portvaned in the foreground, ready once its lock file names it."""

    def __init__(self, root, args=(), preexec_fn=None):
        self.root = root
        self.proc = subprocess.Popen([program("portvaned")] + list(args), env=root.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        owner = wait_for(lambda: self._ready(), timeout=15)
        if not owner:
            self.stop()
            raise RuntimeError("portvaned did not start: %r" % (self.proc.communicate(),))

    def _ready(self):
        owner = self.root.lock_owner()
        return owner if owner and owner[0] == self.proc.pid else None

    @property
    def pid(self):
        return self.proc.pid

    @property
    def control_port(self):
        return self.root.lock_owner()[1]

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        out, err = self.proc.communicate()
        return self.proc.returncode


@pytest.fixture
def root():
    r = Root()
    yield r
    r.cleanup()


@pytest.fixture
def daemon(root):
    d = Daemon(root)
    yield d
    rc = d.stop()
    assert rc == 0, "daemon ended with status %r" % rc


@pytest.fixture
def daemon_with(root):
    """Starts the daemon over a configuration written first, once the named
    ports are published; every daemon started is stopped and must end well."""
    started = []

    def run(config, names=()):
        write_config(root, config)
        d = Daemon(root)
        started.append(d)
        assert wait_for(lambda: all(published(root, n) for n in names), timeout=10)
        return d

    yield run
    # Every daemon is stopped before any verdict, so one that ended badly
    # does not leave the others running.
    codes = [d.stop() for d in started]
    assert codes == [0] * len(codes), "daemons ended with %r" % codes


@pytest.fixture
def peers():
    from peers import Peers
    p = Peers()
    yield p
    p.stop_all()


@pytest.fixture
def trace(root):
    """Starts pvtrace sessions; each is ready once the daemon has answered it."""
    from peers import Trace
    made = []

    def run():
        t = Trace(root)
        made.append(t)
        time.sleep(0.5)
        return t

    yield run
    for t in made:
        t.stop()
