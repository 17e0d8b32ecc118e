#!/usr/bin/env python3
"""Fault run: one client stops reading while two others read. The one that
stopped must be dropped, and the other two must get every frame: the same
stream, none lost by the decoder. Then standard output as the reader: one
that stops reading must not hold the decoder up (statistics files keep
coming, SIGTERM ends the program with status 0), and one that goes away
ends the program in order with status 0."""

import argparse
import json
import os
import socket
import subprocess
import time

import fault_support as fs


def stdout_stalled(scene, seconds):
    """TKAVR to a pipe nobody reads, at five times real time: the sample
    clock must go on (a statistics file per 60 s of samples)."""
    folder = fs.scratch("stdout_stalled")
    read_end, write_end = os.pipe()
    prog = fs.Program(folder, ["-S", "stats.json"], "source %s\nspeed 5\n" % scene,
                      stdout=write_end)
    os.close(write_end)
    stamps = set()
    end = time.monotonic() + seconds
    while time.monotonic() < end and prog.proc.poll() is None:
        try:
            with open(os.path.join(folder, "stats.json")) as f:
                stamps.add(json.load(f)["now"])
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.5)
    running = prog.proc.poll() is None
    code = prog.stop(timeout=15)
    os.close(read_end)
    # 15 s then every 60 s of samples; one less for the start-up and the
    # pace of a loaded machine (a decoder held up writes none after the first).
    want = max(2, int((seconds * 5 - 15) // 60) - 1)
    return running and len(stamps) >= want and code == 0, len(stamps), code


def stdout_gone(scene):
    """TKAVR to a reader that takes a little and goes away."""
    folder = fs.scratch("stdout_gone")
    prog = fs.Program(folder, [], "source %s\n" % scene, stdout=subprocess.PIPE)
    got = prog.proc.stdout.read(50)
    prog.proc.stdout.close()
    try:
        code = prog.proc.wait(15)
    except subprocess.TimeoutExpired:
        code = "running"
    prog.stop()
    return len(got) == 50 and code == 0, code


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--timeout", type=float, default=90.0,
                    help="seconds the stalled client has to be dropped")
    ap.add_argument("--stdout-seconds", type=float, default=40.0,
                    help="seconds with a standard output nobody reads")
    args = ap.parse_args()
    fs.enter_loopback_namespace()
    folder = fs.scratch("slow_reader")
    scene, _, _ = fs.make_scene(folder, 12, 2.0, aircraft=200)
    port = fs.free_port()
    prog = fs.Program(folder, ["-v", "-l", "%d:beast" % port],
                      "source %s\nspeed 3\n" % scene)
    ok = prog.wait_count("Decoding started at", 1, 15)
    healthy = [fs.Reader(fs.connect(port)) for _ in range(2)]
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", port))
    local = "127.0.0.1:%d" % stalled.getsockname()[1]
    end = time.monotonic() + args.timeout
    dropped = False
    while ok and not dropped and time.monotonic() < end:
        dropped = prog.count("Client disconnected " + local) > 0
        time.sleep(0.2)
    waited = args.timeout - (end - time.monotonic())
    time.sleep(2)  # frames after the drop too
    still = [not h.closed_by_peer for h in healthy]
    streams = [fs.beast_frames(h.stop()) for h in healthy]
    stalled.close()
    lost = prog.count("Lost ")
    code = prog.stop()
    same = fs.common_span_equal(streams[0], streams[1])
    ok = ok and dropped and all(still) and same and lost == 0 and code == 0
    ok_stalled, files, stalled_code = stdout_stalled(scene, args.stdout_seconds)
    ok_gone, gone_code = stdout_gone(scene)
    return fs.verdict("slow_reader", ok and ok_stalled and ok_gone, dropped=dropped,
                      seconds_to_drop="%.1f" % waited, healthy_connected=sum(still),
                      frames=[len(s) for s in streams], streams_equal=same, lost_lines=lost,
                      exit=code, stdout_stalled_stats_files=files,
                      stdout_stalled_exit=stalled_code, stdout_gone_exit=gone_code)


if __name__ == "__main__":
    raise SystemExit(main())
