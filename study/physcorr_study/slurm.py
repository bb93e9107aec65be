"""--executor slurm: each run to redo is a Slurm job of its own, which runs the run's step
(steps.process_run) on a node, in the work folder that every node sees.

A run's outcome is read from what its job leaves in the work folder (its done marker or its
failure note), never from the scheduler: a cluster without accounting forgets a finished
job after MinJobAge. The scheduler is asked only whether a job is still there (squeue) and,
for a job that left nothing, what became of it (scontrol, sacct where accounting exists).

Jobs carry the output folder's identity in their name, so that an invocation killed before
it could cancel its jobs has them cancelled by the next one, which holds the folder's lock.

Run on a node as: python3 -m physcorr_study.slurm CONFIG RUN
"""
from __future__ import annotations

import hashlib
import json
import math
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

CLIENTS = ("sbatch", "squeue", "scontrol", "scancel")
POLL = 2.0  # seconds between two looks at the queue
CANCEL_WAIT = 120.0  # seconds a cancelled job is given to leave the queue

RESOURCES_RULE = """\
each run's job asks for resources by the run's size, V = voxels x frames of its bold
image (from its header): 1 core below 10,000,000 values, 2 from there (the correction
tools run a second thread); memory 1024 MiB + 40 bytes per value, rounded up to MiB;
time 30 minutes + 1 minute per 1,000,000 values, rounded up"""


def add_options(p) -> None:
    p.add_argument("--executor", choices=["local", "slurm"], default="local",
                   help="local: the runs' jobs on this machine (default); slurm: each run is a Slurm job "
                        "submitted with sbatch, which needs -w DIR on a folder every node sees, and this "
                        "suite's programs and Python at the same paths on every node; " + RESOURCES_RULE)
    p.add_argument("--slurm-partition", metavar="P", help="the partition of the runs' jobs")
    p.add_argument("--slurm-account", metavar="A", help="the account the runs' jobs are charged to")
    p.add_argument("--sbatch-args", metavar="WORDS", default="",
                   help="further words for every sbatch, split as a shell splits them (quotes group "
                        "words; a single word with '=': --sbatch-args=--exclusive); these three options need "
                        "--executor slurm")


def refusal(args, engine_words: list[str]) -> str | None:
    """Why the command line cannot run on the chosen executor, or None."""
    if args.executor != "slurm":
        given = [o for o, v in (("--slurm-partition", args.slurm_partition), ("--slurm-account", args.slurm_account),
                                ("--sbatch-args", args.sbatch_args)) if v]
        return f"{given[0]} is for --executor slurm" if given else None
    if args.work_dir is None:
        return "--executor slurm needs a work folder that every node sees: give one with -w DIR"
    if engine_words:
        return "--executor slurm runs no workflow engine for the words after --: give sbatch's with --sbatch-args"
    try:
        shlex.split(args.sbatch_args)
    except ValueError as e:
        return f"--sbatch-args cannot be split: {e}"
    absent = [c for c in CLIENTS if shutil.which(c) is None]
    if absent:
        return f"--executor slurm needs {', '.join(absent)} on the PATH (package slurm-client)"
    return None


@dataclass(frozen=True)
class Resources:
    cores: int
    memory_mb: int
    minutes: int


def resources(values: int) -> Resources:
    """What a run's job asks for, by its voxels x frames (see RESOURCES_RULE)."""
    return Resources(1 if values < 10_000_000 else 2, 1024 + math.ceil(values * 40 / 2**20),
                     30 + math.ceil(values / 1_000_000))


def run_size(bold: Path) -> int:
    """The run's voxels x frames as its header gives them; 0 when it cannot be read (the
    job then fails in split with the converter's own message)."""
    import nibabel

    try:
        return math.prod(int(n) for n in nibabel.load(str(bold)).shape)
    except Exception:  # nibabel's errors have no common base
        return 0


def name_prefix(out: Path) -> str:
    """The start of every job name of the output folder's invocations."""
    return "physcorr-" + hashlib.sha256(os.fsencode(str(out))).hexdigest()[:12] + "-"


def _safe(run: str) -> str:
    # A run's name goes into a job name and a log's name: nothing a pattern reads (%, \).
    return re.sub(r"[^A-Za-z0-9._-]", "_", run)


def log_name(run: str) -> str:
    """The job's log, relative to the work folder (sbatch --chdir)."""
    return f"logs/slurm-{_safe(run)}.log"


@dataclass
class Job:
    run: str
    id: str | None  # None: sbatch refused it
    said: str = ""  # sbatch's refusal


