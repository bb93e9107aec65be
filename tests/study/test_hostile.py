"""The study command against what it cannot trust: another local user who plants things in
the shared temporary folder, signals at any moment (even SIGKILL), and files that are
nested too deeply, not UTF-8, loops of links or on a full disk. Each ends in a one-line
message or in a run set aside with its reason, never in a traceback or a process left.

The runs here are junk that niistack split refuses at once: what is tested lies around
them, and a fake run keeps each invocation short.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from conftest import REPO, need_modules
from physcorr_study import guard, provenance
from test_interrupt import wrappers

COMMAND = REPO / "study" / "physcorr-study"
RUNS = ("sub-01_task-a", "sub-01_task-b")
JUNK = "niistack split ended with status 1"


@pytest.fixture
def place(programs, tmp_path, monkeypatch):
    """A dataset of two junk runs, a private temporary folder for the command (TMPDIR),
    and where its output goes."""
    need_modules("snakemake", "matplotlib", "numpy", "nibabel")
    ds = tmp_path / "ds"
    func = ds / "sub-01" / "func"
    func.mkdir(parents=True)
    (ds / "dataset_description.json").write_text('{"Name": "junk", "BIDSVersion": "1.8.0"}')
    for run in RUNS:
        (func / f"{run}_bold.nii.gz").write_bytes(b"not an image")
        (func / f"{run}_physio.tsv.gz").write_bytes(b"")
        (func / f"{run}_physio.json").write_text('{"Columns": ["cardiac", "respiratory"]}')
    tmp = tmp_path / "tmp"
    tmp.mkdir(mode=0o1777)
    os.chmod(tmp, 0o1777)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))  # for guard.default_work_dir here
    env = {**os.environ, "TMPDIR": str(tmp)}
    return ds, tmp_path / "out", tmp, env


def words(ds, out, programs_dir, *extra):
    return [str(w) for w in (sys.executable, COMMAND, ds, out, "participant", "--programs", programs_dir, *extra)]


def processes_naming(folder: Path) -> dict[int, str]:
    """The processes (but this one) whose command line names `folder`."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if str(folder) in line and state != "Z":
            found[int(entry.name)] = line
    return found


def kill_all(pids) -> None:
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# --- another local user in the shared temporary folder ----------------------------------

@pytest.fixture
def other_user():
    """A second local user, made for the test (root only)."""
    if os.geteuid() != 0 or shutil.which("useradd") is None:
        pytest.skip("needs root and useradd to make a second user")
    name = f"pcs{os.getpid() % 100000}"
    r = subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name], capture_output=True,
                       text=True)
    if r.returncode != 0:
        pytest.skip(f"useradd: {r.stderr.strip()}")
    try:
        yield name
    finally:
        subprocess.run(["userdel", name], capture_output=True)


# Made for the other user, between the command's checks and its use of the work folder (the
# command asks each program for its version in between): the folder the command will want,
# with a link named like its configuration to a file of the victim's.
PLANTS = {
    "their folder at the name": 'mkdir -m 777 "$W" && ln -s "$VICTIM" "$W/study.json"',
    "a link at the name to their folder": 'mkdir -m 777 "$W.theirs" && ln -s "$VICTIM" "$W.theirs/study.json" '
                                          '&& ln -s "$W.theirs" "$W"',
}


@pytest.mark.parametrize("plant", PLANTS.values(), ids=PLANTS.keys())
def test_a_work_folder_planted_by_another_user_is_neither_used_nor_removed(programs, place, tmp_path, other_user,
                                                                          plant):
    ds, out, tmp, env = place
    work = guard.default_work_dir(out)
    victim = tmp_path / "victim.txt"
    victim.write_text("the victim's\n")
    # Made as root and given to the other user: the test's own folders are closed to them.
    action = f'{{ {plant}; }} && chown -hR {other_user} "$W"*'
    progs = wrappers(programs, tmp_path / "programs", "niistack", "--version", action=action)
    env = {**env, "W": str(work), "VICTIM": str(victim)}
    r = subprocess.run(words(ds, out, progs), capture_output=True, text=True, timeout=300, env=env)
    assert (progs / "fired").exists()
    assert victim.read_text() == "the victim's\n"
    assert os.path.islink(work / "study.json") and os.lstat(work).st_uid != os.geteuid()  # left alone
    said = [l for l in r.stderr.splitlines() if "is already there" in l]
    assert len(said) == 1 and said[0].startswith(f"physcorr-study: the work folder {work} is already there"), \
        r.stderr
    used = Path(said[0].rpartition(": working in ")[2])
    assert used.parent == tmp and used.name.startswith(work.name + "-") and not used.exists()
    assert r.returncode == 1 and f"FAILED {RUNS[0]}: {JUNK}" in r.stdout, r.stdout + r.stderr


