#!/usr/bin/env python3
"""Fault run: push clients to a port nobody listens on, to a name that
cannot be resolved and to a server that never reads, beside a healthy one.
The healthy server must get every frame (the stream a listener client gets);
the refused connection must never be reported as connected and, at -v, the
reason must be given; the name is tried again; the server that never reads
is dropped and connected to again."""

import argparse
import socket
import threading
import time

import fault_support as fs


class Server(threading.Thread):
    """Accepts push connections; reads them (healthy) or never does."""

    def __init__(self, reads):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        if not reads:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.reads = reads
        self.connections = []
        self.readers = []
        self.stopping = False
        self.start()

    def run(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections.append(c)
            if self.reads:
                self.readers.append(fs.Reader(c))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seconds", type=float, default=40.0)
    args = ap.parse_args()
    fs.enter_loopback_namespace()
    folder = fs.scratch("push")
    scene, _, _ = fs.make_scene(folder, 12, 2.0, aircraft=200)
    healthy, deaf = Server(True), Server(False)
    refused = fs.free_port()
    listen = fs.free_port()
    name = "no-such-host.invalid"
    prog = fs.Program(folder, ["-v", "-l", "%d:beast" % listen,
                               "-c", "127.0.0.1:%d:beast" % healthy.port,
                               "-c", "127.0.0.1:%d:beast" % deaf.port,
                               "-c", "127.0.0.1:%d:beast" % refused,
                               "-c", "%s:30004:beast" % name],
                      "source %s\nspeed 3\n" % scene)
    ok = prog.wait_count("Decoding started at", 1, 15)
    reference = fs.Reader(fs.connect(listen))
    time.sleep(args.seconds)
    ref_frames = fs.beast_frames(reference.stop())
    lost = prog.count("Lost ")
    code = prog.stop()
    healthy.stopping = deaf.stopping = True
    text = prog.text()
    streams = [r.stop() for r in healthy.readers]
    push_frames = fs.beast_frames(streams[0]) if streams else []
    lines = text.split("\n")
    refused_lines = [l for l in lines if ":%d" % refused in l]
    refused_connected = any("connected to" in l or "disconnected from" in l
                            for l in refused_lines)
    refused_reason = any("refused" in l.lower() for l in refused_lines)
    lookups = sum(1 for l in lines if "Error resolving host: " + name in l)
    deaf_drops = sum(1 for l in lines if "disconnected from 127.0.0.1:%d" % deaf.port in l)
    same = fs.common_span_equal(push_frames, ref_frames)
    ok = (ok and len(healthy.connections) == 1 and same and not refused_connected and
          refused_reason and lookups >= 2 and deaf_drops >= 1 and
          len(deaf.connections) >= 2 and lost == 0 and code == 0)
    return fs.verdict("push_clients", ok, healthy_connections=len(healthy.connections),
                      healthy_frames=len(push_frames), listener_frames=len(ref_frames),
                      healthy_equal_to_listener=same,
                      refused_reported_connected=refused_connected,
                      refused_reason_given=refused_reason, lookups_failed=lookups,
                      deaf_drops=deaf_drops, deaf_connections=len(deaf.connections),
                      lost_lines=lost, exit=code)


if __name__ == "__main__":
    raise SystemExit(main())
