#!/usr/bin/env python3
"""Fault run: a soak at 24 MSPS, real time, with two Beast clients and a
statistics file. Memory, descriptors and threads must stay flat, the two
clients must get the same stream, and no samples may be lost."""

import argparse
import json
import os
import time

import fault_support as fs


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seconds", type=float, default=600.0)
    args = ap.parse_args()
    fs.enter_loopback_namespace()
    folder = fs.scratch("soak")
    scene, period, replies = fs.make_scene(folder, 24, 1.0)
    port = fs.free_port()
    stats = os.path.join(folder, "stats.json")
    prog = fs.Program(folder, ["-v", "-m", "24", "-l", "%d:beast" % port, "-S", stats],
                      "source %s\n" % scene)
    ok = prog.wait_count("Decoding started at", 1, 15)
    clients = [fs.Reader(fs.connect(port)) for _ in range(2)]
    warm = time.monotonic() + min(10.0, args.seconds / 4)
    end = time.monotonic() + args.seconds
    first = None
    samples = []
    lost_buffers = []
    seen = None
    while ok and time.monotonic() < end and prog.proc.poll() is None:
        time.sleep(1)
        now = (prog.fds(), prog.threads(), prog.rss_kb())
        if time.monotonic() >= warm:
            first = first or now
            samples.append(now)
        try:
            stamp = os.stat(stats).st_mtime_ns
            if stamp != seen:
                with open(stats) as f:
                    lost_buffers.append(json.load(f)["lost_buffers"])
                seen = stamp
        except (OSError, ValueError, KeyError):
            pass
    streams = [fs.beast_frames(c.stop()) for c in clients]
    lost_lines = prog.count("Lost ")
    code = prog.stop()
    first = first or (0, 0, 0)
    fds = sorted(set(s[0] for s in samples))
    threads = sorted(set(s[1] for s in samples))
    rss_max = max((s[2] for s in samples), default=0)
    same = fs.common_span_equal(streams[0], streams[1])
    _, known, exact = fs.scene_offset(streams[0], replies, period, 24)
    ok = (ok and len(fds) == 1 and len(threads) == 1 and
          rss_max - first[2] <= max(1024, first[2] // 50) and same and lost_lines == 0 and
          lost_buffers and max(lost_buffers) == 0 and known == exact and code == 0)
    return fs.verdict("soak", ok, seconds=args.seconds, fds=fds, threads=threads,
                      rss_kb_first=first[2], rss_kb_max=rss_max,
                      frames=[len(s) for s in streams], streams_equal=same,
                      at_their_place="%d/%d" % (exact, known),
                      stats_files=len(lost_buffers), lost_buffers=lost_buffers,
                      lost_lines=lost_lines, exit=code)


if __name__ == "__main__":
    raise SystemExit(main())
