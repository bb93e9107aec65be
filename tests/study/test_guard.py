"""The guards of the study command: misuse refused before anything is touched, one
invocation at a time per output folder, files complete under their final names."""
import os
import re
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import REPO, need_modules
from physcorr_study import guard

HOLD = """
import sys, time
sys.path.insert(0, sys.argv[2])
from pathlib import Path
from physcorr_study.guard import OutputLock
with OutputLock(Path(sys.argv[1])):
    print("held", flush=True)
    time.sleep(600)
"""


def test_lock_names_its_holder_and_dies_with_it(tmp_path):
    out = tmp_path / "out"
    holder = subprocess.Popen([sys.executable, "-c", HOLD, str(out), str(REPO / "study")], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(guard.Refused) as e:
            with guard.OutputLock(out):
                pass
        assert re.fullmatch(rf"another invocation \(process {holder.pid}, started "
                            rf"\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ\) is writing {re.escape(str(out))}", str(e.value))
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()
    # The kernel released it with the holder: no stale lock to clear by hand.
    with guard.OutputLock(out):
        assert f'"pid": {os.getpid()}' in (out / guard.LOCK_NAME).read_text()


PLANTED = {
    "a link to someone's folder": lambda work, elsewhere: work.symlink_to(elsewhere),
    "another user's open folder": lambda work, elsewhere: (work.mkdir(mode=0o777), os.chmod(work, 0o777),
                                                           os.chown(work, 4242, 4242) if os.geteuid() == 0 else None),
    "a file": lambda work, elsewhere: work.write_text("x"),
    "an earlier invocation's own folder": lambda work, elsewhere: work.mkdir(mode=0o700),
}


@pytest.mark.parametrize("plant", PLANTED.values(), ids=PLANTED.keys())
def test_whatever_lies_at_the_default_work_folder_name_is_left_alone(tmp_path, monkeypatch, plant):
    """The default work folder's name can be foreseen by anyone who can write to the shared
    temporary folder: whatever is there is neither refused nor used, but a fresh folder
    with the same prefix is made, private to this user, and only that one is removed."""
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    (tmp_path / "ds").mkdir()
    (tmp_path / "elsewhere").mkdir()
    work = guard.default_work_dir(tmp_path / "out")
    assert work.parent == tmp_path and work.name.startswith("physcorr-study-")
    plant(work, tmp_path / "elsewhere")
    before = listing(tmp_path)
    guard.check_places(tmp_path / "ds", tmp_path / "out", None)
    folder = guard.WorkFolder.default(tmp_path / "out")
    try:
        assert folder.made and folder.instead_of == work
        assert folder.path.parent == tmp_path and folder.path.name.startswith(work.name + "-")
        st = folder.path.lstat()
        assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == os.geteuid()
        folder.write_new("study.json", b"{}")
        assert (folder.path / "study.json").read_bytes() == b"{}"
        assert folder.still_there()
    finally:
        folder.close()
    after = listing(tmp_path)
    assert {k: v for k, v in after.items() if k != "." and not k.startswith(folder.path.name)} == \
        {k: v for k, v in before.items() if k != "."}


def test_only_the_work_folder_this_invocation_made_is_removed(tmp_path, monkeypatch):
    """A folder put in its place under the same name (by its owner, or root) is not it."""
    import tempfile

    from physcorr_study import cli

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    old = os.umask(0o000)
    try:
        folder = guard.WorkFolder.default(tmp_path / "out")
    finally:
        os.umask(old)
    assert folder.path == guard.default_work_dir(tmp_path / "out") and folder.instead_of is None
    assert stat.S_IMODE(folder.path.stat().st_mode) == 0o700
    folder.path.rename(tmp_path / "moved")
    folder.path.mkdir()
    (folder.path / "theirs").write_text("")
    cli.remove_work(folder)
    assert (folder.path / "theirs").exists()
    again = guard.WorkFolder.given(tmp_path / "made")
    cli.remove_work(again)
    assert not again.path.exists()


SHARE = """
import os, subprocess, sys, time
sys.path.insert(0, sys.argv[2])
from pathlib import Path
from physcorr_study.guard import OutputLock
lock = OutputLock(Path(sys.argv[1])).__enter__()
subprocess.Popen(["sleep", "3"], pass_fds=(lock.fileno(),), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(os.getpid(), flush=True)
time.sleep(600)
"""


def test_a_lock_left_to_a_child_of_a_dead_holder_is_waited_for(tmp_path, monkeypatch):
    """The engine may share the lock; when its invocation was killed it stops itself soon
    after, and the next invocation waits for that rather than refusing. The killed holder
    is left unreaped here, as a parent that has not yet noticed would leave it."""
    import fcntl

    out = tmp_path / "out"
    holder = subprocess.Popen([sys.executable, "-c", SHARE, str(out), str(REPO / "study")], stdout=subprocess.PIPE,
                              text=True)
    dead = holder.stdout.readline().strip()
    holder.send_signal(signal.SIGKILL)
    os.waitid(os.P_PID, holder.pid, os.WEXITED | os.WNOWAIT)  # dead, left unreaped
    with open(out / guard.LOCK_NAME) as f:
        with pytest.raises(BlockingIOError):
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    monkeypatch.setattr(guard, "DEAD_HOLDER_WAIT", 0.2)
    with pytest.raises(guard.Refused, match=rf"another invocation \(process {dead}, "):
        guard.OutputLock(out).__enter__()
    monkeypatch.setattr(guard, "DEAD_HOLDER_WAIT", 60)
    with guard.OutputLock(out):
        assert f'"pid": {os.getpid()}' in (out / guard.LOCK_NAME).read_text()
    holder.wait()


def test_atomic_path_leaves_the_old_file_whole_on_error_and_no_temporary(tmp_path):
    final = tmp_path / "sub" / "a.json"
    guard.write_text_atomic(final, "old")
    with pytest.raises(KeyboardInterrupt):
        with guard.atomic_path(final) as tmp:
            assert guard.is_temp_name(tmp.name) and tmp.parent == final.parent
            assert re.fullmatch(r"\.a\.json\.[A-Za-z0-9]{6}\.tmp", tmp.name)
            tmp.write_text("half")
            raise KeyboardInterrupt
    assert final.read_text() == "old" and os.listdir(final.parent) == ["a.json"]
    guard.write_text_atomic(final, "new")
    assert final.read_text() == "new" and os.listdir(final.parent) == ["a.json"]


def test_leftovers_of_earlier_invocations_are_swept_and_nothing_else(tmp_path):
    """Temporaries of a killed invocation, and the links into the dataset and back into the
    output folder that earlier versions kept in output/work."""
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    stale = [".x.nii.gz.Ab3dE9.tmp", "sub-01/func/.r_bold.json.000000.tmp", "sub-01/figures/.r.svg.zz.tmp"]
    kept = [guard.LOCK_NAME, ".bidsignore", "a.tmp", "sub-01/func/r_bold.json", "sub-01/.tmpdir/f"]
    for rel in stale + kept:
        (out / rel).parent.mkdir(parents=True, exist_ok=True)
        (out / rel).write_text("")
    elsewhere.mkdir()
    (elsewhere / ".other.abcdef.tmp").write_text("")
    (out / "link").symlink_to(elsewhere)
    assert guard.remove_stale_temps(out) == sorted(out / rel for rel in stale)
    left = sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file())
    assert left == sorted(kept)
    assert (elsewhere / ".other.abcdef.tmp").exists()
    (out / "work").mkdir()
    (out / "work" / "input").symlink_to(elsewhere)
    (out / "work" / "output").symlink_to(out)
    assert guard.remove_old_work_links(out) == [out / "work" / "input", out / "work" / "output"]
    assert os.listdir(out / "work") == [] and (elsewhere / ".other.abcdef.tmp").exists()


