"""The guards of the study command: misuse refused before anything is touched, one
invocation at a time per output folder, files complete under their final names."""
import os
import re
import signal
import subprocess
import sys

import pytest

from conftest import REPO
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
