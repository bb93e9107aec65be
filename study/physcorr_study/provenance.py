"""What the derivatives say about how they were made: dataset_description.json, the log of
invocations, the README at their root and the .bidsignore that keeps the log out of the
validator's way."""
from __future__ import annotations

import csv
import io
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
        old = path.read_text(encoding="utf-8")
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
    text = (Path(out_dir) / INVOCATIONS).read_text(encoding="utf-8")
    return list(csv.DictReader(io.StringIO(text), delimiter="\t", quoting=csv.QUOTE_NONE))


def readme_text(version: str, programs: dict[str, str], method: str) -> str:
    listed = "\n".join(f"- `{name}`: {value}" for name, value in sorted(programs.items()))
    return f"""# Physiological noise correction

Made by {PIPELINE} {version} with --method {method} (each run's sidecar records the
method, profile and cardiac kind that made it). Programs:

{listed}
"""


def write_readme(out_dir: Path, version: str, programs: dict[str, str], method: str) -> None:
    """README.md at the derivatives' root, rewritten only when its content changes."""
    write_text_if_changed(Path(out_dir) / "README.md", readme_text(version, programs, method))


def bidsignore(out_dir: Path) -> None:
    """Keeps the log folder out of the validator's reach: a `logs/` line in .bidsignore,
    added to any lines already there."""
    path = Path(out_dir) / ".bidsignore"
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except FileNotFoundError:
        lines = []
    if "logs/" in (l.strip() for l in lines):
        return
    write_text_atomic(path, "\n".join(lines + ["logs/"]) + "\n")