# Through the command: each misuse ends at once with one line on stderr, status 1, and
# nothing made or changed anywhere in the test's folder (the dataset and the output).
COMMAND = REPO / "study" / "physcorr-study"


def study(programs, *words, **kw):
    argv = [sys.executable, COMMAND, *words, "--programs", programs.build]
    return subprocess.run([str(w) for w in argv], capture_output=True, text=True, timeout=600, **kw)


def listing(top):
    """Every entry under `top` (and `top`) with its kind, size and time of change."""
    out = {}
    for p in [top, *sorted(top.rglob("*"))]:
        st = p.lstat()
        out[p.relative_to(top).as_posix()] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


MISUSE = {
    "output is the dataset": ("{ds}", "{ds}", [], "is the dataset or holds it"),
    "output holds the dataset": ("{ds}", "{tmp}", [], "is the dataset or holds it"),
    "output inside the dataset": ("{ds}", "{ds}/sub-01/out", [], "lies inside the dataset"),
    "output is the dataset's derivatives folder": ("{ds}", "{ds}/derivatives", [], "lies inside the dataset"),
    "output reached through a link into the dataset": ("{ds}", "{tmp}/to-ds/out", [], "lies inside the dataset"),
    "output is a regular file": ("{ds}", "{tmp}/file", [], "exists and is not a folder"),
    "output below a regular file": ("{ds}", "{tmp}/file/out", [], "is not a folder"),
    "output where nothing may be written": ("{ds}", "/proc/self/physcorr-study-out", [], "cannot be"),
    "output on a file system that makes no folders": ("{ds}", "/sys/physcorr-study-out", [], "cannot be made"),
    "output is another dataset": ("{ds}", "{tmp}/other", [], "is not for this command"),
    "lock file is another name of a file": ("{ds}", "{tmp}/linked", [], "is a hard link (2 names for one file)"),
    "work folder inside the dataset": ("{ds}", "{tmp}/out", ["-w", "{ds}/work"], "lies inside the dataset"),
    "work folder under the dataset's derivatives": ("{ds}", "{tmp}/out", ["-w", "{ds}/derivatives/w"],
                                                    "lies inside the dataset"),
    "work folder is the output folder": ("{ds}", "{tmp}/out", ["-w", "{tmp}/out"], "is the output folder"),
    "work folder is a regular file": ("{ds}", "{tmp}/out", ["-w", "{tmp}/file"], "exists and is not a folder"),
    "unknown subject": ("{ds}", "{tmp}/out", ["--participant-label", "01", "sub-07"], "no subject sub-07 in"),
    "label that is a path": ("{ds}", "{tmp}/out", ["--participant-label", "../x"], "'../x' is not a subject label"),
    "label with nothing after sub-": ("{ds}", "{tmp}/out", ["--participant-label", "sub-"],
                                      "'sub-' is not a subject label"),
}


