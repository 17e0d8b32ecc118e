#!/usr/bin/env python3
"""A real peer reading our output: a synthesised scene of aircraft with
callsigns and positions, replayed by file input through a push client into
Debian's dump1090-mutability (network only, on free loopback ports), in Beast
into its Beast input and in AVR into its raw input. Its aircraft.json must
then hold every aircraft of the scene with its callsign, altitude and a
position within 0.5 km. TKAVR into its raw input is shown not to work: the
peer takes none of it.

usage: peer_test.py BUILD_DIR"""

import json
import math
import os
import socket
import subprocess
import sys
import tempfile
import time

PEER = "dump1090-mutability"
REFERENCE = (59.41, 24.83)  # the aircraft fly around this point


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def distance_km(a, b):
    lat1, lon1, lat2, lon2 = map(math.radians, (a[0], a[1], b[0], b[1]))
    h = (math.sin((lat2 - lat1) / 2) ** 2 +
         math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2)
    return 2 * 6371.0 * math.asin(math.sqrt(h))


def wait_listening(port, proc, timeout=10):
    until = time.time() + timeout
    while time.time() < until:
        if proc.poll() is not None:
            raise RuntimeError(f"{PEER} ended: {proc.stderr.read()}")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise RuntimeError(f"{PEER} does not listen on {port}")


def read_aircraft(json_dir):
    try:
        with open(os.path.join(json_dir, "aircraft.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def replay(build, scene, fmt, tmp, positions):
    """Starts a fresh peer, replays the scene into it in fmt; returns the
    peer's aircraft.json once it holds positions aircraft with a position
    (or after 10 s)."""
    json_dir = tempfile.mkdtemp(dir=tmp, prefix=fmt + "_")
    ports = {name: free_port() for name in ("ri", "ro", "bi", "bo", "sbs")}
    peer = subprocess.Popen(
        [PEER, "--net-only", "--net-bind-address", "127.0.0.1",
         "--net-ri-port", str(ports["ri"]), "--net-ro-port", str(ports["ro"]),
         "--net-bi-port", str(ports["bi"]), "--net-bo-port", str(ports["bo"]),
         "--net-sbs-port", str(ports["sbs"]), "--net-heartbeat", "0",
         "--write-json", json_dir, "--write-json-every", "1", "--quiet"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = ports["bi"] if fmt == "beast" else ports["ri"]
        wait_listening(port, peer)
        ours = subprocess.run(
            [os.path.join(build, "app", "tarvik_adsb"), "-v", "-O", fmt,
             "-c", f"127.0.0.1:{port}:{fmt}", "-F", scene],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
        if ours.returncode != 0 or "Push client connected" not in ours.stderr:
            raise RuntimeError(f"replay in {fmt} failed:\n{ours.stderr}")
        # The peer writes its JSON once a second.
        done = time.time()
        doc = None
        while time.time() < done + 10:
            time.sleep(0.5)
            doc = read_aircraft(json_dir)
            if doc and doc.get("now", 0) > done + 1.5 and (
                    sum("lat" in a for a in doc["aircraft"]) >= positions):
                break
        return doc
    finally:
        peer.terminate()
        peer.wait(timeout=10)


def check(doc, truth, fmt):
    failures = []
    if doc is None:
        return [f"{fmt}: no aircraft.json"]
    seen = {a["hex"].upper(): a for a in doc["aircraft"]}
    for address, want in truth.items():
        got = seen.get(address)
        if got is None:
            failures.append(f"{fmt}: {address} missing")
            continue
        if got.get("flight", "").strip() != want["callsign"]:
            failures.append(f"{fmt}: {address} callsign {got.get('flight')!r}, "
                            f"want {want['callsign']!r}")
        if got.get("altitude") != want["altitude"]:
            failures.append(f"{fmt}: {address} altitude {got.get('altitude')}, "
                            f"want {want['altitude']}")
        if "lat" not in got:
            failures.append(f"{fmt}: {address} has no position")
        else:
            d = distance_km((got["lat"], got["lon"]), (want["lat"], want["lon"]))
            if d > 0.5:
                failures.append(f"{fmt}: {address} is {d:.2f} km off")
    # DF 18 replies of the scene's aircraft show as non-transponder
    # addresses ("~" and the address).
    extra = {h for h in seen if h.lstrip("~") not in truth}
    if extra:
        failures.append(f"{fmt}: aircraft not in the scene: {sorted(extra)}")
    return failures


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory(prefix="tarvik_peer_") as tmp:
        scene = os.path.join(tmp, "scene.bin")
        listing = os.path.join(tmp, "aircraft.txt")
        subprocess.run(
            [os.path.join(build, "tools", "synth", "tarvik_synth"), "-o", scene, "-d", "3",
             "-a", "20", "-S", "15:40", "-P", f"{REFERENCE[0]}:{REFERENCE[1]}",
             "-A", listing], check=True)
        truth = {}
        with open(listing) as f:
            for line in f:
                address, callsign, lat, lon, alt = line.split()
                truth[address] = {"callsign": callsign, "lat": float(lat),
                                  "lon": float(lon), "altitude": int(alt)}
        if len(truth) < 20:
            print(f"the scene holds {len(truth)} aircraft, not 20")
            return 1

        failures = []
        for fmt in ("beast", "avr"):
            doc = replay(build, scene, fmt, tmp, len(truth))
            failures += check(doc, truth, fmt)
            if doc is not None:
                print(f"{fmt}: {len(doc['aircraft'])} aircraft, "
                      f"{doc.get('messages')} messages taken by the peer")
        # TKAVR is not a format the peer reads: its raw input takes nothing.
        doc = replay(build, scene, "tkavr", tmp, 0)
        if doc is None:
            failures.append("tkavr: no aircraft.json")
        else:
            print(f"tkavr: {len(doc['aircraft'])} aircraft, "
                  f"{doc.get('messages')} messages taken by the peer")
            if doc["aircraft"] or doc.get("messages", 0) != 0:
                failures.append("tkavr: the peer took frames it is not meant to read")
        for f in failures:
            print("FAIL", f)
        if not failures:
            print(f"peer test passed: {len(truth)} aircraft in Beast and AVR, none in TKAVR")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
