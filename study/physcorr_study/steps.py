"""One run's correction, from its dataset files to its derivatives, in one process: split,
physconv, the correction, join and the tables, the figure, and the run's sidecar last.

Every program gets its words as a list (never through a shell), and every path is absolute,
so names with spaces, quotes or a leading dash reach the programs as they are. The run's
intermediates lie in its own work folder; the derivatives are written under temporary names
and renamed, and the bold sidecar, written last, is the record that the run is complete and
of what made it.
"""
from __future__ import annotations

import json
import math
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from . import __version__, lifeline, quality
from .bids import merge_sidecars, parse_name, read_json
from .guard import atomic_path, write_text_atomic
from .recording import null_shifts, read_recording, shifted, write_recording

# matplotlib's text layout (the mathtext parser behind tick labels such as 10^-1) is not
# safe to run in two threads at once, and the engine runs local jobs as threads of one
# process: one figure drawn at a time there. Jobs in separate processes are not held back.
_DRAWING = threading.Lock()

# The correction tools' progress lines; a run's report keeps what they say about the run.
_PROGRESS = re.compile(r"^(slice \d+|begin detrend|begin fit|apply correction|Done!)\s*$")

# The dataset files of a run, by their keys in the study's configuration.
INPUT_KEYS = ("bold", "bold_sidecars", "physio", "physio_sidecars", "resp", "resp_sidecars")


# physregressors' regressor columns, each also an image per run: "_desc-<column without
# underscores>_regressor.nii.gz".
REGRESSOR_COLUMNS = ("cardiac_cos1", "cardiac_sin1", "cardiac_cos2", "cardiac_sin2", "respiratory_cos1",
                     "respiratory_sin1", "respiratory_cos2", "respiratory_sin2", "rv_regressor", "hr_regressor",
                     "rv_regressor_derivative1", "hr_regressor_derivative1")


def regressor_image_suffix(column: str) -> str:
    return f"_desc-{column.replace('_', '')}_regressor.nii.gz"


def derivative_names(subject: str, func_dir: str, run: str, regressors_only: bool = False) -> list[str]:
    """A run's derivatives below the output folder. Index 1 is the record written last, whose
    presence says the run is complete: the image's sidecar, or with regressors only (no
    image) the series table's sidecar. Then the table, its sidecar, figure PNG, SVG and the
    regressor images."""
    base = f"{subject}/{func_dir}/{run}"
    fig = f"{subject}/figures/{run}_desc-physio_bold"
    regressors = [base + "_desc-physio_timeseries.tsv", base + "_desc-physio_timeseries.json",
                  fig + ".png", fig + ".svg"] + [base + regressor_image_suffix(c) for c in REGRESSOR_COLUMNS]
    if regressors_only:
        return regressors
    return [base + "_desc-physcorr_bold.nii.gz", base + "_desc-physcorr_bold.json"] + regressors


def superseded_names(subject: str, func_dir: str, run: str, regressors_only: bool = False) -> list[str]:
    """What an earlier invocation may have left of a run that this one does not make: the
    series table of older versions (gzipped, no header row), and with regressors only the
    corrected image and its sidecar, which would no longer answer to the settings."""
    base = f"{subject}/{func_dir}/{run}"
    old = [base + "_desc-physio_timeseries.tsv.gz"]
    if regressors_only:
        old = [base + "_desc-physcorr_bold.json", base + "_desc-physcorr_bold.nii.gz"] + old
    return old


class StepFailed(Exception):
    """A building block refused the run; the message says which and why."""