@pytest.mark.parametrize("bids, out, extra, says", MISUSE.values(), ids=MISUSE.keys())
def test_misuse_is_refused_before_anything_is_touched(programs, tmp_path, bids, out, extra, says):
    ds = tmp_path / "ds"
    func = ds / "sub-01" / "func"
    func.mkdir(parents=True)
    (ds / "dataset_description.json").write_text('{"Name": "x", "BIDSVersion": "1.8.0"}')
    for name in ("sub-01_task-a_bold.nii.gz", "sub-01_task-a_physio.tsv.gz"):
        (func / name).write_bytes(b"")
    (func / "sub-01_task-a_physio.json").write_text('{"Columns": ["cardiac", "respiratory"]}')
    (ds / "derivatives").mkdir()
    (tmp_path / "file").write_text("a file\n")
    (tmp_path / "to-ds").symlink_to(ds)
    (tmp_path / "linked").mkdir()
    os.link(tmp_path / "file", tmp_path / "linked" / guard.LOCK_NAME)
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "dataset_description.json").write_text('{"Name": "y", "BIDSVersion": "1.8.0"}')
    if "/sys/" in out and not os.path.isdir("/sys"):
        pytest.skip("no /sys here")
    words = [w.format(ds=ds, tmp=tmp_path) for w in [bids, out, "participant", *extra]]
    before = listing(tmp_path)
    r = study(programs, *words)
    lines = r.stderr.splitlines()
    assert r.returncode == 1 and len(lines) == 1 and lines[0].startswith("physcorr-study: ") and says in lines[0], \
        r.stderr
    assert listing(tmp_path) == before


def one_run_dataset(programs, root, scratch):
    """A dataset of one short run with its recording."""
    import simstudy

    simstudy.write_json(root / "dataset_description.json", {"Name": "one run", "BIDSVersion": "1.8.0"})
    simstudy.write_json(root / "task-rest_bold.json", {"TaskName": "rest", "RepetitionTime": simstudy.TR})
    sim = simstudy.simulate(programs, scratch, seed=11)
    func = root / "sub-01" / "func"
    simstudy.write_nifti(sim, func / "sub-01_task-rest_bold.nii.gz")
    simstudy.write_physio(sim, func, "sub-01_task-rest")
    return root


