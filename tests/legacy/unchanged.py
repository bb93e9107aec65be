"""The seven legacy programs give the bytes, messages and statuses they gave when these
expectations were recorded: every output file's SHA-256, both standard streams and the
exit status of a table of runs over small inputs made here, with no randomness.

    unchanged.py --build-dir DIR            check (exit 1 naming each difference)
    unchanged.py --build-dir DIR --record   write expected.json anew from DIR's programs
"""
import argparse
import hashlib
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
EXPECTED = HERE / "expected.json"
NPIX, NSLC, NFRAMES, TR = 8, 4, 40, 2.0


class Lcg:
    """A fixed pseudo-random sequence: the same inputs on every machine and Python."""

    def __init__(self, seed):
        self.s = seed

    def next(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) % 2**64
        return (self.s >> 33) / 2**31 - 0.5


def stack(path, nimages, base=1000):
    rng = Lcg(7)
    with open(path, "wb") as f:
        for k in range(nimages):
            f.write(struct.pack(f"<{NPIX * NPIX}h", *[int(base + 40 * math.sin(k * 0.7 + p) + 30 * rng.next() + p)
                                                      for p in range(NPIX * NPIX)]))


def recording(path, tcard, tresp, pulse):
    """Triggers every 0.85 s or so, then breathing at 0.25 Hz, for 100 s (the scan's 80 s and
    a 20 s lead); with `pulse` also the waveform section."""
    rng = Lcg(11)
    trig, t = [], 0.3
    while t < 100:
        trig.append(round(t / tcard))
        t += 0.85 + 0.05 * rng.next()
    resp = [int(2000 + 400 * math.sin(2 * math.pi * 0.25 * k * tresp) + 20 * rng.next())
            for k in range(round(100 / tresp))]
    words = trig + [-9999] + resp
    if pulse:
        words += [-8888] + [int(1000 * math.exp(-0.5 * (((k * tcard) % 0.85 - 0.15) / 0.06) ** 2) + 10 * rng.next())
                            for k in range(round(100 / tcard))]
    Path(path).write_text("\n".join(map(str, words)) + "\n")


def efile(path):
    lines = ["exam = 1234  series = 3", "runnum = 42", f"slquant = {NSLC}", f"num time frames = {NFRAMES}",
             "slice thick = 4", "skip = 1", f"imgsize = {NPIX}", "time/frame = 2000", "pixel size = 3.75",
             "ob_plane = 2", "start_loc= 0 0 60"]
    for s in range(1, NSLC + 1):
        z = 5.0 * (s - 1)
        lines += [f"slice ={s}", f"gw_point1= 0 0 {z:g}", f"gw_point2= 0 10 {z:g}", f"gw_point3= 10 0 {z:g}"]
    Path(path).write_text("\n".join(lines + ["end of header"]) + "\n")


