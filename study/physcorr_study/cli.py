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

from . import __version__, locate, steps
from .bids import discover

BIDS_VERSION = "1.8.0"
PROGRAMS = ("niistack", "physconv", "phasecorr-a", "phasecorr-b", "physregr-a", "physregr-b")
# Distribution packages the study needs beyond Python itself.
NEEDED_MODULES = (("snakemake", "snakemake"), ("matplotlib", "python3-matplotlib"), ("numpy", "python3-numpy"))

DESCRIPTION = """\
Corrects the physiological noise of every functional run of a BIDS dataset that has a
physiological recording, on a Snakemake workflow, and writes BIDS derivatives to
output_dir: per run the corrected image and its sidecar, the physiological series and a
figure to check by eye (sub-*/figures/). Runs without a recording are listed as skipped;
a run the programs refuse fails alone, and the command then ends with status 1 and names
it. A second invocation redoes only what is missing or out of date.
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
    for s in skipped:
        print(f"skipped {s.path.relative_to(bids_dir)}: {s.reason}")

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

    done, failed, unmade = [], [], []
    for r in runs:
        note = steps.failure_note(work, r.name)
        if all(p.exists() for p in expected_outputs(out, r)):
            done.append(r)
        elif note.exists():
            failed.append((r, note.read_text(encoding="utf-8").strip()))
        elif status != 0:
            failed.append((r, "not made: see the engine's messages above"))
        else:
            unmade.append(r)  # the engine was told to make nothing (a dry run, say)

    print(f"\n{prog}: {len(done)} run(s) corrected, {len(failed)} failed, {len(skipped)} skipped; "
          f"derivatives in {out}")
    for r in done:
        print(f"  figure: {expected_outputs(out, r)[4]}")
    for s in skipped:
        print(f"  skipped {s.path.relative_to(bids_dir)}: {s.reason}")
    for r in unmade:
        print(f"  not made {r.name}")
    for r, reason in failed:
        print(f"  FAILED {r.name}: {reason}")
    if status != 0 and not failed:
        print(f"{prog}: the workflow engine ended with status {status}", file=sys.stderr)
    return 1 if failed or status != 0 else 0
