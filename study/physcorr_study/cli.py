"""physcorr-study: the command line, the study's configuration, the engine, the summary."""
from __future__ import annotations

import argparse
import importlib.util
import json
import os
import shlex
import subprocess
import sys
from pathlib import Path

from . import __version__, locate, quality, steps
from .bids import Run, Skipped, discover

BIDS_VERSION = "1.8.0"
PROGRAMS = ("niistack", "physconv", "phasecorr-a", "phasecorr-b", "physregr-a", "physregr-b")
# Distribution packages the study needs beyond Python itself.
NEEDED_MODULES = (("snakemake", "snakemake"), ("matplotlib", "python3-matplotlib"), ("numpy", "python3-numpy"),
                  ("nibabel", "python3-nibabel"))

DESCRIPTION = """\
Corrects the physiological noise of every functional run of a BIDS dataset that has a
physiological recording, on a Snakemake workflow, and writes BIDS derivatives to
output_dir: per run the corrected image and its sidecar, the physiological series and a
figure to check by eye (sub-*/figures/). Runs without a recording, and runs with too few
frames for the method (5 fitted frames per fitted term: 53 frames for phase and both, 33
for regress), are listed as skipped; a run the programs refuse fails alone, and the
command then ends with status 1 and names it. Every run's sidecar holds a QualityControl
object (the recording's beats and heart rate, its untrustworthy stretches, the variance
removed inside the head against what pure noise would lose); a run whose figures break a
rule is corrected with warnings, listed in the summary. A second invocation redoes only
what is missing or out of date.

The summary's first line:
  physcorr-study: N run(s) corrected (K with warnings), F failed, S skipped; derivatives in DIR
then one line per run that is not plainly corrected:
  warning: RUN: SENTENCE     FAILED RUN: REASON     skipped INPUT: REASON
Status 1 when a run failed now (its older derivatives, if any, are left but not counted).
"""

EPILOG = """\
Words after "--" go to the engine unchanged, for example a cluster:
  physcorr-study ds out participant --cores 64 -- --cluster "sbatch -c 1" --jobs 100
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
    p.add_argument("--cores", type=int, default=1, help="jobs at once on this machine (default 1)")
    p.add_argument("-w", "--work-dir", type=Path, help="intermediate files (default output_dir/work)")
    p.add_argument("--keep-work", action="store_true", help="keep the intermediates of every run")
    p.add_argument("--fail-on-warning", action="store_true",
                   help="count a run with quality warnings as failed: listed as FAILED with each "
                        "warning as the reason, status 1 (its derivatives are still written)")
    p.add_argument("--programs", type=Path, metavar="DIR",
                   help="the suite's programs: a folder holding them or a build tree (default: found "
                        "beside this command)")
    p.add_argument("--version", action="version", version=f"physcorr-study {__version__}")
    args = p.parse_args(argv)
    if args.cores < 1:
        p.error("--cores must be 1 or more")
    return args, engine


def write_if_changed(path: Path, text: str) -> None:
    """Rewrites a file only when its content changes, so that a repeated invocation leaves
    the study's files (and their times) alone."""
    try:
        if path.read_text(encoding="utf-8") == text:
            return
    except OSError:
        pass
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(f".{path.name}.tmp")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, path)


def dataset_description(bids_dir: Path, command: list[str]) -> dict:
    return {
        "Name": "Physiological noise correction of " + bids_dir.name,
        "BIDSVersion": BIDS_VERSION,
        "DatasetType": "derivative",
        "GeneratedBy": [{"Name": "physcorr-study", "Version": __version__, "Command": shlex.join(command)}],
        "DatasetLinks": {"raw": bids_dir.as_uri()},
    }


def link(path: Path, target: Path) -> None:
    """Points the work folder's link at `target`, unless it already does."""
    if path.is_symlink() and Path(os.readlink(path)) == target:
        return
    if path.is_symlink():
        path.unlink()
    path.symlink_to(target, target_is_directory=True)


