"""Sidecar inheritance and the pairing of runs with their recordings, on small layouts."""
import json
import os
import socket
import threading

import pytest

from physcorr_study.bids import LayoutError, applicable_sidecars, discover, find_recordings, merge_sidecars

BOLD = "sub-01/ses-1/func/sub-01_ses-1_task-rest_acq-fast_echo-1_bold.nii.gz"


def lay_out(root, files):
    for rel, content in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, (dict, list)):
            p.write_text(json.dumps(content))
        else:
            p.write_bytes(content)


INHERITANCE = {
    "top level only": ({"task-rest_bold.json": {"A": 1}}, {"A": 1}),
    "nearest level wins, keys of all levels kept": (
        {
            "task-rest_bold.json": {"A": 1, "B": 1, "C": 1},
            "sub-01/sub-01_task-rest_bold.json": {"B": 2, "C": 2},
            "sub-01/ses-1/sub-01_ses-1_bold.json": {"C": 3},
        },
        {"A": 1, "B": 2, "C": 3},
    ),
    "the file's own sidecar is the nearest": (
        {
            "bold.json": {"A": 0},
            "sub-01/ses-1/func/sub-01_ses-1_task-rest_acq-fast_echo-1_bold.json": {"A": 5},
        },
        {"A": 5},
    ),
    "values are replaced whole, not merged inside": (
        {"task-rest_bold.json": {"D": {"x": 1, "y": 1}}, "sub-01/sub-01_bold.json": {"D": {"x": 2}}},
        {"D": {"x": 2}},
    ),
    "an entity the file lacks or differs in does not apply": (
        {
            "task-rest_bold.json": {"A": 1},
            "task-rest_acq-slow_bold.json": {"A": 9},
            "task-rest_run-1_bold.json": {"A": 9},
            "sub-01/ses-1/func/sub-01_ses-1_task-rest_acq-fast_echo-2_bold.json": {"A": 9},
        },
        {"A": 1},
    ),
    "another suffix, another subject or a data folder of another type does not apply": (
        {
            "task-rest_physio.json": {"A": 9},
            "sub-02/sub-02_task-rest_bold.json": {"A": 9},
            "sub-01/ses-1/anat/sub-01_ses-1_bold.json": {"A": 9},
            "sub-01/ses-2/sub-01_ses-2_bold.json": {"A": 9},
        },
        {},
    ),
    "two applicable sidecars in one folder are refused": (
        {"task-rest_bold.json": {"A": 1}, "acq-fast_bold.json": {"A": 2}},
        LayoutError,
    ),
}


@pytest.mark.parametrize("files, expected", INHERITANCE.values(), ids=INHERITANCE.keys())
def test_sidecar_inheritance(tmp_path, files, expected):
    lay_out(tmp_path, {BOLD: b"", **files})
    if expected is LayoutError:
        with pytest.raises(LayoutError, match="more than one sidecar"):
            applicable_sidecars(tmp_path, tmp_path / BOLD)
    else:
        assert merge_sidecars(applicable_sidecars(tmp_path, tmp_path / BOLD)) == expected


def test_sidecars_are_listed_from_the_top_down(tmp_path):
    files = {"sub-01/ses-1/func/sub-01_ses-1_bold.json": {}, "bold.json": {}, "sub-01/sub-01_bold.json": {}}
    lay_out(tmp_path, {BOLD: b"", **files})
    found = [p.relative_to(tmp_path).as_posix() for p in applicable_sidecars(tmp_path, tmp_path / BOLD)]
    assert found == ["bold.json", "sub-01/sub-01_bold.json", "sub-01/ses-1/func/sub-01_ses-1_bold.json"]


def test_unreadable_sidecar_is_a_layout_error(tmp_path):
    lay_out(tmp_path, {BOLD: b"", "bold.json": b"{not json"})
    with pytest.raises(LayoutError, match="not readable as JSON"):
        merge_sidecars(applicable_sidecars(tmp_path, tmp_path / BOLD))


