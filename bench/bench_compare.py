#!/usr/bin/env python3
"""Runs the comparison tools/bench_compare.sh has built: see that script."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import time


def run(cmd, cores, capture=False):
    """Wall and CPU seconds (user + system) of one pinned run, stdout and peak
    resident memory in MiB."""
    start = time.monotonic()
    proc = subprocess.Popen(["taskset", "-c", cores] + cmd,
                            stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    out = proc.stdout.read().decode() if capture else ""
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        raise SystemExit(f"failed ({status}): {' '.join(cmd)}")
    return (time.monotonic() - start, usage.ru_utime + usage.ru_stime, out,
            usage.ru_maxrss / 1024)


def medians(cmds, cores, runs):
    """Each command run `runs` times, interleaved; medians of wall and CPU,
    and the largest peak memory."""
    results = [[] for _ in cmds]
    for _ in range(runs):
        for i, cmd in enumerate(cmds):
            wall, cpu, _, rss = run(cmd, cores)
            results[i].append((wall, cpu, rss))
    return [(statistics.median(x[0] for x in r), statistics.median(x[1] for x in r),
             max(x[2] for x in r)) for r in results]


def settle(work):
    """Drops the scenes from the page cache and reads each once in 16 MiB
    reads, as a recording read from disk is cached. Left cached as whatever
    wrote or last read them left them, scenes were held in small pieces:
    mapping those, and the misses of the translation buffer while reading
    them, cost this program about a third more CPU on one core."""
    for name in sorted(os.listdir(work)):
        if not name.endswith((".bin", ".iq")):
            continue
        with open(f"{work}/{name}", "rb") as f:
            os.fsync(f.fileno())
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
            while f.read(1 << 24):
                pass


def file_input(a, trees):
    print(f"\nFile input, {a.seconds:g} s scenes, pinned to cores {a.cores}, "
          f"median of {a.runs} runs (x real time, CPU-s per signal-second, largest peak "
          f"resident memory)")
    print(f"{'scene':<10}{'filter':>7}  {'before x':>9} {'cpu/s':>7} {'MiB':>5}"
          f"  {'after x':>9} {'cpu/s':>7} {'MiB':>5}")
    for mhz in (12, 20, 24):
        for scene in ("dense", "sparse"):
            for pf in ("4", "60"):
                path = f"{a.work}/{scene}{mhz}.bin"
                cmds = [[f"{t}/app/tarvik_adsb", "-F", path, "-m", str(mhz), "-e", pf]
                        for t in trees]
                (bw, bc, bm), (aw, ac, am) = medians(cmds, a.cores, a.runs)
                s = a.seconds
                print(f"{scene}-{mhz:<4}{'-e ' + pf:>7}  {s / bw:8.1f}x {bc / s:7.4f} {bm:5.1f}"
                      f"  {s / aw:8.1f}x {ac / s:7.4f} {am:5.1f}")


def memory(a, trees):
    """Peak memory of file input on a recording four times as long."""
    path = f"{a.work}/dense24x4.bin"
    if not os.path.exists(path):
        with open(path, "wb") as out:
            for _ in range(4):
                with open(f"{a.work}/dense24.bin", "rb") as part:
                    shutil.copyfileobj(part, out, 1 << 24)
        settle(a.work)
    cmds = [[f"{t}/app/tarvik_adsb", "-F", path, "-m", "24"] for t in trees]
    (_, _, bm), (_, _, am) = medians(cmds, a.cores, a.runs)
    size = os.path.getsize(path) / (1 << 20)
    print(f"\nPeak resident memory of file input, dense-24 repeated to {4 * a.seconds:g} s "
          f"({size:.0f} MiB): before {bm:.1f} MiB, after {am:.1f} MiB")


def replay_totals(tree, args, a):
    """Median of decode_replay -q: candidates, messages, CPU-s."""
    outs = [run([f"{tree}/decode_replay", "-q"] + args, a.cores, True)[2].split()
            for _ in range(a.runs)]
    cpu = statistics.median(float(o[3]) for o in outs)
    return int(outs[0][1]), int(outs[0][2]), cpu


def per_candidate(a, trees):
    print("\nParser alone (decode_replay), dense-24: the cost of a candidate is the CPU time "
          "between -e 4 and -e 60 over the candidates the search finds between them (99 % "
          "noise; counted by the first tree, as a search that drops candidates early counts "
          "only what it keeps)")
    path = f"{a.work}/dense24.bin"
    found = None
    for name, tree in zip(("before", "after"), trees):
        c4, m4, t4 = replay_totals(tree, ["-m", "24", "-e", "4", path], a)
        c60, m60, t60 = replay_totals(tree, ["-m", "24", "-e", "60", path], a)
        if found is None:
            found = (c4, c60)
        ns = (t60 - t4) / (found[1] - found[0]) * 1e9
        print(f"{name:<7} -e 4: {c4} candidates kept, {m4} messages, {t4 / a.seconds:.4f} "
              f"CPU-s/s; -e 60: {c60} kept, {m60} messages, {t60 / a.seconds:.4f} CPU-s/s; "
              f"{ns:.1f} ns per candidate, {t60 / found[1] * 1e9:.1f} ns per candidate in all "
              f"at -e 60")


def peer(a, trees):
    exe = shutil.which("dump1090-mutability")
    if not exe:
        print("\ndump1090-mutability is not installed: no peer comparison")
        return
    print("\nAgainst dump1090-mutability on the same scenes as 2.4 MSPS UC8 I/Q "
          "(CPU-s per signal-second, median)")
    # On the whole list this program runs all its workers; on two cores, one
    # worker and the caller.
    cpus = core_list(a.cores)
    core_sets = [a.cores] + ([f"{cpus[0]},{cpus[1]}"] if len(cpus) > 2 else [])
    for cores in core_sets:
        print(f"cores {cores}:")
        for mhz in (12, 24):
            for scene in ("dense", "sparse"):
                path = f"{a.work}/{scene}{mhz}"
                cmds = [[exe, "--ifile", path + ".iq", "--iformat", "UC8", "--quiet"]]
                cmds += [[f"{t}/app/tarvik_adsb", "-F", path + ".bin", "-m", str(mhz)]
                         for t in trees]
                (_, pc, _), (_, bc, _), (_, ac, _) = medians(cmds, cores, a.runs)
                s = a.seconds
                print(f"  {scene}-{mhz}: peer {pc / s:.4f}, before {bc / s:.4f} "
                      f"({bc / pc:.2f}x), after {ac / s:.4f} ({ac / pc:.2f}x)")


def core_list(spec):
    """The CPU numbers of a taskset list such as 0-5 or 0,2,4."""
    cpus = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        cpus += range(int(lo), int(hi or lo) + 1)
    return cpus


def side_by_side(cmd, cpus):
    """CPU seconds of copies of cmd run at once, one pinned to each CPU."""
    procs = [subprocess.Popen(["taskset", "-c", str(c)] + cmd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) for c in cpus]
    cpu = []
    for proc in procs:
        _, status, usage = os.wait4(proc.pid, 0)
        if status != 0:
            raise SystemExit(f"failed ({status}): {' '.join(cmd)}")
        cpu.append(usage.ru_utime + usage.ru_stime)
    return cpu


def host(a, trees):
    """What the same work costs on one core alone, on one core while the other
    cores of the list run copies of it, and spread over all of them: on a
    shared host the cores slow each other down whatever the program does."""
    cpus = core_list(a.cores)
    s = a.seconds
    print(f"\nHost: this tree on dense-24 at -e 4, CPU-s per signal-second, median of "
          f"{a.runs} runs (one copy on core {cpus[0]} alone; {len(cpus)} copies at once, one "
          f"per core of {a.cores}; one process on all of them)")
    cmd = [f"{trees[1]}/app/tarvik_adsb", "-F", f"{a.work}/dense24.bin", "-m", "24"]
    alone, each, spread = [], [], []
    for _ in range(a.runs):
        alone.append(run(cmd, str(cpus[0]))[1])
        each += side_by_side(cmd, cpus)
        spread.append(run(cmd, a.cores)[1])
    med = statistics.median
    print(f"one core alone {med(alone) / s:.4f}; copies side by side {med(each) / s:.4f} "
          f"each (from {min(each) / s:.4f} to {max(each) / s:.4f}); one process on all "
          f"{med(spread) / s:.4f}")
    peer_exe = shutil.which("dump1090-mutability")
    if peer_exe:
        # The peer runs on one thread: on one core each, both pay the same host.
        for mhz in (12, 24):
            path = f"{a.work}/dense{mhz}"
            cmds = [[peer_exe, "--ifile", path + ".iq", "--iformat", "UC8", "--quiet"],
                    [f"{trees[1]}/app/tarvik_adsb", "-F", path + ".bin", "-m", str(mhz)]]
            (_, pc, _), (_, oc, _) = medians(cmds, str(cpus[0]), a.runs)
            print(f"dense-{mhz} on core {cpus[0]} alone: dump1090-mutability {pc / s:.4f}, "
                  f"this tree {oc / s:.4f} ({oc / pc:.2f}x)")


def live(a, trees):
    print("\nLive mode through the simulated receiver (tarvik_live_bench, 10 s after 2 s "
          "warm-up; % of one core in all / without the receiver's event thread)")
    pattern = re.compile(r"cpu: ([\d.]+) % of one core in all; ([\d.]+) %")
    first = int(re.match(r"\d+", a.cores).group(0))
    for cores in (a.cores, f"{first},{first + 1}", f"{first}"):
        for mhz in (12, 20, 24):
            row = []
            for tree in trees:
                out = run([f"{tree}/tools/tarvik_adsb_sim/tarvik_live_bench", "-m", str(mhz),
                           "-d", "10", "-w", "2"], cores, True)[2]
                m = pattern.search(out)
                lost = re.search(r"lost-sample reports: (\d+)", out)
                lat = re.search(r"median ([\d.]+) ms", out)
                row.append(f"{m.group(1)} / {m.group(2)} %, lost {lost.group(1)}, "
                           f"latency median {lat.group(1) if lat else '?'} ms")
            print(f"cores {cores:<8} {mhz} MSPS: before {row[0]}; after {row[1]}")


def stages(a, trees):
    if not shutil.which("perf"):
        return
    data = f"{a.work}/perf.data"
    subprocess.run(["taskset", "-c", a.cores, "perf", "record", "-q", "-o", data,
                    f"{trees[1]}/app/tarvik_adsb", "-F", f"{a.work}/dense24.bin", "-m", "24"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    rep = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "symbol"],
                         capture_output=True, text=True).stdout
    # First match wins.
    groups = {"rectifier": r"rectify",
              "screen": r"screen<",
              "bit decisions": r"decide_bits",
              "search: bits, format, parity": r"search_slice|fetch_task",
              "search: rejections and levels moved from the decoder":
                  r"validate_may_deliver|validate_screen|fetch_drop_rejected|measure_signal_with|"
                  r"signal_sums",
              "decoder: validation, whitelist, delivery":
                  r"validate|whitelist|measure_signal|emit_message|deliver|decode_task|"
                  r"search1|search2|compute_syndrome|correct_",
              "worker pool, wake-ups and sleeps":
                  r"threadpool|run_one|futex|pthread|lll_lock|raw_spin|finish_task_switch|"
                  r"clock_gettime|schedule",
              "file reading": r"copy_to_iter|copy_page|filemap|folio|page_fault|ext4|memcg|"
                              r"readpages|read_pages|get_user_pages|follow_page_pte|pte_offset|"
                              r"vm_normal_page|unmap_page_range|smp_call_function|page_cache"}
    share = {g: 0.0 for g in groups}
    other = 0.0
    for line in rep.splitlines():
        m = re.match(r"\s+([\d.]+)%\s+\[.\]\s+(.*)", line)
        if not m:
            continue
        pct, sym = float(m.group(1)), m.group(2)
        for g, pat in groups.items():
            if re.search(pat, sym):
                share[g] += pct
                break
        else:
            other += pct
    print("\nStage shares after the change, dense-24 at -e 4 (perf samples):")
    for g, pct in share.items():
        print(f"  {g:<54}{pct:5.1f} %")
    print(f"  {'other':<54}{other:5.1f} %")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--cores", required=True)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--ref", default="main")
    p.add_argument("--only", default="file,memory,candidate,peer,host,live,stages")
    a = p.parse_args()
    trees = [f"{a.work}/before/build", f"{a.work}/after"]
    print(f"before: {a.ref}; after: this tree")
    settle(a.work)
    sections = {"file": file_input, "memory": memory, "candidate": per_candidate, "peer": peer,
                "host": host, "live": live, "stages": stages}
    for name in a.only.split(","):
        sections[name](a, trees)


main()