@dataclass(frozen=True)
class Places:
    """Where a run's files lie, to name them in its report the way a reader can follow:
    dataset files as BIDS URIs, derivatives relative to the output folder, intermediates
    relative to the run's work folder (which is gone by the time anyone reads the report)."""

    bids: Path
    out: Path
    work: Path  # the run's own work folder

    def _folders(self) -> list[tuple[Path, str]]:
        # The deepest first: the work folder or the output folder may lie inside another.
        return sorted(((self.work, ""), (self.bids, "bids:raw:"), (self.out, "")),
                      key=lambda f: len(f[0].parts), reverse=True)

    def word(self, w: str) -> str:
        for folder, prefix in self._folders():
            try:
                return prefix + Path(w).relative_to(folder).as_posix()
            except ValueError:
                continue
        return w

    def text(self, line: str) -> str:
        """A program's line with the paths it names made relative, as in `word`."""
        for folder, prefix in self._folders():
            line = line.replace(str(folder) + os.sep, prefix)
        return line


def to_json(value) -> str:
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def write_json(path: Path, value) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(to_json(value))


def run_tool(argv: list, reports: list, places: Places) -> list[str]:
    """Runs a program; its report joins `reports`; its standard output lines come back."""
    words = [str(a) for a in argv]
    # The program dies with the engine's job even when the engine is killed outright.
    r = subprocess.run(words, capture_output=True, text=True, errors="replace", stdin=subprocess.DEVNULL,
                       preexec_fn=lifeline.die_with_parent())
    out, err = r.stdout.splitlines(), r.stderr.splitlines()
    name = Path(words[0]).name + (" " + words[1] if words[1:2] in (["split"], ["join"]) else "")
    reports.append(
        {
            "Program": name,
            "Arguments": [places.word(w) for w in words[1:]],
            "Output": [places.text(l) for l in out if not _PROGRESS.match(l)],
            "Messages": [places.text(l) for l in err],  # standard error: progress and warnings alike
            "ExitStatus": r.returncode,
        }
    )
    if r.returncode != 0:
        said = [places.text(l) for l in err + out if l.strip() and not _PROGRESS.match(l)]
        why = said[-1] if said else "no message"
        if len(said) > 1 and said[-1].startswith("Usage"):
            why = said[0]
        raise StepFailed(f"{name} ended with status {r.returncode}: {why}")
    return out


def failure_note(work: Path, run: str) -> Path:
    return work / "failed" / f"{run}.txt"


def step_log(work: Path, run: str) -> Path:
    """A run's step lines as its job said them, whatever the engine's quiet words kept of
    them in its own log; the command adds them to the kept log."""
    return work / "steps" / f"{run}.log"


def done_marker(work: Path, run: str) -> Path:
    """The engine's output of a run's job: the derivatives are the real outputs, written by
    the job under the output folder, which the engine never sees."""
    return work / "done" / run


def note_failure(work: Path, run: str, step: str, error: BaseException) -> None:
    """Leaves the reason of a failed run where the command's summary finds it."""
    note = failure_note(work, run)
    note.parent.mkdir(parents=True, exist_ok=True)
    said = str(error) if isinstance(error, StepFailed) else f"{step}: {type(error).__name__}: {error}"
    note.write_text(said + "\n", encoding="utf-8", errors="surrogateescape")  # a name's bytes as they are


def dataset_files(run: dict) -> list[str]:
    """Every dataset file a run reads, relative to the dataset, in a fixed order."""
    found = []
    for k in INPUT_KEYS:
        v = run.get(k)
        found += v if isinstance(v, list) else [v] if v else []
    return found


def input_record(bids: Path, run: dict) -> list[dict]:
    """What the run's sidecar keeps of each dataset file it read, to tell on a later
    invocation whether the file changed: its BIDS URI, size and modification time."""
    record = []
    for rel in dataset_files(run):
        st = os.stat(bids / rel)
        record.append({"URI": "bids:raw:" + rel, "Size": st.st_size, "ModificationTimeNs": st.st_mtime_ns})
    return record


def made_with(cfg: dict) -> dict:
    """The settings recorded in a run's sidecar whose change must redo the run."""
    return {"Method": cfg["method"], "PhysioProfile": cfg["profile"], "CardiacSignal": cfg["cardiac"],
            "RegressorsOnly": bool(cfg.get("regressors_only")),
            "SliceTimeReference": float(cfg.get("slice_time_ref", 0.5))}


