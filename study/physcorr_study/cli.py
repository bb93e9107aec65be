"""physcorr-study: the command line, the study's configuration, the engine, the summary."""
from __future__ import annotations

import argparse
import importlib.util
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
from datetime import datetime, timezone
from pathlib import Path

from . import __version__, guard, lifeline, locate, provenance, quality, report, slurm, steps
from .bids import Run, Skipped, discover

PROGRAMS = ("niistack", "physconv", "physregressors", "phasecorr-a", "phasecorr-b", "physregr-a", "physregr-b")
# Distribution packages the study needs beyond Python itself.
NEEDED_MODULES = (("snakemake", "snakemake"), ("matplotlib", "python3-matplotlib"), ("numpy", "python3-numpy"),
                  ("nibabel", "python3-nibabel"))

DESCRIPTION = """\
Corrects the physiological noise of every functional run of a BIDS dataset that has a
physiological recording, on a Snakemake workflow, and writes BIDS derivatives to
output_dir: per run the corrected image and its sidecar, the physiological regressors (a
table with a header row, and an image per regressor with each slice's series at that slice's
time, for a GLM of your own) and a figure to check by eye (sub-*/figures/); and
report.html, one page to review every run
(status, quality figures, warnings, figure; sortable and filterable). Runs without a
recording, and runs with too few frames for the method (5 fitted frames per fitted term: 53 frames for phase and both, 33
for regress), are listed as skipped; a run the programs refuse fails alone, and the
command then ends with status 1 and names it. Every run's sidecar holds a QualityControl
object (the recording's beats and heart rate, its untrustworthy stretches, the variance
removed inside the head against what pure noise would lose); a run whose figures break a
rule is corrected with warnings, listed in the summary. A second invocation redoes only
the runs whose derivatives are missing or no longer answer to their dataset files (size,
modification time), --method, --profile, --cardiac, --regressors-only,
--slice-time-ref or the suite's version. With --regressors-only nothing is corrected: each
run gets its regressors and figure, and a corrected image an earlier invocation left of it
is removed. One invocation
at a time writes an output folder; Ctrl-C stops every program and leaves no partial file.

The summary's first line counts what this invocation did:
  physcorr-study: N run(s) corrected (K with warnings), F failed, S skipped; derivatives in DIR
("with regressors only" in place of "corrected" under --regressors-only), then one line per
run that is not plainly corrected now:
  warning: RUN: SENTENCE     FAILED RUN: REASON     kept RUN: REASON     skipped INPUT: REASON
and, when the engine ran, the line "engine log: DIR/logs/engine-<time>.log". Status 1 when
a run failed now (its derivatives are removed), 130 after Ctrl-C, 143 after SIGTERM, 129
after SIGHUP (a closed terminal).
"""

EPILOG = """\
On a Slurm cluster each run is a job of its own; its work folder must be one every node
sees (the default lies in this machine's temporary folder):
  physcorr-study ds out participant --executor slurm -w /shared/work [--slurm-partition P]
Words after "--" go to the engine unchanged, for example another scheduler's submission:
  physcorr-study ds out participant -w /shared/work -- --cluster "qsub -l nodes=1" --jobs 100
or a Snakemake profile: ... -- --profile myprofile
"""


class ArgumentParser(argparse.ArgumentParser):
    """Bad words on the command line end with status 1, as in every program of the suite
    (argparse's own convention is 2)."""

    def error(self, message: str):
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: error: {message}\n")


