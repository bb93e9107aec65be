"""The steps of one run, each called by one rule of the workflow.

Every program gets its words as a list (never through a shell), and every path is absolute,
so names with spaces, quotes or a leading dash reach the programs as they are.
"""
from __future__ import annotations

import gzip
import json
import re
import shutil
import subprocess
import threading
from pathlib import Path

from . import __version__, quality
from .bids import merge_sidecars, parse_name
from .recording import read_pairs

# matplotlib's text layout (the mathtext parser behind tick labels such as 10^-1) is not
# safe to run in two threads at once, and the engine runs local jobs as threads of one
# process: one figure drawn at a time there. Jobs in separate processes are not held back.
_DRAWING = threading.Lock()

# The correction tools' progress lines; a run's report keeps what they say about the run.
_PROGRESS = re.compile(r"^(slice \d+|begin detrend|begin fit|apply correction|Done!)\s*$")

TIMESERIES_COLUMNS = {
    "rv": ("respiration volume of slice 0 at each frame, mean removed, largest magnitude over the run 1",
           "arbitrary"),
    "hr": ("heart rate of slice 0 at each frame minus its mean over the run", "beats/min"),
    "rv_regressor": ("respiration volume convolved with its response, normalised", "arbitrary"),
    "hr_regressor": ("heart rate convolved with its response, normalised", "arbitrary"),
}


def derivative_names(subject: str, func_dir: str, run: str) -> list[str]:
    """A run's derivatives below the output folder, as the workflow makes them and the
    summary looks for them: image, its sidecar, series table, its sidecar, figure PNG, SVG."""
    base = f"{subject}/{func_dir}/{run}"
    fig = f"{subject}/figures/{run}_desc-physio_bold"
    return [base + "_desc-physcorr_bold.nii.gz", base + "_desc-physcorr_bold.json",
            base + "_desc-physio_timeseries.tsv.gz", base + "_desc-physio_timeseries.json",
            fig + ".png", fig + ".svg"]


class StepFailed(Exception):
    """A building block refused the run; the message says which and why."""


def write_json(path: Path, value) -> None:
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, ensure_ascii=False)
        f.write("\n")