def why_redo(cfg: dict, run: dict, out: Path) -> str | None:
    """Why a run's derivatives must be made again, or None when they are complete and answer
    to the run's dataset files and the settings as they are now. Only the derivatives are
    consulted, so the answer holds whatever became of an earlier work folder."""
    paths = [out / n for n in derivative_names(run["subject"], run["func_dir"], run["name"],
                                               bool(cfg.get("regressors_only")))]
    if not paths[1].is_file():
        return "not made yet"
    if not all(p.is_file() for p in paths):
        return "incomplete"
    try:
        sidecar = read_json(paths[1])
        params = sidecar["Parameters"]
        if sidecar.get("SoftwareVersion") != f"physcorr-study {__version__}":
            return f"made by {sidecar.get('SoftwareVersion')}"
        for key, value in made_with(cfg).items():
            if params.get(key) != value:
                return f"made with {key} {params.get(key)}"
        if sidecar.get("Inputs") != input_record(Path(cfg["bids_dir"]), run):
            return "its dataset files changed"
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return "its sidecar cannot be read"
    return None


def split(cfg: dict, run: dict, places: Places, out: Path) -> dict:
    out.mkdir(parents=True, exist_ok=True)
    sidecar = merge_sidecars([Path(p) for p in run["bold_sidecars"]])
    write_json(out / "bold.json", sidecar)
    reports: list = []
    run_tool([cfg["programs"]["niistack"], "split", "-j", out / "bold.json", "--", run["bold"], out / "bold.img"],
             reports, places)
    # What split made, from the file it writes for programs rather than its last line.
    try:
        made = read_json(out / "bold.img.json")
        # repr: the shortest text that reads back as the same double, as the tools read it.
        info = {"npix": int(made["npix"]), "nslc": int(made["nslc"]), "nframes": int(made["nframes"]),
                "TR": repr(float(made["TR"]))}
    except (OSError, KeyError, TypeError, ValueError):
        raise StepFailed("niistack split wrote no readable bold.img.json") from None
    info["slice_times"] = "SliceTiming" if "SliceTiming" in sidecar else "sequential"
    info["sidecar"] = sidecar
    info["reports"] = reports
    return info


def physio(cfg: dict, run: dict, places: Places, info: dict, out: Path) -> list:
    out.mkdir(parents=True, exist_ok=True)
    write_json(out / "physio.json", merge_sidecars([Path(p) for p in run["physio_sidecars"]]))
    # The run's slice times, as the split step wrote them: the scanner's gradient artefacts
    # are taken out of the cardiac channel at those times.
    times = places.work / "split" / "bold.img.times"
    argv = [cfg["programs"]["physconv"], "-p", cfg["profile"], "-k", cfg["cardiac"], "-T", times]
    if run["resp"]:
        # physconv takes the respiration file's sidecar from beside it: the merged one goes
        # there, next to a copy of the recording (a copy, not a link: the work folder may lie
        # under the output folder, where no link may lead back into the dataset).
        resp = Path(run["resp"])
        copy = out / ("resp" + parse_name(resp.name).extension)
        shutil.copyfile(resp, copy)
        write_json(out / "resp.json", merge_sidecars([Path(p) for p in run["resp_sidecars"]]))
        argv += ["-R", copy]
    # The recording's quality report goes into the run's sidecar, the waveform into its figure.
    argv += ["--qc", out / "qc.json", "--waveform", out / "cardiac.txt"]
    argv += ["--", run["physio"], out / "physio.json", info["nframes"], info["TR"], out / "recording"]
    reports: list = []
    run_tool(argv, reports, places)
    return reports


