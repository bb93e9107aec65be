"""physregressors against the correction tools and the recording it reads: a simulated run
turned into a recording by physconv and into a stack by niistack split, its slices timed
interleaved along k- (so the times file is the sidecar's SliceTiming reversed)."""
from __future__ import annotations

import json
import math
import shutil
import subprocess
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
nib = pytest.importorskip("nibabel")

NPIX, NSLC, NFRAMES, TR = 8, 3, 60, 2.0
# Along the slice axis as the sidecar gives them; with "k-" slice k of the image is the
# sidecar's entry NSLC - 1 - k.
SLICE_TIMING = [0.0, 4 / 3, 2 / 3]
TIMES_IN_K = SLICE_TIMING[::-1]
TCARD, TRESP = 0.01, 0.04  # profile A
PHASE_TOLERANCE = 1.35  # phasecorr's clean-up tolerance, as a fraction of the mean interval

FOURIER = ["cardiac_cos1", "cardiac_sin1", "cardiac_cos2", "cardiac_sin2",
           "respiratory_cos1", "respiratory_sin1", "respiratory_cos2", "respiratory_sin2"]
IMAGE_COLUMNS = FOURIER + ["rv_regressor", "hr_regressor", "rv_regressor_derivative1", "hr_regressor_derivative1"]


def run(words, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(w) for w in words], capture_output=True, text=True, **kw)


class Programs:
    def __init__(self, build: Path):
        self.physregressors = build / "physregressors" / "physregressors"
        self.physconv = build / "physconv" / "physconv"
        self.niistack = build / "niistack" / "niistack"
        self.simulate = build / "tools" / "fmri-simulate"
        self.physregr = build / "physregr" / "physregr-a"
        missing = [p for p in vars(self).values() if not p.exists()]
        if missing:
            pytest.skip(f"not built: {', '.join(map(str, missing))}")


@pytest.fixture(scope="module")
def programs(request) -> Programs:
    return Programs(Path(request.config.getoption("--build-dir")))


@pytest.fixture(scope="module")
def run_files(programs, tmp_path_factory):
    """The simulated run's recording (physconv's), its quality figures, its stack's times
    file and a NIfTI run with an oblique orientation and slice information to copy."""
    d = tmp_path_factory.mktemp("run")
    r = run([programs.simulate, "-N", NPIX, "-s", 7, "-D", d / "bids", d / "sim.img", d / "sim.phys",
             NFRAMES, NSLC, TR])
    assert r.returncode == 0, r.stderr
    func = d / "bids" / "sub-01" / "func"
    r = run([programs.physconv, "-p", "A", "--qc", d / "qc.json", func / "sub-01_task-rest_physio.tsv.gz",
             func / "sub-01_task-rest_physio.json", NFRAMES, TR, d / "conv.phys"])
    assert r.returncode == 0, r.stderr

    src = nib.load(str(func / "sub-01_task-rest_bold.nii.gz"))
    c, s = math.cos(0.3), math.sin(0.3)
    affine = np.array([[3 * c, -3 * s, 0, -10], [3 * s, 3 * c, 0, 5], [0, 0, 4, 20], [0, 0, 0, 1]])
    img = nib.Nifti1Image(np.asanyarray(src.dataobj).astype(np.int16), affine)
    h = img.header
    h.set_xyzt_units("mm", "sec")
    h["pixdim"][4] = TR
    h.set_dim_info(freq=0, phase=1, slice=2)
    h["slice_code"] = 4  # alternating decreasing
    h["slice_start"], h["slice_end"] = 0, NSLC - 1
    h["slice_duration"] = TR / NSLC
    img.set_qform(affine, code=1)
    img.set_sform(affine, code=2)
    like = d / "like.nii.gz"
    nib.save(img, str(like))

    sidecar = d / "bold.json"
    sidecar.write_text(json.dumps({"RepetitionTime": TR, "SliceTiming": SLICE_TIMING,
                                   "SliceEncodingDirection": "k-"}))
    r = run([programs.niistack, "split", "-j", sidecar, like, d / "bold.img"])
    assert r.returncode == 0, r.stderr
    return {"dir": d, "recording": d / "conv.phys", "sim": d / "sim.phys", "qc": d / "qc.json",
            "times": d / "bold.img.times", "like": like}


def make(programs, folder: Path, recording: Path, *options) -> subprocess.CompletedProcess:
    folder.mkdir(parents=True, exist_ok=True)
    return run([programs.physregressors, "-p", "A", *options, recording, NFRAMES, NSLC, TR, folder / "sub"])


