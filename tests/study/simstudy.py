"""A small BIDS study made by the suite's simulator, and the correction of one run done by
hand with the building blocks, to hold the workflow's derivatives against."""
from __future__ import annotations

import gzip
import json
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

# 60 frames: enough for every method (53 for phase and both), so that only the short run
# of the study is set aside.
NPIX, NSLC, NFRAMES, TR = 8, 3, 60, 2.0
SHORT_FRAMES = 30
# Interleaved: slice 0 first, then slice 2, then slice 1.
INTERLEAVED = [0.0, 4 / 3, 2 / 3]


def run(words, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(w) for w in words], capture_output=True, text=True, **kw)


def write_json(path: Path, value) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value, indent=1) + "\n", encoding="utf-8")


@dataclass
class Simulated:
    stack: Path
    recording: Path  # the simulator's, profile A, with the pulse waveform
    nframes: int = NFRAMES


def simulate(programs, folder: Path, seed: int, nframes: int = NFRAMES) -> Simulated:
    folder.mkdir(parents=True, exist_ok=True)
    stack, rec = folder / "sim.img", folder / "sim.phys"
    r = run([programs.simulate, "-p", "a", "-P", "-N", NPIX, "-s", seed, stack, rec, nframes, NSLC, TR])
    assert r.returncode == 0, r.stderr
    return Simulated(stack, rec, nframes)


def write_nifti(sim: Simulated, path: Path) -> None:
    """The stack as an int16 NIfTI run: image row r, column c is voxel x = c, y = r."""
    import nibabel as nib
    import numpy as np

    data = np.fromfile(sim.stack, dtype="<i2").reshape(NSLC, sim.nframes, NPIX, NPIX).transpose(3, 2, 0, 1)
    img = nib.Nifti1Image(np.ascontiguousarray(data), np.diag([3.0, 3.0, 4.0, 1.0]))
    img.header.set_xyzt_units("mm", "sec")
    img.header["pixdim"][4] = TR
    path.parent.mkdir(parents=True, exist_ok=True)
    nib.save(img, str(path))


def read_sections(recording: Path) -> tuple[list[int], list[int], list[int]]:
    tokens = [int(t) for t in recording.read_text().split()]
    i = tokens.index(-9999)
    rest = tokens[i + 1 :]
    j = rest.index(-8888)
    return tokens[:i], rest[:j], rest[j + 1 :]


