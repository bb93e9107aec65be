"""Finding the functional runs of a BIDS dataset, their physiological recordings and the
sidecar values that apply to each file.

Standard library only: the labs that run this cannot reach a Python package index, so no
outside BIDS library can be assumed.
"""
from __future__ import annotations

import json
import os
import re
import stat
from dataclasses import dataclass, field
from pathlib import Path

# Entities that tell apart images of one acquisition; the physiological recording made
# during it is shared by all of them, so its name carries neither.
SHARED_RECORDING_DROPS = ("echo", "part")

_LABEL = re.compile(r"[A-Za-z0-9+]+")


@dataclass(frozen=True)
class Name:
    """A BIDS file name taken apart: key-value entities, suffix, extension."""

    entities: dict
    suffix: str
    extension: str


def parse_name(filename: str) -> Name | None:
    """The parts of a BIDS file name, or None when it is not one (a stray file, a dotfile)."""
    if filename.startswith("."):
        return None
    dot = filename.find(".")
    base, ext = (filename, "") if dot < 0 else (filename[:dot], filename[dot:])
    parts = base.split("_")
    if not _LABEL.fullmatch(parts[-1]):
        return None
    entities = {}
    for p in parts[:-1]:
        key, sep, value = p.partition("-")
        if not sep or not _LABEL.fullmatch(key) or not _LABEL.fullmatch(value) or key in entities:
            return None
        entities[key] = value
    return Name(entities, parts[-1], ext)


class LayoutError(Exception):
    """A dataset layout this tool does not cover; the run concerned is skipped with it."""


_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"))


def not_regular(path: Path) -> str | None:
    """What `path` is when it is no regular file (after links), else None. Only stat is
    used: opening a FIFO or a device to find out could block the whole study."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return "a dangling link" if os.path.islink(path) else "absent"
    except OSError as e:
        return f"not readable ({e.strerror})"
    if stat.S_ISREG(mode):
        return None
    return next((kind for test, kind in _KINDS if test(mode)), "not a regular file")


def require_regular(root: Path, path: Path) -> None:
    kind = not_regular(path)
    if kind:
        raise LayoutError(f"{path.relative_to(root)} is not a regular file ({kind})")


def applicable_sidecars(root: Path, data_file: Path) -> list[Path]:
    """The JSON sidecars that apply to `data_file`, from the top of the dataset down.

    A sidecar applies when it lies in a folder on the way from the dataset's top to the
    file's folder, has the file's suffix, and all its entities are the file's. Two
    applicable sidecars in one folder would leave the order of their values open, so
    that layout is refused.
    """
    name = parse_name(data_file.name)
    if name is None:
        raise LayoutError(f"{data_file.name} is not a BIDS file name")
    rel = data_file.parent.relative_to(root)
    folders = [root]
    for part in rel.parts:
        folders.append(folders[-1] / part)
    found = []
    for folder in folders:
        here = []
        for candidate in sorted(folder.glob("*.json")):
            c = parse_name(candidate.name)
            if c is None or c.extension != ".json" or c.suffix != name.suffix:
                continue
            if all(name.entities.get(k) == v for k, v in c.entities.items()):
                require_regular(root, candidate)
                here.append(candidate)
        if len(here) > 1:
            listed = ", ".join(str(p.relative_to(root)) for p in here)
            raise LayoutError(f"more than one sidecar applies in one folder ({listed})")
        found += here
    return found


def read_json(path: Path):
    """A JSON file's value. A file nested too deeply for the reader (a few thousand
    brackets) is a ValueError like any other unreadable JSON, not a crash."""
    with open(path, encoding="utf-8") as f:
        try:
            return json.load(f)
        except RecursionError:
            raise ValueError("nested too deeply to read") from None


def merge_sidecars(paths: list[Path]) -> dict:
    """The sidecar values of a file: each key's value from the nearest sidecar holding it."""
    merged: dict = {}
    for p in paths:
        try:
            values = read_json(p)
        except (OSError, ValueError) as e:
            raise LayoutError(f"{p}: not readable as JSON ({e})") from None
        if not isinstance(values, dict):
            raise LayoutError(f"{p}: not a JSON object")
        merged.update(values)
    return merged


@dataclass
class Run:
    """A functional run ready for the workflow."""

    name: str  # the input's name without _bold.nii[.gz]
    bold: Path
    subject: str  # "sub-01"
    func_dir: str  # "func" or "ses-1/func": the run's folder below the subject
    bold_sidecars: list[Path]
    physio: Path  # the recording that holds the cardiac column
    physio_sidecars: list[Path]
    resp: Path | None = None  # a second recording that holds the respiration
    resp_sidecars: list[Path] = field(default_factory=list)


@dataclass
class Skipped:
    path: Path
    reason: str


