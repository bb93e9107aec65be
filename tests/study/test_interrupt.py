"""An invocation stopped anywhere: killed outright (the same command then completes every
run, and no file is left half written under its final name), or stopped by Ctrl-C or
SIGTERM (every program ends with it, no temporary file stays, status 130 or 143).

The product has no test hooks: --programs points at wrappers around the real programs,
which kill the invocation (their parent's parent, the engine's parent) at the chosen step.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import REPO, small_study
from physcorr_study.guard import default_work_dir
from physcorr_study.steps import derivative_names

COMMAND = REPO / "study" / "physcorr-study"
PROGRAMS = {"niistack": "niistack", "physconv": "physconv", "physregressors": "physregressors",
            "phasecorr-a": "phasecorr", "phasecorr-b": "phasecorr", "physregr-a": "physregr", "physregr-b": "physregr"}

# The wrapper's action when armed: kill the invocation and go on as the program, or stand
# in for a long-running program (to be stopped with the invocation).
KILL = 'kill -KILL "$(awk \'/^PPid:/ {print $2}\' /proc/$PPID/status)"'
STALL = 'echo $$ > "$HERE/running.pid"; exec sleep 300'


def wrappers(programs, folder: Path, program: str | None = None, first_word: str | None = None,
             action: str = KILL) -> Path:
    """A folder of the suite's programs, each a wrapper running the real one; `program`
    (with `first_word`, if given, as its first argument) does `action` once, the first
    time it is called."""
    folder.mkdir()
    for name, sub in PROGRAMS.items():
        real = programs.build / sub / name
        trigger = ""
        if name == program:
            # Not when the command asks for the version, before any run.
            cond = f'[ "$1" = {first_word} ]' if first_word else '[ "$1" != --version ]'
            trigger = f'if {cond} && mv "$HERE/armed" "$HERE/fired" 2>/dev/null; then {action}; fi\n'
        script = folder / name
        script.write_text(f'#!/bin/sh\nHERE="{folder}"\n{trigger}exec "{real}" "$@"\n')
        script.chmod(0o755)
    (folder / "armed").write_text("")
    return folder


def words(programs_dir: Path, ds: Path, out: Path) -> list[str]:
    return [sys.executable, str(COMMAND), str(ds), str(out), "participant", "--programs", str(programs_dir)]


@pytest.fixture(scope="module")
def small(programs, tmp_path_factory):
    top, names = small_study(programs, tmp_path_factory, "interrupt")
    return programs, top / "ds", names


def temporaries(out: Path) -> list[Path]:
    return [p for p in out.rglob("*") if p.name.startswith(".") and p.name.endswith(".tmp")]


def complete(out: Path, name: str) -> bool:
    """Every derivative of the run there and whole, as a reader would open it."""
    import nibabel as nib
    import numpy as np

    paths = [out / p for p in derivative_names("sub-01", "func", name)]
    if not all(p.is_file() for p in paths):
        return False
    np.asanyarray(nib.load(str(paths[0])).dataobj)
    json.loads(paths[1].read_text())
    assert paths[2].read_text().splitlines()[0].startswith("cardiac_cos1\t")
    json.loads(paths[3].read_text())
    for image in paths[6:]:
        np.asanyarray(nib.load(str(image)).dataobj)
    return paths[4].read_bytes().endswith(b"IEND\xaeB`\x82") and paths[5].read_text().rstrip().endswith("</svg>")


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


def work_folders(out: Path) -> list[Path]:
    """The default work folders made for `out`: its own name and the fresh ones taken when
    that name was already there."""
    work = default_work_dir(out.resolve())
    return sorted(work.parent.glob(work.name + "*"))


def kill_when_a_figure_is_written(proc: subprocess.Popen, out: Path) -> None:
    """The figure step has no program to wrap: kill the invocation as soon as a figure's
    temporary file appears."""
    while proc.poll() is None:
        if any("_desc-physio_bold." in p.name for p in temporaries(out)):
            os.kill(proc.pid, signal.SIGKILL)
            return
        time.sleep(0.002)
    pytest.fail("the invocation ended before a figure was written")


@pytest.mark.parametrize("program, first_word", [
    ("niistack", "split"), ("phasecorr-a", None), ("niistack", "join"), (None, "figure")],
    ids=["split", "correction", "join", "figure"])
def test_a_killed_invocation_is_completed_by_the_next(small, tmp_path, program, first_word):
    programs, ds, names = small
    out = tmp_path / "out"
    progs = wrappers(programs, tmp_path / "programs", program, first_word)
    proc = subprocess.Popen(words(progs, ds, out), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if program is None:
        kill_when_a_figure_is_written(proc, out)
    # The pipe closes when the last process holding it is gone: the engine and its programs
    # too, which must end with the invocation rather than finish the runs on their own.
    said, _ = proc.communicate(timeout=300)
    assert proc.returncode == -signal.SIGKILL, said
    assert not complete(out, names[0]), said
    # The killed one's work folder stays: no later invocation removes a folder it did not make.
    killed_left = work_folders(out)

    again = subprocess.run(words(progs, ds, out), capture_output=True, text=True, timeout=600)
    assert again.returncode == 0, again.stdout + again.stderr
    assert "FAILED" not in again.stdout and "another invocation" not in again.stderr
    assert all(complete(out, n) for n in names)
    assert temporaries(out) == []
    assert work_folders(out) == killed_left
    for w in killed_left:
        shutil.rmtree(w)


@pytest.fixture(scope="module")
def finished(small, tmp_path_factory):
    """The small study's derivatives, every run complete."""
    programs, ds, names = small
    out = tmp_path_factory.mktemp("finished") / "out"
    r = subprocess.run(words(programs.build, ds, out), capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    return out


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
def test_ctrl_c_stops_every_program_and_leaves_no_temporary(small, finished, tmp_path, signum, status):
    """The first run redone (its recording touched) and stopped in its correction: nothing
    of it is left, neither the old derivatives nor half the new; the second run is kept."""
    programs, ds, names = small
    ds, out = shutil.copytree(ds, tmp_path / "ds"), shutil.copytree(finished, tmp_path / "out")
    recording = ds / "sub-01" / "func" / f"{names[0]}_physio.tsv.gz"
    os.utime(recording, ns=(recording.stat().st_atime_ns, recording.stat().st_mtime_ns + 10**9))
    progs = wrappers(programs, tmp_path / "programs", "phasecorr-a", action=STALL)
    proc = subprocess.Popen(words(progs, ds, out), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pid_file = progs / "running.pid"
    deadline = time.monotonic() + 120
    while not pid_file.exists() or not pid_file.read_text().strip():
        assert proc.poll() is None and time.monotonic() < deadline, "the correction never started"
        time.sleep(0.05)
    program = int(pid_file.read_text())
    proc.send_signal(signum)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == status, stdout + stderr
    assert "interrupted" in stderr
    assert f"FAILED {names[0]}: not made: the invocation was interrupted" in stdout.splitlines()
    assert not alive(program)
    assert temporaries(out) == []
    assert not default_work_dir(out.resolve()).exists()
    assert not list(out.rglob(f"{names[0]}_*")) and complete(out, names[1])
