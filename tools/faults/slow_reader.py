#!/usr/bin/env python3
"""Fault run: one client stops reading while two others read. The one that
stopped must be dropped, and the other two must get every frame: the same
stream, none lost by the decoder."""

import argparse
import socket
import time

import fault_support as fs


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--timeout", type=float, default=90.0,
                    help="seconds the stalled client has to be dropped")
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
    return fs.verdict("slow_reader", ok, dropped=dropped, seconds_to_drop="%.1f" % waited,
                      healthy_connected=sum(still), frames=[len(s) for s in streams],
                      streams_equal=same, lost_lines=lost,
                      exit=code)


if __name__ == "__main__":
    raise SystemExit(main())
