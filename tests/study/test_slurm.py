"""--executor slurm on a one-node Slurm cluster started by the test (slurm_cluster.py):
each run a job whose derivatives are those of a local run, a failed run named with its
job, Ctrl-C and a killed invocation leaving no job behind, and the refusals."""
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import simstudy
import slurm_cluster
from conftest import REPO, small_study
from physcorr_study.slurm import name_prefix
from physcorr_study.steps import derivative_names
from test_interrupt import wrappers

COMMAND = REPO / "study" / "physcorr-study"


def words(programs, ds: Path, out: Path, *extra) -> list[str]:
    """The command line; `programs` a folder of the suite's programs, or the build's."""
    folder = getattr(programs, "build", programs)
    return [str(w) for w in (sys.executable, COMMAND, ds, out, "participant", "--programs", folder, *extra)]


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    why = slurm_cluster.missing()
    if why:
        pytest.skip(why)
    with slurm_cluster.Cluster(tmp_path_factory.mktemp("slurm")) as c:
        yield c


@pytest.fixture(scope="module")
def study(programs, tmp_path_factory):
    """Two good runs and one whose recording is damaged."""
    top, names = small_study(programs, tmp_path_factory, "slurm")
    stem = "sub-01_task-rest_run-9"
    sim = simstudy.simulate(programs, top / "scratch" / stem, 49)
    func = top / "ds" / "sub-01" / "func"
    simstudy.write_nifti(sim, func / f"{stem}_bold.nii.gz")
    simstudy.write_physio(sim, func, stem, damage=True)
    return programs, top, names, stem


def our_jobs(cluster, out: Path) -> dict[str, str]:
    r = subprocess.run(["squeue", "--me", "--noheader", "--format=%i %j %T"], capture_output=True, text=True,
                       env=cluster.env, timeout=30)
    assert r.returncode == 0, r.stderr
    return {l.split()[0]: l.split()[2] for l in r.stdout.splitlines() if l.split()[1].startswith(name_prefix(out))}


def test_runs_as_jobs_give_the_local_derivatives(cluster, study):
    programs, top, names, damaged = study
    ds, local, remote = top / "ds", top / "local", top / "on slurm"
    here = top / "cwd"
    here.mkdir()
    a = subprocess.run(words(programs, ds, local), capture_output=True, text=True, timeout=600)
    assert a.returncode == 1, a.stdout + a.stderr
    b = subprocess.run(words(programs, ds, remote, "--executor", "slurm", "-w", top / "shared work"),
                       capture_output=True, text=True, timeout=600, env=cluster.env, cwd=here)
    assert b.returncode == 1, b.stdout + b.stderr + cluster.logs()
    submitted = dict(re.findall(r"^physcorr-study: (\S+): Slurm job (\d+) ", b.stdout, re.M))
    assert sorted(submitted) == sorted(names + [damaged]), b.stdout
    lines = b.stdout.strip().splitlines()
    assert f"physcorr-study: 2 run(s) corrected (0 with warnings), 1 failed, 0 skipped; derivatives in {remote}" \
        in lines, b.stdout
    failed = [l for l in lines if l.startswith("FAILED")]
    assert len(failed) == 1 and failed[0].startswith(f"FAILED {damaged}: physconv ended with status 1: ") \
        and failed[0].endswith(f" (Slurm job {submitted[damaged]})"), b.stdout

    for name in names:
        paths = derivative_names("sub-01", "func", name)
        for rel in (paths[0], paths[2]):  # the corrected image, the series table
            assert (remote / rel).read_bytes() == (local / rel).read_bytes(), rel
        sidecars = [json.loads((o / paths[1]).read_text()) for o in (local, remote)]
        assert sidecars[0]["QualityControl"] == sidecars[1]["QualityControl"]
        assert sidecars[0]["Inputs"] == sidecars[1]["Inputs"]
    assert not any((remote / p).exists() for p in derivative_names("sub-01", "func", damaged))

    # The jobs' logs: none in the current folder, all kept under the output folder, the
    # work folder left as it was found (made by the command: gone).
    assert list(here.iterdir()) == []
    log = Path(lines[-1].removeprefix("engine log: "))
    assert log.parent == remote / "logs" and log.name.startswith("slurm-"), lines[-1]
    text = log.read_text()
    assert all(f"==> {n}: Slurm job {submitted[n]} <==" in text for n in submitted) and "niistack split done" in text
    assert not (top / "shared work").exists()

    # The executor is no setting of the derivatives: the local command finds them up to date.
    again = subprocess.run(words(programs, ds, remote), capture_output=True, text=True, timeout=600)
    assert [l for l in again.stdout.splitlines() if l.startswith("kept")] == \
        [f"kept {n}: up to date" for n in names], again.stdout


