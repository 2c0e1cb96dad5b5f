#!/usr/bin/python3
"""Round trip and throughput of a redirected port with and without
FollowApplicationSettings: pyserial on /dev/<name>, the daemon from BIN (default
build/bin), and socat as a raw TCP echo server on a free port of 127.0.0.1.
Each mode runs in turns, several times, and the medians are printed.

    bench/follow_roundtrip.py [BIN]
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import serial

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..",
                                                         "build", "bin")


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def measure(dev, rounds=500, size=64, bulk=1 << 20):
    app = serial.Serial(dev, baudrate=115200, timeout=5)
    try:
        block = bytes(range(size))
        app.write(block)
        app.read(size)
        began = time.perf_counter()
        for _ in range(rounds):
            app.write(block)
            if len(app.read(size)) != size:
                raise RuntimeError("lost data")
        rtt = (time.perf_counter() - began) / rounds
        data = os.urandom(bulk)
        got = []
        reader = threading.Thread(target=lambda: got.append(app.read(bulk)))
        began = time.perf_counter()
        reader.start()
        app.write(data)
        reader.join(60)
        rate = bulk / (time.perf_counter() - began)
        if not got or got[0] != data:
            raise RuntimeError("lost bulk data")
        return rtt, rate
    finally:
        app.close()


def main():
    root = tempfile.mkdtemp(prefix="portvane-bench.")
    procs = []
    try:
        for d in ("etc", "var/lock", "dev"):
            os.makedirs(os.path.join(root, d))
        port = free_port()
        procs.append(subprocess.Popen(
            ["socat", "tcp-listen:%d,bind=127.0.0.1,reuseaddr,fork" % port, "exec:cat"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        config = "[main]\nPorts=f0,f1\n"
        for name, follow in (("f0", 0), ("f1", 1)):
            config += ("[%s]\nServerAddress=127.0.0.1[%d]\nPortCloseDelay=0\n"
                       "FollowApplicationSettings=%d\n" % (name, port, follow))
        with open(os.path.join(root, "etc/portvaned.conf"), "w") as f:
            f.write(config)
        env = dict(os.environ, PORTVANE_ROOT=root)
        procs.append(subprocess.Popen([os.path.join(BIN, "portvaned")], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for name in ("f0", "f1"):
            if not wait_for(lambda: os.path.islink(os.path.join(root, "dev", name))):
                raise RuntimeError("no port %s" % name)
        results = {0: [], 1: []}
        for _ in range(5):
            for follow in (0, 1):
                results[follow].append(measure(os.path.join(root, "dev", "f%d" % follow)))
                time.sleep(0.2)
        for follow in (0, 1):
            rtt = statistics.median(r for r, _ in results[follow])
            rate = statistics.median(t for _, t in results[follow])
            print("FollowApplicationSettings=%d: round trip %.1f us (64 bytes), "
                  "throughput %.1f MB/s (1 MiB echoed)" % (follow, rtt * 1e6, rate / 1e6))
    finally:
        for proc in reversed(procs):
            stop(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