def expected_outputs(out: Path, run) -> list[Path]:
    return [out / p for p in steps.derivative_names(run.subject, run.func_dir, run.name)]


def frame_count(bold: Path) -> int | None:
    """The run's frames as its NIfTI header gives them (the image itself is not read)."""
    import nibabel

    try:
        shape = nibabel.load(str(bold)).shape
    except Exception:  # nibabel's errors have no common base; split will say what is wrong
        return None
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
    with open(sidecar, encoding="utf-8") as f:
        qc = json.load(f).get("QualityControl") or {}
    return [str(w) for w in qc.get("Warnings", [])]


def pending_outputs(engine_words: list[str], work: Path) -> set[str] | None:
    """The outputs the engine would still make or remake, named as in the workflow
    (output/sub-...); None when it cannot say."""
    r = subprocess.run(engine_words + ["--summary"], capture_output=True, text=True, errors="replace",
                       stdin=subprocess.DEVNULL, cwd=work)
    if r.returncode != 0:
        return None
    pending = set()
    for line in r.stdout.splitlines():
        cols = line.split("\t")  # output_file, date, rule, version, log-file(s), status, plan
        if len(cols) >= 7 and cols[0] != "output_file" and cols[6] != "no update":
            pending.add(cols[0])
    return pending


def in_doubt(out: Path, work: Path, runs: list[Run]) -> bool:
    """Whether a run has derivatives but no failure note: after a failed engine they may be
    an earlier invocation's, no longer current."""
    return any(not steps.failure_note(work, r.name).exists() and all(p.exists() for p in expected_outputs(out, r))
               for r in runs)


def outcomes(out: Path, work: Path, runs: list[Run], status: int, pending: set[str] | None = None):
    """Each run's outcome of this invocation: ("done", warnings), ("failed", reasons) or
    ("unmade", []). A run that failed now is failed even where derivatives of an earlier
    invocation remain: they no longer answer to the inputs and settings. After a failed
    engine a run counts as done only when its outputs are not in `pending` (None: not known)."""
    result = []
    for r in runs:
        note = steps.failure_note(work, r.name)
        outputs = expected_outputs(out, r)
        names = ["output/" + n for n in steps.derivative_names(r.subject, r.func_dir, r.name)]
        if note.exists():
            result.append((r, "failed", [note.read_text(encoding="utf-8").strip()]))
        elif status != 0 and (pending is None or any(n in pending for n in names)):
            result.append((r, "failed", ["not made: see the engine's messages above"]))
        elif all(p.exists() for p in outputs):
            try:
                result.append((r, "done", run_warnings(outputs[1])))
            except (OSError, ValueError, AttributeError) as e:
                result.append((r, "failed", [f"its sidecar cannot be read: {e}"]))
        elif status != 0:
            result.append((r, "failed", ["not made: see the engine's messages above"]))
        else:
            result.append((r, "unmade", []))  # the engine was told to make nothing (a dry run, say)
    return result


def summary(out: Path, bids_dir: Path, results, skipped: list[Skipped], fail_on_warning: bool) -> list[str]:
    """The summary's lines: the counts, then one line per warning, failure and skip."""
    if fail_on_warning:
        # A run with warnings keeps its derivatives but counts as failed, each warning its reason.
        results = [(r, "failed" if state == "done" and said else state, said) for r, state, said in results]
    done = [(r, said) for r, state, said in results if state == "done"]
    failed = [(r, said) for r, state, said in results if state == "failed"]
    lines = [f"physcorr-study: {len(done)} run(s) corrected ({sum(1 for _, said in done if said)} with warnings), "
             f"{len(failed)} failed, {len(skipped)} skipped; derivatives in {out}"]
    lines += [f"warning: {r.name}: {w}" for r, said in done for w in said]
    lines += [f"FAILED {r.name}: {w}" for r, said in failed for w in said]
    lines += [f"skipped {s.path.relative_to(bids_dir)}: {s.reason}" for s in skipped]
    return lines


