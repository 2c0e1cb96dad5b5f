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
slower side). The applications are echo_apps (built beside portvaned): one
process per port, each writing its own pseudo-random bytes in 16 KiB blocks
and checking every byte of the echo. All start at one moment and push
--busy-mb MB through the ports: first through one port alone, then through
all 256 at once (1/256 of it each), --rounds times, interleaved. The
benchmark itself holds every port open meanwhile, so that the connections
stay up between rounds. It prints for both:

  MB/s          echoed bytes / wall time until the last byte came back
                (the best round)
  CPU ms/MB     the daemon's utime+stime (/proc/<pid>/stat) from the common
                start to the last port's end, per MB echoed (the lowest
                round: other work on the machine only adds)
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
                           [--busy-mb 256] [--rounds 3] [--busy-only] [counts...]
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


def wait_idle(pid, quiet=0.3, limit=60.0, start_cpu=None):
    """Waits until no thread of pid ran for `quiet` seconds; returns the CPU
    time used since the call (or since `start_cpu`, a cpu_ns taken before
    what is measured), and the wall time of the last activity."""
    if start_cpu is None:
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
        # The daemon may be done with the signal before /proc is read again.
        before = cpu_ns(run.proc.pid)
        run.proc.send_signal(signal.SIGHUP)
        reload_cpu, reload_wall = wait_idle(run.proc.pid, start_cpu=before)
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


def run_apps(apps, paths, size, cpu, limit=120.0):
    """One application process per port (echo_apps): each writes `size`
    bytes of its own and checks the echo. Returns each port's time until
    its last byte came back, and the CPU seconds cpu() counted from the
    common start to the end."""
    proc = subprocess.Popen([apps, str(size)] + paths, stdout=subprocess.PIPE, text=True)
    try:
        if proc.stdout.readline() != "go\n":
            raise RuntimeError("the applications did not start")
        cpu_before = cpu()
        out, _ = proc.communicate(timeout=limit)
        used = cpu() - cpu_before
    finally:
        finish(proc, 10)
    lines = out.splitlines()
    bad = [(i, line) for i, line in enumerate(lines) if not line.endswith(" ok")]
    if len(lines) != len(paths) or bad:
        raise RuntimeError("ports not echoed intact: %s" % "; ".join(
            "port %d: %s" % b for b in bad[:5]))
    return [float(line.split()[0]) for line in lines], used


def busy_round(apps, paths, total, cpu):
    per_port = total // len(paths)
    finished, used = run_apps(apps, paths, per_port, cpu)
    mb = per_port * len(paths) / (1 << 20)
    rates = sorted(per_port / (1 << 20) / t for t in finished)
    return {"rate": mb / max(finished), "cpu": used * 1000 / mb,
            "fairness": rates[0] / statistics.median(rates)}


def busy_rounds(apps, paths, total_mb, cpu, rounds):
    """One port alone, then all at once, `rounds` times each, interleaved.
    Other work on the machine only ever slows a round or adds to its CPU
    time (caches), so the best throughput and the lowest CPU per MB of the
    rounds are kept, and the worst fairness."""
    one = []
    many = []
    for _ in range(rounds):
        one.append(busy_round(apps, paths[:1], total_mb << 20, cpu))
        many.append(busy_round(apps, paths, total_mb << 20, cpu))

    def best(results):
        return {"rate": max(r["rate"] for r in results),
                "cpu": min(r["cpu"] for r in results),
                "fairness": min(r["fairness"] for r in results)}
    return best(one), best(many)


def hold_and_warm(apps, paths, fds, cpu):
    """The benchmark keeps every port open for the whole run (in `fds`), so
    that the applications' own opens and closes never close the connection
    behind them, and brings every connection up before anything is
    timed."""
    for p in paths:
        fds.append(open_port(p))
    run_apps(apps, paths, 64, cpu, limit=60)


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
    apps = os.path.join(binary, "echo_apps")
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

        def cpu():
            return stat_cpu_seconds(daemon.pid)
        hold_and_warm(apps, paths, fds, cpu)
        return busy_rounds(apps, paths, total_mb, cpu, rounds)
    finally:
        for fd in fds:
            os.close(fd)
        if daemon is not None:
            daemon.send_signal(signal.SIGTERM)
            finish(daemon, 30)
        echo.stop()
        shutil.rmtree(root, ignore_errors=True)


def measure_socat(apps, count, total_mb, rounds):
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

        def cpu():
            return sum(cpu_ns(p.pid) for p in procs) / 1e9
        hold_and_warm(apps, paths, fds, cpu)
        return busy_rounds(apps, paths, total_mb, cpu, rounds)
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
        rows.append(("socat", measure_socat(os.path.join(args.bin, "echo_apps"), args.busy,
                                               args.busy_mb, args.rounds)))
    print_busy(args.busy, rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    parser.add_argument("counts", nargs="*", type=int, default=[100, 1000, 4096])
    parser.add_argument("--raise-pty-max", action="store_true")
    parser.add_argument("--busy", type=int, default=256, metavar="PORTS")
    parser.add_argument("--busy-mb", type=int, default=256, metavar="MB")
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