def read_table(folder: Path) -> dict:
    lines = (folder / "sub_desc-physio_timeseries.tsv").read_text().splitlines()
    names = lines[0].split("\t")
    rows = np.array([[float(v) for v in line.split("\t")] for line in lines[1:]])
    return {n: rows[:, i] for i, n in enumerate(names)}


# ---- The tools' definitions, in single precision as the tools compute them ----

f32 = np.float32


def sections(recording: Path):
    tokens = [int(t) for t in recording.read_text().split()]
    i = tokens.index(-9999)
    rest = tokens[i + 1:]
    resp = rest[: rest.index(-8888)] if -8888 in rest else rest
    return tokens[:i], resp


def cleaned_beats(stored: list[int]) -> list:
    """The stored beats after phasecorr's clean-up, and which of them it inserted."""
    T = [f32(v * TCARD) for v in stored]
    m = f32((T[-1] - T[0]) / f32(len(T)))
    tol = f32(m * f32(PHASE_TOLERANCE))
    k = 1
    while k < len(T) and not abs(f32(f32(T[k] - T[k - 1]) - m)) < tol:
        k += 1
    A, inserted, i = list(T[:k]), [False] * k, k
    while i < len(T):
        d = f32(f32(T[i] - A[-1]) - m)
        if abs(d) < tol:
            A.append(T[i])
            inserted.append(False)
            i += 1
        elif d > tol:
            A.append(f32(A[-1] + m))
            inserted.append(True)
        else:
            i += 1
    return A, inserted


def reference_times(nresp: int, frac: float) -> np.ndarray:
    time0 = f32(nresp * TRESP - float(f32(f32(TR) * f32(NFRAMES))))
    return np.array([f32(f32(f32(f32(frac) + f32(n)) * f32(TR)) + time0) for n in range(NFRAMES)])


def cardiac_phase(beats: list, t) -> float | None:
    """2 pi x the time since the last beat / that interval; None without both neighbours."""
    j = int(np.searchsorted(np.array(beats), t, side="left"))
    if j == 0 or j >= len(beats):
        return None
    prev, nxt = beats[j - 1], beats[j]
    e = f32(t - prev)
    return float(f32(float(f32(e + e)) * math.pi / float(f32(nxt - prev))))


def respiratory_phases(resp: list[int], times) -> np.ndarray:
    r = np.array(resp, dtype=np.float32)
    lo, hi = r.min(), r.max()
    r = (r - lo) * f32(f32(100) / f32(hi - lo))
    bins = np.clip(np.floor(r.astype(np.float64) + 0.5), 0, 100).astype(int)
    hist = np.bincount(bins, minlength=101).astype(np.float32)
    hist[0] = 0
    cum = np.cumsum(hist, dtype=np.float32)
    f = f32(math.pi / float(cum[100]))
    s = np.zeros_like(r)
    idx = np.arange(len(r))
    for k in range(8, -9, -1):
        s = s + f32(k) * r[np.clip(idx + k, 0, len(r) - 1)]
    sign = np.where(s > 0, f32(1), f32(-1))
    out = []
    for t in times:
        x = float(t) / TRESP + 0.5
        k = 0 if not x > 0 else min(int(x), len(r) - 1)
        v = r[k]
        h = 0 if not v > 0 else (100 if v >= 100 else int(v))
        out.append(float(f32(f * cum[h]) * sign[k]))
    return np.array(out)


def angle_error(a, b) -> np.ndarray:
    return np.abs((np.asarray(a) - np.asarray(b) + math.pi) % (2 * math.pi) - math.pi)


# ---- The table ----