# --- signals ------------------------------------------------------------------------------

# The command in-process with a hook that holds it at one stage (importing nibabel, or
# reading a header) and says so; the signal then comes from outside.
HOOKED = r"""
import importlib.abc, os, sys, time
study, marker, stage = sys.argv[1:4]
sys.path.insert(0, study)
from pathlib import Path

def hold():
    Path(marker).write_text("")
    time.sleep(60)

class Importing(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "nibabel" and stage == "import":
            hold()
        return None

sys.meta_path.insert(0, Importing())
if stage == "header":
    import nibabel
    real = nibabel.load
    def load(*a, **k):
        hold()
        return real(*a, **k)
    nibabel.load = load
from physcorr_study.cli import main
sys.exit(main(sys.argv[4:], command_path=Path(study) / "physcorr-study"))
"""


@pytest.mark.parametrize("stage, signum, status", [
    ("import", signal.SIGINT, 130), ("header", signal.SIGTERM, 143), ("header", signal.SIGINT, 130)])
def test_a_stop_while_the_dataset_is_read_is_not_taken_for_an_unreadable_file(programs, place, tmp_path, stage,
                                                                             signum, status):
    ds, out, tmp, env = place
    marker = tmp_path / "holding"
    argv = [sys.executable, "-c", HOOKED, str(REPO / "study"), str(marker), stage] + words(ds, out, programs.build)[2:]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    deadline = time.monotonic() + 60
    while not marker.exists():
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.01)
    proc.send_signal(signum)
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == status, stdout + stderr
    assert stderr == f"physcorr-study: interrupted ({signal.Signals(signum).name}): every program stopped, " \
                     f"no partial file left\n"
    assert not out.exists()  # stopped before the output folder was locked


# When the command is killed outright: right away, while it starts, as soon as the engine
# is there (still loading, before it could watch its parent), and while a program runs.
STALL = 'exec python3 -c "import time; time.sleep(300)" "$HERE"'


def engine_started(tmp):
    return any("snakemake" in line for line in processes_naming(tmp).values())