def test_a_job_that_leaves_no_result_fails_with_its_log(cluster, study, tmp_path):
    """A job killed outright (the node lost, the memory limit) leaves neither its done
    marker nor its failure note; the scheduler may have forgotten it already."""
    programs, top, names, damaged = study
    out = tmp_path / "out"
    # The first split kills its job's Python process: nothing is written after it.
    progs = wrappers(programs, tmp_path / "programs", "niistack", "split", 'kill -KILL "$PPID"; exit 1')
    r = subprocess.run(words(progs, top / "ds", out, "--executor", "slurm", "-w", tmp_path / "work"),
                       capture_output=True, text=True, timeout=600, env=cluster.env)
    assert r.returncode == 1, r.stdout + r.stderr
    submitted = dict(re.findall(r"^physcorr-study: (\S+): Slurm job (\d+) ", r.stdout, re.M))
    log = r.stdout.strip().splitlines()[-1].removeprefix("engine log: ")
    lost = [(m.group(1), m.group(2)) for m in re.finditer(
        rf"^FAILED (\S+): its Slurm job (\d+) ended without a result( \([^)]*\))?: see {re.escape(log)}$",
        r.stdout, re.M)]
    assert len(lost) == 1 and submitted[lost[0][0]] == lost[0][1], r.stdout
    assert "1 run(s) corrected (0 with warnings), 2 failed" in r.stdout
    assert not any((out / p).exists() for p in derivative_names("sub-01", "func", lost[0][0]))
    assert f"==> {lost[0][0]}: Slurm job {lost[0][1]} <==" in Path(log).read_text()


def test_a_job_sbatch_refuses_fails_with_sbatch_s_reason(cluster, study, tmp_path):
    programs, top, names, damaged = study
    r = subprocess.run(words(programs, top / "ds", tmp_path / "out", "--executor", "slurm", "-w", tmp_path / "work",
                             "--sbatch-args=--no-such-option"),
                       capture_output=True, text=True, timeout=300, env=cluster.env)
    assert r.returncode == 1, r.stdout + r.stderr
    failed = [l for l in r.stdout.splitlines() if l.startswith("FAILED")]
    assert len(failed) == 3 and all(re.fullmatch(r"FAILED \S+: sbatch refused its job: .*no-such-option.*", l)
                                    for l in failed), r.stdout
    assert "engine log" not in r.stdout and not (tmp_path / "work").exists()


def wait_for_jobs(cluster, out: Path, count: int, proc: subprocess.Popen, gone=()) -> dict[str, str]:
    """The output folder's jobs once `count` are queued and none of `gone` is."""
    end = time.monotonic() + 120
    while time.monotonic() < end:
        jobs = our_jobs(cluster, out)
        if len(jobs) == count and not set(jobs) & set(gone):
            return jobs
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.3)
    pytest.fail(f"{count} job(s) never queued: {our_jobs(cluster, out)}")


def test_queued_jobs_are_cancelled_by_ctrl_c_and_after_a_kill_by_the_next_invocation(cluster, study):
    programs, top, names, damaged = study
    out = top / "held"
    # Held jobs stay pending whatever the node does.
    cmd = words(programs, top / "ds", out, "--executor", "slurm", "-w", top / "held work", "--sbatch-args",
                "--hold --comment 'two words'")

    killed = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=cluster.env)
    left = wait_for_jobs(cluster, out, 3, killed)
    assert set(left.values()) == {"PENDING"}
    killed.kill()
    killed.communicate(timeout=60)
    assert our_jobs(cluster, out) == left  # nobody was there to cancel them

    stopped = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=cluster.env)
    mine = wait_for_jobs(cluster, out, 3, stopped, gone=left)
    time.sleep(1)  # the last sbatch has answered: its job's id is known to the command
    stopped.send_signal(signal.SIGINT)
    said, err = stopped.communicate(timeout=300)
    assert stopped.returncode == 130, said + err
    assert f"cancelling Slurm job(s) {' '.join(sorted(left))} left by an earlier invocation" in err
    assert our_jobs(cluster, out) == {}
    submitted = dict(re.findall(r"^physcorr-study: (\S+): Slurm job (\d+) ", said, re.M))
    assert sorted(submitted.values()) == sorted(mine), said
    failed = sorted(l for l in said.splitlines() if l.startswith("FAILED"))
    assert failed == sorted(f"FAILED {n}: not made: the invocation was interrupted (Slurm job {j})"
                            for n, j in submitted.items()), said
    assert "0 run(s) corrected (0 with warnings), 3 failed" in said


@pytest.mark.parametrize("extra, env, says", [
    (["--executor", "slurm"], None,
     "--executor slurm needs a work folder that every node sees: give one with -w DIR"),
    (["--executor", "slurm", "-w", "W", "--", "--jobs", "4"], None,
     "--executor slurm runs no workflow engine for the words after --: give sbatch's with --sbatch-args"),
    (["--executor", "slurm", "-w", "W", "--sbatch-args", "'open"], None,
     "--sbatch-args cannot be split: No closing quotation"),
    (["--executor", "slurm", "-w", "W"], {"PATH": "/nonexistent"},
     "--executor slurm needs sbatch, squeue, scontrol, scancel on the PATH (package slurm-client)"),
    (["--slurm-partition", "debug"], None, "--slurm-partition is for --executor slurm"),
], ids=["no-work-dir", "engine-words", "sbatch-args", "no-clients", "partition-alone"])
def test_refusals(tmp_path, extra, env, says):
    ds = tmp_path / "ds"
    ds.mkdir()
    r = subprocess.run([sys.executable, str(COMMAND), str(ds), str(tmp_path / "out"), "participant", *extra],
                       capture_output=True, text=True, timeout=60, cwd=tmp_path,
                       env=dict(os.environ, **env) if env else None)
    assert (r.returncode, r.stderr, r.stdout) == (1, f"physcorr-study: {says}\n", "")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ds"]
