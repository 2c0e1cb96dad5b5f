#!/usr/bin/python3
"""The data path of a redirected port, measured through the running daemon
and through socat (`socat pty,raw,echo=0 tcp:...`) on the same machine in the
same run, and printed as one table with the ratio to socat per column.

Usage (as root, from the source tree, after a release build):

    scripts/build build-release -DCMAKE_BUILD_TYPE=Release
    /usr/bin/python3 bench/redirect_bench.py build-release/bin

Modes:
  raw      raw TCP against a socat echo server
  telnet   Telnet against ser2net's plain Telnet accepter (it refuses
           COM-PORT-OPTION, so nothing is paced) over an echoing pty; socat
           goes to ser2net's raw accepter over the same pty, since it cannot
           speak Telnet
  rfc2217  Telnet + RFC 2217 against ser2net over an echoing pty at
           4000000 baud, where the daemon paces at the baud rate; socat as
           for telnet

Columns: 1-byte and 64-byte round trips (median and 99th percentile, us),
bulk echo throughput (KB/s, byte-exact: every byte value, runs of 0xFF and
CR), and CPU seconds per MB echoed of the daemon (of socat for its rows).
Everything listens on free ports of 127.0.0.1 and is stopped by pid.
"""
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import termios
import tty

RFC2217_BAUD = 4000000
ROUND_TRIPS = {1: 2000, 64: 1000}
BULK = {"raw": 16 << 20, "telnet": 8 << 20, "rfc2217": 2 << 20}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def cpu_seconds(pid):
    # Time on the CPU of every thread, in nanoseconds (the tick counts of
    # /proc/PID/stat are 10 ms coarse, a large part of a bulk run).
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


class Procs:
    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def stop_all(self):
        for proc in reversed(self.procs):
            self.stop(proc)


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def read_exactly(fd, size, timeout):
    got = bytearray()
    deadline = time.monotonic() + timeout
    while len(got) < size:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([fd], [], [], left)
        if r:
            got += os.read(fd, min(65536, size - len(got)))
    return bytes(got)