def _table(path: Path, columns: list[list[str]]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with gzip.open(path, "wt", encoding="ascii") as f:
        for row in zip(*columns):
            f.write("\t".join(row) + "\n")


def sensor_trouble(pulse: list[int], lead: float, seed: int) -> list[int]:
    """The cardiac sensor off (flat) for 40 s from 20 s into the scan, then 30 s of movement
    spikes: large, short excursions a few times a second over the pulse."""
    import numpy as np

    rng = np.random.default_rng(seed)
    out = np.array(pulse, dtype=np.int64)
    at = lambda t: int(round((lead + t) / 0.01))  # noqa: E731
    span = int(np.ptp(out))
    out[at(20):at(60)] = out[at(20)]
    for start in range(at(60), at(90), 30):
        k = start + int(rng.integers(0, 30))
        out[k : k + 6] += int(rng.choice([-1, 1]) * rng.uniform(3, 6) * span)
    return out.tolist()


def write_physio(sim: Simulated, func: Path, stem: str, split_files: bool = False, damage: bool = False,
                 sensor_off: bool = False) -> None:
    """The simulator's recording as BIDS physio: the pulse waveform at 100 Hz (its own
    samples), the respiration at 25 Hz (its own samples) or, in one file with the pulse,
    repeated to 100 Hz. The recording's lead before the scan becomes StartTime."""
    _, resp, pulse = read_sections(sim.recording)
    lead = len(resp) * 0.04 - sim.nframes * TR
    if sensor_off:
        pulse = sensor_trouble(pulse, lead, seed=len(pulse))
    card = [str(v) for v in pulse]
    trig = ["0"] * len(card)
    if split_files:
        _table(func / f"{stem}_recording-cardiac_physio.tsv.gz", [card, trig])
        write_json(func / f"{stem}_recording-cardiac_physio.json",
                   {"SamplingFrequency": 100, "StartTime": -lead, "Columns": ["cardiac", "trigger"]})
        _table(func / f"{stem}_recording-breathing_physio.tsv.gz", [[str(v) for v in resp]])
        write_json(func / f"{stem}_recording-breathing_physio.json",
                   {"SamplingFrequency": 25, "StartTime": -lead, "Columns": ["respiratory"]})
        return
    breath = [str(resp[min(k // 4, len(resp) - 1)]) for k in range(len(card))]
    if damage:
        card[len(card) // 2] = "n/a?"
    _table(func / f"{stem}_physio.tsv.gz", [card, breath, trig])
    write_json(func / f"{stem}_physio.json",
               {"SamplingFrequency": 100, "StartTime": -lead, "Columns": ["cardiac", "respiratory", "trigger"]})


@dataclass
class GoodRun:
    name: str
    bold: Path
    physio: Path  # the file with the cardiac column
    physio_json: Path
    resp: Path | None  # a second recording with the respiration
    sidecar: dict  # the sidecar values the run should get
    deriv_dir: str  # below the output folder


@dataclass
class Study:
    root: Path
    good: list[GoodRun] = field(default_factory=list)
    damaged: str = ""  # its recording cannot be read: the run fails
    sensor_off: str = ""  # corrected, with quality warnings
    short: str = ""  # too few frames: skipped
    without_recording: str = ""


def make_study(programs, root: Path, scratch: Path) -> Study:
    """sub-01: three runs of task rest (the second with respiration and cardiac in two
    recordings, the third with the cardiac sensor off and then moved); sub-02, session 1:
    a motor run without SliceTiming anywhere, a rest run with a damaged recording, one
    without a recording and one too short."""
    s = Study(root)
    write_json(root / "dataset_description.json", {"Name": "simulated study", "BIDSVersion": "1.8.0"})
    write_json(root / "participants.json", {"participant_id": {"Description": "subject"}})
    (root / "participants.tsv").write_text("participant_id\nsub-01\nsub-02\n")
    write_json(root / "task-rest_bold.json", {"TaskName": "rest", "RepetitionTime": TR, "SliceTiming": INTERLEAVED})
    write_json(root / "task-motor_bold.json", {"TaskName": "motor", "RepetitionTime": TR})

    def add(seed, func: Path, stem: str, nframes: int = NFRAMES, **physio):
        sim = simulate(programs, scratch / stem, seed, nframes)
        write_nifti(sim, func / f"{stem}_bold.nii.gz")
        if physio.pop("recording", True):
            write_physio(sim, func, stem, **physio)
        return func / f"{stem}_bold.nii.gz"

    f1 = root / "sub-01" / "func"
    rest = {"TaskName": "rest", "RepetitionTime": TR, "SliceTiming": INTERLEAVED}
    b = add(11, f1, "sub-01_task-rest_run-1")
    s.good.append(GoodRun("sub-01_task-rest_run-1", b, f1 / "sub-01_task-rest_run-1_physio.tsv.gz",
                          f1 / "sub-01_task-rest_run-1_physio.json", None, rest, "sub-01/func"))
    b = add(12, f1, "sub-01_task-rest_run-2", split_files=True)
    s.good.append(GoodRun("sub-01_task-rest_run-2", b, f1 / "sub-01_task-rest_run-2_recording-cardiac_physio.tsv.gz",
                          f1 / "sub-01_task-rest_run-2_recording-cardiac_physio.json",
                          f1 / "sub-01_task-rest_run-2_recording-breathing_physio.tsv.gz", rest, "sub-01/func"))
    b = add(13, f1, "sub-01_task-rest_run-3", sensor_off=True)
    s.good.append(GoodRun("sub-01_task-rest_run-3", b, f1 / "sub-01_task-rest_run-3_physio.tsv.gz",
                          f1 / "sub-01_task-rest_run-3_physio.json", None, rest, "sub-01/func"))
    s.sensor_off = "sub-01_task-rest_run-3"
    f2 = root / "sub-02" / "ses-1" / "func"
    b = add(21, f2, "sub-02_ses-1_task-motor")
    s.good.append(GoodRun("sub-02_ses-1_task-motor", b, f2 / "sub-02_ses-1_task-motor_physio.tsv.gz",
                          f2 / "sub-02_ses-1_task-motor_physio.json", None,
                          {"TaskName": "motor", "RepetitionTime": TR}, "sub-02/ses-1/func"))
    add(22, f2, "sub-02_ses-1_task-rest_run-1", damage=True)
    s.damaged = "sub-02_ses-1_task-rest_run-1"
    add(23, f2, "sub-02_ses-1_task-rest_run-2", recording=False)
    s.without_recording = "sub-02_ses-1_task-rest_run-2"
    add(24, f2, "sub-02_ses-1_task-rest_run-3", nframes=SHORT_FRAMES)
    s.short = "sub-02_ses-1_task-rest_run-3"
    return s


def correct_by_hand(programs, g: GoodRun, method: str, folder: Path) -> Path:
    """The run corrected with the building blocks typed one by one; returns the NIfTI."""
    folder.mkdir(parents=True, exist_ok=True)
    write_json(folder / "bold.json", g.sidecar)
    r = run([programs.niistack, "split", "-j", folder / "bold.json", g.bold, folder / "bold.img"])
    assert r.returncode == 0, r.stderr
    npix, nslc, nframes, tr = r.stdout.splitlines()[-1].split()
    conv = [programs.physconv, "-p", "A"] + (["-R", g.resp] if g.resp else [])
    r = run(conv + [g.physio, g.physio_json, nframes, tr, folder / "rec"])
    assert r.returncode == 0, r.stderr
    opts = ["-N", npix, "-T", folder / "bold.img.times"]
    tail = [folder / "rec", nframes, nslc, tr]
    steps = {
        "phase": [[programs.phasecorr, *opts, "-O", folder / "bold.img", folder / "out.img", *tail, 3]],
        "regress": [[programs.physregr, *opts, folder / "bold.img", folder / "out.img", *tail]],
        "both": [[programs.phasecorr, *opts, "-O", folder / "bold.img", folder / "pc.img", *tail, 3],
                 [programs.physregr, *opts, folder / "pc.img", folder / "out.img", *tail]],
    }[method]
    for words in steps + [[programs.physregr, *opts, "-e", folder / "bold.img", folder / "x.img", *tail]]:
        r = run(words)
        assert r.returncode == 0, r.stdout + r.stderr
    r = run([programs.niistack, "join", g.bold, folder / "out.img", folder / "out.nii.gz"])
    assert r.returncode == 0, r.stderr
    return folder / "out.nii.gz"


def make_small(programs, root: Path, scratch: Path, runs: int = 2) -> list[str]:
    """A dataset of one subject with `runs` rest runs, each with one recording: the least a
    test of the command's own behaviour needs. The runs' names."""
    write_json(root / "dataset_description.json", {"Name": "small study", "BIDSVersion": "1.8.0"})
    write_json(root / "task-rest_bold.json", {"TaskName": "rest", "RepetitionTime": TR, "SliceTiming": INTERLEAVED})
    func = root / "sub-01" / "func"
    names = []
    for k in range(1, runs + 1):
        stem = f"sub-01_task-rest_run-{k}"
        sim = simulate(programs, scratch / stem, 40 + k)
        write_nifti(sim, func / f"{stem}_bold.nii.gz")
        write_physio(sim, func, stem)
        names.append(stem)
    return names


def make_injected(programs, root: Path, scratch: Path, seed: int, nframes: int) -> tuple[str, Path]:
    """A one-run dataset as make_small's, the simulator also writing what it injected (-T):
    the run's name and the injected fluctuation, both parts summed, as an array of the
    stack's layout (slices, frames, y, x)."""
    import numpy as np

    write_json(root / "dataset_description.json", {"Name": "injected", "BIDSVersion": "1.8.0"})
    write_json(root / "task-rest_bold.json", {"TaskName": "rest", "RepetitionTime": TR, "SliceTiming": INTERLEAVED})
    stem = "sub-01_task-rest_run-1"
    folder = scratch / stem
    folder.mkdir(parents=True, exist_ok=True)
    sim = Simulated(folder / "sim.img", folder / "sim.phys", nframes)
    r = run([programs.simulate, "-p", "a", "-P", "-T", "-N", NPIX, "-s", seed, sim.stack, sim.recording, nframes,
             NSLC, TR])
    assert r.returncode == 0, r.stderr
    func = root / "sub-01" / "func"
    write_nifti(sim, func / f"{stem}_bold.nii.gz")
    write_physio(sim, func, stem)
    shape = (NSLC, nframes, NPIX, NPIX)
    injected = sum(np.fromfile(f"{sim.stack}.{part}", dtype=np.float32).astype(np.float64).reshape(shape)
                   for part in ("rvhrsig", "phasesig"))
    return stem, injected
