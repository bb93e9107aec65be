"""physconv on scipy's clinical ECG record under the scanner's slice-locked gradient
artefacts, 15 x its R amplitude from the recording's first sample: with the run's slice
times (-T), and found from their own repetition, at 1 kHz and at 5 kHz. Beats are scored
against the reviewed reference (data/clinical_ecg_reference.tsv) within 50 ms."""
import gzip
import json
import math
import random
import re
import subprocess

import pytest

from test_clinical_ecg import artefacts, program, record, reference, stored_beats  # noqa: F401

FS0 = 360.0  # the record's own rate
TR = 2.0
NFRAMES = 149  # the scan ends at 298 s, within the 300 s record
NSLC = 36  # 55.6 ms apart: no whole number of samples at either rate
TOLERANCE = 0.050


def slice_times():
    """Interleaved acquisition: odd slices first, then even, as the times file lists them
    slice by slice."""
    order = list(range(0, NSLC, 2)) + list(range(1, NSLC, 2))
    times = [0.0] * NSLC
    for position, s in enumerate(order):
        times[s] = position * TR / NSLC
    return times


def gradient(tau):
    """The voltage a slice's gradients induce in the leads, `tau` s after the slice time:
    the slice-select trapezoid's ramps, the refocusing lobe's and two readout lobes' (a
    pulse during each ramp, of the ramp's sign), each ringing at 1.7 kHz as it settles."""
    ramps = [(0.0000, 0.0003, 1.0), (0.0023, 0.0003, -1.0), (0.0026, 0.0002, -0.7), (0.0036, 0.0002, 0.7),
             (0.0040, 0.0002, 0.9), (0.0052, 0.0002, -0.9), (0.0054, 0.0002, -0.9), (0.0066, 0.0002, 0.9)]
    v = 0.0
    for start, length, sign in ramps:
        u = tau - start
        if 0 <= u < length:
            v += sign
        elif u >= length:
            v += sign * 0.5 * math.exp(-(u - length) / 0.0004) * math.cos(2 * math.pi * 1700 * (u - length))
    return v


def with_artefacts(ecg, fs, seed):
    """The ECG at `fs` with every slice's artefact from the nearest sample of its time, 1 %
    amplitude jitter, its peak 15 x the R amplitude."""
    import numpy as np

    x = np.array(ecg)
    baseline = np.median(x)
    r_amplitude = np.percentile(np.abs(x - baseline), 99.5)
    shape = np.array([gradient(k / fs) for k in range(int(0.008 * fs))])
    shape *= 15 * r_amplitude / np.max(np.abs(shape))
    rng = random.Random(seed)
    times = sorted(set(slice_times()))
    for frame in range(NFRAMES):
        for t in times:
            i = round((frame * TR + t) * fs)
            n = min(len(shape), len(x) - i)
            x[i:i + n] += rng.gauss(1.0, 0.01) * shape[:n]
    return x