def regressors(cfg: dict, run: dict, places: Places, info: dict, split_dir: Path, physio_dir: Path,
               out: Path) -> list:
    """The physiological model as regressors: the table at each frame's slice-time reference
    and an image per regressor with every slice's series at that slice's time, in the run's
    own geometry (physregressors). They are written in the work folder; `derivatives` puts
    them in place."""
    out.mkdir(parents=True, exist_ok=True)
    argv = [cfg["programs"]["physregressors"], "-p", cfg["profile"], "-T", split_dir / "bold.img.times",
            "--slice-time-ref", repr(float(cfg.get("slice_time_ref", 0.5))), "--qc", physio_dir / "qc.json",
            "--like", run["bold"], "--", physio_dir / "recording", info["nframes"], info["nslc"], info["TR"],
            out / "run"]
    reports: list = []
    run_tool(argv, reports, places)
    return reports


def regressor_files(reg_dir: Path) -> tuple[Path, Path, list[Path]]:
    """What `regressors` wrote: the table, its sidecar and the images in REGRESSOR_COLUMNS' order."""
    prefix = reg_dir / "run"
    return (Path(f"{prefix}_desc-physio_timeseries.tsv"), Path(f"{prefix}_desc-physio_timeseries.json"),
            [Path(f"{prefix}{regressor_image_suffix(c)}") for c in REGRESSOR_COLUMNS])


def correct(cfg: dict, places: Places, info: dict, split_dir: Path, physio_dir: Path, out: Path) -> list:
    """The series of slice 0 (physregr -e), then the correction the method names; with
    regressors only, the series alone (the figure shows them)."""
    out.mkdir(parents=True, exist_ok=True)
    recording = out / "recording"  # the regression tool writes its series files beside it
    shutil.copyfile(physio_dir / "recording", recording)
    programs, method = cfg["programs"], cfg["method"]
    bold = split_dir / "bold.img"
    common = ["-N", info["npix"], "-T", split_dir / "bold.img.times"]
    run_words = [recording, info["nframes"], info["nslc"], info["TR"]]
    reports: list = []
    run_tool([programs["physregr"], *common, "-e", bold, out / "unwritten.img", *run_words], reports, places)
    if cfg.get("regressors_only"):
        return reports
    if method == "phase":
        run_tool([programs["phasecorr"], *common, "-O", bold, out / "corrected.img", *run_words, 3], reports, places)
    elif method == "regress":
        run_tool([programs["physregr"], *common, bold, out / "corrected.img", *run_words], reports, places)
    else:
        run_tool([programs["phasecorr"], *common, "-O", bold, out / "phase.img", *run_words, 3], reports, places)
        run_tool([programs["physregr"], *common, out / "phase.img", out / "corrected.img", *run_words], reports,
                 places)
    return reports


# Shifted corrections at once: the machine the study is sized for has two cores.
NULL_WORKERS = 2


def _correction_words(programs: dict, method: str, common: list, bold: Path, out: Path, run_words: list) -> list:
    """The correction the method names, as `correct` runs it, of `bold` into out/corrected.img."""
    if method == "phase":
        return [[programs["phasecorr"], *common, "-O", bold, out / "corrected.img", *run_words, 3]]
    if method == "regress":
        return [[programs["physregr"], *common, bold, out / "corrected.img", *run_words]]
    return [[programs["phasecorr"], *common, "-O", bold, out / "phase.img", *run_words, 3],
            [programs["physregr"], *common, out / "phase.img", out / "corrected.img", *run_words]]


# Starting a program from the engine's large process through a preexec function copies the
# process (fork) and costs about 0.1 s; the null starts dozens. setpriv sets the same death
# signal in the child, after a cheap vfork: a null program whose parent dies in the instant
# before is a short correction of the sample in the work folder, and ends by itself.
_SETPRIV = shutil.which("setpriv")


def run_quiet(argv: list, places: Places) -> None:
    """Runs one of the null's programs, which dies with the job; its report is not kept (a
    run's sidecar holds its own correction's), its refusal is the run's failure."""
    words = [str(a) for a in argv]
    if _SETPRIV:
        r = subprocess.run([_SETPRIV, "--pdeathsig", "KILL", "--", *words], capture_output=True, text=True,
                           errors="replace", stdin=subprocess.DEVNULL)
    else:
        r = subprocess.run(words, capture_output=True, text=True, errors="replace", stdin=subprocess.DEVNULL,
                           preexec_fn=lifeline.die_with_parent())
    if r.returncode != 0:
        # The line run_tool would give.
        said = [places.text(l) for l in r.stderr.splitlines() + r.stdout.splitlines()
                if l.strip() and not _PROGRESS.match(l)]
        why = said[-1] if said else "no message"
        if len(said) > 1 and said[-1].startswith("Usage"):
            why = said[0]
        raise StepFailed(f"null: {Path(words[0]).name} ended with status {r.returncode}: {why}")


