"""What a later invocation redoes: decided from the derivatives alone (each run's sidecar
records its dataset files and settings), so a run is redone only when one of them changed
or its derivatives are incomplete, and nothing at all starts the engine when all is current."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import REPO, small_study

COMMAND = REPO / "study" / "physcorr-study"
RUN1, RUN2 = "sub-01_task-rest_run-1", "sub-01_task-rest_run-2"


def run_study(programs, bids: Path, out: Path, *extra) -> subprocess.CompletedProcess:
    words = [sys.executable, COMMAND, bids, out, "participant", "--programs", programs.build, *extra]
    return subprocess.run([str(w) for w in words], capture_output=True, text=True, timeout=600)


def times(out: Path) -> dict:
    return {p.relative_to(out).as_posix(): p.stat().st_mtime_ns for p in out.rglob("*")
            if p.is_file() and "sub-01" in p.parts}


@pytest.fixture(scope="module")
def made(programs, tmp_path_factory):
    top, names = small_study(programs, tmp_path_factory, "uptodate")
    assert names == [RUN1, RUN2]
    r = run_study(programs, top / "ds", top / "out")
    assert r.returncode == 0, r.stdout + r.stderr
    return programs, top


def touch_recording(ds: Path, out: Path):
    p = ds / "sub-01" / "func" / f"{RUN1}_physio.tsv.gz"
    st = p.stat()
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))


def rewrite_top_sidecar(ds: Path, out: Path):
    """The same size, another value: a sidecar every run reads."""
    p = ds / "task-rest_bold.json"
    p.write_text(p.read_text().replace('"rest"', '"REST"'))


def remove_figure(ds: Path, out: Path):
    (out / "sub-01" / "figures" / f"{RUN2}_desc-physio_bold.svg").unlink()


def remove_sidecar(ds: Path, out: Path):
    (out / "sub-01" / "func" / f"{RUN2}_desc-physcorr_bold.json").unlink()


@pytest.mark.parametrize("change, words, redone", [
    (None, [], []),
    (touch_recording, [], [RUN1]),
    (rewrite_top_sidecar, [], [RUN1, RUN2]),
    (remove_figure, [], [RUN2]),
    (remove_sidecar, [], [RUN2]),
    (None, ["--cardiac", "ecg"], [RUN1, RUN2]),
    (None, ["--profile", "B"], [RUN1, RUN2]),
    (None, ["--method", "regress"], [RUN1, RUN2]),
], ids=["nothing", "touched-input", "changed-sidecar", "removed-figure", "removed-sidecar", "cardiac", "profile",
        "method"])
def test_a_rerun_redoes_only_what_changed(made, tmp_path, change, words, redone):
    programs, top = made
    # A copy of the study as the first invocation left it, times and all.
    ds, out = tmp_path / "ds", tmp_path / "out"
    shutil.copytree(top / "ds", ds)
    shutil.copytree(top / "out", out)
    if change:
        change(ds, out)
    before = times(out)
    r = run_study(programs, ds, out, *words)
    lines = r.stdout.splitlines()
    first = next(l for l in lines if l.startswith("physcorr-study: "))
    kept = sorted(l.split()[1].rstrip(":") for l in lines if l.startswith("kept "))
    assert kept == sorted(set([RUN1, RUN2]) - set(redone)), r.stdout
    # Each redone run corrected now or (an ECG reading of a pulse waveform, say) failed now.
    corrected, failed = int(first.split()[1]), int(first.split(", ")[1].split()[0])
    assert corrected + failed == len(redone), first
    for name in kept:
        assert {k: v for k, v in times(out).items() if name in k} == {k: v for k, v in before.items() if name in k}
    # No engine at all when nothing is to be redone.
    assert ("engine log: " in r.stdout) == bool(redone)
    assert ("rule run:" in r.stderr) == bool(redone)
    if not redone:
        assert r.returncode == 0 and r.stderr == ""