def resampled(record, fs):
    import numpy as np
    from scipy.signal import resample_poly

    up = round(fs)
    g = math.gcd(up, round(FS0))
    return resample_poly(np.array(record), up // g, round(FS0) // g)


def write_bids(folder, cardiac, fs):
    rows = [f"{v:.4f}\t{100 * math.sin(2 * math.pi * 0.25 * i / fs):.2f}" for i, v in enumerate(cardiac)]
    with gzip.open(folder / "rec_physio.tsv.gz", "wt", compresslevel=1) as f:
        f.write("\n".join(rows) + "\n")
    (folder / "rec_physio.json").write_text(json.dumps(
        {"SamplingFrequency": fs, "StartTime": 0, "Columns": ["cardiac", "respiratory"]}))
    (folder / "bold.img.times").write_text("".join(f"{t:.6f}\n" for t in slice_times()))


def scored(found, reference, artefacts, lo, hi):
    """Sensitivity and positive predictivity within TOLERANCE, outside the record's own
    artefact stretches and within [lo, hi]."""
    def kept(t):
        return lo <= t <= hi and not any(a <= t < b for a, b in artefacts)
    truth = [t for t in reference if kept(t)]
    found = sorted(t for t in found if kept(t))
    used = set()
    for t in truth:
        near = [k for k, f in enumerate(found) if k not in used and abs(f - t) <= TOLERANCE]
        if near:
            used.add(min(near, key=lambda k: abs(found[k] - t)))
    return len(used) / len(truth), len(used) / max(len(found), 1)


# Found from their own repetition the artefacts go as well (Se 0.996 and 0.998, +P 1 when
# measured): held to the same bar.
CASES = [(1000.0, True, 0.98), (5000.0, True, 0.98), (1000.0, False, 0.98), (5000.0, False, 0.98)]


@pytest.mark.parametrize("fs,times,bar", CASES, ids=[f"{f / 1000:g}kHz-{'T' if t else 'found'}" for f, t, _ in CASES])
def test_physconv_finds_the_r_peaks_under_gradient_artefacts(request, record, reference, artefacts, tmp_path,
                                                            fs, times, bar):
    physconv = program(request, "physconv", "physconv")
    write_bids(tmp_path, with_artefacts(resampled(record, fs), fs, seed=int(fs)), fs)
    args = [str(physconv), "-p", "A", "-k", "ecg"] + (["-T", "bold.img.times"] if times else [])
    run = subprocess.run(args + ["rec_physio.tsv.gz", "rec_physio.json", str(NFRAMES), f"{TR:g}", "out.phys"],
                         cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lead = float(re.search(r"lead before the scan: (-?[0-9.]+) s", run.stdout).group(1))
    beats = stored_beats(tmp_path / "out.phys", lead)
    se, pp = scored(beats, reference, artefacts, lo=0.05, hi=NFRAMES * TR - 0.05)
    print(f"physconv at {fs:g} Hz, {'-T' if times else 'artefacts found'}: {len(beats)} beats, "
          f"Se {se:.4f}, +P {pp:.4f}")
    assert se >= bar and pp >= bar
    # The report says what was taken out, and how its places were known.
    said = re.search(r"gradient artefacts removed: ([0-9]+), (.*)", run.stdout)
    assert said and int(said.group(1)) > 0.9 * NFRAMES * NSLC, run.stdout
    assert said.group(2) == "at the slice times of bold.img.times" if times else "found repeating every" in said.group(2)


@pytest.mark.parametrize("text,message", [
    (None, "physconv: Can't read slice times file bold.img.times: "),
    ("0 1.0 two\n", "physconv: Can't use slice times file bold.img.times: 'two' at byte 6 is not a finite decimal "
                    "number\n"),
    ("0 2.5\n", "physconv: Can't use slice times file bold.img.times: the time of slice 2, 2.5 s, must be at least "
                "0 s and below the time per frame, 2 s\n"),
    ("\n", "physconv: Can't use slice times file bold.img.times: it holds no time\n"),
])
def test_a_bad_times_file_is_refused_before_anything_is_written(request, tmp_path, text, message):
    physconv = program(request, "physconv", "physconv")
    write_bids(tmp_path, [math.sin(i / 50) for i in range(20000)], 100.0)
    (tmp_path / "bold.img.times").unlink()
    if text is not None:
        (tmp_path / "bold.img.times").write_text(text)
    run = subprocess.run([str(physconv), "-p", "A", "-T", "bold.img.times", "--qc", "qc.json", "rec_physio.tsv.gz",
                          "rec_physio.json", "10", "2", "out.phys"], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 1
    assert run.stderr.startswith(message) and run.stderr.count("\n") == 1, run.stderr
    assert run.stdout == ""
    assert not (tmp_path / "out.phys").exists() and not (tmp_path / "qc.json").exists()


def test_an_empty_times_file_name_is_refused(request, tmp_path):
    physconv = program(request, "physconv", "physconv")
    run = subprocess.run([str(physconv), "-p", "A", "-T", "", "x.tsv", "x.json", "10", "2", "out.phys"],
                         cwd=tmp_path, capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (1, "physconv: option -T needs a file name\n")
