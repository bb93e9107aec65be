"""Where the workflow and the suite's programs are, found from the command's own place.

Two layouts are known, so that a build tree and an install under any prefix both work
without an environment variable:

- installed: <prefix>/bin/physcorr-study beside the programs in <prefix>/bin, the workflow
  and this package in <prefix>/share/physcorr-study/;
- source tree: <repo>/study/physcorr-study beside the workflow and this package, the
  programs in the default build tree, <repo>/build/default/<folder>/<program>.

`--programs DIR` overrides the search (tests point it at a build folder): DIR holds the
programs either directly or in a build tree's per-program folders.
"""
from __future__ import annotations

import os
from pathlib import Path

SHARE_NAME = "physcorr-study"


def package_dir() -> Path:
    return Path(__file__).resolve().parent


def workflow_file() -> Path:
    # The package always lies beside the workflow, in both layouts.
    return package_dir().parent / "Snakefile"


def _build_subfolder(program: str) -> str:
    # The two profile builds of a tool share one folder: phasecorr/phasecorr-a.
    for tail in ("-a", "-b"):
        if program.endswith(tail):
            return program[: -len(tail)]
    return program


def _executable(p: Path) -> bool:
    return p.is_file() and os.access(p, os.X_OK)


def program_dirs(command: Path, override: Path | None) -> list[Path]:
    if override is not None:
        return [override]
    here = command.resolve().parent
    if (here.parent / "share" / SHARE_NAME / "Snakefile").is_file():
        return [here]
    return [here.parent / "build" / "default"]


def find_program(program: str, dirs: list[Path]) -> Path | None:
    for d in dirs:
        for p in (d / program, d / _build_subfolder(program) / program):
            if _executable(p):
                return p.resolve()
    return None