def write_sample(split_dir: Path, info: dict, slices: list[int], out: Path) -> None:
    """The sample's slices as a stack of their own (out/bold.img), with their lines of the
    times file: each slice is corrected as it is in the whole run."""
    out.mkdir(parents=True, exist_ok=True)
    size = 2 * info["npix"] * info["npix"] * info["nframes"]
    with open(split_dir / "bold.img", "rb") as src, open(out / "bold.img", "wb") as dst:
        for isl in slices:
            src.seek(isl * size)
            dst.write(src.read(size))
    lines = (split_dir / "bold.img.times").read_text(encoding="ascii").splitlines()
    (out / "bold.img.times").write_text("".join(lines[isl] + "\n" for isl in slices), encoding="ascii")


def null(cfg: dict, places: Places, info: dict, split_dir: Path, physio_dir: Path, out: Path,
         stop: threading.Event | None = None) -> dict:
    """The same correction with the recording shifted in time against the images, once per
    shift, on a sample of the run's slices: what the method removes from these images
    whatever their physiology. Returns the sample, the shifts (s) and each one's share
    removed, measured as the run's own. Once `stop` is set no further shift is begun."""
    npix, nslc, nframes = info["npix"], info["nslc"], info["nframes"]
    head = quality.read_head(split_dir / "bold.img", npix, nslc, nframes)
    info["head"] = head  # the run's own share comes from the same voxels
    slices = quality.sample_slices(head)
    rec = read_recording(physio_dir / "recording", cfg["profile"])
    shifts = null_shifts(rec)
    found = {"Slices": slices, "Shifts": [round(k * rec.Tresp, 6) for k in shifts], "Shares": []}
    if not slices or not shifts:
        return found
    write_sample(split_dir, info, slices, out)
    common = ["-N", npix, "-T", out / "bold.img.times"]

    def one(j: int, k: int) -> float:
        if stop is not None and stop.is_set():
            raise StepFailed("null: stopped, the run failed")
        folder = out / f"shift-{j:02d}"
        folder.mkdir()
        recording = folder / "recording"  # the regression tool writes its series files beside it
        write_recording(recording, shifted(rec, k))
        run_words = [recording, nframes, len(slices), info["TR"]]
        for words in _correction_words(cfg["programs"], cfg["method"], common, out / "bold.img", folder, run_words):
            run_quiet(words, places)
        share, _ = quality.share_removed(head, slices, folder / "corrected.img", npix, nframes, packed=True)
        shutil.rmtree(folder, ignore_errors=True)  # a large run's sample is many MB a shift
        return share

    with ThreadPoolExecutor(max_workers=NULL_WORKERS) as pool:
        found["Shares"] = list(pool.map(one, range(1, len(shifts) + 1), shifts))
    return found


def begin_null(cfg: dict, places: Places, info: dict, split_dir: Path, physio_dir: Path, out: Path,
               stop: threading.Event) -> Future:
    """The null in a thread of its own: it needs only the images and the recording, and its
    many small corrections fill the cores the run's own correction and join leave idle."""
    def run() -> dict:
        try:
            return null(cfg, places, info, split_dir, physio_dir, out, stop)
        except StepFailed:
            raise
        except Exception as e:
            raise StepFailed(f"null: {type(e).__name__}: {e}") from e

    pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="null")
    job = pool.submit(run)
    pool.shutdown(wait=False)  # the thread ends with the job
    return job


