"""tools/stats_plot/tarvik_stats_plot on the statistics file of a synthesised
scene, on a file with empty histograms, on several periods and on files that
are not statistics files.

usage: stats_plot_test.py TOOL SYNTH PROGRAM STATS_JSON [unittest arguments]
(TOOL the plot tool, SYNTH tarvik_synth, PROGRAM tarvik_adsb, STATS_JSON a
statistics file with a real "now")."""

import copy
import importlib.machinery
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOOL = SYNTH = PROGRAM = KNOWN = None

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run_tool(*args, cwd=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=cwd, timeout=120)


def load_tool():
    loader = importlib.machinery.SourceFileLoader("tarvik_stats_plot", TOOL)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def known():
    with open(KNOWN) as f:
        return json.load(f)


def write_json(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f)


class Scratch(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="stats_plot_")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def assert_drawn(self, result, base):
        """Status 0, nothing said, a PNG and an SVG at base; returns the SVG text."""
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.stdout, "")
        with open(base + ".png", "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], PNG_SIGNATURE)
        self.assertEqual(png[12:16], b"IHDR")
        width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
        self.assertGreater(width, 500)
        self.assertGreater(height, 500)
        root = ET.parse(base + ".svg").getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        with open(base + ".svg") as f:
            return f.read()


def texts(svg):
    """The texts of the picture: the SVG writer puts each one in a comment."""
    return re.findall(r"<!-- (.*?) -->", svg)


def percentile_line(svg, n):
    lines = [m for m in (re.fullmatch(r"p5 (\S+)  median (\S+)  p95 (\S+)", t)
                         for t in texts(svg)) if m]
    return [float(x) for x in lines[n].groups()]


class SynthesisedScene(Scratch):
    def test_scene_is_drawn_from_its_statistics(self):
        scene, stats = self.path("scene.bin"), self.path("stats.json")
        subprocess.run([SYNTH, "-o", scene, "-d", "1", "-a", "30"], check=True,
                       capture_output=True, timeout=120)
        subprocess.run([PROGRAM, "-F", scene, "-S", stats], check=True,
                       capture_output=True, timeout=120)
        with open(stats) as f:
            doc = json.load(f)
        df = doc["df_counts"]
        self.assertGreater(df[17], 100)

        svg = self.assert_drawn(run_tool(stats, "-o", self.path("pic")), self.path("pic"))
        t = texts(svg)
        self.assertIn("messages: %d (DF 17: %d)" % (sum(df), df[17]), t)
        self.assertIn("most aircraft: %d" % doc["max_aircraft_count"], t)
        # The bar labels, in order of downlink format.
        labels = [int(x) for x in t if re.fullmatch(r" \d+", x)]
        self.assertEqual(labels, [n for n in df if n])
        # Percentiles from the buckets agree with the program's own summaries.
        for n, key in enumerate(("rssi", "snr", "noise")):
            want = [doc[key][q] for q in ("p5", "median", "p95")]
            for got, w in zip(percentile_line(svg, n), want):
                self.assertAlmostEqual(got, w, delta=0.051, msg=key)

        # Only the SVG when the name says so, and the same bytes again.
        self.assertEqual(run_tool(stats, "-o", self.path("again.svg")).returncode, 0)
        self.assertFalse(os.path.exists(self.path("again.png")))
        with open(self.path("again.svg")) as f:
            self.assertEqual(f.read(), svg)


class EmptyHistograms(Scratch):
    def test_all_zero_file_is_drawn(self):
        doc = known()
        doc["now"] = 0.0
        for key, n in (("df_counts", 32), ("rssi_buckets", 90), ("snr_buckets", 90),
                       ("noise_buckets", 90), ("preamble_filter_buckets", 61)):
            doc[key] = [0] * n
        for key in ("rssi", "snr", "noise", "preamble_filter_stats"):
            doc[key] = {q: 0 for q in doc[key]}
        doc["max_aircraft_count"] = doc["lost_buffers"] = 0
        write_json(self.path("zero.json"), doc)
        svg = self.assert_drawn(run_tool("zero.json", cwd=self.dir), self.path("tarvik_stats"))
        t = texts(svg)
        self.assertEqual(t.count("no DF 17 messages"), 3)
        self.assertIn("no messages", t)
        self.assertIn("no blocks", t)
        self.assertIn("messages: 0 (DF 17: 0)", t)


class SeveralFiles(Scratch):
    def test_periods_in_any_order_are_drawn_over_time(self):
        base = known()
        nows = [1797512345.4, 1797512405.4, 1797512465.5, 1797512645.0, 1797512705.0]
        names = []
        for i in (3, 0, 4, 2, 1):
            doc = copy.deepcopy(base)
            doc["now"] = nows[i]
            doc["df_counts"] = [c * (i + 1) for c in base["df_counts"]]
            names.append(self.path("p%d.json" % i))
            write_json(names[-1], doc)
        svg = self.assert_drawn(run_tool(*names, "-o", self.path("pic")), self.path("pic"))
        t = texts(svg)
        self.assertIn("5 periods, 2026-12-17 12:59 to 2026-12-17 13:05 UTC", t)
        self.assertIn("messages: %d (DF 17: %d)" % (15 * sum(base["df_counts"]),
                                                   15 * base["df_counts"][17]), t)
        self.assertIn("blocks with lost samples: %d" % (5 * base["lost_buffers"]), t)
        self.assertIn("Message rate", t)
        self.assertIn("Noise floor (DF 17)", t)

    def test_message_rate_needs_a_known_period(self):
        tool = load_tool()
        cases = [
            ("one file", [100.0], [60], [None]),
            ("regular periods", [100.0, 160.0, 220.0], [60, 120, 30], [None, 2.0, 0.5]),
            # A run's first period is 15 s.
            ("short period", [100.0, 115.0, 175.0, 235.0], [9, 30, 60, 120],
             [None, 2.0, 1.0, 2.0]),
            ("a gap", [100.0, 160.0, 220.0, 400.0, 460.0], [1, 60, 60, 60, 60],
             [None, 1.0, 1.0, None, 1.0]),
            ("two files, far apart", [0.5, 3600.5], [60, 7200], [None, 2.0]),
        ]
        for name, nows, counts, want in cases:
            self.assertEqual(tool.message_rates(nows, counts), want, name)

        docs, paths = tool.order_periods([{"now": 3.0}, {"now": 1.0}, {"now": 2.0}],
                                         ["c", "a", "b"])
        self.assertEqual([d["now"] for d in docs], [1.0, 2.0, 3.0])
        self.assertEqual(paths, ["a", "b", "c"])


class BadInputs(Scratch):
    def test_each_bad_file_gets_one_message_and_status_1(self):
        doc = known()

        def changed(**kw):
            d = copy.deepcopy(doc)
            for k, v in kw.items():
                if v is None:
                    del d[k]
                else:
                    d[k] = v
            return json.dumps(d)

        short = doc["rssi_buckets"][:89]
        cases = [
            ("not_json.json", "*8D4840D6202CC371C32CE0576098;\n",
             "not a statistics file (not JSON: Expecting value at line 1 column 1)"),
            ("empty.json", "", "not a statistics file (not JSON:"),
            ("binary.bin", b"\xff\xfe\x00\x01", "not a statistics file (not UTF-8 text)"),
            ("cut.json", json.dumps(doc)[:500], "not a statistics file (not JSON:"),
            ("array.json", "[1, 2, 3]", "not a statistics file (the JSON is not an object)"),
            ("other.json", '{"aircraft": [], "messages": 12}',
             'not a statistics file (no "now", "gain", "preamble_filter"'),
            ("no_df.json", changed(df_counts=None), 'not a statistics file (no "df_counts")'),
            ("short.json", changed(rssi_buckets=short), '"rssi_buckets" has 89 entries, not 90'),
            ("long_df.json", changed(df_counts=[0] * 33), '"df_counts" has 33 entries, not 32'),
            ("negative.json", changed(snr_buckets=[-1] + doc["snr_buckets"][1:]),
             '"snr_buckets" holds a value that is not a count'),
            ("text.json", changed(preamble_filter_buckets=["4"] * 61),
             '"preamble_filter_buckets" holds a value that is not a count'),
            ("now_text.json", changed(now="yesterday"), '"now" is not a number'),
            ("now_far.json", changed(now=1e20),
             '"now" is not a time in seconds since the epoch'),
            ("nested.json", "[" * 100000, "not a statistics file (JSON nested too deeply)"),
            ("noise_cut.json", changed(noise={"median": 3.5}),
             '"noise" is not an object of the numbers min, p5, q1, median, q3, p95, max'),
            ("missing.json", None, "cannot read: No such file or directory"),
        ]
        for name, content, want in cases:
            path = self.path(name)
            if isinstance(content, str):
                with open(path, "w") as f:
                    f.write(content)
            elif content is not None:
                with open(path, "wb") as f:
                    f.write(content)
            r = run_tool(KNOWN, path, "-o", self.path("out"))
            self.assertEqual(r.returncode, 1, name)
            self.assertEqual(r.stdout, "", name)
            self.assertEqual(r.stderr.count("\n"), 1, name + ": " + r.stderr)
            self.assertTrue(r.stderr.startswith("tarvik_stats_plot: %s: %s" % (path, want)),
                            name + ": " + r.stderr)
            self.assertEqual(os.listdir(self.dir).count("out.png"), 0, name)

    def test_periods_that_cannot_be_placed_in_time(self):
        doc = known()
        write_json(self.path("a.json"), doc)
        write_json(self.path("b.json"), doc)
        doc["now"] = 0.0
        write_json(self.path("file_input.json"), doc)
        cases = [
            (["a.json", "file_input.json"],
             'file_input.json: "now" is 0.0 (statistics of file input): it cannot be '
             'placed in time among several files'),
            (["a.json", "b.json"], 'b.json: the same "now" as a.json'),
        ]
        for names, want in cases:
            r = run_tool(*names, cwd=self.dir)
            self.assertEqual(r.returncode, 1, names)
            self.assertEqual(r.stderr, "tarvik_stats_plot: %s\n" % want)
            self.assertFalse(os.path.exists(self.path("tarvik_stats.png")))

    def test_command_line_and_output_errors(self):
        r = run_tool("--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("usage: tarvik_stats_plot"))
        r = run_tool()
        self.assertEqual(r.returncode, 2)
        self.assertIn("the following arguments are required: FILE", r.stderr)
        # Without site packages, as on a machine without python3-matplotlib.
        r = subprocess.run(["/usr/bin/python3", "-S", TOOL, KNOWN, "-o", self.path("pic")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "tarvik_stats_plot: needs matplotlib "
                         "(Debian: apt install python3-matplotlib)\n")
        self.assertEqual(os.listdir(self.dir), [])
        out = self.path("no_such_folder/pic.png")
        r = run_tool(KNOWN, "-o", out)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr,
                         "tarvik_stats_plot: %s: cannot write: No such file or directory\n" % out)


if __name__ == "__main__":
    TOOL, SYNTH, PROGRAM, KNOWN = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
