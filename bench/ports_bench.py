#!/usr/bin/python3
"""Scale benchmark: the real daemon with many ports, idle and busy.

For each port count it starts build/bin/portvaned under a scratch
PORTVANE_ROOT whose configuration lists that many ports, and prints:

  start     wall time from the daemon's start until every /dev link exists
  fd/port   descriptors held per idle port: (open descriptors with N ports
            minus those of the same daemon with no ports) / N
  KiB/port  resident memory per idle port: (VmRSS with N ports minus VmRSS
            with none) / N
  reload    a SIGHUP that changes nothing: CPU time all the daemon's threads
            spend from the signal until the daemon is idle again (sum of
            /proc/<pid>/task/*/schedstat run times, nanosecond resolution;
            idle = no thread ran for 300 ms).
  shutdown  wall time from SIGTERM until the process has exited

Then (unless --busy 0) one daemon with 256 redirected raw ports, each to its
own TCP echo server on 127.0.0.1 (one helper process of this script serves
them all with epoll and 256 KiB reads: not the daemon's CPU, and never the
slower side). The benchmark itself is the applications: it opens the ports
(raw termios) and pushes --busy-mb MB of random bytes through them with one
epoll loop, byte-exact checked on the way back: first through one port
alone, then through all 256 at once (1/256 of it each), --rounds times,
interleaved. It prints for both:

  MB/s          echoed bytes / wall time until the last byte came back
                (the best round)
  CPU ms/MB     the daemon's utime+stime (/proc/<pid>/stat) per MB echoed
                (the lowest round: other work on the machine only adds)
  slowest/median  per-port throughput of the slowest port against the
                median one (the worst round)

and the same through one socat process per port (pty to TCP, when socat is
installed), whose CPU time is summed from schedstat: how the kernel's share
of the work grows with the number of busy ports on this machine.

The kernel hands out at most /proc/sys/kernel/pty/max pseudo-terminals
(4096 by default) to the whole machine, less /proc/sys/kernel/pty/reserve
for a devpts mounted in a container; with --raise-pty-max (as root) the
benchmark raises that limit when the largest count would not fit.

Usage: bench/ports_bench.py [--bin build/bin] [--raise-pty-max] [--busy 256]
                           [--busy-mb 64] [--rounds 3] [--busy-only] [counts...]
       (counts default to 100 1000 4096; --busy 0 skips the busy ports;
       a pty limit the benchmark raised is put back at the end)
"""
import argparse
import os
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))


def finish(proc, timeout):
    """Waits for a process asked to end; kills it when it takes too long.
    True when it ended by itself."""
    try:
        proc.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


def raise_nofile(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, need)
    if hard != resource.RLIM_INFINITY and want > hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return
        except (ValueError, OSError):
            want = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def cpu_ns(pid):
    total = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
    except FileNotFoundError:
        pass
    return total


def wait_idle(pid, quiet=0.3, limit=60.0):
    """Waits until no thread of pid ran for `quiet` seconds; returns the CPU
    time used since the call, and the wall time of the last activity."""
    start_cpu = cpu_ns(pid)
    start = time.monotonic()
    last_cpu = start_cpu
    last_change = start
    while time.monotonic() - start < limit:
        time.sleep(0.01)
        now = cpu_ns(pid)
        if now != last_cpu:
            last_cpu = now
            last_change = time.monotonic()
        elif time.monotonic() - last_change >= quiet:
            break
    return last_cpu - start_cpu, last_change - start


