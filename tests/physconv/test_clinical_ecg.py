"""The beat detector, and physconv, on scipy's clinical ECG record (5 min at 360 Hz, with
premature wide beats and three electrode pops), against a reviewed reference of its R
peaks (data/clinical_ecg_reference.tsv) outside its artefact stretches
(data/clinical_ecg_artefacts.tsv). The record is loaded from scipy, not kept here."""
import gzip
import importlib.util
import json
import math
import re
import subprocess
import warnings
from pathlib import Path

import pytest

DATA = Path(__file__).resolve().parent / "data"
FS = 360.0
TR = 2.0
NFRAMES = 149  # the scan ends at 298 s, within the 300 s record
TOLERANCE = 0.100  # s: a stored beat matches an R peak this close


@pytest.fixture(scope="module")
def record():
    for name in ("numpy", "scipy"):
        if importlib.util.find_spec(name) is None:
            pytest.skip(f"needs the Python module {name} (distribution package)")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            from scipy.misc import electrocardiogram
        except ImportError:
            pytest.skip("this scipy no longer ships the clinical ECG record")
        return [float(v) for v in electrocardiogram()]


def read_rows(path):
    rows = []
    for line in path.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            rows.append([float(v) for v in line.split()])
    return rows


@pytest.fixture(scope="module")
def reference():
    return [r[0] for r in read_rows(DATA / "clinical_ecg_reference.tsv")]


@pytest.fixture(scope="module")
def artefacts():
    return [(r[0], r[1]) for r in read_rows(DATA / "clinical_ecg_artefacts.tsv")]


def program(request, *parts):
    p = Path(request.config.getoption("--build-dir")).resolve().joinpath(*parts)
    if not p.is_file():
        pytest.skip(f"not built: {p}")
    return p


