#!/usr/bin/python3
"""Scale benchmark: the real daemon with many idle ports.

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

The kernel hands out at most /proc/sys/kernel/pty/max pseudo-terminals
(4096 by default) to the whole machine; with --raise-pty-max (as root) the
benchmark raises that limit when the largest count would not fit.

Usage: bench/ports_bench.py [--bin build/bin] [--raise-pty-max] [counts...]
       (counts default to 100 1000 4096)
"""
import argparse
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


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
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    parser.add_argument("counts", nargs="*", type=int, default=[100, 1000, 4096])
    parser.add_argument("--raise-pty-max", action="store_true")
    args = parser.parse_args()
    with open("/proc/sys/kernel/pty/max") as f:
        pty_max = int(f.read())
    with open("/proc/sys/kernel/pty/nr") as f:
        pty_used = int(f.read())
    if max(args.counts) + pty_used > pty_max:
        if not args.raise_pty_max:
            sys.exit("the kernel allows %d pseudo-terminals, %d in use: too few for %d ports "
                     "(see --raise-pty-max)" % (pty_max, pty_used, max(args.counts)))
        with open("/proc/sys/kernel/pty/max", "w") as f:
            f.write("%d\n" % (2 * (max(args.counts) + pty_used)))
    raise_nofile(max(args.counts) * 6 + 1024)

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


if __name__ == "__main__":
    main()