def read_json(path: Path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def run_tool(argv: list, reports: list) -> list[str]:
    """Runs a program; its report joins `reports`; its standard output lines come back."""
    words = [str(a) for a in argv]
    r = subprocess.run(words, capture_output=True, text=True, errors="replace", stdin=subprocess.DEVNULL)
    out, err = r.stdout.splitlines(), r.stderr.splitlines()
    name = Path(words[0]).name + (" " + words[1] if words[1:2] in (["split"], ["join"]) else "")
    reports.append(
        {
            "Program": name,
            "Arguments": words[1:],
            "Output": [l for l in out if not _PROGRESS.match(l)],
            "Errors": err,
            "ExitStatus": r.returncode,
        }
    )
    if r.returncode != 0:
        said = [l for l in err + out if l.strip() and not _PROGRESS.match(l)]
        why = said[-1] if said else "no message"
        if len(said) > 1 and said[-1].startswith("Usage"):
            why = said[0]
        raise StepFailed(f"{name} ended with status {r.returncode}: {why}")
    return out


def failure_note(work: Path, run: str) -> Path:
    return work / "failed" / f"{run}.txt"


def note_failure(work: Path, run: str, step: str, error: BaseException) -> None:
    """Leaves the reason of a failed run where the command's summary finds it."""
    note = failure_note(work, run)
    note.parent.mkdir(parents=True, exist_ok=True)
    said = str(error) if isinstance(error, StepFailed) else f"{step}: {type(error).__name__}: {error}"
    note.write_text(said + "\n", encoding="utf-8")


def split(cfg: dict, run: dict, out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    sidecar = merge_sidecars([Path(p) for p in run["bold_sidecars"]])
    write_json(out / "bold.json", sidecar)
    reports: list = []
    run_tool([cfg["programs"]["niistack"], "split", "-j", out / "bold.json", "--", run["bold"], out / "bold.img"],
             reports)
    # What split made, from the file it writes for programs rather than its last line.
    try:
        made = read_json(out / "bold.img.json")
        # repr: the shortest text that reads back as the same double, as the tools read it.
        info = {"npix": int(made["npix"]), "nslc": int(made["nslc"]), "nframes": int(made["nframes"]),
                "TR": repr(float(made["TR"]))}
    except (OSError, KeyError, TypeError, ValueError):
        raise StepFailed("niistack split wrote no readable bold.img.json") from None
    info["slice_times"] = "SliceTiming" if "SliceTiming" in sidecar else "sequential"
    info["reports"] = reports
    write_json(out / "split.json", info)


def physio(cfg: dict, run: dict, split_dir: Path, out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    info = read_json(split_dir / "split.json")
    write_json(out / "physio.json", merge_sidecars([Path(p) for p in run["physio_sidecars"]]))
    argv = [cfg["programs"]["physconv"], "-p", cfg["profile"], "-k", cfg["cardiac"]]
    if run["resp"]:
        # physconv takes the respiration file's sidecar from beside it: the merged one
        # goes there, next to a link to the recording.
        resp = Path(run["resp"])
        link = out / ("resp" + parse_name(resp.name).extension)
        link.symlink_to(resp)
        write_json(out / "resp.json", merge_sidecars([Path(p) for p in run["resp_sidecars"]]))
        argv += ["-R", link]
    # The recording's quality report goes into the run's sidecar, the waveform into its figure.
    argv += ["--qc", out / "qc.json", "--waveform", out / "cardiac.txt"]
    argv += ["--", run["physio"], out / "physio.json", info["nframes"], info["TR"], out / "recording"]
    reports: list = []
    run_tool(argv, reports)
    write_json(out / "reports.json", reports)


def correct(cfg: dict, split_dir: Path, physio_dir: Path, out: Path) -> None:
    """The series of slice 0 (physregr -e), then the correction the method names."""
    out.mkdir(parents=True, exist_ok=True)
    info = read_json(split_dir / "split.json")
    recording = out / "recording"  # the regression tool writes its series files beside it
    shutil.copyfile(physio_dir / "recording", recording)
    programs, method = cfg["programs"], cfg["method"]
    bold = split_dir / "bold.img"
    common = ["-N", info["npix"], "-T", split_dir / "bold.img.times"]
    run_words = [recording, info["nframes"], info["nslc"], info["TR"]]
    reports: list = []
    run_tool([programs["physregr"], *common, "-e", bold, out / "unwritten.img", *run_words], reports)
    if method == "phase":
        run_tool([programs["phasecorr"], *common, "-O", bold, out / "corrected.img", *run_words, 3], reports)
    elif method == "regress":
        run_tool([programs["physregr"], *common, bold, out / "corrected.img", *run_words], reports)
    else:
        run_tool([programs["phasecorr"], *common, "-O", bold, out / "phase.img", *run_words, 3], reports)
        run_tool([programs["physregr"], *common, out / "phase.img", out / "corrected.img", *run_words], reports)
    write_json(out / "reports.json", reports)


def _bids_uri(cfg: dict, path) -> str:
    return "bids:raw:" + Path(path).relative_to(cfg["bids_dir"]).as_posix()


def parameters(cfg: dict, info: dict) -> dict:
    """Every setting that shaped the run's correction."""
    p = {
        "Method": cfg["method"],
        "PhysioProfile": cfg["profile"],
        "CardiacSignal": cfg["cardiac"],
        "ImageSize": info["npix"],
        "Slices": info["nslc"],
        "Frames": info["nframes"],
        "TR": info["TR"],
        "SliceTimes": "from SliceTiming" if info["slice_times"] == "SliceTiming"
        else "sequential, slice i at i x TR / slices: the sidecars give no SliceTiming",
    }
    if cfg["method"] in ("phase", "both"):
        p["PhaseCorrectionMode"] = "3 (cardiac and respiratory terms removed)"
    if cfg["method"] in ("regress", "both"):
        p["RegressionMode"] = "3 (respiration volume and heart rate terms removed)"
        p["RegressionWindow"] = "6 s (the tool's default)"
    return p


def derivatives(cfg: dict, run: dict, split_dir: Path, physio_dir: Path, corr_dir: Path, bold_out: Path,
                bold_json: Path, tsv_out: Path, tsv_json: Path) -> None:
    info = read_json(split_dir / "split.json")
    scale = split_dir / "bold.img.json"
    reports = list(info["reports"])
    reports += read_json(physio_dir / "reports.json")
    reports += read_json(corr_dir / "reports.json")
    # The scale split used, or null for data copied as they were.
    join = [cfg["programs"]["niistack"], "join", "-s", scale, "--", run["bold"], corr_dir / "corrected.img", bold_out]
    run_tool(join, reports)

    sources = [run["bold"], run["physio"]] + ([run["resp"]] if run["resp"] else [])
    removed, _ = quality.run_variance_removed(split_dir / "bold.img", corr_dir / "corrected.img", info["npix"],
                                              info["nslc"], info["nframes"])
    try:
        qc = quality.quality_control(cfg["method"], info["nframes"], read_json(physio_dir / "qc.json"), removed)
    except ValueError as e:
        raise StepFailed(f"physconv's quality report {physio_dir / 'qc.json'}: {e}") from None
    sidecar = read_json(split_dir / "bold.json")
    sidecar.update(
        {
            "Description": "Physiological noise removed: " + {
                "phase": "cardiac and respiratory phase terms",
                "regress": "respiration volume and heart rate regressors",
                "both": "cardiac and respiratory phase terms, then respiration volume and heart rate regressors",
            }[cfg["method"]],
            "Sources": [_bids_uri(cfg, s) for s in sources],
            "RepetitionTime": float(info["TR"]),
            "SoftwareVersion": f"physcorr-study {__version__}",
            "Parameters": parameters(cfg, info),
            "QualityControl": qc,
            "Reports": reports,
        }
    )
    write_json(bold_json, sidecar)

    # The regression tool's own digits, not numbers read and printed again.
    rv, hr = read_pairs(corr_dir / "recording.rvhr", str)
    xr, xh = read_pairs(corr_dir / "recording.rvhrx", str)
    rows = "".join("\t".join(r) + "\n" for r in zip(rv, hr, xr, xh))
    # A fixed header time keeps a rewritten table byte for byte the same.
    with open(tsv_out, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, filename="") as f:
        f.write(rows.encode("ascii"))
    meta = {
        "Description": "Physiological series of slice 0 and the regressors made from them, one row per frame",
        "SamplingFrequency": 1.0 / float(info["TR"]),
        "StartTime": 0,
        "Columns": list(TIMESERIES_COLUMNS),
        "Sources": [_bids_uri(cfg, s) for s in sources[1:]],
    }
    for name, (what, units) in TIMESERIES_COLUMNS.items():
        meta[name] = {"Description": what, "Units": units}
    write_json(tsv_json, meta)


def figure(cfg: dict, run: dict, split_dir: Path, physio_dir: Path, corr_dir: Path, png: Path, svg: Path) -> None:
    from . import figure as fig  # matplotlib only where a figure is drawn

    info = read_json(split_dir / "split.json")
    reports = read_json(corr_dir / "reports.json")
    data = fig.load(
        recording=corr_dir / "recording",
        qc=physio_dir / "qc.json",
        waveform=physio_dir / "cardiac.txt",
        method=cfg["method"],
        profile=cfg["profile"],
        nframes=info["nframes"],
        TR=float(info["TR"]),
        nslc=info["nslc"],
        npix=info["npix"],
        series=corr_dir / "recording.rvhr",
        regressors=corr_dir / "recording.rvhrx",
        before=split_dir / "bold.img",
        after=corr_dir / "corrected.img",
        report_lines=reports[0]["Output"],
    )
    with _DRAWING:
        fig.save(fig.draw(data, run["name"]), png, svg)