def figures(found, reference, artefacts, lo=-math.inf, hi=math.inf, tolerance=TOLERANCE):
    """Sensitivity, positive predictivity and the distances of matched beats, outside the
    artefact stretches and within [lo, hi]."""
    def scored(t):
        return lo <= t <= hi and not any(a <= t < b for a, b in artefacts)
    truth = [t for t in reference if scored(t)]
    found = sorted(t for t in found if scored(t))
    used = set()
    distances = []
    for t in truth:
        best = None
        for k, f in enumerate(found):
            if k not in used and abs(f - t) <= tolerance and (best is None or abs(f - t) < abs(found[best] - t)):
                best = k
        if best is not None:
            used.add(best)
            distances.append(abs(found[best] - t))
    distances.sort()
    median = distances[len(distances) // 2] if distances else math.inf
    p95 = distances[int(0.95 * (len(distances) - 1))] if distances else math.inf
    return len(distances) / len(truth), len(distances) / max(len(found), 1), median, p95, len(found)


def detect(probe, samples, fs, kind="ecg"):
    text = f"{fs:g} {kind}\n" + "\n".join(repr(float(v)) for v in samples) + "\n"
    return subprocess.run([str(probe)], input=text, capture_output=True, text=True, check=True).stdout


def test_detector_finds_the_r_peaks(request, record, reference, artefacts):
    probe = program(request, "tests", "physconv", "beats-probe")
    out = detect(probe, record, FS)
    beats = [float(l.split()[1]) for l in out.splitlines() if l.startswith("beat ")]
    stretches = [l for l in out.splitlines() if l.startswith("stretch ")]
    se, pp, median, p95, n = figures(beats, reference, artefacts)
    print(f"detector: {len(beats)} beats ({n} scored), Se {se:.4f}, +P {pp:.4f}, "
          f"distance median {1000 * median:.1f} ms, 95th percentile {1000 * p95:.1f} ms, "
          f"{len(stretches)} stretches flagged: {stretches}")
    assert "inverted 0" in out
    assert "suspected none" in out
    assert se >= 0.98 and pp >= 0.98
    assert median <= 0.004


def test_the_record_read_as_a_pulse_is_taken_for_an_ecg(request, record):
    probe = program(request, "tests", "physconv", "beats-probe")
    assert "suspected ecg" in detect(probe, record, FS, kind="ppg").splitlines()


# What the scanner room adds to the record: mains hum three times the R wave (at a rate
# where its period is not a whole number of samples: 7.2 samples at 360 Hz, 17.07 at
# 1024 Hz), 5 mV of baseline wander at 0.3 Hz, and a burst of QRS-like swings three times
# the R wave in the second before the scan starts (the record then follows it).
DISTURBED = [
    pytest.param(dict(fs=360, hum=3, hum_freq=50), id="hum_3x_50Hz_360Hz"),
    pytest.param(dict(fs=1024, hum=3, hum_freq=60), id="hum_3x_60Hz_1024Hz"),
    pytest.param(dict(fs=360, wander=5), id="wander_5mV_0.3Hz"),
    pytest.param(dict(fs=360, burst=3), id="burst_3x_before_the_scan"),
]


@pytest.mark.parametrize("case", DISTURBED)
def test_detector_keeps_to_the_r_peaks_when_disturbed(request, record, reference, artefacts, case):
    import numpy as np
    from scipy.signal import resample_poly
    probe = program(request, "tests", "physconv", "beats-probe")
    x = np.asarray(record)
    # The R wave's height above the record's baseline (1.7 mV).
    r_wave = float(np.median(x[np.round(np.asarray(reference) * FS).astype(int)]) - np.median(x))
    fs = case["fs"]
    if fs != FS:
        up = math.gcd(int(fs), int(FS))
        x = resample_poly(x, int(fs) // up, int(FS) // up)
    t = np.arange(len(x)) / fs
    x = x + case.get("hum", 0) * r_wave * np.sin(2 * math.pi * case.get("hum_freq", 50) * t + 1.0)
    x = x + case.get("wander", 0) * np.sin(2 * math.pi * 0.3 * t + 0.5)
    lead = 0.0
    if case.get("burst"):
        lead = 1.0
        tb = np.arange(int(lead * fs)) / fs
        x = np.concatenate([x[0] + case["burst"] * r_wave * np.sign(np.sin(2 * math.pi * 8 * tb) + 1e-9), x])
    out = detect(probe, x, fs)
    beats = [float(l.split()[1]) - lead for l in out.splitlines() if l.startswith("beat ")]
    se, pp, median, p95, n = figures(beats, reference, artefacts, lo=0.0, tolerance=0.050)
    print(f"{request.node.callspec.id}: Se {se:.4f}, +P {pp:.4f}, distance median {1000 * median:.1f} ms, "
          f"95th percentile {1000 * p95:.1f} ms ({n} beats scored)")
    assert "inverted 0" in out
    assert se >= 0.99 and pp >= 0.99
    assert median <= 0.010


def write_bids(folder, record):
    rows = [f"{v:.3f}\t{100 * math.sin(2 * math.pi * 0.25 * i / FS):.3f}" for i, v in enumerate(record)]
    with gzip.open(folder / "rec_physio.tsv.gz", "wt") as f:
        f.write("\n".join(rows) + "\n")
    (folder / "rec_physio.json").write_text(json.dumps(
        {"SamplingFrequency": FS, "StartTime": 0, "Columns": ["cardiac", "respiratory"]}))


def stored_beats(path, lead):
    """Beat times in s from the record's start: the stored beats count 0.01 s (profile A)
    from the grid's origin, which lies `lead` s before the first volume, itself at the
    record's start (StartTime 0)."""
    beats = []
    for line in path.read_text().splitlines():
        v = int(line)
        if v == -9999:
            break
        beats.append(v * 0.01 - lead)
    return beats


def test_physconv_stores_the_r_peaks(request, record, reference, artefacts, tmp_path):
    physconv = program(request, "physconv", "physconv")
    write_bids(tmp_path, record)
    run = subprocess.run([str(physconv), "-p", "A", "-k", "ecg", "rec_physio.tsv.gz", "rec_physio.json",
                          str(NFRAMES), f"{TR:g}", "out.phys"], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lead = float(re.search(r"lead before the scan: (-?[0-9.]+) s", run.stdout).group(1))
    beats = stored_beats(tmp_path / "out.phys", lead)
    se, pp, median, p95, n = figures(beats, reference, artefacts, lo=-lead + 0.05, hi=NFRAMES * TR - 0.05)
    print(f"physconv: {len(beats)} beats stored ({n} scored), Se {se:.4f}, +P {pp:.4f}, "
          f"distance median {1000 * median:.1f} ms, 95th percentile {1000 * p95:.1f} ms")
    assert se >= 0.98 and pp >= 0.98
    assert median <= 0.008
