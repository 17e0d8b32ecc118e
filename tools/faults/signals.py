#!/usr/bin/env python3
"""Fault run: SIGINT or SIGTERM at random moments of a run with a statistics
file, from start-up on, with the sample clock running ten times real time so
that files are being written. Every run must end with status 0 within its
time, and never leave a .tmp file or a statistics file that is not whole."""

import argparse
import json
import os
import random
import signal
import subprocess
import threading
import time

import fault_support as fs


def one(k, scene, delay, sig, results):
    folder = fs.scratch("signal_%d" % k)
    prog = fs.Program(folder, ["-l", "%d:beast" % fs.free_port(), "-S", "stats.json"],
                      "source %s\nspeed 10\n" % scene)
    # From the moment the program handles signals (before it, the simulator
    # is still reading its scenario).
    end = time.monotonic() + 20
    while (not prog.catches(signal.SIGINT, signal.SIGTERM) and prog.proc.poll() is None and
           time.monotonic() < end):
        time.sleep(0.001)
    time.sleep(delay)
    prog.proc.send_signal(sig)
    try:
        code = prog.proc.wait(20)
    except subprocess.TimeoutExpired:
        prog.proc.kill()
        code = "hung"
    names = os.listdir(folder)
    tmp = [n for n in names if n.endswith(".tmp")]
    whole = True
    if "stats.json" in names:
        try:
            with open(os.path.join(folder, "stats.json")) as f:
                json.load(f)
        except ValueError:
            whole = False
    results[k] = (code, tmp, whole, "stats.json" in names)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    fs.enter_loopback_namespace()
    scene, _, _ = fs.make_scene(fs.scratch("signals"), 12, 2.0)
    rng = random.Random(args.seed)
    results = {}
    k = 0
    while k < args.runs:
        batch = []
        for _ in range(min(args.parallel, args.runs - k)):
            sig = rng.choice([signal.SIGINT, signal.SIGTERM])
            t = threading.Thread(target=one, args=(k, scene, rng.uniform(0, 4.0), sig, results))
            t.start()
            batch.append(t)
            k += 1
        for t in batch:
            t.join()
    codes = [r[0] for r in results.values()]
    bad_exit = [c for c in codes if c != 0]
    tmp_left = sum(1 for r in results.values() if r[1])
    half = sum(1 for r in results.values() if not r[2])
    with_file = sum(1 for r in results.values() if r[3])
    ok = len(results) == args.runs and not bad_exit and tmp_left == 0 and half == 0
    return fs.verdict("signals", ok, runs=len(results), exits_not_0=bad_exit,
                      tmp_left=tmp_left, half_files=half, runs_with_file=with_file)


if __name__ == "__main__":
    raise SystemExit(main())