def vmrss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Run:
    def __init__(self, binary, count):
        self.count = count
        self.root = tempfile.mkdtemp(prefix="portvane-bench.")
        for d in ("etc", "var/lock", "dev"):
            os.makedirs(os.path.join(self.root, d))
        self.names = ["b%d" % i for i in range(count)]
        with open(os.path.join(self.root, "etc/portvaned.conf"), "w") as f:
            f.write("[main]\nPorts=%s\n" % ",".join(self.names))
        env = dict(os.environ, PORTVANE_ROOT=self.root)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([os.path.join(binary, "portvaned")], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_links(self, limit=120.0):
        dev = os.path.join(self.root, "dev")
        while time.monotonic() - self.started < limit:
            if self.proc.poll() is not None:
                raise RuntimeError("daemon ended with %r" % self.proc.returncode)
            if len(os.listdir(dev)) >= self.count and os.path.exists(
                    os.path.join(self.root, "var/lock/LCK..portvaned")):
                return time.monotonic() - self.started
            time.sleep(0.002)
        raise RuntimeError("links missing after %.0f s" % limit)

    def stop(self):
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        if not finish(self.proc, 60):
            return float("nan")
        elapsed = time.monotonic() - start
        shutil.rmtree(self.root, ignore_errors=True)
        return elapsed


def measure(binary, count, baseline):
    run = Run(binary, count)
    try:
        started = run.wait_links()
        wait_idle(run.proc.pid)
        fds = fd_count(run.proc.pid)
        rss = vmrss_kib(run.proc.pid)
        run.proc.send_signal(signal.SIGHUP)
        reload_cpu, reload_wall = wait_idle(run.proc.pid)
    except Exception:
        run.proc.kill()
        run.proc.wait()
        shutil.rmtree(run.root, ignore_errors=True)
        raise
    shutdown = run.stop()
    return {
        "start": started,
        "fd": (fds - baseline["fd"]) / count,
        "rss": (rss - baseline["rss"]) / count,
        "reload": reload_cpu / 1e9,
        "reload_wall": reload_wall,
        "shutdown": shutdown,
    }


def stat_cpu_seconds(pid):
    """utime + stime of the whole process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def echo_server(count):
    """The echo servers' process: listens on `count` free ports of
    127.0.0.1, prints them on one line and echoes every connection until its
    standard input closes. A connection whose echo is not taken stops being
    read until it is, as a real server's would."""
    sel = selectors.DefaultSelector()
    ports = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, "listen")
        ports.append(s.getsockname()[1])
    sel.register(sys.stdin.fileno(), selectors.EVENT_READ, "stop")
    print(" ".join(str(p) for p in ports), flush=True)
    backlog = {}
    while True:
        for key, events in sel.select():
            if key.data == "stop":
                return
            if key.data == "listen":
                try:
                    conn, _ = key.fileobj.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sel.register(conn, selectors.EVENT_READ, "conn")
                continue
            conn = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    sent = conn.send(backlog[conn])
                except BlockingIOError:
                    sent = 0
                except OSError:
                    sel.unregister(conn)
                    conn.close()
                    backlog.pop(conn, None)
                    continue
                backlog[conn] = backlog[conn][sent:]
                if not backlog[conn]:
                    del backlog[conn]
                    sel.modify(conn, selectors.EVENT_READ, "conn")
                continue
            try:
                data = conn.recv(262144)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn)
                conn.close()
                continue
            try:
                sent = conn.send(data)
            except BlockingIOError:
                sent = 0
            except OSError:
                continue
            if sent < len(data):
                backlog[conn] = memoryview(data)[sent:]
                sel.modify(conn, selectors.EVENT_WRITE, "conn")


