"""What the derivatives say about how they were made: dataset_description.json, the log of
invocations, the README at their root and the .bidsignore that keeps the log and the review
page out of the validator's way."""
from __future__ import annotations

import csv
import io
import json
from pathlib import Path

from . import __version__
from .guard import write_text_atomic, write_text_if_changed

BIDS_VERSION = "1.8.0"
PIPELINE = "physcorr-study"
INVOCATIONS = Path("logs") / "invocations.tsv"
INVOCATION_COLUMNS = ("date", "version", "command_line", "corrected", "failed", "kept")


def dataset_description(bids_dir: Path) -> dict:
    """The derivatives' dataset_description.json. One GeneratedBy entry without the command
    line: it would change with every invocation, and each run's sidecar records the one
    that made it."""
    bids_dir = Path(bids_dir).resolve()
    return {
        "Name": "Physiological noise correction of " + bids_dir.name,
        "BIDSVersion": BIDS_VERSION,
        "DatasetType": "derivative",
        "GeneratedBy": [{"Name": PIPELINE, "Version": __version__}],
        "DatasetLinks": {"raw": bids_dir.as_uri()},
    }


def write_dataset_description(out_dir: Path, bids_dir: Path) -> bool:
    """Writes dataset_description.json when its content changes; whether it wrote."""
    text = json.dumps(dataset_description(bids_dir), indent=2) + "\n"
    return write_text_if_changed(Path(out_dir) / "dataset_description.json", text)


