"""Checks of the man pages against the programs they describe.

    check_pages.py render  MAN_DIR TABLE   every page formats without a warning (status 77
                                           when groff is missing)
    check_pages.py options MAN_DIR TABLE   every option a program's usage text shows has an
                                           entry in its page's OPTIONS section (an item's
                                           tag, or an example the usage text gives too)

TABLE has a line per page: the page's file name, how the program shows its usage
("bare": run with no words, "help": run with --help) and the command, tab-separated.
"""
from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# An option in a usage text: a word of one or two dashes and a letter, at the start of a
# line or after white space, "[", "|", ",", ";" or "(". Words such as "in-plane" or
# "x-axis" do not start with a dash and are not taken.
USAGE_OPTION = re.compile(r"(?:^|(?<=[\s\[|,;(]))(--?[A-Za-z][\w-]*)", re.M)
# A redirect page: the whole page is one request for another page of section 1.
REDIRECT = re.compile(r"\A\.so man1/(\S+)\s*\Z")


def read_table(path: Path) -> list[tuple[str, str, list[str]]]:
    rows = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.strip():
            page, mode, *command = line.split("\t")
            rows.append((page, mode, command))
    return rows


def page_text(man_dir: Path, page: str) -> str:
    """The page's roff source, a redirect followed to its target."""
    text = (man_dir / page).read_text(encoding="utf-8")
    m = REDIRECT.match(text)
    return (man_dir / m.group(1)).read_text(encoding="utf-8") if m else text


def option_entries(roff: str) -> str | None:
    """What the OPTIONS section offers as entries, as plain words: the tag of every item
    (the line after .TP) and every example (.nf to .fi); None without the section."""
    m = re.search(r"^\.SH OPTIONS\s*$(.*?)(?=^\.SH )", roff, re.M | re.S)
    if not m:
        return None
    lines = m.group(1).splitlines()
    kept, example = [], False
    for i, line in enumerate(lines):
        example = (example or line == ".nf") and line != ".fi"
        if example or (i > 0 and lines[i - 1].startswith(".TP")):
            kept.append(line)
    text = "\n".join(kept).replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    return re.sub(r"\\f[BIRP]", "", text)


def usage_text(mode: str, command: list[str]) -> str:
    words = command + (["--help"] if mode == "help" else [])
    r = subprocess.run(words, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    wanted = 0 if mode == "help" else 1
    if r.returncode != wanted:
        raise SystemExit(f"{' '.join(words)}: status {r.returncode}, expected {wanted}")
    return r.stdout + r.stderr


def check_options(man_dir: Path, rows) -> list[str]:
    faults = []
    for page, mode, command in rows:
        usage = usage_text(mode, command)
        shown = sorted(set(USAGE_OPTION.findall(usage)))
        if not shown:
            faults.append(f"{page}: the usage text of {command[-1]} shows no option")
            continue
        entries = option_entries(page_text(man_dir, page))
        if entries is None:
            faults.append(f"{page}: no OPTIONS section")
            continue
        for opt in shown:
            if not re.search(r"(?<![\w-])" + re.escape(opt) + r"(?![\w-])", entries):
                faults.append(f"{page}: {opt} is in the usage text but has no entry in OPTIONS")
    return faults


def check_render(man_dir: Path, rows) -> list[str]:
    groff = shutil.which("groff")
    if not groff:
        print("skipped: groff is not installed")
        raise SystemExit(77)
    faults = [f"{page}: no such page" for page, _, _ in rows if not (man_dir / page).is_file()]
    with tempfile.TemporaryDirectory() as tmp:
        # Pages are installed in man1/, where a redirect looks for its target.
        (Path(tmp) / "man1").symlink_to(man_dir.resolve(), target_is_directory=True)
        for page in sorted(p.name for p in man_dir.glob("*.1")):
            r = subprocess.run([groff, "-man", "-Tutf8", "-ww", "-z", "-I", tmp, str(man_dir / page)],
                               capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
            if r.returncode != 0 or r.stderr.strip():
                faults.append(f"{page}: groff status {r.returncode}\n{r.stderr.rstrip()}")
    return faults


def main(argv: list[str]) -> int:
    check, man_dir, table = argv[1], Path(argv[2]), Path(argv[3])
    rows = read_table(table)
    faults = {"render": check_render, "options": check_options}[check](man_dir, rows)
    for f in faults:
        print(f)
    if not faults:
        print(f"{check}: {len(rows)} pages checked")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