def open_port(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def push_through(fds, blocks, cpu, limit=120.0):
    """Writes blocks[i] to fds[i], all ports at once, and reads every echo
    back; one epoll loop serves all ports, a write or a read at a time, so
    each port gets the same attention from this side. Returns the wall time,
    each port's time until its last byte came back, and the CPU seconds
    cpu() counted meanwhile."""
    sel = selectors.DefaultSelector()
    views = [memoryview(b) for b in blocks]
    sent = [0] * len(fds)
    got = [bytearray() for _ in fds]
    finished = [0.0] * len(fds)
    for i, fd in enumerate(fds):
        sel.register(fd, selectors.EVENT_READ | selectors.EVENT_WRITE, i)
    left = len(fds)
    cpu_before = cpu()
    began = time.perf_counter()
    while left:
        events = sel.select(timeout=10)
        if not events or time.perf_counter() - began > limit:
            raise RuntimeError("ports stalled: %d of %d not echoed back (%s)" % (
                left, len(fds), ", ".join("%d/%d" % (len(g), len(b))
                                          for g, b in zip(got, blocks) if len(g) < len(b))[:300]))
        for key, mask in events:
            i = key.data
            fd = fds[i]
            if mask & selectors.EVENT_WRITE and sent[i] < len(blocks[i]):
                try:
                    sent[i] += os.write(fd, views[i][sent[i]:sent[i] + 16384])
                except BlockingIOError:
                    pass
                if sent[i] == len(blocks[i]):
                    sel.modify(fd, selectors.EVENT_READ, i)
            if mask & selectors.EVENT_READ:
                try:
                    got[i] += os.read(fd, 65536)
                except BlockingIOError:
                    pass
                if len(got[i]) >= len(blocks[i]):
                    finished[i] = time.perf_counter() - began
                    sel.unregister(fd)
                    left -= 1
    took = time.perf_counter() - began
    used = cpu() - cpu_before
    sel.close()
    for i, (g, b) in enumerate(zip(got, blocks)):
        if bytes(g) != b:
            first = next((k for k in range(min(len(g), len(b))) if g[k] != b[k]), min(len(g), len(b)))
            raise RuntimeError("port %d: echo differs from byte %d (%d of %d bytes back)" %
                               (i, first, len(g), len(b)))
    return took, finished, used


def busy_round(fds, total, cpu):
    per_port = total // len(fds)
    blocks = [os.urandom(per_port) for _ in fds]
    took, finished, used = push_through(fds, blocks, cpu)
    mb = per_port * len(fds) / (1 << 20)
    rates = sorted(per_port / (1 << 20) / t for t in finished)
    return {"rate": mb / took, "cpu": used * 1000 / mb,
            "fairness": rates[0] / statistics.median(rates)}


def busy_rounds(fds, total_mb, cpu, rounds):
    """One port alone, then all at once, `rounds` times each, interleaved.
    Other work on the machine only ever slows a round or adds to its CPU
    time (caches), so the best throughput and the lowest CPU per MB of the
    rounds are kept, and the worst fairness."""
    one = []
    many = []
    for _ in range(rounds):
        one.append(busy_round(fds[:1], total_mb << 20, cpu))
        many.append(busy_round(fds, total_mb << 20, cpu))

    def best(results):
        return {"rate": max(r["rate"] for r in results),
                "cpu": min(r["cpu"] for r in results),
                "fairness": min(r["fairness"] for r in results)}
    return best(one), best(many)


class EchoServers:
    """The echo servers' process (this script with --echo-server)."""

    def __init__(self, count):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--echo-server",
                                      str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ports = [int(p) for p in self.proc.stdout.readline().split()]
        if len(self.ports) != count:
            self.stop()
            raise RuntimeError("echo server did not start")

    def stop(self):
        self.proc.stdin.close()
        finish(self.proc, 10)


def wait_paths(paths, limit=60.0, alive=lambda: True):
    deadline = time.monotonic() + limit
    while not all(os.path.exists(p) for p in paths):
        if time.monotonic() > deadline or not alive():
            raise RuntimeError("the ports did not appear")
        time.sleep(0.01)


def measure_busy(binary, count, total_mb, rounds):
    """One daemon, `count` redirected ports each to its own echo server."""
    root = tempfile.mkdtemp(prefix="portvane-bench.")
    for d in ("etc", "var/lock", "dev"):
        os.makedirs(os.path.join(root, d))
    echo = EchoServers(count)
    daemon = None
    fds = []
    try:
        names = ["busy%d" % i for i in range(count)]
        with open(os.path.join(root, "etc/portvaned.conf"), "w") as f:
            f.write("[main]\nPorts=%s\n" % ",".join(names))
            for name, port in zip(names, echo.ports):
                f.write("\n[%s]\nServerAddress=127.0.0.1[%d]\nPortCloseDelay=0\n" % (name, port))
        daemon = subprocess.Popen([os.path.join(binary, "portvaned")],
                                  env=dict(os.environ, PORTVANE_ROOT=root),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        paths = [os.path.join(root, "dev", n) for n in names]
        wait_paths(paths + [os.path.join(root, "var/lock/LCK..portvaned")],
                   alive=lambda: daemon.poll() is None)
        fds = [open_port(p) for p in paths]

        def cpu():
            return stat_cpu_seconds(daemon.pid)
        # Every connection up and echoing before anything is timed.
        push_through(fds, [os.urandom(64) for _ in fds], cpu, limit=60)
        return busy_rounds(fds, total_mb, cpu, rounds)
    finally:
        for fd in fds:
            os.close(fd)
        if daemon is not None:
            daemon.send_signal(signal.SIGTERM)
            finish(daemon, 30)
        echo.stop()
        shutil.rmtree(root, ignore_errors=True)


def measure_socat(count, total_mb, rounds):
    """The same through one socat process per port (pty to TCP): what the
    kernel's side of the work costs on this machine. Each socat uses too
    little CPU for clock ticks, so its time is summed from schedstat."""
    workdir = tempfile.mkdtemp(prefix="portvane-bench.")
    echo = EchoServers(count)
    procs = []
    fds = []
    try:
        paths = [os.path.join(workdir, "p%d" % i) for i in range(count)]
        for path, port in zip(paths, echo.ports):
            procs.append(subprocess.Popen(["socat", "pty,link=%s,raw,echo=0" % path,
                                           "tcp:127.0.0.1:%d" % port],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_paths(paths)
        fds = [open_port(p) for p in paths]

        def cpu():
            return sum(cpu_ns(p.pid) for p in procs) / 1e9
        push_through(fds, [os.urandom(64) for _ in fds], cpu, limit=60)
        return busy_rounds(fds, total_mb, cpu, rounds)
    finally:
        for fd in fds:
            os.close(fd)
        for p in procs:
            p.terminate()
        for p in procs:
            finish(p, 10)
        echo.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def print_busy(count, rows):
    print()
    print("| busy ports | through | MB/s | CPU ms/MB | slowest/median port |")
    print("|---:|---|---:|---:|---:|")
    for who, (one, many) in rows:
        print("| 1 | %s | %.1f | %.2f | |" % (who, one["rate"], one["cpu"]))
        print("| %d | %s | %.1f | %.2f | %.2f |" % (count, who, many["rate"], many["cpu"],
                                                    many["fairness"]))
        print("| %d against 1 | %s | %.2f | %.2f | |" % (
            count, who, many["rate"] / one["rate"], many["cpu"] / one["cpu"] if one["cpu"] else 0))
    sys.stdout.flush()


def run_busy(args):
    rows = [("portvaned", measure_busy(args.bin, args.busy, args.busy_mb, args.rounds))]
    if shutil.which("socat") is not None:
        rows.append(("socat", measure_socat(args.busy, args.busy_mb, args.rounds)))
    print_busy(args.busy, rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    parser.add_argument("counts", nargs="*", type=int, default=[100, 1000, 4096])
    parser.add_argument("--raise-pty-max", action="store_true")
    parser.add_argument("--busy", type=int, default=256, metavar="PORTS")
    parser.add_argument("--busy-mb", type=int, default=64, metavar="MB")
    parser.add_argument("--busy-only", action="store_true")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--echo-server", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.echo_server:
        echo_server(args.echo_server)
        return
    with open("/proc/sys/kernel/pty/max") as f:
        pty_max = int(f.read())
    with open("/proc/sys/kernel/pty/nr") as f:
        pty_used = int(f.read())
    # A devpts mounted in a container is not the initial instance: the
    # kernel keeps pty/reserve of the pseudo-terminals for the initial one.
    with open("/proc/sys/kernel/pty/reserve") as f:
        pty_used += int(f.read())
    if args.busy_only:
        args.counts = []
    most = max(args.counts + [args.busy])
    if most + pty_used > pty_max:
        if not args.raise_pty_max:
            sys.exit("the kernel allows %d pseudo-terminals, %d in use: too few for %d ports "
                     "(see --raise-pty-max)" % (pty_max, pty_used, most))
        with open("/proc/sys/kernel/pty/max", "w") as f:
            f.write("%d\n" % (2 * (most + pty_used)))
    raise_nofile(most * 6 + 1024)
    try:
        run_all(args)
    finally:
        if most + pty_used > pty_max:
            with open("/proc/sys/kernel/pty/max", "w") as f:
                f.write("%d\n" % pty_max)


def run_all(args):
    if args.busy_only:
        run_busy(args)
        return

    base = Run(args.bin, 0)
    time.sleep(0.3)
    wait_idle(base.proc.pid)
    baseline = {"fd": fd_count(base.proc.pid), "rss": vmrss_kib(base.proc.pid)}
    base.stop()

    print("| ports | start s | fd/port | KiB/port | reload ms (CPU) | shutdown s |")
    print("|---:|---:|---:|---:|---:|---:|")
    for count in args.counts:
        r = measure(args.bin, count, baseline)
        print("| %d | %.3f | %.2f | %.1f | %.1f | %.3f |" %
              (count, r["start"], r["fd"], r["rss"], r["reload"] * 1000, r["shutdown"]))
        sys.stdout.flush()
    if args.busy:
        run_busy(args)


if __name__ == "__main__":
    main()