def runs():
    """(name, program, words): words name the inputs made in inputs()."""
    table = []
    for p in "ab":
        rec, pulse = f"rec_{p}", f"pulse_{p}"
        run = ["in", "out", rec, str(NFRAMES), str(NSLC), f"{TR:g}"]
        table += [
            (f"physregr-{p}", f"physregr-{p}", ["-N", str(NPIX), *run]),
            (f"physregr-{p} -b -t 2", f"physregr-{p}", ["-N", str(NPIX), "-b", "-t", "2", *run]),
            (f"physregr-{p} -e -m 1 -w 4", f"physregr-{p}", ["-N", str(NPIX), "-e", "-m", "1", "-w", "4", *run]),
            (f"physregr-{p} pulse", f"physregr-{p}", ["-N", str(NPIX), "in", "out", pulse, str(NFRAMES), str(NSLC), "2"]),
            (f"phasecorr-{p} -O 3", f"phasecorr-{p}", ["-N", str(NPIX), "-O", *run, "3"]),
            (f"phasecorr-{p} -O -C -t 0 1", f"phasecorr-{p}", ["-N", str(NPIX), "-O", "-C", "-t", "0", *run, "1"]),
            (f"phasecorr-{p} pulse 2", f"phasecorr-{p}",
             ["-N", str(NPIX), "-O", "in", "out", pulse, str(NFRAMES), str(NSLC), "2", "2"]),
            (f"phasecorr-{p} too short", f"phasecorr-{p}", ["-N", str(NPIX), "-O", "in", "out", rec, "60", str(NSLC), "2", "3"]),
        ]
    table += [
        ("nifticonv", "nifticonv", ["-I", "in", "E", "out.nii"]),
        ("nifticonv -f 10", "nifticonv", ["-f", "10", "-I", "in", "E", "out.nii"]),
        ("spiralmerge -m 1", "spiralmerge", ["-O", "-N", str(NPIX), "-m", "1", "pairs", "out", str(NFRAMES), str(NSLC)]),
        ("spiralmerge -m 0", "spiralmerge", ["-O", "-N", str(NPIX), "-m", "0", "-w", "wt", "pairs", "out",
                                             str(NFRAMES), str(NSLC)]),
        ("onefsplit", "onefsplit", ["-s", "2", "-e", "3", "in", "img", str(NSLC), str(NFRAMES), str(NPIX)]),
        ("onefsplit -V -o 1 -r", "onefsplit", ["-V", "-o", "1", "-r", "in", "vol", str(NSLC), str(NFRAMES), str(NPIX)]),
        ("usage", "physregr-a", ["in"]),
        ("turkey", "phasecorr-b", ["-q", *["x"] * 7]),
    ]
    return table


def inputs(folder):
    stack(folder / "in", NSLC * NFRAMES)
    stack(folder / "pairs", 2 * NSLC * NFRAMES, base=1500)
    for p, (tcard, tresp) in {"a": (0.01, 0.04), "b": (0.025, 0.025)}.items():
        recording(folder / f"rec_{p}", tcard, tresp, pulse=False)
        recording(folder / f"pulse_{p}", tcard, tresp, pulse=True)
    efile(folder / "E")


def outcome(build, program, words):
    with tempfile.TemporaryDirectory() as d:
        folder = Path(d)
        inputs(folder)
        made_before = {p.name for p in folder.iterdir()}
        exe = build / program.removesuffix("-a").removesuffix("-b") / program
        # argv[0] is the program's bare name, as on a user's PATH: some outputs record it.
        r = subprocess.run([program, *words], executable=str(exe), cwd=folder, capture_output=True,
                           stdin=subprocess.DEVNULL)
        files = {p.name: hashlib.sha256(p.read_bytes()).hexdigest()
                 for p in sorted(folder.iterdir()) if p.name not in made_before}
        for p in ("rec_a", "rec_b", "pulse_a", "pulse_b"):  # the regression tool's series files
            for q in sorted(folder.glob(p + ".*")):
                files[q.name] = hashlib.sha256(q.read_bytes()).hexdigest()
        return {"status": r.returncode, "stdout": r.stdout.decode("utf-8", "replace"),
                "stderr": r.stderr.decode("utf-8", "replace"), "files": files}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", type=Path, required=True)
    ap.add_argument("--record", action="store_true")
    a = ap.parse_args()
    a.build_dir = a.build_dir.resolve()
    got = {name: outcome(a.build_dir, prog, words) for name, prog, words in runs()}
    if a.record:
        EXPECTED.write_text(json.dumps(got, indent=1, sort_keys=True) + "\n")
        print(f"recorded {len(got)} runs")
        return 0
    expected = json.loads(EXPECTED.read_text())
    failed = 0
    for name in expected:
        if got.get(name) != expected[name]:
            failed += 1
            for key in ("status", "stdout", "stderr", "files"):
                if got.get(name, {}).get(key) != expected[name][key]:
                    print(f"{name}: {key} differs:\n  expected {expected[name][key]!r}\n  got      {got.get(name, {}).get(key)!r}")
    print(f"{len(expected) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
