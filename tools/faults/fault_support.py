"""Shared by the fault runs: a network namespace with only loopback, the
simulated-receiver build with its scenario, synthesised scenes, TCP clients
and servers on 127.0.0.1, Beast frames, the process's descriptors, threads
and memory, and the verdict line."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build"))
SIM = os.path.join(BUILD, "tools", "tarvik_adsb_sim", "tarvik_adsb_sim")
SYNTH = os.path.join(BUILD, "tools", "synth", "tarvik_synth")


def enter_loopback_namespace():
    """Re-runs this script in a new network namespace holding only loopback
    (unshare -n, or -rn when not root) when one can be made; says which."""
    if os.environ.get("TARVIK_FAULT_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        print("network: own namespace, loopback only", flush=True)
        return
    # As root without a user namespace, so that the program may still raise
    # its threads' priority as it does outside.
    flags = "-n" if os.geteuid() == 0 else "-rn"
    probe = subprocess.run(["unshare", flags, "true"], stderr=subprocess.DEVNULL)
    if probe.returncode == 0:
        env = dict(os.environ, TARVIK_FAULT_NETNS="1")
        argv = [os.path.abspath(sys.argv[0])] + sys.argv[1:]
        os.execvpe("unshare", ["unshare", flags, sys.executable] + argv, env)
    print("network: no namespace could be made; the host's loopback", flush=True)


def scratch(name):
    return tempfile.mkdtemp(prefix="tarvik_fault_%s_" % name)


def make_scene(folder, mhz=12, seconds=1.0, aircraft=50, seed=1):
    """A looped scene: (path, period in samples, [(start sample, hex)])."""
    path = os.path.join(folder, "scene_%d.bin" % mhz)
    table = path + ".txt"
    subprocess.run([SYNTH, "-o", path, "-m", str(mhz), "-d", str(seconds),
                    "-a", str(aircraft), "-s", str(seed), "-t", table], check=True,
                   stdout=subprocess.DEVNULL)
    replies = []
    with open(table) as f:
        for line in f:
            start, _, hexmsg = line.split()
            replies.append((float(start), hexmsg.upper()))
    return path, os.path.getsize(path) // 2, replies


class Program:
    """The simulated-receiver build running with a scenario; standard error
    is kept line by line with the monotonic time each line came."""

    def __init__(self, folder, args, scenario="", stdout=subprocess.DEVNULL):
        self.scenario = os.path.join(folder, "scenario")
        with open(self.scenario, "w") as f:
            f.write(scenario)
        env = dict(os.environ, TARVIK_SIM_SCENARIO=self.scenario)
        self.proc = subprocess.Popen([SIM] + args, env=env, stdout=stdout,
                                     stderr=subprocess.PIPE, cwd=folder)
        self.pid = self.proc.pid
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))

    def count(self, text):
        with self.lock:
            return sum(1 for _, l in self.lines if text in l)

    def text(self):
        with self.lock:
            return "\n".join(l for _, l in self.lines)

    def wait_count(self, text, n, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.count(text) >= n:
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def catches(self, *signals):
        """Whether the program has handlers for these signals (it installs
        them first thing, after the simulator has read its scenario)."""
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("SigCgt:"):
                        mask = int(line.split()[1], 16)
                        return all(mask >> (s - 1) & 1 for s in signals)
        except OSError:
            pass
        return False

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def _status(self, key):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return -1

    def threads(self):
        return self._status("Threads")

    def rss_kb(self):
        return self._status("VmRSS")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.reader.join(5)
        return code


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def connect(port, timeout=10):
    end = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)


class Reader(threading.Thread):
    """Reads a socket to its end (or stop()), keeping every byte."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.data = bytearray()
        self.closed_by_peer = False
        self.stopping = False
        sock.settimeout(0.2)
        self.start()

    def run(self):
        while not self.stopping:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                self.closed_by_peer = True
                break
            if not chunk:
                self.closed_by_peer = True
                break
            self.data += chunk

    def stop(self):
        self.stopping = True
        self.join(5)
        self.sock.close()
        return bytes(self.data)


def beast_frames(data):
    """(12 MHz timestamp, signal, message bytes) of each whole frame of a
    Beast stream; raises ValueError at a framing error."""
    frames = []
    i, n = 0, len(data)
    while i < n:
        if data[i] != 0x1A or i + 1 >= n:
            if data[i] != 0x1A:
                raise ValueError("no frame start at %d" % i)
            break
        kind = data[i + 1]
        if kind not in (0x31, 0x32, 0x33):
            raise ValueError("frame type %02X at %d" % (kind, i))
        want = 7 + {0x31: 2, 0x32: 7, 0x33: 14}[kind]
        body = bytearray()
        j = i + 2
        while j < n and len(body) < want:
            b = data[j]
            if b == 0x1A:
                if j + 1 >= n:
                    break
                if data[j + 1] != 0x1A:
                    raise ValueError("undoubled 0x1A at %d" % j)
                j += 1
            body.append(b)
            j += 1
        if len(body) < want:
            break  # cut at the end of the capture
        frames.append((int.from_bytes(body[:6], "big"), body[6], bytes(body[7:])))
        i = j
    return frames


def scene_offset(frames, replies, period, mhz):
    """The offset most frames share between their sample index and their
    reply's start; how many frames carry a reply of the scene, and how many
    of those sit within 2 samples of one of its places (and one tick of the
    12 MHz clock, coarser than the samples at 24 MSPS)."""
    offset, placed = frame_places(frames, replies, period, mhz)
    known = [d for d in placed if d is not None]
    return offset, len(known), sum(1 for d in known if d <= 2 + mhz / 12.0)


def frame_places(frames, replies, period, mhz):
    """The common offset, and per frame the distance in samples from the
    nearest place of its reply in the scene (None: not a reply of it)."""
    starts = {}
    for start, hexmsg in replies:
        starts.setdefault(hexmsg, []).append(start)
    votes = {}
    samples = []
    for ts12, _, msg in frames:
        s = ts12 * mhz / 12.0
        samples.append((s, msg.hex().upper()))
        for st in starts.get(msg.hex().upper(), []):
            k = round((s - st) % period)
            votes[k] = votes.get(k, 0) + 1
    if not votes:
        return None, [None] * len(frames)
    offset = max(votes, key=votes.get)
    placed = []
    for s, h in samples:
        best = None
        for st in starts.get(h, []):
            d = (s - st - offset) % period
            d = min(d, period - d)
            best = d if best is None else min(best, d)
        placed.append(best)
    return offset, placed


def common_span_equal(a, b):
    """Two frame lists of the same stream taken by two clients: equal from
    the first frame both hold to the end of the shorter."""
    if not a or not b:
        return False
    first = max(a[0][0], b[0][0])
    a2 = [f for f in a if f[0] >= first]
    b2 = [f for f in b if f[0] >= first]
    m = min(len(a2), len(b2))
    return m > 0 and a2[:m] == b2[:m]


def verdict(name, ok, **figures):
    items = " ".join("%s=%s" % (k, v) for k, v in figures.items())
    print("VERDICT %s: %s %s" % (name, "PASS" if ok else "FAIL", items), flush=True)
    return 0 if ok else 1