FUNC = "sub-01/ses-1/func/"
CARD_RESP = {"Columns": ["cardiac", "respiratory"], "SamplingFrequency": 100}
RECORDINGS = {
    "one recording serves every echo and part": (
        "sub-01_ses-1_task-rest_echo-2_part-mag_bold.nii.gz",
        {"sub-01_ses-1_task-rest_physio.tsv.gz": b"", "sub-01_ses-1_task-rest_physio.json": CARD_RESP},
        ("sub-01_ses-1_task-rest_physio.tsv.gz", None),
    ),
    "columns inherited from the top of the dataset": (
        "sub-01_ses-1_task-rest_bold.nii.gz",
        {"sub-01_ses-1_task-rest_physio.tsv.gz": b"", "../../../task-rest_physio.json": CARD_RESP},
        ("sub-01_ses-1_task-rest_physio.tsv.gz", None),
    ),
    "cardiac and respiration in two recordings": (
        "sub-01_ses-1_task-rest_bold.nii.gz",
        {
            "sub-01_ses-1_task-rest_recording-pulse_physio.tsv.gz": b"",
            "sub-01_ses-1_task-rest_recording-pulse_physio.json": {"Columns": ["trigger", "cardiac"]},
            "sub-01_ses-1_task-rest_recording-belt_physio.tsv.gz": b"",
            "sub-01_ses-1_task-rest_recording-belt_physio.json": {"Columns": ["respiratory"]},
        },
        ("sub-01_ses-1_task-rest_recording-pulse_physio.tsv.gz", "sub-01_ses-1_task-rest_recording-belt_physio.tsv.gz"),
    ),
    "the recording with both columns wins over a partial one": (
        "sub-01_ses-1_task-rest_bold.nii.gz",
        {
            "sub-01_ses-1_task-rest_recording-all_physio.tsv.gz": b"",
            "sub-01_ses-1_task-rest_recording-all_physio.json": CARD_RESP,
            "sub-01_ses-1_task-rest_recording-belt_physio.tsv.gz": b"",
            "sub-01_ses-1_task-rest_recording-belt_physio.json": {"Columns": ["respiratory"]},
        },
        ("sub-01_ses-1_task-rest_recording-all_physio.tsv.gz", None),
    ),
    "a recording of another run is not the run's": (
        "sub-01_ses-1_task-rest_run-1_bold.nii.gz",
        {"sub-01_ses-1_task-rest_run-2_physio.tsv.gz": b"", "sub-01_ses-1_task-rest_run-2_physio.json": CARD_RESP},
        "no physiological recording",
    ),
    "no cardiac column anywhere": (
        "sub-01_ses-1_task-rest_bold.nii.gz",
        {"sub-01_ses-1_task-rest_physio.tsv.gz": b"", "sub-01_ses-1_task-rest_physio.json": {"Columns": ["respiratory"]}},
        "no recording of the run has a cardiac column",
    ),
    "two recordings with a cardiac column": (
        "sub-01_ses-1_task-rest_bold.nii.gz",
        {
            "sub-01_ses-1_task-rest_recording-a_physio.tsv.gz": b"",
            "sub-01_ses-1_task-rest_recording-a_physio.json": {"Columns": ["cardiac"]},
            "sub-01_ses-1_task-rest_recording-b_physio.tsv.gz": b"",
            "sub-01_ses-1_task-rest_recording-b_physio.json": {"Columns": ["cardiac", "respiratory_unused"]},
            "sub-01_ses-1_task-rest_recording-c_physio.tsv.gz": b"",
            "sub-01_ses-1_task-rest_recording-c_physio.json": {"Columns": ["respiratory"]},
        },
        "more than one recording",
    ),
    "two recordings that both hold cardiac and respiration are ambiguous": (
        "sub-01_ses-1_task-rest_bold.nii.gz",
        {
            "sub-01_ses-1_task-rest_recording-a_physio.tsv.gz": b"",
            "sub-01_ses-1_task-rest_recording-a_physio.json": CARD_RESP,
            "sub-01_ses-1_task-rest_recording-b_physio.tsv.gz": b"",
            "sub-01_ses-1_task-rest_recording-b_physio.json": {"Columns": ["respiratory", "trigger", "cardiac"]},
        },
        r"ambiguous: 2 recordings .*\(sub-01_ses-1_task-rest_recording-a_physio.tsv.gz, "
        r"sub-01_ses-1_task-rest_recording-b_physio.tsv.gz\)",
    ),
    "a recording without Columns": (
        "sub-01_ses-1_task-rest_bold.nii.gz",
        {"sub-01_ses-1_task-rest_physio.tsv.gz": b"", "sub-01_ses-1_task-rest_physio.json": {"SamplingFrequency": 1}},
        "no Columns",
    ),
}


@pytest.mark.parametrize("bold, files, expected", RECORDINGS.values(), ids=RECORDINGS.keys())
def test_recordings_of_a_run(tmp_path, bold, files, expected):
    lay_out(tmp_path, {FUNC + bold: b"", **{FUNC + k: v for k, v in files.items()}})
    if isinstance(expected, str):
        with pytest.raises(LayoutError, match=expected):
            find_recordings(tmp_path, tmp_path / FUNC / bold)
    else:
        physio, resp = find_recordings(tmp_path, tmp_path / FUNC / bold)
        assert (physio.name, resp.name if resp else None) == expected