def tsv_field(value: str) -> str:
    """A TSV cell: backslash, tab and line breaks escaped so a row stays one line."""
    return (value.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r"))


def append_invocation(out_dir: Path, when: str, version: str, command_line: str, corrected: list[str],
                      failed: list[str], kept: list[str]) -> None:
    """Adds a row to logs/invocations.tsv (made with its header row when absent). The file
    is rewritten whole under a temporary name, so a killed invocation never leaves half a
    row."""
    path = Path(out_dir) / INVOCATIONS
    try:
        # A byte that is not UTF-8 (a hand edit, an older tool) is kept as it is.
        old = path.read_text(encoding="utf-8", errors="surrogateescape")
    except FileNotFoundError:
        old = ""
    if not old:
        old = "\t".join(INVOCATION_COLUMNS) + "\n"
    elif not old.endswith("\n"):
        old += "\n"
    row = [when, version, command_line, ",".join(corrected), ",".join(failed), ",".join(kept)]
    write_text_atomic(path, old + "\t".join(tsv_field(str(c)) for c in row) + "\n")


def read_invocations(out_dir: Path) -> list[dict]:
    """The rows of logs/invocations.tsv (cells still escaped)."""
    text = (Path(out_dir) / INVOCATIONS).read_text(encoding="utf-8", errors="surrogateescape")
    return list(csv.DictReader(io.StringIO(text), delimiter="\t", quoting=csv.QUOTE_NONE))


_METHOD_STEPS = {
    "phase": "`phasecorr -O` removes the cardiac and respiratory phase terms (mode 3)",
    "regress": "`physregr` removes the respiration-volume and heart-rate regressors (mode 3)",
    "both": "`phasecorr -O` removes the cardiac and respiratory phase terms (mode 3), then `physregr` "
            "removes the respiration-volume and heart-rate regressors (mode 3) from its result",
}


def readme_text(version: str, programs: dict[str, str], method: str, regressors_only: bool = False) -> str:
    """The derivatives' README: what was done and how to read what is here. Nothing in it
    depends on the day or on which runs were redone, so an invocation that changes nothing
    leaves it alone."""
    listed = "\n".join(f"- `{name}`: {value}" for name, value in sorted(programs.items())) or "- (none named)"
    steps = _METHOD_STEPS.get(method, f"--method {method}")
    if regressors_only:
        correction = ("4. No correction (--regressors-only): `physregr -e` writes the physiological series of "
                      "slice 0\n   and their regressors, for the figure; no corrected image is made.")
        last = "The last invocation used --regressors-only (nothing corrected)"
    else:
        correction = (f"4. The correction, --method {method}: {steps}. `physregr -e` writes the physiological\n"
                      f"   series of slice 0 and their regressors.\n"
                      f"5. `niistack join`: the corrected stack back into a NIfTI image with the input's geometry\n"
                      f"   and scale.")
        last = f"The last invocation used --method {method}"
    return f"""# Physiological noise correction

BIDS derivatives of the dataset that `dataset_description.json` names under
`DatasetLinks` "raw", made by {PIPELINE} {version}. Every functional run
(`sub-*/[ses-*/]func/*_bold.nii[.gz]`) with a physiological recording (`*_physio.tsv.gz`)
was corrected for physiological noise (with --regressors-only: given its regressors alone);
the others were skipped, with the reason given in the
command's summary.

## What was done to each run

1. `niistack split`: the image into the correction tools' slice stack, slice times from
   the sidecars' `SliceTiming` (sequential when there is none).
2. `physconv`: the recording into the tools' format, with the beats found and a report on
   the recording's quality.
3. `physregressors`: the physiological model as regressors for a GLM: the series table and
   one image per regressor.
{correction}

{last}; each run's sidecar says what made that run.
Programs:

{listed}

## Files

| file | what it holds |
|---|---|
| `sub-*/[ses-*/]func/<run>_desc-physcorr_bold.nii.gz` | the corrected run |
| `sub-*/[ses-*/]func/<run>_desc-physcorr_bold.json` | its sidecar (below) |
| `sub-*/[ses-*/]func/<run>_desc-physio_timeseries.tsv` and `.json` | the regressors table, one row per frame, with a header row (below); its `.json` also holds the run's `QualityControl` and how it was made |
| `sub-*/[ses-*/]func/<run>_desc-<column>_regressor.nii.gz` | one 4D image per regressor column (its name without underscores, e.g. `cardiaccos1`): every voxel of a slice holds that slice's series at that slice's acquisition time, in the run's geometry |
| `sub-*/figures/<run>_desc-physio_bold.png` and `.svg` | the figure to check by eye |
| `logs/invocations.tsv` | one row per invocation that changed these files: date, version, command line, runs corrected, failed and kept |
| `logs/engine-<date>.log` | the workflow engine's log of each invocation that ran it (a line per step of each run, with its time) |
| `report.html` | one page to review every run: its status, quality figures, warnings and figure, with the skipped inputs and their reasons |

`<run>` is the input's name without `_bold.nii[.gz]`. With --regressors-only a run has no
corrected image: the table's `.json` is then its record. `.bidsignore` keeps `logs/`,
`report.html` and the `_regressor` images (no BIDS suffix) out of the BIDS validator's way. A file whose name begins with a dot and ends with `.tmp` is one
being written; the next invocation removes any that an interrupted one left.

## Reading a run's sidecar

- The input's own sidecar values, then `Description`, `Sources` (the dataset's files it was
  made from, as `bids:raw:` URIs), `RepetitionTime` (seconds) and `SoftwareVersion`.
- `CommandLine`: the invocation that made the run.
- `Parameters`: every setting that shaped the correction: `Method`, `PhysioProfile`,
  `CardiacSignal`, the image's size, slices and frames, `TR` (seconds), how the slice times
  were found and the tools' modes.
- `Inputs`: every file of the dataset the run read (`URI`, `Size` in bytes,
  `ModificationTimeNs`). With `Parameters` they decide whether a later invocation redoes
  the run: a changed input, method, profile or cardiac kind redoes it; otherwise it is kept.
- `QualityControl`: the recording's beats and heart rate (median, 5th and 95th percentile),
  the share of implausible beat intervals, the share of the scan in untrustworthy stretches
  of the cardiac signal, the share where breathing is flat, each tool's clean-up of the
  beats, and `VarianceRemoved` (median share of variance removed inside the head) against
  `VarianceRemovedChance` (what pure noise would lose to the same fits). Shares are
  fractions from 0 to 1.
- `QualityControl.Warnings`: plain sentences, each with its figure. A run with warnings was
  corrected, but look at its figure before using it; one whose `VarianceRemoved` is no more
  than `VarianceRemovedChance` must not be taken as corrected.
- `Reports`: each program's arguments, standard output lines (`Output`, its progress lines
  left out), messages on standard error (`Messages`, which older sidecars call `Errors`:
  progress and warnings, not only errors) and exit status, in the order they ran; paths are the dataset's files (`bids:raw:...`), files here (relative to this folder), or
  intermediates relative to the run's work folder (e.g. `split/bold.img`), which is gone.

## Reading the regressors table

`<run>_desc-physio_timeseries.tsv` has a header row and one row per frame, each at the
slice-time reference (`StartTime` in its `.json`: seconds after the frame's start; set by
--slice-time-ref). Columns: the cardiac and respiratory phase terms (`cardiac_cos1` ...
`respiratory_sin2`), `rv` and `hr` (respiration volume and heart rate), `rv_regressor` and
`hr_regressor` (convolved with their responses) and their frame differences
(`*_derivative1`), `physio_untrustworthy` (1 for a frame in an untrustworthy stretch of the
recording) and one `physio_outlier_NN` column per such frame (1 at that frame only), to
censor it. The `.json` describes every column. The `_regressor` images hold the same
regressors at each slice's own time, for a voxelwise GLM in the acquisition grid.

## Reading a figure

Under the title (run, average heart rate, method): the share of variance removed against
chance, and in red each quality warning. Then, top to bottom: the respiration trace with the
scan window; the heart rate over the recording, untrustworthy stretches shaded and
implausible intervals crossed; 15 s of the cardiac waveform with each beat marked; the
series and regressors of slice 0; the temporal standard deviation of the middle slice before
and after and the share of each voxel's variance removed; the spectrum of the slice's mean
signal inside the head before and after.
"""


def write_readme(out_dir: Path, version: str, programs: dict[str, str], method: str,
                 regressors_only: bool = False) -> None:
    """README.md at the derivatives' root, rewritten only when its content changes."""
    write_text_if_changed(Path(out_dir) / "README.md", readme_text(version, programs, method, regressors_only))


# What BIDS has no name for: the logs, the review page and the regressor images ("_regressor"
# is no BIDS suffix).
IGNORED = ("logs/", "report.html", "*_regressor.nii.gz")


def bidsignore(out_dir: Path) -> None:
    """Keeps the log folder, the review page and the regressor images out of the validator's reach: a line each
    in .bidsignore, added to any lines already there."""
    path = Path(out_dir) / ".bidsignore"
    try:
        lines = path.read_text(encoding="utf-8", errors="surrogateescape").splitlines()
    except FileNotFoundError:
        lines = []
    there = {l.strip() for l in lines}
    missing = [name for name in IGNORED if name not in there]
    if missing:
        write_text_atomic(path, "\n".join(lines + missing) + "\n")