def exit_status(results, engine_status: int, fail_on_warning: bool) -> int:
    """1 when a run failed now (or, with fail_on_warning, has warnings) or the engine failed."""
    failed = any(state == "failed" or (fail_on_warning and state == "done" and said) for _, state, said in results)
    return 1 if failed or engine_status != 0 else 0


def main(argv: list[str] | None = None, command_path: Path | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    args, engine = parse(argv)
    prog = "physcorr-study"

    missing = [pkg for mod, pkg in NEEDED_MODULES if importlib.util.find_spec(mod) is None]
    if missing:
        print(f"{prog}: needs the package(s) {' '.join(missing)}: apt-get install {' '.join(missing)}",
              file=sys.stderr)
        return 1

    bids_dir = args.bids_dir.resolve()
    out = args.output_dir.resolve()
    work = (args.work_dir or args.output_dir / "work").resolve()
    if not bids_dir.is_dir():
        print(f"{prog}: {args.bids_dir} is not a folder", file=sys.stderr)
        return 1

    dirs = locate.program_dirs(command_path or Path(sys.argv[0]), args.programs)
    programs = {p: locate.find_program(p, dirs) for p in PROGRAMS}
    absent = [p for p, path in programs.items() if path is None]
    if absent:
        print(f"{prog}: cannot find {', '.join(absent)} in {', '.join(map(str, dirs))} (--programs DIR)",
              file=sys.stderr)
        return 1

    runs, skipped = discover(bids_dir, args.participant_label)
    if not runs and not skipped:
        print(f"{prog}: no functional runs (sub-*/[ses-*/]func/*_bold.nii[.gz]) in {bids_dir}", file=sys.stderr)
        return 1
    runs, short = too_short(runs, args.method)
    skipped = sorted(skipped + short, key=lambda s: s.path)

    write_if_changed(out / "dataset_description.json",
                     json.dumps(dataset_description(bids_dir, [prog] + argv), indent=2) + "\n")
    for r in runs:
        steps.failure_note(work, r.name).unlink(missing_ok=True)

    profile = args.profile.lower()
    out.mkdir(parents=True, exist_ok=True)
    work.mkdir(parents=True, exist_ok=True)

    def rel(p: Path) -> str:
        return p.relative_to(bids_dir).as_posix()

    config = {
        "bids_dir": str(bids_dir),
        "work_dir": str(work),
        "method": args.method,
        "profile": args.profile,
        "cardiac": args.cardiac,
        "programs": {
            "niistack": str(programs["niistack"]),
            "physconv": str(programs["physconv"]),
            "phasecorr": str(programs["phasecorr-" + profile]),
            "physregr": str(programs["physregr-" + profile]),
        },
        "runs": {
            r.name: {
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
            for r in runs
        },
    }
    config_file = work / "study.json"
    write_if_changed(config_file, json.dumps(config, indent=2) + "\n")
    link(work / "input", bids_dir)
    link(work / "output", out)

    status = 0
    pending: set[str] | None = None
    if runs:
        engine_words = [sys.executable, "-m", "snakemake", "--snakefile", str(locate.workflow_file()),
                        "--directory", str(work), "--configfile", str(config_file), "--cores", str(args.cores),
                        "--keep-going", "--rerun-incomplete",
                        # Locally the engine would start each job through a shell line
                        # holding the work folder's path unquoted; threads need no shell.
                        "--force-use-threads"]
        if args.keep_work:
            engine_words.append("--notemp")
        sys.stdout.flush()
        status = subprocess.run(engine_words + engine, stdin=subprocess.DEVNULL, cwd=work).returncode
        if status != 0 and in_doubt(out, work, runs):
            pending = pending_outputs(engine_words, work)

    results = outcomes(out, work, runs, status, pending)
    print()
    print("\n".join(summary(out, bids_dir, results, skipped, args.fail_on_warning)))
    if status != 0 and not any(state == "failed" for _, state, _ in results):
        print(f"{prog}: the workflow engine ended with status {status}", file=sys.stderr)
    return exit_status(results, status, args.fail_on_warning)