def test_phase_terms_are_the_phases_of_the_recording(programs, run_files, tmp_path):
    """From the simulator's own recording (stored beats with a few missed and extra ones)
    with two gaps of three beats, into which the clean-up inserts beats; at the default
    reference, the earliest slice time + 0.5 x the span."""
    stored, resp = sections(run_files["sim"])
    stored = stored[:50] + stored[53:100] + stored[103:]
    rec = tmp_path / "stored.phys"
    rec.write_text("\n".join(map(str, stored + [-9999] + resp)) + "\n")
    r = make(programs, tmp_path / "out", rec, "-T", run_files["times"])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "" and r.stderr == ""
    t = read_table(tmp_path / "out")

    beats, inserted = cleaned_beats(stored)
    assert any(inserted), "the fixture must exercise the clean-up"
    ref = min(TIMES_IN_K) / TR + 0.5 * (max(TIMES_IN_K) - min(TIMES_IN_K)) / TR
    times = reference_times(len(resp), ref)
    got_c = np.arctan2(t["cardiac_sin1"], t["cardiac_cos1"])
    judged = 0
    for n, time in enumerate(times):
        want = cardiac_phase(beats, time)
        if want is None:
            continue
        judged += 1
        j = int(np.searchsorted(np.array(beats), time))
        near_inserted = inserted[j] or inserted[j - 1]
        assert angle_error(got_c[n], want) < (0.1 if near_inserted else 1e-5), f"frame {n}"
        assert angle_error(np.arctan2(t["cardiac_sin2"][n], t["cardiac_cos2"][n]), 2 * want) < 1e-4
    assert judged >= NFRAMES - 2

    want_r = respiratory_phases(resp, times)
    assert angle_error(np.arctan2(t["respiratory_sin1"], t["respiratory_cos1"]), want_r).max() < 1e-5
    assert angle_error(np.arctan2(t["respiratory_sin2"], t["respiratory_cos2"]), 2 * want_r).max() < 1e-4


def test_cardiac_phase_follows_physconvs_beats(programs, run_files, tmp_path):
    r = make(programs, tmp_path, run_files["recording"])
    assert r.returncode == 0, r.stderr
    t = read_table(tmp_path)
    stored, resp = sections(run_files["recording"])
    beats = [v * TCARD for v in stored]
    times = reference_times(len(resp), 0.5 * (NSLC - 1) / NSLC)
    got = np.arctan2(t["cardiac_sin1"], t["cardiac_cos1"])
    close = [angle_error(got[n], p) < 0.1 for n, time in enumerate(times)
             if (p := cardiac_phase(beats, time)) is not None]
    assert len(close) >= NFRAMES - 2
    assert sum(close) >= 0.95 * len(close)


def test_rv_and_hr_are_physregrs_series(programs, run_files, tmp_path):
    """At slice 0's time (the default reference of these slice times) the series and
    regressors are those physregr -e writes for slice 0, and so is slice 0 of the images."""
    rec = tmp_path / "rec.phys"
    shutil.copy(run_files["recording"], rec)
    r = run([programs.physregr, "-e", "-T", run_files["times"], tmp_path / "in.img", tmp_path / "out.img", rec,
             NFRAMES, NSLC, TR])
    assert r.returncode == 0, r.stderr
    rvhr = np.loadtxt(str(rec) + ".rvhr")
    rvhrx = np.loadtxt(str(rec) + ".rvhrx")
    assert TIMES_IN_K[0] == min(TIMES_IN_K) + 0.5 * (max(TIMES_IN_K) - min(TIMES_IN_K))

    r = make(programs, tmp_path / "out", rec, "-T", run_files["times"], "--like", run_files["like"])
    assert r.returncode == 0, r.stderr
    t = read_table(tmp_path / "out")
    np.testing.assert_allclose(t["hr"], rvhr[:, 1], atol=1e-5)
    # physregr scales RV over all slices, the table over its one series.
    np.testing.assert_allclose(t["rv"] / np.abs(t["rv"]).max(), rvhr[:, 0] / np.abs(rvhr[:, 0]).max(), atol=1e-5)
    np.testing.assert_allclose(t["rv_regressor"], rvhrx[:, 0], atol=1e-5)
    np.testing.assert_allclose(t["hr_regressor"], rvhrx[:, 1], atol=1e-5)
    np.testing.assert_allclose(t["rv_regressor_derivative1"], np.r_[0, np.diff(rvhrx[:, 0])], atol=2e-5)
    np.testing.assert_allclose(t["hr_regressor_derivative1"], np.r_[0, np.diff(rvhrx[:, 1])], atol=2e-5)
    for col, want in (("rvregressor", rvhrx[:, 0]), ("hrregressor", rvhrx[:, 1])):
        img = nib.load(str(tmp_path / "out" / f"sub_desc-{col}_regressor.nii.gz"))
        np.testing.assert_allclose(np.asanyarray(img.dataobj)[0, 0, 0, :], want, atol=1e-5)