def test_discovery_of_runs_subjects_and_skips(tmp_path):
    physio = {"Columns": ["cardiac", "respiratory"]}
    lay_out(tmp_path, {
        "sub-01/func/sub-01_task-a_bold.nii.gz": b"",
        "sub-01/func/sub-01_task-a_physio.tsv.gz": b"",
        "sub-01/func/sub-01_task-a_physio.json": physio,
        "sub-01/func/sub-01_task-b_bold.nii": b"",
        "sub-01/func/sub-01_task-b_bold.json": {},
        "sub-01/anat/sub-01_T1w.nii.gz": b"",
        "sub-02/ses-x/func/sub-02_ses-x_task-a_bold.nii.gz": b"",
        "sub-02/ses-x/func/sub-02_ses-x_task-a_physio.tsv.gz": b"",
        "sub-02/ses-x/func/sub-02_ses-x_task-a_physio.json": physio,
        "sub-03/func/sub-01_task-a_bold.nii.gz": b"",
        "derivatives/sub-01/func/sub-01_task-a_bold.nii.gz": b"",
    })
    runs, skipped = discover(tmp_path)
    assert [(r.name, r.subject, r.func_dir) for r in runs] == [
        ("sub-01_task-a", "sub-01", "func"), ("sub-02_ses-x_task-a", "sub-02", "ses-x/func")]
    assert [(s.path.name, s.reason.split(" (")[0]) for s in skipped] == [
        ("sub-01_task-b_bold.nii", "no physiological recording"),
        ("sub-01_task-a_bold.nii.gz", "the name does not match its subject or session folder"),
    ]
    runs, skipped = discover(tmp_path, ["02", "sub-03"])
    assert [r.name for r in runs] == ["sub-02_ses-x_task-a"] and len(skipped) == 1


def test_a_nii_beside_a_nii_gz_is_one_run_and_one_skip(tmp_path):
    func = "sub-01/func/sub-01_task-a_"
    lay_out(tmp_path, {func + "bold.nii": b"", func + "bold.nii.gz": b"", func + "physio.tsv.gz": b"",
                       func + "physio.json": CARD_RESP})
    runs, skipped = discover(tmp_path)
    assert [r.bold.name for r in runs] == ["sub-01_task-a_bold.nii"]
    assert [(s.path.name, s.reason) for s in skipped] == [
        ("sub-01_task-a_bold.nii.gz", "the same run as sub-01_task-a_bold.nii, which is the one used")]


def make_fifo(p):
    os.mkfifo(p)


def make_socket(p):
    # A socket's path must be short: bound from inside its folder.
    here = os.getcwd()
    os.chdir(p.parent)
    try:
        s = socket.socket(socket.AF_UNIX)
        s.bind(p.name)
        s.close()
    finally:
        os.chdir(here)


def make_dangling(p):
    p.symlink_to(p.parent / "absent")


# Each input of a run replaced by something that is no regular file; opening a FIFO would
# block the study for good, so discovery must tell without opening.
NOT_REGULAR = [
    ("bold.nii.gz", make_fifo, "sub-01_task-a_bold.nii.gz is not a regular file (a FIFO)"),
    ("bold.nii.gz", make_dangling, "is not a regular file (a dangling link)"),
    ("bold.nii.gz", os.mkdir, "is not a regular file (a folder)"),
    ("bold.json", make_fifo, "sub-01/func/sub-01_task-a_bold.json is not a regular file (a FIFO)"),
    ("physio.tsv.gz", make_socket, "sub-01_task-a_physio.tsv.gz is not a regular file (a socket)"),
    ("physio.json", make_fifo, "sub-01_task-a_physio.json is not a regular file (a FIFO)"),
    ("physio.json", make_dangling, "sub-01_task-a_physio.json is not a regular file (a dangling link)"),
]


@pytest.mark.parametrize("which, make, reason", NOT_REGULAR, ids=[f"{w}-{m.__name__}" for w, m, _ in NOT_REGULAR])
def test_inputs_that_are_not_regular_files_are_skipped_without_blocking(tmp_path, which, make, reason):
    func = "sub-01/func/sub-01_task-a_"
    files = {func + "bold.nii.gz": b"", func + "bold.json": {}, func + "physio.tsv.gz": b"",
             func + "physio.json": CARD_RESP, "sub-02/func/sub-02_task-a_bold.nii.gz": b"",
             "sub-02/func/sub-02_task-a_physio.tsv.gz": b"", "sub-02/func/sub-02_task-a_physio.json": CARD_RESP}
    del files[func + which]
    lay_out(tmp_path, files)
    make(tmp_path / (func + which))
    found = []
    t = threading.Thread(target=lambda: found.append(discover(tmp_path)), daemon=True)
    t.start()
    t.join(20)
    assert found, "discovery blocked"
    runs, skipped = found[0]
    assert [r.name for r in runs] == ["sub-02_task-a"]
    assert [s.path.name for s in skipped] == ["sub-01_task-a_bold.nii.gz"] and reason in skipped[0].reason
