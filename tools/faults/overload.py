#!/usr/bin/env python3
"""Fault run: the program on one CPU at 24 MSPS, real time, with busy loops
put on the same CPU for a while, on and off. Lost samples must be counted,
every frame must keep its place in the sample stream across the losses, and
when the load goes the losses must stop while frames keep coming."""

import argparse
import os
import signal
import subprocess
import sys
import time

import fault_support as fs


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--loops", type=int, default=32, help="busy loops beside the program")
    ap.add_argument("--load-seconds", type=float, default=10.0)
    args = ap.parse_args()
    fs.enter_loopback_namespace()
    folder = fs.scratch("overload")
    scene, period, replies = fs.make_scene(folder, 24, 1.0)
    cpu = min(os.sched_getaffinity(0))
    port = fs.free_port()
    prog = fs.Program(folder, ["-v", "-m", "24", "-l", "%d:beast" % port],
                      "source %s\nspeed 1\ncpus 1\n" % scene)
    ok = prog.wait_count("Decoding started at", 1, 15)
    client = fs.Reader(fs.connect(port))
    time.sleep(4)
    # Above the decoder's workers, below the threads that move the samples
    # (where the priority can be raised: as root).
    nice = -5 if os.geteuid() == 0 else 0
    busy = "import os\nos.sched_setaffinity(0, {%d})\nos.nice(%d)\nwhile True: pass\n" % (
        cpu, nice)
    loops = [subprocess.Popen([sys.executable, "-c", busy]) for _ in range(args.loops)]
    # On and off every half second: the receiver catches up after each
    # stretch of starvation faster than the decoder can follow.
    end = time.monotonic() + args.load_seconds
    while time.monotonic() < end:
        time.sleep(0.5)
        for p in loops:
            p.send_signal(signal.SIGSTOP)
        time.sleep(0.5)
        for p in loops:
            p.send_signal(signal.SIGCONT)
    for p in loops:
        p.kill()
        p.wait()
    lost_loaded = prog.count("Lost ")
    time.sleep(3)  # the backlog goes
    lost_settled = prog.count("Lost ")
    after = fs.Reader(fs.connect(port))
    time.sleep(8)
    lost_end = prog.count("Lost ")
    safety_net = prog.count("Dropped samples more than 20 times")
    frames = fs.beast_frames(client.stop())
    late = fs.beast_frames(after.stop())
    code = prog.stop()
    # At its place: within half a bit of its reply's start. Losses lower the
    # preamble filter (the safety net), and a weak reply may then be taken
    # from another of its detections a few samples away; a clock that lost
    # count would be off by whole blocks.
    half_bit = 12
    _, places = fs.frame_places(frames, replies, period, 24)
    known = [d for d in places if d is not None]
    exact = sum(1 for d in known if d <= half_bit)
    worst = max(known, default=0)
    _, late_places = fs.frame_places(late, replies, period, 24)
    late_known = [d for d in late_places if d is not None]
    late_exact = sum(1 for d in late_known if d <= half_bit)
    ok = (ok and lost_loaded > 0 and known and exact == len(known) and
          lost_end == lost_settled and late_known and late_exact == len(late_known) and
          code == 0)
    return fs.verdict("overload", ok, loss_lines_under_load=lost_loaded, safety_net=safety_net,
                      loss_lines_after=lost_end - lost_settled, frames=len(frames),
                      frames_of_the_scene=len(known), at_their_place=exact,
                      largest_distance_samples="%.1f" % worst,
                      frames_after_recovery=len(late), after_at_their_place=late_exact,
                      after_of_the_scene=len(late_known),
                      exit=code)


if __name__ == "__main__":
    raise SystemExit(main())