def test_untrustworthy_frames_from_qc_and_long_intervals(programs, run_files, tmp_path):
    stored, resp = sections(run_files["recording"])
    # A stretch over frames 10 and 11 (reference times on the recording's axis), and beats
    # 40..42 removed: a gap of four intervals, which phasecorr's clean-up keeps as two.
    times = reference_times(len(resp), 0.5 * (NSLC - 1) / NSLC)
    qc = json.loads(run_files["qc"].read_text())
    qc["Untrustworthy"] = [{"Start": float(times[10]) - 0.01, "Length": float(times[11] - times[10]) + 0.02,
                            "Reason": "test"}]
    qc_file = tmp_path / "qc.json"
    qc_file.write_text(json.dumps(qc))
    first_in_scan = next(i for i, b in enumerate(stored) if b * TCARD > times[0])
    gap = stored[first_in_scan + 40: first_in_scan + 43]
    rec = tmp_path / "gap.phys"
    rec.write_text("\n".join(map(str, [b for b in stored if b not in gap] + [-9999] + resp)) + "\n")
    r = make(programs, tmp_path / "out", rec, "--qc", qc_file)
    assert r.returncode == 0, r.stderr
    t = read_table(tmp_path / "out")

    beats, _ = cleaned_beats([b for b in stored if b not in gap])
    in_gap = [n for n, time in enumerate(times)
              if any(a <= time < b and b - a > 1.5 * np.median(np.diff(beats)) for a, b in zip(beats, beats[1:]))]
    assert in_gap, "the gap must hold a frame's reference time"
    flagged = sorted({10, 11, *in_gap})
    assert list(np.flatnonzero(t["physio_untrustworthy"])) == flagged
    outliers = [k for k in t if k.startswith("physio_outlier_")]
    assert outliers == [f"physio_outlier_{i:02d}" for i in range(len(flagged))]
    for name, frame in zip(outliers, flagged):
        assert list(np.flatnonzero(t[name])) == [frame]
    meta = json.loads((tmp_path / "out" / "sub_desc-physio_timeseries.json").read_text())
    assert list(meta["Columns"]) == list(t)


def test_table_columns_values_and_sidecar(programs, run_files, tmp_path):
    r = make(programs, tmp_path, run_files["recording"], "--slice-time-ref", "0.25")
    assert r.returncode == 0, r.stderr
    text = (tmp_path / "sub_desc-physio_timeseries.tsv").read_text()
    header, *rows = text.splitlines()
    assert header.split("\t") == FOURIER + ["rv", "hr", "rv_regressor", "hr_regressor", "rv_regressor_derivative1",
                                            "hr_regressor_derivative1", "physio_untrustworthy"]
    assert len(rows) == NFRAMES
    meta = json.loads((tmp_path / "sub_desc-physio_timeseries.json").read_text())
    assert meta["RepetitionTime"] == TR and meta["SamplingFrequency"] == 1 / TR
    assert meta["SliceTimeReference"] == 0.25
    assert meta["StartTime"] == pytest.approx(0.25 * (NSLC - 1) / NSLC * TR, abs=1e-6)
    assert all(meta["Columns"][c]["Description"] for c in header.split("\t"))


# ---- The images ----


def test_images_keep_the_runs_geometry_and_hold_each_slices_series(programs, run_files, tmp_path):
    r = make(programs, tmp_path / "all", run_files["recording"], "-T", run_files["times"], "--like",
             run_files["like"])
    assert r.returncode == 0, r.stderr
    like = nib.load(str(run_files["like"]))
    images = {}
    for col in IMAGE_COLUMNS:
        img = nib.load(str(tmp_path / "all" / f"sub_desc-{col.replace('_', '')}_regressor.nii.gz"))
        h, lh = img.header, like.header
        assert img.shape == like.shape and h.get_data_dtype() == np.float32
        np.testing.assert_array_equal(h.get_zooms(), lh.get_zooms())
        np.testing.assert_array_equal(img.get_qform(), like.get_qform())
        np.testing.assert_array_equal(img.get_sform(), like.get_sform())
        assert (int(h["qform_code"]), int(h["sform_code"])) == (1, 2)
        assert h.get_xyzt_units() == lh.get_xyzt_units()
        assert h.get_dim_info() == lh.get_dim_info()
        for key in ("slice_code", "slice_start", "slice_end", "slice_duration"):
            assert h[key] == lh[key], key
        data = np.asanyarray(img.dataobj)
        assert (data == data[:1, :1, :, :]).all(), f"{col}: a slice is not constant over its voxels"
        images[col] = data[0, 0]  # slice x frame
    assert len(list((tmp_path / "all").glob("*.nii.gz"))) == len(IMAGE_COLUMNS)

    # Each slice against a table sampled at that slice's time.
    first, last = min(TIMES_IN_K), max(TIMES_IN_K)
    for s in range(NSLC):
        ref = (TIMES_IN_K[s] - first) / (last - first)
        r = make(programs, tmp_path / f"slice{s}", run_files["recording"], "-T", run_files["times"],
                 "--slice-time-ref", repr(ref))
        assert r.returncode == 0, r.stderr
        t = read_table(tmp_path / f"slice{s}")
        for col in IMAGE_COLUMNS:
            np.testing.assert_allclose(images[col][s], t[col], atol=1e-5, err_msg=f"{col}, slice {s}")
        # The phases are the same computation at the same times, and the table's text reads
        # back as the very numbers the images hold.
        for col in FOURIER:
            np.testing.assert_array_equal(images[col][s], t[col].astype(np.float32), err_msg=f"{col}, slice {s}")
    # The slices differ in time: slice 0's cardiac terms are not slice 1's.
    assert np.abs(images["cardiac_cos1"][0] - images["cardiac_cos1"][1]).max() > 0.1