def _bids_uri(cfg: dict, path) -> str:
    return "bids:raw:" + Path(path).relative_to(cfg["bids_dir"]).as_posix()


def parameters(cfg: dict, info: dict) -> dict:
    """Every setting that shaped the run's correction."""
    p = {
        **made_with(cfg),
        "ImageSize": info["npix"],
        "Slices": info["nslc"],
        "Frames": info["nframes"],
        "TR": float(info["TR"]),
        "SliceTimes": "from SliceTiming" if info["slice_times"] == "SliceTiming"
        else "sequential, slice i at i x TR / slices: the sidecars give no SliceTiming",
    }
    if cfg.get("regressors_only"):
        return p  # nothing was fitted to the image
    if cfg["method"] in ("phase", "both"):
        p["PhaseCorrectionMode"] = 3
        p["PhaseCorrectionTerms"] = "cardiac and respiratory terms removed"
    if cfg["method"] in ("regress", "both"):
        p["RegressionMode"] = 3
        p["RegressionTerms"] = "respiration volume and heart rate terms removed"
        p["RegressionWindow"] = 6.0
        p["RegressionWindowUnits"] = "s (the tool's default)"
    return p


# The QualityControl figures measured on the corrected image, and the null they are judged
# against: with regressors only nothing was removed from the image, so they are null.
VARIANCE_KEYS = ("VarianceRemoved", "VarianceRemovedNull", "VarianceRemovedNullP95")


def regressors_only_quality(method: str, nframes: int, recording: dict) -> dict:
    """QualityControl when nothing was removed from the image: the recording's figures and
    their warnings, the variance removed (and its null) null and no sentence about them."""
    qc = quality.quality_control(method, nframes, recording, math.nan)
    del qc["Warnings"]
    for key in VARIANCE_KEYS:
        qc[key] = None
    qc["Warnings"] = quality.warnings(qc, image=False)
    return qc


def place(source: Path, final: Path) -> None:
    """A file of the work folder copied to its final name, whole or not at all."""
    with atomic_path(final) as tmp:
        shutil.copyfile(source, tmp)


def derivatives(cfg: dict, run: dict, places: Places, info: dict, reports: list, split_dir: Path,
                physio_dir: Path, reg_dir: Path, corr_dir: Path, finals: list[Path]) -> dict:
    """The corrected image (not with regressors only), the series table and the regressor
    images; returns the image's sidecar, which is written last, once the figure and the
    table's sidecar (`table_record`) are there too."""
    regressors_only = bool(cfg.get("regressors_only"))
    k = 0 if regressors_only else 2
    tsv_out = finals[k]
    images_out = finals[k + 4:]
    tsv_out.parent.mkdir(parents=True, exist_ok=True)
    removed = None
    if not regressors_only:
        # The scale split used, or null for data copied as they were. join writes under a
        # temporary name of its own and renames.
        join = [cfg["programs"]["niistack"], "join", "-s", split_dir / "bold.img.json", "--", run["bold"],
                corr_dir / "corrected.img", finals[0]]
        run_tool(join, reports, places)

    sources = [run["bold"], run["physio"]] + ([run["resp"]] if run["resp"] else [])
    found = None
    if not regressors_only:
        # On the null's sample of slices: the run's share is judged against the null's on the same voxels.
        found = info["null"] = info["null"].result()
        removed, voxels = quality.share_removed(info["head"], found["Slices"], corr_dir / "corrected.img",
                                                info["npix"], info["nframes"])
    try:
        recording = read_json(physio_dir / "qc.json")
        qc = (regressors_only_quality(cfg["method"], info["nframes"], recording) if regressors_only
              else quality.quality_control(cfg["method"], info["nframes"], recording, removed, found))
    except ValueError as e:
        raise StepFailed(f"physconv's quality report physio/qc.json: {e}") from None

    # physregressors' own files, its digits as they are.
    tsv, tsv_json, images = regressor_files(reg_dir)
    place(tsv, tsv_out)
    for image, final in zip(images, images_out):
        place(image, final)
    try:
        info["table_meta"] = read_json(tsv_json)
        if not isinstance(info["table_meta"], dict):
            raise ValueError("not an object")
    except (OSError, ValueError) as e:
        raise StepFailed(f"physregressors wrote no readable regressors/{tsv_json.name}: {e}") from None

    # For the figure, which shows them too: with nothing removed it measures its own (none).
    info["variance_removed"] = None if regressors_only else (removed, voxels)
    info["qc"] = qc
    sidecar = dict(info["sidecar"])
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
            "CommandLine": cfg["command_line"],
            "Parameters": parameters(cfg, info),
            "Inputs": None,  # filled in by the caller, from before the files were read
            "QualityControl": qc,
            "Reports": reports,
        }
    )
    return sidecar


