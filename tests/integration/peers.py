"""Real peers the integration tests drive: socat echo servers, ser2net as an
RFC 2217 device server over a pty the test holds, and pvtrace's status lines.
Everything started here is stopped by its pid."""
import os
import re
import select
import signal
import subprocess
import termios
import threading
import time

from conftest import program, wait_for, free_port, port_open


def stop_group(proc, timeout=5):
    """Stops a process started in a session of its own, with everything it
    forked (socat forks one child per connection)."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def start_quiet(args, **kw):
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True, **kw)


class Peers:
    """Processes a test starts; all stopped by pid at the end."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        proc = start_quiet(args, **kw)
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        stop_group(proc)

    def stop_all(self):
        for proc in self.procs:
            self.stop(proc)

    def echo_server(self, port, fork=True, command="exec:cat"):
        """socat as a TCP server that echoes (or runs `command`)."""
        listen = "tcp-listen:%d,bind=127.0.0.1,reuseaddr%s" % (port, ",fork" if fork else "")
        proc = self.start(["socat", listen, command])
        assert wait_for(lambda: port_open(port), timeout=10)
        return proc


class Ser2net:
    """ser2net serving a pty whose master the test holds; the test keeps the
    slave open as well, so that the master never sees a hang-up, and reads
    the settings ser2net applied to its device back from the slave."""

    def __init__(self, workdir, telnet=True, kick_old_user=False):
        self.master, self.slave = os.openpty()
        self.slave_path = os.ttyname(self.slave)
        attrs = termios.tcgetattr(self.slave)
        attrs[3] &= ~(termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN)
        attrs[0] = 0
        attrs[1] = 0
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.port = free_port()
        accepter = "telnet(rfc2217),tcp" if telnet else "tcp"
        self.config = os.path.join(workdir, "ser2net-%d.yaml" % self.port)
        with open(self.config, "w") as f:
            f.write("%%YAML 1.1\n---\nconnection: &test\n"
                    "  accepter: %s,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n" % (accepter, self.port,
                                                                   self.slave_path))
            if kick_old_user:
                f.write("  options:\n    kickolduser: true\n")
        pidfile = os.path.join(workdir, "ser2net-%d.pid" % self.port)
        self.proc = start_quiet(["ser2net", "-n", "-u", "-c", self.config, "-P", pidfile])
        if not wait_for(lambda: port_open(self.port), timeout=10):
            self.close()
            raise RuntimeError("ser2net did not start")

    def speed(self):
        return termios.tcgetattr(self.slave)[5]

    def cflag(self):
        return termios.tcgetattr(self.slave)[2]

    def read_master(self, size, timeout=10.0):
        got = b""
        deadline = time.monotonic() + timeout
        while len(got) < size and time.monotonic() < deadline:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if r:
                got += os.read(self.master, size - len(got))
        return got

    def close(self):
        if self.proc.poll() is None:
            stop_group(self.proc)
        os.close(self.master)
        os.close(self.slave)


class Trace:
    """pvtrace's status lines, collected as they come."""

    def __init__(self, root):
        self.proc = subprocess.Popen([program("pvtrace")], env=root.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("latin-1").rstrip("\n")
            if " || " in line:
                with self.lock:
                    self.lines.append((time.monotonic(), line.split(" || ", 1)[1]))

    def texts(self):
        with self.lock:
            return [text for _, text in self.lines]

    def wait(self, pattern, timeout=10.0, count=1):
        regex = re.compile(pattern)

        def found():
            hits = [t for t in self.texts() if regex.search(t)]
            return hits if len(hits) >= count else None
        return wait_for(found, timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def read_exactly(port, size, timeout=10.0):
    got = bytearray()
    deadline = time.monotonic() + timeout
    while len(got) < size and time.monotonic() < deadline:
        chunk = port.read(min(65536, size - len(got)))
        if chunk:
            got += chunk
    return bytes(got)


def echo_through(port, data, timeout=20.0):
    """Writes `data` while a second thread reads the echo back."""
    result = []
    reader = threading.Thread(target=lambda: result.append(read_exactly(port, len(data),
                                                                        timeout)))
    reader.start()
    port.write(data)
    port.flush()
    reader.join(timeout + 5)
    return result[0] if result else b""