def _physio_files(folder: Path) -> list[tuple[Path, Name]]:
    out = []
    for p in sorted(folder.iterdir()):
        n = parse_name(p.name)
        if n and n.suffix == "physio" and n.extension in (".tsv.gz", ".tsv"):
            out.append((p, n))
    return out


def _columns(root: Path, tsv: Path) -> list[str]:
    cols = merge_sidecars(applicable_sidecars(root, tsv)).get("Columns")
    if not isinstance(cols, list):
        raise LayoutError(f"{tsv.relative_to(root)}: no Columns in its sidecars")
    return [str(c) for c in cols]


def find_recordings(root: Path, bold: Path) -> tuple[Path, Path | None]:
    """The recording of `bold` that holds the cardiac column and, when another one holds
    the respiration, that one too."""
    name = parse_name(bold.name)
    wanted = {k: v for k, v in name.entities.items() if k not in SHARED_RECORDING_DROPS}
    matches = []
    for p, n in _physio_files(bold.parent):
        ent = {k: v for k, v in n.entities.items() if k != "recording"}
        if ent == wanted:
            matches.append(p)
    if not matches:
        raise LayoutError("no physiological recording (_physio.tsv.gz) with the run's entities")
    for p in matches:
        require_regular(root, p)
    columns = {p: _columns(root, p) for p in matches}
    cardiac = [p for p in matches if "cardiac" in columns[p]]
    resp = [p for p in matches if "respiratory" in columns[p]]
    if not cardiac:
        raise LayoutError("no recording of the run has a cardiac column")
    if not resp:
        raise LayoutError("no recording of the run has a respiratory column")
    both = [p for p in cardiac if p in resp]
    if len(both) > 1:
        # Which of them was made during the run is not for this tool to guess.
        listed = ", ".join(p.name for p in both)
        raise LayoutError(f"ambiguous: {len(both)} recordings of the run hold both the cardiac and the "
                          f"respiratory column ({listed})")
    if len(both) == 1:
        return both[0], None
    if len(cardiac) > 1 or len(resp) > 1:
        listed = ", ".join(p.name for p in matches)
        raise LayoutError(f"more than one recording of the run has the same column ({listed})")
    return cardiac[0], resp[0]


def _sessions(subject_dir: Path) -> list[Path]:
    ses = sorted(p for p in subject_dir.glob("ses-*") if p.is_dir())
    return ses or [subject_dir]


def discover(root: Path, labels: list[str] | None = None) -> tuple[list[Run], list[Skipped]]:
    """Every `sub-*/[ses-*/]func/*_bold.nii[.gz]` of the dataset (of the subjects in
    `labels`, with or without their "sub-"), paired with its recordings."""
    root = Path(root)
    wanted = None if not labels else {l if l.startswith("sub-") else "sub-" + l for l in labels}
    runs: list[Run] = []
    skipped: list[Skipped] = []
    seen: dict[str, Path] = {}
    for subject_dir in sorted(p for p in root.glob("sub-*") if p.is_dir()):
        if wanted is not None and subject_dir.name not in wanted:
            continue
        for ses_dir in _sessions(subject_dir):
            func = ses_dir / "func"
            if not func.is_dir():
                continue
            for bold in sorted(func.iterdir()):
                if not (bold.name.endswith("_bold.nii.gz") or bold.name.endswith("_bold.nii")):
                    continue
                try:
                    require_regular(root, bold)
                    n = parse_name(bold.name)
                    if n is None or n.entities.get("sub") != subject_dir.name[4:] or (
                        ses_dir is not subject_dir and n.entities.get("ses") != ses_dir.name[4:]
                    ):
                        raise LayoutError("the name does not match its subject or session folder")
                    run_name = bold.name[: -len("_bold" + n.extension)]
                    if run_name in seen:
                        # Both would make the same derivatives: the first in name order is the run.
                        raise LayoutError(f"the same run as {seen[run_name].name}, which is the one used")
                    seen[run_name] = bold
                    sidecars = applicable_sidecars(root, bold)
                    merge_sidecars(sidecars)  # refused here rather than in the middle of the run
                    physio, resp = find_recordings(root, bold)
                    phys_sc = applicable_sidecars(root, physio)
                    resp_sc = applicable_sidecars(root, resp) if resp else []
                except LayoutError as e:
                    skipped.append(Skipped(bold, str(e)))
                    continue
                runs.append(
                    Run(
                        name=run_name,
                        bold=bold,
                        subject=subject_dir.name,
                        func_dir=str(func.relative_to(subject_dir)),
                        bold_sidecars=sidecars,
                        physio=physio,
                        physio_sidecars=phys_sc,
                        resp=resp,
                        resp_sidecars=resp_sc,
                    )
                )
    return runs, skipped