def table_record(meta: dict, sidecar: dict) -> dict:
    """The series table's sidecar: physregressors' description of the table, then how the
    run was made and its QualityControl, as the image's sidecar has them. With regressors
    only (no image) it is the run's record, written last."""
    record = {"Description": "Physiological regressors of the run, one row per frame"}
    record.update(meta)
    for key in ("Sources", "SoftwareVersion", "CommandLine", "Parameters", "Inputs", "QualityControl", "Reports"):
        record[key] = sidecar[key]
    return record


def figure(cfg: dict, run: dict, info: dict, split_dir: Path, physio_dir: Path, corr_dir: Path,
           report_lines: list[str], removed: tuple[float, int], png: Path, svg: Path) -> None:
    from . import figure as fig  # matplotlib only where a figure is drawn

    # With regressors only nothing was removed: the image panels show the run as it is.
    regressors_only = bool(cfg.get("regressors_only"))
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
        after=split_dir / "bold.img" if regressors_only else corr_dir / "corrected.img",
        report_lines=report_lines,
        # With regressors only there is nothing to measure: no pass over the whole run.
        run_removed=(math.nan, 0) if regressors_only else removed,
        null=info.get("null"),
        head=info.get("head"),
    )
    if regressors_only:
        data.warnings = list(info["qc"]["Warnings"])  # the run's own: none about a share removed
        data.nothing_removed = True
    with _DRAWING:
        fig.save(fig.draw(data, run["name"]), png, svg)


def dataset_paths(cfg: dict, name: str) -> dict:
    """A run of the configuration with its dataset files as absolute paths."""
    bids = Path(cfg["bids_dir"])
    r = dict(cfg["runs"][name])
    for k in ("bold", "physio", "resp"):
        r[k] = str(bids / r[k]) if r[k] else None
    for k in ("bold_sidecars", "physio_sidecars", "resp_sidecars"):
        r[k] = [str(bids / p) for p in r[k]]
    return r


def _import_figure() -> None:
    try:
        from . import figure  # noqa: F401
    except Exception:
        pass  # the figure step imports it again and reports what fails


