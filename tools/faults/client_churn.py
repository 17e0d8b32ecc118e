#!/usr/bin/env python3
"""Fault run: clients connect and go away, half closing normally (FIN) and
half with a reset, while a real scene streams and again during silence. The
program's descriptors must come back to their start value."""

import argparse
import random
import socket
import struct
import threading
import time

import fault_support as fs


def churn(port, clients, seed):
    """Each client stays 0 to 4 s (so some are accepted while connected,
    some leave before), reads what comes, and leaves with FIN or reset."""
    rng = random.Random(seed)

    def one(k, stay):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            return
        s.settimeout(0.1)
        end = time.monotonic() + stay
        while time.monotonic() < end:
            try:
                if not s.recv(65536):
                    break
            except socket.timeout:
                pass
            except OSError:
                break
        if k % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    threads = []
    for k in range(clients):
        t = threading.Thread(target=one, args=(k, rng.uniform(0, 4.0)), daemon=True)
        t.start()
        threads.append(t)
        time.sleep(0.02)
    for t in threads:
        t.join(10)


def phase(name, source, clients, settle):
    folder = fs.scratch("churn_" + name)
    scenario = ""
    if source:
        scene, _, _ = fs.make_scene(folder, 12, 2.0)
        scenario = "source %s\n" % scene
    port = fs.free_port()
    prog = fs.Program(folder, ["-v", "-l", "%d:beast" % port, "-l", "%d:avr" % (port + 1)],
                      scenario)
    ok = prog.wait_count("Decoding started at", 1, 15)
    time.sleep(1.5)
    start = prog.fds()
    peak = [start]
    sampling = True

    def sample():
        while sampling:
            peak[0] = max(peak[0], prog.fds())
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    churn(port, clients, 7)
    sampling = False
    sampler.join()
    end = time.monotonic() + settle
    last = prog.fds()
    while last != start and time.monotonic() < end:
        time.sleep(0.2)
        last = prog.fds()
    accepted = prog.count("Client connected from")
    code = prog.stop()
    return ok and last == start and code == 0, dict(
        **{name + "_fds_start": start, name + "_fds_peak": peak[0], name + "_fds_end": last,
           name + "_accepted": accepted, name + "_exit": code})


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--settle", type=float, default=15.0,
                    help="seconds the descriptors have to come back")
    args = ap.parse_args()
    fs.enter_loopback_namespace()
    ok_scene, scene = phase("scene", True, args.clients, args.settle)
    ok_silence, silence = phase("silence", False, args.clients, args.settle)
    return fs.verdict("client_churn", ok_scene and ok_silence, **scene, **silence)


if __name__ == "__main__":
    raise SystemExit(main())