def _slurm(words: list[str], timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run(words, capture_output=True, text=True, errors="replace", stdin=subprocess.DEVNULL,
                          timeout=timeout)


def queued(prefix: str | None = None) -> dict[str, str] | None:
    """This user's jobs in the queue, id -> name (those whose name starts with `prefix`);
    None when the scheduler does not answer."""
    try:
        r = _slurm(["squeue", "--me", "--noheader", "--array", "--format=%i %j"])
    except (OSError, subprocess.TimeoutExpired):
        return None
    if r.returncode != 0:
        return None
    jobs = {}
    for line in r.stdout.splitlines():
        id_, _, name = line.strip().partition(" ")
        if id_ and (prefix is None or name.startswith(prefix)):
            jobs[id_] = name
    return jobs


def cancel(ids: list[str], prefix: str) -> None:
    """Cancels the jobs `ids` and any other job named for this output folder, and waits
    (bounded) until the queue holds none of them: none may go on writing derivatives
    once the lock is given up."""
    left = queued(prefix) or {}
    ids = sorted(set(ids) | set(left))
    if not ids:
        return
    try:
        _slurm(["scancel", *ids])
    except (OSError, subprocess.TimeoutExpired):
        pass
    end = time.monotonic() + CANCEL_WAIT
    while time.monotonic() < end:
        now = queued(prefix)
        if now is not None and not set(now) & set(ids):
            return
        time.sleep(POLL / 2)
    print(f"physcorr-study: Slurm job(s) {' '.join(ids)} were cancelled but are still in the queue", file=sys.stderr)


def cancel_leftovers(out: Path) -> None:
    """Cancels the jobs an earlier invocation on the same output folder left (it was killed
    before it could)."""
    left = queued(name_prefix(out))
    if left:
        print(f"physcorr-study: cancelling Slurm job(s) {' '.join(sorted(left))} left by an earlier invocation "
              f"on this output folder", file=sys.stderr)
        cancel(list(left), name_prefix(out))


def job_script(config: Path, run: str) -> str:
    here = Path(__file__).resolve().parent.parent
    return ("#!/bin/sh\n"
            f"PYTHONPATH={shlex.quote(str(here))}${{PYTHONPATH:+:$PYTHONPATH}}\n"
            "export PYTHONPATH\n"
            f"exec {shlex.quote(sys.executable)} -m physcorr_study.slurm {shlex.quote(str(config))} "
            f"{shlex.quote(run)}\n")


def submit(args, out: Path, work: Path, config: Path, run: str, bold: Path) -> Job:
    need = resources(run_size(bold))
    words = ["sbatch", "--parsable", f"--job-name={name_prefix(out)}{_safe(run)}", f"--chdir={work}",
             f"--output={log_name(run)}", f"--cpus-per-task={need.cores}", f"--mem={need.memory_mb}M",
             f"--time={need.minutes}", "--ntasks=1", "--nodes=1"]
    if args.slurm_partition:
        words.append(f"--partition={args.slurm_partition}")
    if args.slurm_account:
        words.append(f"--account={args.slurm_account}")
    words += shlex.split(args.sbatch_args)
    (work / "logs").mkdir(exist_ok=True)
    (work / log_name(run)).unlink(missing_ok=True)
    script = job_script(config, run).encode("utf-8", "surrogateescape")
    try:
        r = subprocess.run(words, input=script, capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return Job(run, None, "sbatch did not answer within 120 s")
    said = r.stdout.decode(errors="replace").strip()
    if r.returncode != 0 or not said:
        # Its last word on the matter, not the pointer to its help that follows a bad option.
        err = [l for l in r.stderr.decode(errors="replace").splitlines() if l.strip() and not l.startswith("Try ")]
        return Job(run, None, f"sbatch refused its job: {err[-1] if err else f'status {r.returncode}'}")
    job = Job(run, said.split(";")[0])
    print(f"physcorr-study: {run}: Slurm job {job.id} ({need.cores} core(s), {need.memory_mb} MiB, "
          f"{need.minutes} min)", flush=True)
    return job


def run_jobs(args, out: Path, work: Path, config: Path, runs: dict[str, Path], jobs: list[Job]) -> None:
    """Submits one job per run (name -> bold file), each added to `jobs`, and waits until
    none is in the queue. A signal (Interrupted) cancels them all, then goes on up."""
    prefix = name_prefix(out)
    try:
        cancel_leftovers(out)
        for run, bold in runs.items():
            jobs.append(submit(args, out, work, config, run, bold))
        waiting = {j.id for j in jobs if j.id}
        silent_since = None
        while waiting:
            time.sleep(POLL)
            now = queued(prefix)
            if now is None:
                # The controller may be restarting: the jobs go on without it.
                if silent_since is None:
                    silent_since = time.monotonic()
                    print("physcorr-study: squeue does not answer; waiting for it", file=sys.stderr)
                continue
            silent_since = None
            waiting &= set(now)
    except BaseException:
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)  # the cancelling runs to its end
        cancel([j.id for j in jobs if j.id], prefix)
        raise


def job_state(job_id: str) -> str | None:
    """What the scheduler says became of a job: scontrol while it remembers it, sacct
    where accounting keeps it longer; None once both forgot it."""
    try:
        r = _slurm(["scontrol", "show", "job", job_id], timeout=30)
        m = re.search(r"\bJobState=(\S+)", r.stdout) if r.returncode == 0 else None
        if m:
            reason = re.search(r"\bReason=(\S+)", r.stdout)
            code = re.search(r"\bExitCode=(\S+)", r.stdout)
            return m.group(1) + (f", exit code {code.group(1)}" if code else "") + \
                (f", {reason.group(1)}" if reason and reason.group(1) != "None" else "")
        if shutil.which("sacct"):
            r = _slurm(["sacct", "-n", "-X", "-P", "-j", job_id, "-o", "State,ExitCode"], timeout=30)
            line = r.stdout.strip().splitlines()[:1] if r.returncode == 0 else []
            if line and "|" in line[0]:
                state, code = line[0].split("|", 1)
                return f"{state}, exit code {code}"
    except (OSError, subprocess.TimeoutExpired):
        pass
    return None


def outcomes(results, jobs: list[Job], log: Path):
    """The engine's outcomes made Slurm's: a failed run names its job; a run whose job left
    neither its done marker nor its failure note failed, with what the scheduler said."""
    by_run = {j.run: j for j in jobs}
    made = []
    for r, state, said in results:
        job = by_run.get(r.name)
        if job is None:
            made.append((r, state, said))
        elif job.id is None:
            made.append((r, "failed", [job.said]))
        elif state == "unmade":
            how = job_state(job.id)
            made.append((r, "failed", [f"its Slurm job {job.id} ended without a result"
                                       + (f" ({how})" if how else "") + f": see {log}"]))
        elif state == "failed":
            made.append((r, state, [f"{s} (Slurm job {job.id})" for s in said]))
        else:
            made.append((r, state, said))
    return made


def finish(results, jobs: list[Job], work: Path, out: Path, stamp: str, keep_work: bool):
    """The runs' outcomes and the kept log of the jobs (None when none was submitted)."""
    kept = keep_logs(jobs, work, out, stamp, keep_work)
    # With no job submitted, no run is left "unmade": each failed at sbatch.
    return outcomes(results, jobs, kept or work / "logs"), kept


def keep_logs(jobs: list[Job], work: Path, out: Path, stamp: str, keep_work: bool) -> Path | None:
    """The jobs' logs, one after the other, kept under the output folder as
    logs/slurm-<time>.log (the work folder goes at the end)."""
    from .guard import atomic_path

    submitted = [j for j in jobs if j.id]
    if not submitted:
        return None
    kept = out / "logs" / f"slurm-{stamp}.log"
    with atomic_path(kept) as tmp, open(tmp, "wb") as f:
        for j in submitted:
            f.write(f"==> {j.run}: Slurm job {j.id} <==\n".encode("utf-8", "surrogateescape"))
            try:
                f.write((work / log_name(j.run)).read_bytes())
            except OSError as e:
                f.write(f"(no log: {e.strerror})\n".encode())
    if not keep_work:
        for j in submitted:
            (work / log_name(j.run)).unlink(missing_ok=True)
        try:
            (work / "logs").rmdir()
        except OSError:
            pass
    return kept


class Stopped(BaseException):
    """The scheduler stopped the job (scancel, or its time limit)."""


def _stopped(signum, _frame):
    raise Stopped(f"Slurm stopped the job ({signal.Signals(signum).name}: cancelled, or past its time limit)")


def job_main(argv: list[str]) -> int:
    """A run's job on a node: the run's step, as the engine's job runs it locally."""
    from . import steps

    config, run = argv
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, _stopped)
    with open(config, encoding="utf-8", errors="surrogateescape") as f:
        cfg = json.load(f)
    print(f"{run}: on {os.uname().nodename}", flush=True)
    try:
        steps.process_run(cfg, run, lambda line: print(line, flush=True))
    except BaseException as e:  # its reason is in the failure note, for the summary
        print(f"{run}: failed: {e}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(job_main(sys.argv[1:]))