# ---- Refusals ----

REFUSALS = [
    # (words before the positional ones, positional words or None for the run's, message part)
    ([], ["rec", NFRAMES, NSLC, TR], "RECORDING, NFRAMES, NSLC, TR and PREFIX are needed, 4 word(s) given"),
    (["-p", "C"], None, "profile 'C' is neither A nor B"),
    (["--slice-time-ref", "1.5"], None, "slice time reference '1.5' is not a number from 0 to 1"),
    ([], ["rec", NFRAMES, NSLC, TR, "sub", "--slice-time-ref"], "option --slice-time-ref needs a value"),
    (["--bogus"], None, "unknown option --bogus"),
    ([], ["rec", "0", NSLC, TR, "sub"], "NFRAMES '0' is not a whole number of 1 or more"),
    ([], ["rec", NFRAMES, "65", TR, "sub"], "NSLC 65 is more than the correction tools take: at most 64"),
    ([], ["rec", NFRAMES, NSLC, "2s", "sub"], "TR '2s' is not a number of seconds"),
    ([], ["rec", "10", NSLC, "8", "sub"], "Time per frame 8 s is not supported"),
    ([], ["missing.phys", NFRAMES, NSLC, TR, "sub"], "cannot read missing.phys"),
    ([], ["folder", NFRAMES, NSLC, TR, "sub"], "folder: it is a folder, not a regular file"),
    ([], ["rec", "1000", NSLC, TR, "sub"], "less than the scan's 2000.000 s"),
    ([], ["flat.phys", NFRAMES, NSLC, TR, "sub"], "Can't use phys file flat.phys"),
    (["--qc", "bad_qc.json"], None, "bad_qc.json: no \"Untrustworthy\" list"),
    (["-T", "two.times"], None, "Can't use slice times file two.times: it holds 2 time(s), the run has 3"),
    (["--like", "like.nii.gz"], ["rec", "59", NSLC, TR, "sub"], "like.nii.gz: 3 slices of 60 frames, but the run"),
    ([], ["sub_desc-physio_timeseries.tsv", NFRAMES, NSLC, TR, "sub"], "sub_desc-physio_timeseries.tsv"),
    (["--like", "sub_desc-rvregressor_regressor.nii.gz"], None, "sub_desc-rvregressor_regressor.nii.gz"),
]


@pytest.mark.parametrize("options, words, message", REFUSALS)
def test_refusals_write_nothing(programs, run_files, tmp_path, options, words, message):
    shutil.copy(run_files["recording"], tmp_path / "rec")
    shutil.copy(run_files["recording"], tmp_path / "sub_desc-physio_timeseries.tsv")
    shutil.copy(run_files["like"], tmp_path / "like.nii.gz")
    shutil.copy(run_files["like"], tmp_path / "sub_desc-rvregressor_regressor.nii.gz")
    (tmp_path / "folder").mkdir()
    (tmp_path / "bad_qc.json").write_text("{}")
    (tmp_path / "two.times").write_text("0\n1\n")
    stored, resp = sections(run_files["recording"])
    (tmp_path / "flat.phys").write_text("\n".join(map(str, stored + [-9999] + [5] * len(resp))) + "\n")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    words = words if words is not None else ["rec", NFRAMES, NSLC, TR, "sub"]
    r = run([programs.physregressors, *([] if options[:1] == ["-p"] else ["-p", "A"]), *options, *words],
            cwd=tmp_path)
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("physregressors: ") and r.stderr.count("\n") == 1, r.stderr
    assert message in r.stderr
    assert after == before, "a refused run wrote or changed a file"


def test_help_and_version(programs):
    r = run([programs.physregressors, "--help"])
    assert r.returncode == 0 and r.stdout.startswith("Usage: physregressors -p A|B")
    r = run([programs.physregressors, "--version"])
    assert r.returncode == 0 and r.stdout.startswith("physregressors ")