def process_run(cfg: dict, name: str, say) -> None:
    """Corrects one run (or, with regressors only, makes its regressors): every step in turn,
    each reported through `say` with its time.

    The run's old record goes first, so that a run stopped anywhere in between never looks
    complete; on failure the reason is left for the summary and the run's other derivatives
    are removed, since they no longer go together.
    """
    work = Path(cfg["work_dir"])
    out = Path(cfg["output_dir"])
    run = dataset_paths(cfg, name)
    regressors_only = bool(cfg.get("regressors_only"))
    finals = [out / n for n in derivative_names(run["subject"], run["func_dir"], name, regressors_only)]
    k = 0 if regressors_only else 2  # finals[k:k + 4]: the table, its sidecar, the figure's PNG and SVG
    places = Places(Path(cfg["bids_dir"]), out, work / "runs" / name)
    finals[1].unlink(missing_ok=True)
    for old in superseded_names(run["subject"], run["func_dir"], name, regressors_only):
        (out / old).unlink(missing_ok=True)
    failure_note(work, name).unlink(missing_ok=True)
    steps_file = step_log(work, name)
    steps_file.parent.mkdir(parents=True, exist_ok=True)
    steps_file.unlink(missing_ok=True)
    shutil.rmtree(places.work, ignore_errors=True)
    places.work.mkdir(parents=True)
    step = "reading the dataset's files"
    null_job, stop = None, threading.Event()

    def log(line):
        try:
            with open(steps_file, "a", encoding="utf-8", errors="surrogateescape") as f:
                f.write(line + "\n")
        except OSError:
            pass  # the line is only a record: no reason to fail a run that was made
        say(line)

    def timed(what, fn, *args):
        nonlocal step
        step = what
        began = time.monotonic()
        result = fn(*args)
        log(f"{name}: {what} done in {time.monotonic() - began:.1f} s")
        return result

    # matplotlib takes a few tenths of a second to import: done while the programs run.
    threading.Thread(target=_import_figure, name="import-figure", daemon=True).start()
    try:
        inputs = input_record(Path(cfg["bids_dir"]), cfg["runs"][name])
        split_dir, physio_dir, reg_dir, corr_dir = (places.work / d
                                                    for d in ("split", "physio", "regressors", "correct"))
        info = timed("niistack split", split, cfg, run, places, split_dir)
        physio_reports = timed("physconv", physio, cfg, run, places, info, physio_dir)
        reg_reports = timed("physregressors", regressors, cfg, run, places, info, split_dir, physio_dir, reg_dir)
        if not regressors_only:
            # Beside the correction and the join, which wait for it where its figures are needed.
            null_began = time.monotonic()
            info["null"] = null_job = begin_null(cfg, places, info, split_dir, physio_dir, places.work / "null",
                                                 stop)
            null_job.add_done_callback(lambda job: job.exception() or log(
                f"{name}: null (beside the correction and the join) done in {time.monotonic() - null_began:.1f} s"))
        corr_reports = timed("series of slice 0" if regressors_only else "correction", correct, cfg, places, info,
                             split_dir, physio_dir, corr_dir)
        reports = info["reports"] + physio_reports + reg_reports + corr_reports
        sidecar = timed("regressor files" if regressors_only else "niistack join and series table", derivatives,
                        cfg, run, places, info, reports, split_dir, physio_dir, reg_dir, corr_dir, finals)
        sidecar["Inputs"] = inputs
        finals[k + 2].parent.mkdir(parents=True, exist_ok=True)
        with atomic_path(finals[k + 2]) as png, atomic_path(finals[k + 3]) as svg:
            timed("figure", figure, cfg, run, info, split_dir, physio_dir, corr_dir, corr_reports[0]["Output"],
                  info["variance_removed"], png, svg)
        step = "sidecar"
        # The table's sidecar, then (unless it is the record itself) the image's, last.
        write_text_atomic(finals[k + 1], to_json(table_record(info["table_meta"], sidecar)))
        if not regressors_only:
            write_text_atomic(finals[1], to_json(sidecar))
    except BaseException as e:
        note_failure(work, name, step, e)
        for p in finals:
            p.unlink(missing_ok=True)
        if null_job is not None:
            # Its files lie in the work folder about to be removed: no shift begun, the last ones waited for.
            stop.set()
            null_job.exception()
        raise
    finally:
        if not cfg.get("keep_work"):
            shutil.rmtree(places.work, ignore_errors=True)
    marker = done_marker(work, name)
    marker.parent.mkdir(parents=True, exist_ok=True)
    marker.write_text("")


def watch_parent(parent: int | None, every: float = 0.25) -> None:
    """Ends the engine and every program it started when the command that started it is
    gone, even killed outright: they share a process group of their own, and a job left
    running would write derivatives under the next invocation's lock."""
    if parent is None or os.getppid() != parent:
        return  # a job started elsewhere (a cluster's node) has no such parent

    def watch():
        while os.getppid() == parent:
            time.sleep(every)
        os.killpg(os.getpgrp(), signal.SIGKILL)

    threading.Thread(target=watch, name="watch-parent", daemon=True).start()
