"""The study's summary and status from what a run left behind: derivatives, a failure note,
the quality warnings in its sidecar; and the frame count read from a run's header."""
import gzip
import json
from pathlib import Path

import pytest

from conftest import need_modules
from physcorr_study import cli, steps
from physcorr_study.bids import Run, Skipped


def make_run(bids: Path, name: str) -> Run:
    func = bids / "sub-01" / "func"
    return Run(name=name, bold=func / f"{name}_bold.nii.gz", subject="sub-01", func_dir="func", bold_sidecars=[],
               physio=func / f"{name}_physio.tsv.gz", physio_sidecars=[])


@pytest.fixture
def left(tmp_path):
    """Runs as an invocation leaves them: corrected now cleanly and with warnings, failed now
    with the derivatives of an earlier invocation still there, never finished by the
    engine, and kept from an earlier invocation with and without warnings."""
    bids, out, work = tmp_path / "bids", tmp_path / "out", tmp_path / "work"
    names = ("clean", "warned", "failednow", "never", "keptclean", "keptwarned")
    runs = {n: make_run(bids, f"sub-01_task-{n}") for n in names}
    warnings = {"clean": [], "warned": ["First sentence.", "Second sentence."], "failednow": [], "never": [],
                "keptclean": [], "keptwarned": ["Old sentence."]}
    for key, said in warnings.items():
        outputs = cli.expected_outputs(out, runs[key])
        for p in outputs:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(b"")
        outputs[1].write_text(json.dumps({"QualityControl": {"Warnings": said}}))
    for key in ("clean", "warned", "failednow"):
        marker = steps.done_marker(work, runs[key].name)
        marker.parent.mkdir(parents=True, exist_ok=True)
        marker.write_text("")
    steps.note_failure(work, runs["failednow"].name, "physconv", steps.StepFailed("physconv ended with status 1: bad"))
    skipped = [Skipped(bids / "sub-01" / "func" / "sub-01_task-short_bold.nii.gz", "too short")]
    return bids, out, work, runs, skipped


NOW = ["clean", "warned", "failednow", "never"]
KEPT = ["keptclean", "keptwarned"]


@pytest.mark.parametrize("redo, kept, engine_status, fail_on_warning, want_lines, want_status", [
    (NOW, KEPT, 1, False, [
        "2 run(s) corrected (1 with warnings), 2 failed, 1 skipped",
        "warning: sub-01_task-warned: First sentence.",
        "warning: sub-01_task-warned: Second sentence.",
        "FAILED sub-01_task-failednow: physconv ended with status 1: bad",
        "FAILED sub-01_task-never: not made: see the engine's messages and log",
        "kept sub-01_task-keptclean: up to date",
        "kept sub-01_task-keptwarned: up to date, with 1 warning(s) in its sidecar"], 1),
    (NOW, KEPT, 1, True, [
        "1 run(s) corrected (0 with warnings), 4 failed, 1 skipped",
        "FAILED sub-01_task-warned: First sentence.",
        "FAILED sub-01_task-warned: Second sentence.",
        "FAILED sub-01_task-failednow: physconv ended with status 1: bad",
        "FAILED sub-01_task-never: not made: see the engine's messages and log",
        "FAILED sub-01_task-keptwarned: Old sentence.",
        "kept sub-01_task-keptclean: up to date"], 1),
    (["clean", "warned"], [], 0, False, [
        "2 run(s) corrected (1 with warnings), 0 failed, 1 skipped",
        "warning: sub-01_task-warned: First sentence.",
        "warning: sub-01_task-warned: Second sentence."], 0),
    ([], KEPT, 0, False, [
        "0 run(s) corrected (0 with warnings), 0 failed, 1 skipped",
        "kept sub-01_task-keptclean: up to date",
        "kept sub-01_task-keptwarned: up to date, with 1 warning(s) in its sidecar"], 0),
    (["clean", "never"], [], 0, False, ["1 run(s) corrected (0 with warnings), 0 failed, 1 skipped"], 0),  # a dry run
    # Interrupted: what the engine did not finish failed, whatever derivatives it has.
    (["clean", "never"], [], None, False, [
        "1 run(s) corrected (0 with warnings), 1 failed, 1 skipped",
        "FAILED sub-01_task-never: not made: the invocation was interrupted"], 1),
])
def test_summary_lines_and_status(left, redo, kept, engine_status, fail_on_warning, want_lines, want_status):
    bids, out, work, runs, skipped = left
    results = cli.outcomes(out, work, [runs[n] for n in redo], [runs[n] for n in kept], engine_status)
    lines = cli.summary(out, bids, results, skipped, fail_on_warning, out / "logs" / "engine-x.log")
    assert lines[0] == f"physcorr-study: {want_lines[0]}; derivatives in {out}"
    assert lines[1:] == want_lines[1:] + ["skipped sub-01/func/sub-01_task-short_bold.nii.gz: too short",
                                          f"engine log: {out / 'logs' / 'engine-x.log'}"]
    assert cli.exit_status(results, engine_status or 0, fail_on_warning) == want_status


def test_frame_count_from_the_header_alone(tmp_path):
    need_modules("nibabel", "numpy")
    import nibabel as nib
    import numpy as np

    run4d = tmp_path / "run_bold.nii.gz"
    nib.save(nib.Nifti1Image(np.zeros((2, 2, 1, 7), np.int16), np.eye(4)), str(run4d))
    # Only the header is read: a run whose image data are cut off still gives its count.
    data = gzip.decompress(run4d.read_bytes())
    cut = tmp_path / "cut_bold.nii"
    cut.write_bytes(data[:352])
    vol = tmp_path / "vol_bold.nii.gz"
    nib.save(nib.Nifti1Image(np.zeros((2, 2, 1), np.int16), np.eye(4)), str(vol))
    garbage = tmp_path / "garbage_bold.nii.gz"
    garbage.write_bytes(b"not an image")
    assert [cli.frame_count(p) for p in (run4d, cut, vol, garbage)] == [7, 7, None, None]


@pytest.mark.parametrize("raw, shown", [
    ("a\nb", "a\\nb"),
    ("a\r\nb", "a\\r\\nb"),
    ("a\tb", "a\\tb"),
    ("a\\nb", "a\\\\nb"),  # a backslash of its own reads apart from an escape
    ("a\x1b[2Jb", "a\\x1b[2Jb"),  # a terminal's escape sequence
    ("a\x07\x7f\x85b", "a\\x07\\x7f\\x85b"),
    ("a\u2028b", "a\\u2028b"),
    ("a\udcffb", "a\\xffb"),  # a byte of the name that is not UTF-8
    ("äöü-β", "äöü-β"),
], ids=["LF", "CRLF", "tab", "backslash", "ESC", "BEL DEL NEL", "line separator", "not UTF-8", "letters"])
def test_a_name_with_control_characters_stays_on_its_line(tmp_path, raw, shown):
    bids, out, work = tmp_path / "bids", tmp_path / "out", tmp_path / "work"
    run = make_run(bids, f"sub-01_task-{raw}")
    steps.note_failure(work, run.name, "split", steps.StepFailed(f"niistack split ended with status 1: {raw}"))
    skipped = [Skipped(bids / "sub-01" / "func" / f"{raw}_bold.nii.gz", "not a BIDS file name")]
    lines = cli.summary(out, bids, cli.outcomes(out, work, [run], [], 1), skipped, False)
    assert lines[1:] == [f"FAILED sub-01_task-{shown}: niistack split ended with status 1: {shown}",
                         f"skipped sub-01/func/{shown}_bold.nii.gz: not a BIDS file name"]
    assert all(line.isprintable() for line in lines)