@pytest.mark.parametrize("moment", [0.3, 1.0, 2.0, "engine", "program"])
def test_nothing_of_a_killed_invocation_outlives_it(programs, place, tmp_path, monkeypatch, moment):
    ds, out, tmp, env = place
    progs = wrappers(programs, tmp_path / "programs", "niistack", "split", action=STALL)
    proc = subprocess.Popen(words(ds, out, progs), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    left = {}
    try:
        if isinstance(moment, float):
            time.sleep(moment)
        else:
            ready = (lambda: engine_started(tmp)) if moment == "engine" else (progs / "fired").exists
            deadline = time.monotonic() + 120
            while not ready():
                assert proc.poll() is None and time.monotonic() < deadline, f"never reached: {moment}"
                time.sleep(0.002)
            if moment == "program":
                time.sleep(0.3)  # the wrapper has become the program
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        time.sleep(2)
        left = processes_naming(tmp_path)
        assert left == {}
    finally:
        kill_all(left)
    monkeypatch.setattr(guard, "DEAD_HOLDER_WAIT", 0)
    if out.exists():
        with guard.OutputLock(out):  # nobody holds the folder any more
            pass


# --- what cannot be read or written -------------------------------------------------------

def nested(depth=100_000) -> str:
    return "[" * depth + "]" * depth


def our_derivatives(out: Path, ds: Path) -> None:
    out.mkdir()
    (out / "dataset_description.json").write_text(json.dumps(provenance.dataset_description(ds)))


def full_tmpfs(folder: Path, fill: bool) -> list[str]:
    """The command's words' prefix that runs it with a small file system of its own
    mounted on `folder` (in a mount namespace of its own, gone with it), filled up front."""
    folder.mkdir(exist_ok=True)
    fill_it = ' && dd if=/dev/zero of="$0/fill" bs=4k 2>/dev/null' if fill else ""
    return ["unshare", "--mount", "sh", "-c", f'mount -t tmpfs -o size=512k tmpfs "$0"{fill_it}; exec "$@"',
            str(folder)]


def can_mount() -> bool:
    r = subprocess.run(["unshare", "--mount", "sh", "-c", 'mount -t tmpfs tmpfs "$0"', tempfile.gettempdir()],
                       capture_output=True)
    return r.returncode == 0


FILL = 'dd if=/dev/zero of="$TMPDIR/fill" bs=4k 2>/dev/null; echo "niistack: cannot write: disk full" >&2; exit 1'


def case_nested_sidecar(ds, out, tmp, tmp_path):
    (ds / "sub-01" / "func" / f"{RUNS[1]}_bold.json").write_text(nested())
    return [], None


def case_nested_description(ds, out, tmp, tmp_path):
    out.mkdir()
    (out / "dataset_description.json").write_text(nested())
    return [], None


def case_invocations(ds, out, tmp, tmp_path):
    our_derivatives(out, ds)
    (out / "logs").mkdir()
    (out / "logs" / "invocations.tsv").write_bytes(b"date\tversion\tcommand_line\tcorrected\tfailed\tkept\n"
                                                   b"2020-01-01T00:00:00Z\t0.1\tcaf\xe9\t\t\t\n")
    return [], None


def case_bidsignore(ds, out, tmp, tmp_path):
    our_derivatives(out, ds)
    (out / ".bidsignore").write_bytes(b"caf\xe9/\n")
    return [], None


def case_link_loop(ds, out, tmp, tmp_path):
    out.symlink_to(out)
    return [], None


def case_full_disk(ds, out, tmp, tmp_path):
    return full_tmpfs(out.parent / "full", fill=True), out.parent / "full" / "out"


def case_full_temporary(ds, out, tmp, tmp_path):
    return full_tmpfs(tmp, fill=False), None


FAILED_A = f"FAILED {RUNS[0]}: {JUNK}"
# (what is set up, the status, the one line on stderr, or the lines the summary holds)
UNREADABLE = {
    "a run's sidecar nested too deeply": (
        case_nested_sidecar, 1, None,
        [FAILED_A, f"skipped sub-01/func/{RUNS[1]}_bold.nii.gz: ", "(nested too deeply to read)"]),
    "the output's dataset_description.json nested too deeply": (
        case_nested_description, 1,
        "is not for this command: its dataset_description.json cannot be read (nested too deeply to read)", None),
    "logs/invocations.tsv not UTF-8": (case_invocations, 1, None, [FAILED_A, f"FAILED {RUNS[1]}: {JUNK}"]),
    ".bidsignore not UTF-8": (case_bidsignore, 1, None, [FAILED_A]),
    "the output folder a loop of links": (case_link_loop, 1, "cannot be followed: its links go round in a loop",
                                          None),
    "a full disk from the start": (
        case_full_disk, 1, "cannot be written: No space left on device (its lock file .physcorr-study.lock)", None),
    "a full temporary folder": (
        case_full_temporary, 1, None,
        [f"FAILED {RUNS[0]}: the reason could not be kept in the work folder (it is empty; is its disk full?): "
         "see the engine's messages and log"]),
}


@pytest.mark.parametrize("setup, status, refusal, summary", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_what_cannot_be_read_or_written_is_said_in_a_line(programs, place, tmp_path, setup, status, refusal,
                                                          summary):
    ds, out, tmp, env = place
    prefix, elsewhere = setup(ds, out, tmp, tmp_path)
    if prefix and not can_mount():
        pytest.skip("no mount namespace with a tmpfs here")
    out = elsewhere or out
    progs = wrappers(programs, tmp_path / "programs", "niistack", "split", action=FILL) \
        if setup is case_full_temporary else programs.build
    r = subprocess.run(prefix + words(ds, out, progs), capture_output=True, text=True, timeout=300, env=env)
    assert "Traceback" not in r.stderr, r.stderr
    assert r.returncode == status, r.stdout + r.stderr
    if refusal is not None:
        assert r.stdout == "" and r.stderr.startswith("physcorr-study: ") and r.stderr.count("\n") == 1, r.stderr
        assert refusal in r.stderr, r.stderr
        return
    lines = r.stdout.splitlines()
    assert lines[1].startswith("physcorr-study: "), r.stdout
    for want in summary:
        assert any(want in l for l in lines), (want, r.stdout)
    if setup is case_invocations:
        rows = (out / "logs" / "invocations.tsv").read_bytes().splitlines()
        assert rows[1] == b"2020-01-01T00:00:00Z\t0.1\tcaf\xe9\t\t\t" and len(rows) == 3
    if setup is case_bidsignore:
        assert (out / ".bidsignore").read_bytes() == b"caf\xe9/\nlogs/\nreport.html\n*_regressor.nii.gz\n"
