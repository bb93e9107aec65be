"""The null the variance removed is judged against: the run's recording shifted in time
against its images, corrected the same way on a sample of the run's slices."""
import json
import subprocess
import sys
from types import SimpleNamespace

import pytest

import simstudy
from conftest import REPO, need_modules, tools_take_slice_times_file
from physcorr_study.recording import (NULL_APART, NULL_SHORT_APART, Recording, null_shifts, read_recording,
                                      shifted, write_recording)


def recording(seconds, Tcard=0.01, Tresp=0.04, pulse=False, every=0.8):
    """A beat every `every` s, respiration counting its own samples (a sample's value tells
    where it came from), and the cardiac waveform likewise when asked for."""
    nresp = round(seconds / Tresp)
    ncard = round(seconds / Tcard)
    triggers = [round(k * every / Tcard) for k in range(int(seconds / every))]
    return Recording(triggers, list(range(nresp)), list(range(ncard)) if pulse else [], Tcard, Tresp)


@pytest.mark.parametrize("pulse", [False, True])
def test_a_shift_moves_beats_and_respiration_together_round_the_recording(tmp_path, pulse):
    rec = recording(130, pulse=pulse)
    k = 1234  # respiration samples: 49.36 s, 4936 cardiac samples
    moved = shifted(rec, k)
    ncard = round(130 / rec.Tcard)
    # The whole recording still, and so the whole scan, which ends with it.
    assert len(moved.resp) == len(rec.resp) and len(moved.triggers) == len(rec.triggers)
    assert len(moved.pulse) == len(rec.pulse)
    # The sample that was at i is at i + k, what ran off the end starting it again.
    assert moved.resp[k] == 0 and moved.resp[k - 1] == len(rec.resp) - 1
    assert moved.triggers == sorted((t + 4 * k) % ncard for t in rec.triggers)
    assert moved.triggers == sorted(moved.triggers) and 0 <= moved.triggers[0] and moved.triggers[-1] < ncard
    assert moved.triggers[0] < 4 * k < moved.triggers[-1]  # some beats wrapped round to the start
    if pulse:
        assert moved.pulse[4 * k] == 0 and moved.pulse[moved.triggers[5]] == (moved.triggers[5] - 4 * k) % ncard
    # Each beat keeps its place against the respiration.
    for t in moved.triggers:
        assert moved.resp[t // 4] == (t - 4 * k) % ncard // 4
    assert shifted(moved, len(rec.resp) - k) == rec
    # Written as physconv writes it, read back the same.
    write_recording(tmp_path / "rec", moved)
    assert read_recording(tmp_path / "rec", "A") == moved
    text = (tmp_path / "rec").read_text()
    assert ("-8888\n" in text) == pulse and text.endswith("\n")


def test_a_shift_the_cardiac_clock_cannot_follow_is_refused():
    rec = Recording([1, 50], [0] * 100, [], 0.025, 0.04)  # 1.6 cardiac samples a respiration sample
    assert len(shifted(rec, 5).triggers) == 2
    with pytest.raises(ValueError, match="no whole number of cardiac samples"):
        shifted(rec, 3)


@pytest.mark.parametrize("seconds, profile, count, apart", [
    (410.0, (0.01, 0.04), 19, 20.48),  # long enough: 19 shifts 20 s apart or more
    (400.0, (0.025, 0.025), 19, 20.0),
    # Too short for 19 shifts 20 s apart: as many as fit 10 s apart, up to 19.
    (399.96, (0.01, 0.04), 19, 19.96),
    (130.0, (0.01, 0.04), 12, 10.0),
    (59.96, (0.01, 0.04), 4, 11.96),  # fewer than 5: the caller gives no null
    (19.0, (0.025, 0.025), 0, None),
])
def test_shifts_spread_round_the_recording_far_apart(seconds, profile, count, apart):
    rec = recording(seconds, *profile)
    shifts = null_shifts(rec)
    assert len(shifts) == count
    if not count:
        return
    length = len(rec.resp)
    # Every two shifts, and every shift and the recording as it is (0), apart round the circle.
    at = [0] + shifts
    gaps = [abs(a - b) for a in at for b in at if a != b]
    closest = min(min(g, length - g) for g in gaps) * rec.Tresp
    assert closest == pytest.approx(apart)
    assert closest >= (NULL_APART if count == 19 and seconds >= 400 else NULL_SHORT_APART) - 1e-9
    for k in shifts:
        shifted(rec, k)  # each a whole number of cardiac samples


def test_the_sample_is_corrected_as_in_the_whole_run(programs, tmp_path):
    """The sub-stack of a few slices with their lines of the times file, corrected by the
    null's commands with the recording as it is, gives the run's own correction of them.
    (Exactly where the slice times rise with the slice's number: the phase tool looks for a
    time's beat forward from the last slice's, so interleaved times move a few samples by 1
    or 2.)"""
    need_modules("numpy")
    import numpy as np
    from physcorr_study import steps

    npix, nslc, nframes, tr = 8, 5, 60, "2.0"
    sim = tmp_path / "sim.img"
    r = simstudy.run([programs.simulate, "-N", npix, "-s", 9, "-P", sim, tmp_path / "recording", nframes, nslc, tr])
    assert r.returncode == 0, r.stderr
    # As split leaves a run: bold.img with its slice times, uneven as a sidecar's SliceTiming may give them.
    (tmp_path / "split").mkdir()
    sim = sim.rename(tmp_path / "split" / "bold.img")
    times = tmp_path / "split" / "bold.img.times"
    times.write_text("".join(f"{t}\n" for t in [0.0, 0.3, 0.9, 1.2, 1.7]))
    tools = {"phasecorr": programs.phasecorr, "physregr": programs.physregr}
    info = {"npix": npix, "nslc": nslc, "nframes": nframes, "TR": tr}
    places = steps.Places(tmp_path / "bids", tmp_path / "out", tmp_path)
    for method in ("both", "phase", "regress"):
        # The run's own correction, as the study makes it.
        whole = tmp_path / f"whole-{method}"
        steps.correct({"programs": tools, "method": method}, places, info, tmp_path / "split", tmp_path, whole)
        sample = tmp_path / f"sample-{method}"
        steps.write_sample(tmp_path / "split", info, [1, 3], sample)
        assert (sample / "bold.img.times").read_text() == "0.3\n1.2\n"
        for words in steps._correction_words(tools, method, ["-N", npix, "-T", sample / "bold.img.times"],
                                             sample / "bold.img", sample, [tmp_path / "recording", nframes, 2, tr]):
            assert simstudy.run(words).returncode == 0
        full = np.fromfile(whole / "corrected.img", dtype=np.int16).reshape(nslc, -1)
        part = np.fromfile(sample / "corrected.img", dtype=np.int16).reshape(2, -1)
        assert np.array_equal(part, full[[1, 3]]), method


# A run long enough for 19 shifts 20 s apart: 400 s of scan and the simulator's 10 s before.
NFRAMES = 200


def ar1_images(sim: simstudy.Simulated, folder, seed: int) -> simstudy.Simulated:
    """The simulated run's head and padding with AR(1) noise (0.6) in place of everything
    that moves: no physiology at all."""
    import numpy as np

    data = np.fromfile(sim.stack, dtype=np.int16).reshape(simstudy.NSLC, sim.nframes, -1).astype(np.float64)
    mean = data.mean(axis=1, keepdims=True)
    head = data.std(axis=1, keepdims=True) > 0
    rng = np.random.default_rng(seed)
    noise = rng.normal(0, 10, data.shape)
    for t in range(1, sim.nframes):
        noise[:, t] += 0.6 * noise[:, t - 1]
    out = folder / "ar1.img"
    np.round(mean + noise * head).astype(np.int16).tofile(out)
    return simstudy.Simulated(out, sim.recording, sim.nframes)


@pytest.fixture(scope="module")
def judged(programs, tmp_path_factory):
    """One study of three runs: the images with their own recording, the same images with
    another simulated person's recording, and AR(1) noise images with the first recording;
    each run's QualityControl."""
    need_modules("snakemake", "matplotlib", "numpy", "nibabel")
    if not tools_take_slice_times_file(programs):
        pytest.skip("the correction tools have no -T timesfile option yet")
    top = tmp_path_factory.mktemp("null")
    root, scratch = top / "ds", top / "scratch"
    simstudy.write_json(root / "dataset_description.json", {"Name": "null study", "BIDSVersion": "1.8.0"})
    simstudy.write_json(root / "task-rest_bold.json", {"TaskName": "rest", "RepetitionTime": simstudy.TR,
                                                       "SliceTiming": simstudy.INTERLEAVED})
    func = root / "sub-01" / "func"
    own = simstudy.simulate(programs, scratch / "own", 51, NFRAMES)
    other = simstudy.simulate(programs, scratch / "other", 52, NFRAMES)
    runs = {"own": (own, own), "other": (own, other), "noise": (ar1_images(own, scratch, 53), own)}
    for k, (images, person) in enumerate(runs.values(), 1):
        stem = f"sub-01_task-rest_run-{k}"
        simstudy.write_nifti(images, func / f"{stem}_bold.nii.gz")
        simstudy.write_physio(person, func, stem)
    out = top / "out"
    words = [sys.executable, REPO / "study" / "physcorr-study", root, out, "participant", "--programs",
             programs.build, "--cores", "2"]
    done = subprocess.run([str(w) for w in words], capture_output=True, text=True, timeout=600)
    assert "3 run(s) corrected" in done.stdout, done.stdout + done.stderr
    qc = {}
    for k, name in enumerate(runs, 1):
        sidecar = func.relative_to(root) / f"sub-01_task-rest_run-{k}_desc-physcorr_bold.json"
        qc[name] = json.loads((out / sidecar).read_text())["QualityControl"]
    return SimpleNamespace(qc=qc, out=out)


NOT_ABOVE = "no more than it removes with the recording shifted in time against the images"


def test_a_run_with_its_own_recording_lies_above_the_null(judged):
    qc = judged.qc["own"]
    assert len(qc["VarianceRemovedNullShifts"]) == len(qc["VarianceRemovedNullShares"]) == 19
    assert qc["VarianceRemovedNullShifts"][0] >= NULL_APART
    assert qc["VarianceRemovedSlices"] == [0, 1, 2]  # a run of 3 slices is measured whole
    assert qc["VarianceRemovedNull"] <= qc["VarianceRemovedNullP95"] < qc["VarianceRemoved"]
    assert qc["Warnings"] == [], qc


@pytest.mark.parametrize("name", ["other", "noise"])
def test_another_persons_recording_and_noise_images_are_warned(judged, name):
    qc = judged.qc[name]
    assert qc["VarianceRemoved"] <= qc["VarianceRemovedNullP95"], qc
    said = [w for w in qc["Warnings"] if NOT_ABOVE in w]
    assert len(said) == 1 and f"({100 * qc['VarianceRemovedNullP95']:.1f} %, the 95th percentile of 19 shifts)" \
        in said[0], qc["Warnings"]
    if name == "noise":
        # Pure noise's chance is no judge of correlated noise: the same fits remove more of it.
        assert qc["VarianceRemovedChance"] < qc["VarianceRemoved"]


def test_a_null_program_refusing_fails_the_run_with_its_words(programs, tmp_path):
    from physcorr_study import steps

    places = steps.Places(tmp_path / "bids", tmp_path / "out", tmp_path)
    missing = tmp_path / "sample" / "bold.img"
    with pytest.raises(steps.StepFailed) as refused:
        steps.run_quiet([programs.physregr, "-N", 8, missing, tmp_path / "out.img", tmp_path / "rec", 60, 2, 2.0],
                        places)
    said = str(refused.value)
    # The program's own name and message, the work folder's paths relative to it.
    assert said.startswith("null: physregr-a ended with status 1: ") and str(tmp_path) not in said, said
    assert said.endswith(" rec"), said  # the last line said, as for the run's own programs
