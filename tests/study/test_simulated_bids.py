"""fmri-simulate -D: the simulated run as a BIDS dataset, read back by the suite's own
converters and found by the study command."""
import gzip
import json
import statistics

import pytest

from conftest import need_modules
from physcorr_study.bids import discover
from physcorr_study.recording import read_recording
from simstudy import read_sections, run

NPIX, NSLC, NFRAMES, TR = 8, 3, 20, 2.0
FUNC = "sub-01/func/sub-01_task-rest"
DATASET = ["dataset_description.json", "participants.tsv", f"{FUNC}_bold.nii.gz", f"{FUNC}_physio.json",
           f"{FUNC}_physio.tsv.gz", "task-rest_bold.json"]
# Each slice's place in a frame's order of acquisition, by slice-timing mode (-t).
ORDER = {0: [0, 0, 0], 1: [0, 1, 2], 2: [0, 2, 1]}


@pytest.fixture(scope="module")
def simulated(programs, tmp_path_factory):
    """The folder of one simulated run by slice timing, profile and whether -D was given:
    sim.img, sim.phys and (with -D) the dataset in bids/."""
    made = {}

    def get(slicetime=2, profile="a", bids=True):
        key = (slicetime, profile, bids)
        if key not in made:
            folder = tmp_path_factory.mktemp(f"t{slicetime}{profile}{'D' if bids else 'P'}")
            extra = ["-D", folder / "bids"] if bids else ["-P"]
            r = run([programs.simulate, "-p", profile, "-t", slicetime, "-N", NPIX, "-s", 7, *extra,
                     folder / "sim.img", folder / "sim.phys", NFRAMES, NSLC, TR])
            assert r.returncode == 0, r.stderr
            made[key] = folder
        return made[key]

    return get


def test_every_file_is_bids_and_the_study_finds_the_run(simulated):
    need_modules("bids_validator")
    from bids_validator import BIDSValidator

    root = simulated() / "bids"
    files = sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file())
    assert files == DATASET
    assert [f for f in files if not BIDSValidator().is_bids("/" + f)] == []
    runs, skipped = discover(root)
    assert skipped == []
    assert [(r.bold, r.physio, r.resp) for r in runs] == [
        (root / f"{FUNC}_bold.nii.gz", root / f"{FUNC}_physio.tsv.gz", None)]


@pytest.mark.parametrize("slicetime", sorted(ORDER))
def test_split_gives_back_the_stack_and_its_slice_times(programs, simulated, slicetime):
    folder = simulated(slicetime)
    root = folder / "bids"
    r = run([programs.niistack, "split", "-j", root / "task-rest_bold.json", root / f"{FUNC}_bold.nii.gz",
             folder / "split.img"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == f"{NPIX} {NSLC} {NFRAMES} 2"
    assert (folder / "split.img").read_bytes() == (folder / "sim.img").read_bytes()
    times = [float(t) for t in (folder / "split.img.times").read_text().split()]
    assert times == [o / NSLC * TR for o in ORDER[slicetime]]


@pytest.mark.parametrize("profile", ["a", "b"])
def test_stack_and_recording_are_those_of_a_run_with_P(simulated, profile):
    with_d, with_p = simulated(profile=profile), simulated(profile=profile, bids=False)
    for name in ("sim.img", "sim.phys"):
        assert (with_d / name).read_bytes() == (with_p / name).read_bytes(), name


@pytest.mark.parametrize("profile", ["a", "b"])
def test_physconv_turns_the_recording_back_into_the_simulators(programs, simulated, profile):
    folder = simulated(profile=profile)
    table, sidecar = folder / "bids" / f"{FUNC}_physio.tsv.gz", folder / "bids" / f"{FUNC}_physio.json"
    r = run([programs.physconv, "-p", profile.upper(), "-k", "ppg", "--waveform", folder / "wave", table, sidecar,
             NFRAMES, TR, folder / "rec"])
    assert r.returncode == 0, r.stderr
    stored, resp, pulse = read_sections(folder / "sim.phys")
    back = read_recording(folder / "rec", profile.upper())
    beats, resp_back = back.triggers, back.resp
    assert back.pulse == []  # the tools take the beats as they stand
    card_back = [int(v) for v in (folder / "wave").read_text().split()]
    # Both end at the scan end on the same grid: the start time and rate are the simulator's.
    assert (len(resp_back), len(card_back)) == (len(resp), len(pulse))
    assert statistics.correlation(resp, resp_back) > 0.999
    # The beats found in the pulse waveform are the simulator's stored triggers, give or take
    # the few it dropped or added: each on its systolic peak, 0.07 s after the simulated
    # recorder's trigger.
    tcard = {"a": 0.01, "b": 0.025}[profile]
    near = [b for b in beats if min(abs(b * tcard - s * tcard - 0.07) for s in stored) <= 0.05]
    assert len(near) >= 0.9 * len(beats) and abs(len(beats) - len(stored)) <= 0.1 * len(stored)

    # The volume trigger column: one pulse per frame, TR apart, the last one TR before the end.
    meta = json.loads(sidecar.read_text())
    rows = gzip.decompress(table.read_bytes()).decode().splitlines()
    fs = meta["SamplingFrequency"]
    # A cardiac channel is recorded at 50 Hz or more: profile B's 40 Hz pulse is written at twice its rate.
    assert fs == {"a": 1, "b": 2}[profile] / tcard and meta["Columns"] == ["cardiac", "respiratory", "trigger"]
    assert len(rows) / fs + meta["StartTime"] == pytest.approx(NFRAMES * TR, abs=1e-9)
    ones = [k for k, row in enumerate(rows) if row.split("\t")[2] == "1"]
    assert len(ones) == NFRAMES
    assert {b - a for a, b in zip(ones, ones[1:])} == {TR * fs} and len(rows) - ones[-1] == TR * fs