def parse(argv: list[str]) -> tuple[argparse.Namespace, list[str]]:
    engine: list[str] = []
    if "--" in argv:
        at = argv.index("--")
        argv, engine = argv[:at], argv[at + 1 :]
    p = ArgumentParser(prog="physcorr-study", description=DESCRIPTION, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("bids_dir", type=Path, help="the BIDS dataset")
    p.add_argument("output_dir", type=Path, help="where the derivatives go")
    p.add_argument("analysis_level", choices=["participant"], help="participant: correct each run")
    p.add_argument("--participant-label", "--participant_label", nargs="+", metavar="L",
                   help="only these subjects (with or without sub-)")
    p.add_argument("--method", choices=["phase", "regress", "both"], default="both",
                   help="phase correction, RV/HR regression, or both in turn (default both)")
    p.add_argument("--profile", choices=["A", "B"], default="A", type=str.upper,
                   help="physio profile of the correction tools (default A)")
    p.add_argument("--cardiac", choices=["ppg", "ecg"], default="ppg", type=str.lower,
                   help="kind of cardiac signal in the recordings (default ppg)")
    p.add_argument("--regressors-only", action="store_true",
                   help="write each run's regressors (table and images) and figure, correct nothing")
    p.add_argument("--slice-time-ref", type=float, default=0.5, metavar="F",
                   help="where in each frame the table's row lies, from the first slice's time (0) to the "
                        "last's (1) (default 0.5)")
    p.add_argument("--cores", type=int, default=1, help="jobs at once on this machine (default 1)")
    p.add_argument("-w", "--work-dir", type=Path,
                   help="intermediate files (default: a folder named after output_dir in the system's "
                        "temporary folder, removed at the end)")
    p.add_argument("--keep-work", action="store_true", help="keep the intermediates of every run")
    p.add_argument("--fail-on-warning", action="store_true",
                   help="count a run with quality warnings as failed: listed as FAILED with each "
                        "warning as the reason, status 1 (its derivatives are still written)")
    p.add_argument("--programs", type=Path, metavar="DIR",
                   help="the suite's programs: a folder holding them or a build tree (default: found "
                        "beside this command)")
    slurm.add_options(p)
    p.add_argument("--version", action="version", version=f"physcorr-study {__version__}")
    args = p.parse_args(argv)
    if args.cores < 1:
        p.error("--cores must be 1 or more")
    if not 0.0 <= args.slice_time_ref <= 1.0:  # NaN too
        p.error("--slice-time-ref must be from 0 to 1")
    return args, engine


PROG = "physcorr-study"
# Ctrl-C, kill's default and a closed terminal: each stops the invocation cleanly.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(BaseException):
    """SIGINT or SIGTERM reached the command; the status it ends with is 128 + the signal.

    Not an Exception: a handler for whatever a library may raise (nibabel's errors have
    no common base) must never take a stop for one more unreadable file."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.status = 128 + signum


def _raise_interrupted(signum, _frame):
    raise Interrupted(signum)


# What would split a message's line or act on a terminal: control characters (C0, DEL,
# C1), the Unicode line and paragraph separators, and the bytes of a name that were not
# UTF-8 (read as lone surrogates). The backslash too, so that an escape reads one way.
_UNPRINTABLE = re.compile(r"[\\\x00-\x1f\x7f-\x9f\u2028\u2029\udc80-\udcff]")
_ESCAPES = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escape(m: re.Match) -> str:
    ch = m.group()
    if ch in _ESCAPES:
        return _ESCAPES[ch]
    code = ord(ch)
    if 0xDC80 <= code <= 0xDCFF:
        return f"\\x{code - 0xDC00:02x}"  # the byte as it is in the name
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def one_line(text: str) -> str:
    """`text` as one line of plain characters, escaped as logs/invocations.tsv escapes its
    cells (backslash, tab, CR, LF) and any other control character as \\xNN."""
    return _UNPRINTABLE.sub(_escape, text)


def expected_outputs(out: Path, run, regressors_only: bool = False) -> list[Path]:
    """A run's derivatives; index 1 is its record, written last."""
    return [out / p for p in steps.derivative_names(run.subject, run.func_dir, run.name, regressors_only)]


def frame_count(bold: Path) -> int | None:
    """The run's frames as its NIfTI header gives them (the image itself is not read)."""
    import nibabel

    try:
        shape = nibabel.load(str(bold)).shape
    except Exception:  # nibabel's errors have no common base; split will say what is wrong
        return None  # (Interrupted is no Exception: a stop goes through)
    return int(shape[3]) if len(shape) >= 4 else None


def too_short(runs: list[Run], method: str) -> tuple[list[Run], list[Skipped]]:
    """Sets aside the runs too short for the method's fits to be trusted.

    With few fitted frames per fitted term the regression model splits a voxel's drift
    between its trend and a ramp-like respiration-volume regressor and "removes" more
    than there was; such a run must not come out looking corrected. A run whose header
    gives no frame count goes on, to fail in split with the converter's own message.
    """
    need = quality.min_frames(method)
    keep, skipped = [], []
    for r in runs:
        n = frame_count(r.bold)
        if n is not None and n < need:
            skipped.append(Skipped(r.bold, f"{n} frame(s), too few for --method {method}: it needs {need} or more "
                                           f"({quality.FRAMES_PER_TERM} fitted frames per fitted term; "
                                           f"frames 0-{quality.FITTED_FROM - 1} are never fitted)"))
        else:
            keep.append(r)
    return keep, skipped


def run_warnings(sidecar: Path) -> list[str]:
    """The quality warnings a corrected run's sidecar holds."""
    qc = steps.read_json(sidecar).get("QualityControl") or {}
    return [str(w) for w in qc.get("Warnings", [])]


def run_config(bids_dir: Path, r: Run) -> dict:
    """A run as the workflow gets it: its dataset files relative to the dataset."""

    def rel(p: Path) -> str:
        return p.relative_to(bids_dir).as_posix()

    return {
        "name": r.name,
        "bold": rel(r.bold),
        "subject": r.subject,
        "func_dir": r.func_dir,
        "bold_sidecars": [rel(p) for p in r.bold_sidecars],
        "physio": rel(r.physio),
        "physio_sidecars": [rel(p) for p in r.physio_sidecars],
        "resp": rel(r.resp) if r.resp else None,
        "resp_sidecars": [rel(p) for p in r.resp_sidecars],
    }


def outcomes(out: Path, work: Path | None, redo: list[Run], kept: list[Run], engine_status: int | None,
             regressors_only: bool = False):
    """Each run's outcome of this invocation: ("done", warnings), ("failed", reasons),
    ("kept", warnings) or ("unmade", []). A run is done only when its job finished and its
    sidecar, written last, is there; one the engine never finished failed, whatever it
    left. `engine_status` None: the invocation was interrupted."""
    result = []
    for r in redo:
        note = steps.failure_note(work, r.name)
        sidecar = expected_outputs(out, r, regressors_only)[1]
        if note.exists():
            result.append((r, "failed", [failure_reason(note)]))
        elif steps.done_marker(work, r.name).exists() and sidecar.exists():
            try:
                result.append((r, "done", run_warnings(sidecar)))
            except (OSError, ValueError, AttributeError) as e:
                result.append((r, "failed", [f"its sidecar cannot be read: {e}"]))
        elif engine_status is None:
            result.append((r, "failed", ["not made: the invocation was interrupted"]))
        elif engine_status != 0:
            result.append((r, "failed", ["not made: see the engine's messages and log"]))
        else:
            result.append((r, "unmade", []))  # the engine was told to make nothing (a dry run, say)
    for r in kept:
        try:
            result.append((r, "kept", run_warnings(expected_outputs(out, r, regressors_only)[1])))
        except (OSError, ValueError, AttributeError) as e:
            result.append((r, "failed", [f"its sidecar cannot be read: {e}"]))
    return result


def failure_reason(note: Path) -> str:
    """The reason a failed run's job left; the job may have had no room to write it."""
    try:
        with open(note, encoding="utf-8", errors="surrogateescape", newline="") as f:
            said = f.read().strip()
    except OSError as e:
        said = ""
        why = e.strerror
    else:
        why = "it is empty"
    return said or (f"the reason could not be kept in the work folder ({why}; is its disk full?): "
                    f"see the engine's messages and log")


def apply_fail_on_warning(results, fail_on_warning: bool):
    """With fail_on_warning a run with warnings, made now or kept, counts as failed, each
    warning its reason (its derivatives stay)."""
    if not fail_on_warning:
        return results
    return [(r, "failed" if state in ("done", "kept") and said else state, said) for r, state, said in results]


def summary(out: Path, bids_dir: Path, results, skipped: list[Skipped], fail_on_warning: bool,
            engine_log: Path | None = None, regressors_only: bool = False) -> list[str]:
    """The summary's lines: the counts of what this invocation did, then one line per
    warning, failure, kept run and skip, and where the engine's log is."""
    results = apply_fail_on_warning(results, fail_on_warning)
    done = [(r, said) for r, state, said in results if state == "done"]
    failed = [(r, said) for r, state, said in results if state == "failed"]
    kept = [(r, said) for r, state, said in results if state == "kept"]
    made = "with regressors only" if regressors_only else "corrected"
    lines = [f"physcorr-study: {len(done)} run(s) {made} ({sum(1 for _, said in done if said)} with warnings), "
             f"{len(failed)} failed, {len(skipped)} skipped; derivatives in {out}"]
    lines += [f"warning: {r.name}: {w}" for r, said in done for w in said]
    lines += [f"FAILED {r.name}: {w}" for r, said in failed for w in said]
    lines += [f"kept {r.name}: up to date" + (f", with {len(said)} warning(s) in its sidecar" if said else "")
              for r, said in kept]
    lines += [f"skipped {s.path.relative_to(bids_dir)}: {s.reason}" for s in skipped]
    if engine_log is not None:
        lines.append(f"engine log: {engine_log}")
    # Names and reasons come from the dataset's file names: one line each, whatever they hold.
    return [one_line(l) for l in lines]


def exit_status(results, engine_status: int, fail_on_warning: bool) -> int:
    """1 when a run failed now (or, with fail_on_warning, has warnings) or the engine failed."""
    failed = any(state == "failed" for _, state, _ in apply_fail_on_warning(results, fail_on_warning))
    return 1 if failed or engine_status != 0 else 0


def program_versions(programs: dict[str, Path]) -> dict[str, str]:
    """Each program's path and the version it reports, for the derivatives' README."""
    found = {}
    for name, path in programs.items():
        try:
            r = subprocess.run([str(path), "--version"], capture_output=True, text=True, errors="replace",
                               stdin=subprocess.DEVNULL, timeout=10, preexec_fn=lifeline.die_with_parent())
            said = r.stdout.strip().splitlines()[:1] if r.returncode == 0 else []
        except (OSError, subprocess.TimeoutExpired):
            said = []
        found[name] = (said[0] if said else "version not reported") + f" ({path})"
    return found


def stop_engine(engine: subprocess.Popen) -> None:
    """Kills the engine and every program of its process group at once: nothing of a
    stopped invocation may go on writing."""
    try:
        os.killpg(engine.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    engine.wait()


def run_engine(words: list[str], work: Path, lock_fd: int) -> int:
    """Runs the engine in a session of its own (Ctrl-C at the terminal reaches only this
    command, which then stops the whole group) until it ends or a signal arrives.

    The engine shares the output folder's lock: should this command be killed outright, the
    folder stays held until the engine has stopped too: the kernel kills it with this
    command (lifeline), and each program it starts with it.

    Its messages reach standard error through this command, which drops the line naming
    its log in the work folder: that folder is gone by the end, and the summary names the
    copy kept under the output folder."""
    sys.stdout.flush()
    engine = subprocess.Popen(words, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=work,
                              start_new_session=True, pass_fds=(lock_fd,), preexec_fn=lifeline.die_with_parent())
    relay = threading.Thread(target=relay_messages, args=(engine.stderr, sys.stderr), name="engine-messages",
                             daemon=True)
    relay.start()
    try:
        status = engine.wait()
        relay.join(timeout=10)  # the pipe ends with the engine: its jobs' programs write to pipes of their own
        return status
    except BaseException:
        # A second Ctrl-C must not cut the stopping and clean-up short.
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        stop_engine(engine)
        relay.join(timeout=5)
        raise


# The engine's closing line, naming its log in the work folder.
_ENGINE_LOG_LINE = re.compile(rb"^Complete log: .*\.snakemake/log/")


def relay_messages(source, terminal) -> None:
    """Copies the engine's lines to `terminal` as they come, all but the one naming its log."""
    with source:
        for line in source:
            if _ENGINE_LOG_LINE.match(line):
                continue
            try:
                if hasattr(terminal, "buffer"):
                    terminal.buffer.write(line)
                else:
                    terminal.write(line.decode(errors="replace"))
                terminal.flush()
            except (OSError, ValueError):
                pass  # a terminal gone: the lines still go to the engine's log


def keep_engine_log(work: Path, out: Path, stamp: str, runs: list[str]) -> Path | None:
    """The engine's log of this invocation, kept under the output folder (the work folder
    goes at the end), followed by the runs' step lines it lacks: quiet words given to the
    engine (--quiet all) leave its log empty, yet the kept log must say what each run did."""
    logs = sorted((work / ".snakemake" / "log").glob("*.snakemake.log"), key=lambda p: p.stat().st_mtime_ns)
    text = logs[-1].read_bytes() if logs else b""
    said = set(text.splitlines())
    lacking = []
    for name in runs:
        try:
            lines = steps.step_log(work, name).read_bytes().splitlines()
        except OSError:
            continue  # a run whose job never started
        lacking += [l for l in lines if l not in said]
    if not logs and not lacking:
        return None
    if lacking:
        if text and not text.endswith(b"\n"):
            text += b"\n"
        text += b"".join(l + b"\n" for l in lacking)
    kept = out / "logs" / f"engine-{stamp}.log"
    with guard.atomic_path(kept) as tmp:
        tmp.write_bytes(text)
    return kept


def remove_work(work: guard.WorkFolder) -> None:
    """Removes what this command put in the work folder, and the folder when it made it
    (and its name still leads to it) or it is left empty."""
    if work.made:
        if work.still_there():
            shutil.rmtree(work.path, ignore_errors=True)
        return
    for name in ("runs", "done", "failed", "steps", ".snakemake"):
        shutil.rmtree(work.path / name, ignore_errors=True)
    work.unlink("study.json")
    try:
        work.path.rmdir()
    except OSError:
        pass


def refuse(message: str) -> int:
    print(f"{PROG}: {one_line(message)}", file=sys.stderr)
    return 1


def say_interrupted(e: Interrupted) -> int:
    print(f"{PROG}: interrupted ({e}): every program stopped, no partial file left", file=sys.stderr)
    return e.status


def main(argv: list[str] | None = None, command_path: Path | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    args, engine = parse(argv)
    # From here a signal ends the command through its own clean-up.
    for signum in STOP_SIGNALS:
        signal.signal(signum, _raise_interrupted)
    try:
        return study(args, engine, [PROG] + argv, command_path)
    except Interrupted as e:
        # Stopped before the output folder was locked (imports, the dataset's headers):
        # nothing was written yet.
        return say_interrupted(e)
    except OSError as e:
        # A disk that fills up or goes away, where no message of its own was foreseen.
        return refuse(f"{e.strerror}" + (f": {e.filename}" if e.filename else ""))


def study(args, engine: list[str], command: list[str], command_path: Path | None) -> int:
    why = slurm.refusal(args, engine)
    if why:
        return refuse(why)
    missing = [pkg for mod, pkg in NEEDED_MODULES if importlib.util.find_spec(mod) is None]
    if missing:
        return refuse(f"needs the package(s) {' '.join(missing)}: apt-get install {' '.join(missing)}")

    try:
        bids_dir = guard.resolved(args.bids_dir, "the dataset")
        out = guard.resolved(args.output_dir, "the output folder")
        work = guard.resolved(args.work_dir, "the work folder") if args.work_dir else None
    except guard.Refused as e:
        return refuse(str(e))
    if not bids_dir.is_dir():
        return refuse(f"{args.bids_dir} is not a folder")
    try:
        guard.check_places(bids_dir, out, work)
        labels = guard.check_labels(bids_dir, args.participant_label)
    except guard.Refused as e:
        return refuse(str(e))

    dirs = locate.program_dirs(command_path or Path(sys.argv[0]), args.programs)
    programs = {p: locate.find_program(p, dirs) for p in PROGRAMS}
    absent = [p for p, path in programs.items() if path is None]
    if absent:
        return refuse(f"cannot find {', '.join(absent)} in {', '.join(map(str, dirs))} (--programs DIR)")

    runs, skipped = discover(bids_dir, labels)
    if not runs and not skipped:
        return refuse(f"no functional runs (sub-*/[ses-*/]func/*_bold.nii[.gz]) in {bids_dir}")
    runs, short = too_short(runs, args.method)
    skipped = sorted(skipped + short, key=lambda s: s.path)

    # Nothing under the lock raises Refused: a refusal here is the lock's own.
    try:
        with guard.OutputLock(out) as lock:
            return locked(args, engine, command, bids_dir, out, work, programs, runs, skipped, lock.fileno())
    except guard.Refused as e:
        return refuse(str(e))


def locked(args, engine: list[str], command: list[str], bids_dir: Path, out: Path, work_dir: Path | None,
           programs: dict[str, Path], runs: list[Run], skipped: list[Skipped], lock_fd: int) -> int:
    """The invocation proper, holding the output folder's lock. `work_dir` None: the
    default work folder (guard.WorkFolder.default)."""
    started = datetime.now(timezone.utc)
    try:
        guard.remove_stale_temps(out)
        guard.remove_old_work_links(out)
        provenance.write_dataset_description(out, bids_dir)
        provenance.bidsignore(out)
        provenance.write_readme(out, __version__, program_versions(programs), args.method, args.regressors_only)
    except OSError as e:  # a full disk, say: each of these writes whole files or nothing
        return refuse(f"the output folder {out} cannot be written: {e.strerror}"
                      + (f" ({e.filename})" if e.filename else ""))

    profile = args.profile.lower()
    config = {
        "bids_dir": str(bids_dir),
        "output_dir": str(out),
        "work_dir": None,  # known once the folder is made
        "parent_pid": os.getpid(),
        "command_line": shlex.join(command),
        "keep_work": args.keep_work,
        "method": args.method,
        "profile": args.profile,
        "cardiac": args.cardiac,
        "regressors_only": args.regressors_only,
        "slice_time_ref": args.slice_time_ref,
        "programs": {
            "niistack": str(programs["niistack"]),
            "physconv": str(programs["physconv"]),
            "physregressors": str(programs["physregressors"]),
            "phasecorr": str(programs["phasecorr-" + profile]),
            "physregr": str(programs["physregr-" + profile]),
        },
        "runs": {},
    }
    redo, kept = [], []
    for r in runs:
        (kept if steps.why_redo(config, run_config(bids_dir, r), out) is None else redo).append(r)
    config["runs"] = {r.name: run_config(bids_dir, r) for r in redo}

    status: int | None = 0
    jobs: list | None = [] if args.executor == "slurm" else None  # Slurm's jobs, as submitted
    interrupted: Interrupted | None = None
    engine_log = None
    work: guard.WorkFolder | None = None
    try:
        if redo:
            try:
                work = guard.WorkFolder.given(work_dir) if work_dir is not None else guard.WorkFolder.default(out)
                if work.instead_of is not None:
                    print(f"{PROG}: " + one_line(f"the work folder {work.instead_of} is already there (left by a "
                                                 f"killed invocation, or not this user's): working in {work.path}"),
                          file=sys.stderr)
                config["work_dir"] = str(work.path)
                for r in redo:
                    work.unlink(steps.done_marker(Path(), r.name).as_posix())
                    work.unlink(steps.failure_note(Path(), r.name).as_posix())
                work.write_new("study.json", steps.to_json(config).encode("utf-8", "surrogateescape"))
            except guard.Refused as e:
                return refuse(str(e))
            except OSError as e:
                where = work.path if work is not None else work_dir or guard.default_work_dir(out)
                return refuse(f"the work folder {where} cannot be written: {e.strerror}")
            config_file = work.path / "study.json"
            words = [sys.executable, "-m", "snakemake", "--snakefile", str(locate.workflow_file()),
                     "--directory", str(work.path), "--configfile", str(config_file), "--cores", str(args.cores),
                     "--keep-going", "--rerun-incomplete", "--nolock",
                     # Locally the engine would start each job through a shell line
                     # holding the work folder's path unquoted; threads need no shell.
                     "--force-use-threads"]
            try:
                if jobs is not None:
                    slurm.run_jobs(args, out, work.path, config_file, {r.name: r.bold for r in redo}, jobs)
                else:
                    status = run_engine(words + engine, work.path, lock_fd)
            except Interrupted as e:
                status, interrupted = None, e
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)  # the clean-up below runs to its end
        results = outcomes(out, work.path if work is not None else None, redo, kept, status, args.regressors_only)
        if jobs is not None and redo:
            results, engine_log = slurm.finish(results, jobs, work.path, out, started.strftime("%Y%m%dT%H%M%SZ"),
                                               args.keep_work)
        for r, state, _ in results:
            if state == "failed" and r in redo:
                # Whatever an unfinished job left of the run (its sidecar, the record that the
                # run is complete, went first): a run that failed now has no derivatives.
                for p in expected_outputs(out, r, args.regressors_only):
                    p.unlink(missing_ok=True)
        if redo and jobs is None:
            engine_log = keep_engine_log(work.path, out, started.strftime("%Y%m%dT%H%M%SZ"), [r.name for r in redo])
    finally:
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        guard.remove_stale_temps(out)
        if work is not None:
            if not args.keep_work:
                remove_work(work)
            work.close()

    corrected = [r.name for r, state, _ in results if state == "done"]
    failed = [r.name for r, state, _ in apply_fail_on_warning(results, args.fail_on_warning) if state == "failed"]
    # A run made or failed now changed the derivatives (a failed one lost them); a dry run
    # of the engine, say, changed nothing.
    changed = any(state in ("done", "failed") for r, state, _ in results if r in redo)
    if changed:
        provenance.append_invocation(out, started.strftime("%Y-%m-%dT%H:%M:%SZ"), __version__, shlex.join(command),
                                     corrected, failed, [r.name for r in kept])
    # The page follows the derivatives: rewritten when they changed, left alone (its time
    # too) when they did not; made once for derivatives from before it existed.
    if changed or not (out / report.NAME).exists():
        report.write(out, bids_dir, apply_fail_on_warning(results, args.fail_on_warning), skipped,
                     started.strftime("%Y-%m-%d %H:%M UTC"), __version__)
    print()
    print("\n".join(summary(out, bids_dir, results, skipped, args.fail_on_warning, engine_log,
                            args.regressors_only)))
    if args.keep_work and redo:
        print(f"{PROG}: the runs' intermediates are kept in {one_line(str(work.path / 'runs'))}", file=sys.stderr)
    if interrupted is not None:
        return say_interrupted(interrupted)
    if status != 0 and not any(state == "failed" for _, state, _ in results):
        print(f"{PROG}: the workflow engine ended with status {status}", file=sys.stderr)
    return exit_status(results, status, args.fail_on_warning)