GATED = """#!/bin/sh
if [ "$1" = split ]; then
  : > "$GATE/started"
  while [ ! -e "$GATE/open" ]; do sleep 0.05; done
fi
exec {real} "$@"
"""


def test_a_second_invocation_is_refused_while_the_first_completes(programs, tmp_path):
    """The first is held inside split; the second names it and leaves; the first then
    sweeps what a killed invocation left and completes."""
    need_modules("snakemake", "matplotlib", "numpy", "nibabel")
    ds = one_run_dataset(programs, tmp_path / "ds", tmp_path / "scratch")
    wrapped = tmp_path / "programs"
    wrapped.mkdir()
    for name, real in (("niistack", programs.niistack), ("physconv", programs.physconv),
                       ("physregressors", programs.physregressors),
                       ("phasecorr-a", programs.phasecorr), ("physregr-a", programs.physregr),
                       ("phasecorr-b", programs.phasecorr.with_name("phasecorr-b")),
                       ("physregr-b", programs.physregr.with_name("physregr-b"))):
        (wrapped / name).write_text(GATED.format(real=real))
        (wrapped / name).chmod(0o755)
    out = tmp_path / "out"
    stale = [out / ".dataset_description.json.Zq9k2L.tmp", out / "sub-01" / "func" / ".x_bold.nii.gz.a1b2c3.tmp"]
    for p in stale:
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"half")
    env = {**os.environ, "GATE": str(tmp_path)}
    words = [sys.executable, COMMAND, ds, out, "participant", "--programs", wrapped]
    first = subprocess.Popen([str(w) for w in words], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    try:
        for _ in range(1200):
            if (tmp_path / "started").exists() or first.poll() is not None:
                break
            time.sleep(0.05)
        assert (tmp_path / "started").exists(), first.communicate()
        second = subprocess.run([str(w) for w in words], capture_output=True, text=True, timeout=60, env=env)
        assert second.returncode == 1
        assert re.fullmatch(rf"physcorr-study: another invocation \(process {first.pid}, started "
                            rf"\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ\) is writing {re.escape(str(out))}\n", second.stderr), \
            second.stderr
    finally:
        (tmp_path / "open").write_text("")
    said, err = first.communicate(timeout=600)
    assert first.returncode == 0, said + err
    assert "physcorr-study: 1 run(s) corrected (0 with warnings), 0 failed, 0 skipped" in said
    assert not any(p.exists() for p in stale)
    assert [p for p in out.rglob("*") if guard.is_temp_name(p.name)] == []


def test_a_final_output_reaches_the_disk_before_its_name_and_its_folder_after(tmp_path, monkeypatch):
    """After a power cut the final name holds either the old file or the whole new one."""
    calls = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        st = os.fstat(fd)
        calls.append(("fsync", (st.st_dev, st.st_ino)))
        real_fsync(fd)

    def replace(src, dst):
        calls.append(("replace", Path(src).name, Path(dst).name))
        real_replace(src, dst)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    final = tmp_path / "logs" / "a.tsv"
    with guard.atomic_path(final) as tmp:
        tmp.write_text("row\n")
        data = (tmp.stat().st_dev, tmp.stat().st_ino)
    folder = (final.parent.stat().st_dev, final.parent.stat().st_ino)
    assert calls == [("fsync", data), ("replace", tmp.name, "a.tsv"), ("fsync", folder)]
    assert final.read_text() == "row\n"


def test_a_lock_file_with_another_name_is_refused_and_left_alone(tmp_path):
    """Another name of the lock file (a hard link to a file elsewhere) would have that file
    truncated and overwritten by the holder's record."""
    out = tmp_path / "out"
    out.mkdir()
    other = tmp_path / "someone's.json"
    other.write_text('{"kept": true}\n')
    os.link(other, out / guard.LOCK_NAME)
    with pytest.raises(guard.Refused, match=r"the lock file .* is a hard link \(2 names for one file\): remove it"):
        with guard.OutputLock(out):
            pass
    assert other.read_text() == '{"kept": true}\n'