def round_trips(fd, size, count):
    payload = bytes((i * 37) & 0xFF for i in range(size))
    # Warm up the path first.
    for _ in range(20):
        os.write(fd, payload)
        read_exactly(fd, size, 5)
    times = []
    for _ in range(count):
        began = time.perf_counter()
        os.write(fd, payload)
        echo = read_exactly(fd, size, 5)
        times.append((time.perf_counter() - began) * 1e6)
        if echo != payload:
            raise RuntimeError("round trip of %d bytes came back wrong: %r" % (size, echo))
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def bulk_pattern(size):
    block = bytearray(range(256)) + b"\xff" * 64 + b"\r" * 32 + b"\r\n" * 16 + b"\xff\r" * 16
    data = (block * (size // len(block) + 1))[:size]
    return bytes(data)


def bulk(fd, size, pid):
    data = bulk_pattern(size)
    result = []
    reader = threading.Thread(target=lambda: result.append(read_exactly(fd, size, 300)))
    cpu_before = cpu_seconds(pid)
    began = time.perf_counter()
    reader.start()
    view = memoryview(data)
    sent = 0
    while sent < size:
        _, w, _ = select.select([], [fd], [], 5)
        if w:
            sent += os.write(fd, view[sent:sent + 4096])
    reader.join()
    took = time.perf_counter() - began
    cpu = cpu_seconds(pid) - cpu_before
    echo = result[0] if result else b""
    if echo != data:
        raise RuntimeError("bulk echo differs: %d of %d bytes back" % (len(echo), size))
    return size / took / 1024, cpu / (size / (1 << 20))


def measure(path, pid, mode):
    fd = open_raw(path)
    try:
        time.sleep(0.5)
        # Whatever an earlier user of the same server left in flight.
        while select.select([fd], [], [], 0.3)[0]:
            os.read(fd, 65536)
        rt1 = round_trips(fd, 1, ROUND_TRIPS[1])
        rt64 = round_trips(fd, 64, ROUND_TRIPS[64])
        throughput, cpu = bulk(fd, BULK[mode], pid)
    finally:
        os.close(fd)
    return [rt1[0], rt1[1], rt64[0], rt64[1], throughput, cpu]


def echoing_pty(procs, workdir, name):
    link = os.path.join(workdir, name)
    procs.start(["socat", "pty,link=%s,raw,echo=0" % link, "exec:cat"])
    if not wait_for(lambda: os.path.exists(link)):
        raise RuntimeError("echoing pty did not appear")
    return os.path.realpath(link)


def ser2net(procs, workdir, device, raw_device, telnet_port, raw_port, rfc2217):
    accepter = "telnet(rfc2217),tcp" if rfc2217 else "telnet,tcp"
    config = os.path.join(workdir, "ser2net-%d.yaml" % telnet_port)
    with open(config, "w") as f:
        f.write("%%YAML 1.1\n---\n"
                "connection: &telnet\n  accepter: %s,127.0.0.1,%d\n"
                "  connector: serialdev,%s,%dn81,local\n"
                "connection: &raw\n  accepter: tcp,127.0.0.1,%d\n"
                "  connector: serialdev,%s,%dn81,local\n" %
                (accepter, telnet_port, device, RFC2217_BAUD, raw_port, raw_device,
                 RFC2217_BAUD))
    procs.start(["ser2net", "-n", "-u", "-c", config, "-P", config + ".pid"])
    if not wait_for(lambda: listening(telnet_port) and listening(raw_port)):
        raise RuntimeError("ser2net did not start")


def main():
    bindir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
    for tool in ("socat", "ser2net"):
        if shutil.which(tool) is None:
            sys.exit("%s is needed" % tool)
    workdir = tempfile.mkdtemp(prefix="portvane-bench.")
    for d in ("etc", "var/lock", "dev"):
        os.makedirs(os.path.join(workdir, d))
    env = dict(os.environ, PORTVANE_ROOT=workdir)
    procs = Procs()
    rows = []
    try:
        echo_port = free_port()
        procs.start(["socat", "tcp-listen:%d,bind=127.0.0.1,reuseaddr,fork" % echo_port,
                     "exec:cat"])
        telnet_ports = {}
        raw_ports = {}
        for mode in ("telnet", "rfc2217"):
            # One serial port each for the daemon and for socat: ser2net
            # keeps a port busy for a moment after its client has gone.
            device = echoing_pty(procs, workdir, "serial-" + mode)
            raw_device = echoing_pty(procs, workdir, "serial-raw-" + mode)
            telnet_ports[mode], raw_ports[mode] = free_port(), free_port()
            ser2net(procs, workdir, device, raw_device, telnet_ports[mode], raw_ports[mode],
                    mode == "rfc2217")
        if not wait_for(lambda: listening(echo_port)):
            raise RuntimeError("echo server did not start")

        with open(os.path.join(workdir, "etc/portvaned.conf"), "w") as f:
            f.write("[main]\nPorts=raw0,telnet0,rfc0\nTCPNODELAY=1\n\n"
                    "[raw0]\nServerAddress=127.0.0.1[%d]\nPortCloseDelay=0\n\n"
                    "[telnet0]\nServerAddress=127.0.0.1[%d]\nTelnetMode=1\nPortCloseDelay=0\n\n"
                    "[rfc0]\nServerAddress=127.0.0.1[%d]\nTelnetMode=1\nPortCloseDelay=0\n"
                    "Baud=%d\n" % (echo_port, telnet_ports["telnet"], telnet_ports["rfc2217"],
                                    RFC2217_BAUD))
        daemon = procs.start([os.path.join(bindir, "portvaned")], env=env)
        lock = os.path.join(workdir, "var/lock/LCK..portvaned")
        if not wait_for(lambda: os.path.exists(lock) and os.path.getsize(lock) > 0):
            raise RuntimeError("portvaned did not start")

        targets = {"raw": echo_port, "telnet": raw_ports["telnet"],
                   "rfc2217": raw_ports["rfc2217"]}
        names = {"raw": "raw0", "telnet": "telnet0", "rfc2217": "rfc0"}
        for mode in ("raw", "telnet", "rfc2217"):
            link = os.path.join(workdir, "socat-" + mode)
            socat = procs.start(["socat", "pty,link=%s,raw,echo=0" % link,
                                 "tcp:127.0.0.1:%d" % targets[mode]])
            wait_for(lambda: os.path.exists(link))
            theirs = measure(link, socat.pid, mode)
            procs.stop(socat)
            ours = measure(os.path.join(workdir, "dev", names[mode]), daemon.pid, mode)
            rows.append((mode, ours, theirs))
    finally:
        procs.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)

    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    print("Data path benchmark, %s, %s, %d CPUs (%s)" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.uname().machine,
        os.cpu_count(), model))
    print("pacing rate at %d baud: %d KB/s" % (RFC2217_BAUD, RFC2217_BAUD * 6 / 500 * 10 / 1024))
    header = ["mode", "who", "rt1 med us", "rt1 p99 us", "rt64 med us", "rt64 p99 us",
              "bulk KB/s", "CPU s/MB"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for mode, ours, theirs in rows:
        print("| %s | portvaned | %s |" % (mode, " | ".join("%.1f" % v if i < 5 else "%.3f" % v
                                                            for i, v in enumerate(ours))))
        print("| %s | socat | %s |" % (mode, " | ".join("%.1f" % v if i < 5 else "%.3f" % v
                                                        for i, v in enumerate(theirs))))
        ratios = ["%.2f" % (o / t) if t else "-" for o, t in zip(ours, theirs)]
        print("| %s | ratio | %s |" % (mode, " | ".join(ratios)))


if __name__ == "__main__":
    main()
