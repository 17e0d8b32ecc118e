#!/usr/bin/env python3
"""Fault run: the receiver is unplugged and plugged in again, many times in
one run. Descriptors, threads and memory after the first restarts must equal
those at the end, and frames must flow after the last replug."""

import argparse
import signal
import time

import fault_support as fs


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--cycles", type=int, default=100)
    ap.add_argument("--period-ms", type=int, default=2400, help="one unplug/replug cycle")
    args = ap.parse_args()
    fs.enter_loopback_namespace()
    folder = fs.scratch("unplug")
    scene, _, _ = fs.make_scene(folder, 12, 2.0)
    lines = ["source %s" % scene]
    # A quiet stretch after the fifth cycle, where the first figures are
    # taken while the receiver streams as it does after the last one.
    first, quiet = 1500, 4000
    for k in range(args.cycles):
        t = first + k * args.period_ms + (quiet if k >= 5 else 0)
        lines += ["at %d unplug" % t, "at %d replug" % (t + 300)]
    # Keeps the simulator's fault thread to the end, so that thread counts
    # compare the program's threads alone.
    lines.append("at 999999999 unstall")
    port = fs.free_port()
    prog = fs.Program(folder, ["-v", "-l", "%d:beast" % port], "\n".join(lines) + "\n")
    limit = (first + quiet + args.cycles * args.period_ms) / 1000 + 30
    ok = prog.wait_count("Decoding started at", 1, 15)
    early = None
    end = time.monotonic() + limit
    while ok and time.monotonic() < end:
        starts = prog.count("Decoding started at")
        if early is None and starts >= 6:
            time.sleep(1.5)
            early = (prog.fds(), prog.threads(), prog.rss_kb())
        if starts >= args.cycles + 1:
            break
        if prog.proc.poll() is not None:
            break
        time.sleep(0.1)
    restarts = prog.count("Decoding started at") - 1
    running = prog.proc.poll() is None
    frames = 0
    late = (0, 0, 0)
    if running and restarts >= args.cycles:
        time.sleep(1.5)
        late = (prog.fds(), prog.threads(), prog.rss_kb())
        client = fs.Reader(fs.connect(port))
        time.sleep(3)
        frames = len(fs.beast_frames(client.stop()))
    code = prog.stop(signal.SIGTERM)
    early = early or (0, 0, 0)
    rss_grew = late[2] - early[2]
    ok = (running and restarts >= args.cycles and early[0] == late[0] and
          early[1] == late[1] and rss_grew <= max(1024, early[2] // 50) and frames > 0 and
          code == 0)
    return fs.verdict("unplug_replug", ok, restarts=restarts,
                      fds_after_5=early[0], fds_end=late[0],
                      threads_after_5=early[1], threads_end=late[1],
                      rss_kb_after_5=early[2], rss_kb_end=late[2],
                      frames_after_last_replug=frames, exit=code)


if __name__ == "__main__":
    raise SystemExit(main())
