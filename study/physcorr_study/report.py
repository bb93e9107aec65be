"""report.html at the derivatives' root: one page to review every run of the study.

The page is made from what is on disk (each run's sidecar, its figure) and from this
invocation's outcomes, which alone know the runs that failed and the inputs that were
skipped: a failed run keeps no derivatives, and the skipped inputs are found again from the
dataset by every invocation. So the page holds the failures and skips of the invocation
that last wrote it, and every run whose derivatives are there, made now or earlier.

It must open from a copied folder or a laptop without a network: one file, its style and
script inline, the figures linked by relative paths. The script only sorts and filters a
table that reads as it is without it.
"""
from __future__ import annotations

import html
import math
import re
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import quote

from .bids import read_json
from .guard import write_text_atomic

NAME = "report.html"
STATUSES = ("corrected", "with warnings", "failed", "kept", "skipped")
SIDECAR_SUFFIX = "_desc-physcorr_bold.json"
TABLE_SUFFIX = "_desc-physio_timeseries.json"
FIGURE_SUFFIX = "_desc-physio_bold.png"


@dataclass
class Row:
    name: str  # the run's name, or a skipped input's path within the dataset
    status: str  # one of STATUSES
    reasons: list[str] = field(default_factory=list)  # why it failed or was skipped
    warnings: list[str] = field(default_factory=list)  # QualityControl.Warnings of its sidecar
    qc: dict | None = None  # QualityControl of its sidecar
    figure: str | None = None  # relative to the page
    sidecar: str | None = None  # relative to the page


def _quality(sidecar: Path) -> dict | None:
    """The sidecar's QualityControl, or None when it is missing or cannot be read: the page
    still lists the run."""
    try:
        qc = read_json(sidecar).get("QualityControl")
    except (OSError, ValueError, AttributeError):
        return None
    return qc if isinstance(qc, dict) else None


def _warnings(qc: dict | None) -> list[str]:
    said = (qc or {}).get("Warnings")
    return [str(w) for w in said] if isinstance(said, list) else []


def _record(sidecar: Path) -> Path:
    """The run's record: the corrected image's sidecar, or with regressors only (no image)
    the regressors table's, which holds the same QualityControl."""
    if sidecar.is_file():
        return sidecar
    table = sidecar.with_name(sidecar.name[: -len(SIDECAR_SUFFIX)] + TABLE_SUFFIX)
    return table if table.is_file() else sidecar


def _run_row(out: Path, name: str, subject: str, sidecar: Path, status: str, reasons: list[str]) -> Row:
    sidecar = _record(sidecar)
    figure = Path(subject) / "figures" / (name + FIGURE_SUFFIX)
    qc = _quality(sidecar) if sidecar.is_file() else None
    return Row(name, status, reasons, _warnings(qc), qc,
               figure.as_posix() if (out / figure).is_file() else None,
               sidecar.relative_to(out).as_posix() if sidecar.is_file() else None)


def on_disk(out: Path) -> dict[str, tuple[str, Path]]:
    """Every run whose sidecar is in the derivatives: its name, subject and sidecar."""
    found = {}
    for suffix in (TABLE_SUFFIX, SIDECAR_SUFFIX):
        for pattern in (f"sub-*/func/*{suffix}", f"sub-*/ses-*/func/*{suffix}"):
            for p in out.glob(pattern):
                # Named by the image's sidecar, which _run_row takes when there is one.
                found[p.name[: -len(suffix)]] = (p.relative_to(out).parts[0],
                                                 p.with_name(p.name[: -len(suffix)] + SIDECAR_SUFFIX))
    return found


def rows(out: Path, bids_dir: Path, results, skipped) -> list[Row]:
    """The page's rows: `results` as the summary counts them (after --fail-on-warning),
    each run whose derivatives are on disk and this invocation did not look at (another
    participant's) as kept, and the skipped inputs."""
    out = Path(out)
    made: list[Row] = []
    seen = set()
    for r, state, said in results:
        sidecar = out / r.subject / r.func_dir / (r.name + SIDECAR_SUFFIX)
        if state == "unmade" and not _record(sidecar).is_file():
            continue  # the engine was told to make nothing; nothing of it to show
        status = {"done": "with warnings" if said else "corrected", "failed": "failed"}.get(state, "kept")
        row = _run_row(out, r.name, r.subject, sidecar, status, list(said) if state == "failed" else [])
        made.append(row)
        seen.add(r.name)
    for name, (subject, sidecar) in on_disk(out).items():
        if name not in seen:
            made.append(_run_row(out, name, subject, sidecar, "kept", []))
    for s in skipped:
        made.append(Row(Path(s.path).relative_to(bids_dir).as_posix(), "skipped", [s.reason]))
    return sorted(made, key=lambda row: row.name)


def _text(value) -> str:
    """A string from the dataset as page text: one line, as the summary shows it (a name's
    bytes that are not UTF-8 as \\xNN), then HTML-escaped."""
    from .cli import one_line  # the summary's own escaping; cli imports this module

    return html.escape(one_line(str(value)), quote=True)


def _href(relative: str) -> str:
    return html.escape(quote(relative, safe="/"), quote=True)


def kind(warning: str) -> str:
    """What a warning says, without its figures: runs with the same kind break the same rule."""
    return re.sub(r"\d+(?:\.\d+)?", "#", warning)


def _number(qc: dict | None, key: str) -> float | None:
    value = (qc or {}).get(key)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


# (heading, QualityControl key, how it is shown)
COLUMNS = (
    ("Heart rate (beats/min)", "HeartRateMedian", lambda v: f"{v:.0f}"),
    ("Beats", "BeatsDetected", lambda v: f"{v:.0f}"),
    ("Implausible intervals", "ImplausibleIntervalsShare", lambda v: f"{100 * v:.1f} %"),
    ("Untrustworthy", "UntrustworthyShare", lambda v: f"{100 * v:.1f} %"),
    ("Flat breathing", "RespirationFlatShare", lambda v: f"{100 * v:.1f} %"),
    ("Variance removed", "VarianceRemoved", lambda v: f"{100 * v:.1f} %"),
    ("Chance", "VarianceRemovedChance", lambda v: f"{100 * v:.1f} %"),
)

STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1em 2em; color: #222; background: #fff; }
h1 { font-size: 1.4em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 4px 6px; vertical-align: top; text-align: left; }
th { background: #e8eef4; }
th[data-sort] { cursor: pointer; }
th[aria-sort=ascending]::after { content: " \\25B2"; }
th[aria-sort=descending]::after { content: " \\25BC"; }
td:first-child { white-space: nowrap; }
td.num { text-align: right; white-space: nowrap; }
td.status { font-weight: bold; white-space: nowrap; }
tr[data-status="corrected"] td.status { background: #d7f0d2; }
tr[data-status="with warnings"] td.status { background: #fbe7b5; }
tr[data-status="failed"] td.status { background: #f6c6c2; }
tr[data-status="kept"] td.status { background: #dde6f5; }
tr[data-status="skipped"] td.status { background: #e4e4e4; }
ul { margin: 0; padding-left: 1.2em; }
li.reason { color: #9b1c12; }
/* The top of the figure: its title and, in red, its warnings. */
img { display: block; width: 220px; height: 110px; object-fit: cover; object-position: top; border: 1px solid #ccc; }
#controls { margin: 0.8em 0; }
#controls label { margin-right: 1.5em; }
"""

SCRIPT = """
(function () {
  var table = document.getElementById("runs");
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  var byStatus = document.getElementById("status-filter");
  var byWarning = document.getElementById("warning-filter");
  var shown = document.getElementById("shown");
  document.getElementById("controls").hidden = false;

  function filter() {
    var status = byStatus.value, warning = byWarning.value, n = 0;
    rows.forEach(function (row) {
      var kinds = row.getAttribute("data-kinds").split(" ").filter(Boolean);
      var ok = (status === "" || row.getAttribute("data-status") === status) &&
        (warning === "" || (warning === "any" ? kinds.length > 0 :
                            warning === "none" ? kinds.length === 0 : kinds.indexOf(warning) >= 0));
      row.hidden = !ok;
      if (ok) n++;
    });
    shown.textContent = n + " of " + rows.length + " rows shown";
  }
  byStatus.addEventListener("change", filter);
  byWarning.addEventListener("change", filter);

  var heads = table.tHead.rows[0].cells;
  Array.prototype.forEach.call(heads, function (th, col) {
    if (!th.hasAttribute("data-sort")) return;
    th.tabIndex = 0;
    function sort() {
      var down = th.getAttribute("aria-sort") === "ascending";
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute("aria-sort"); });
      th.setAttribute("aria-sort", down ? "descending" : "ascending");
      var numeric = th.getAttribute("data-sort") === "number";
      function key(row) {
        var cell = row.cells[col];
        var k = cell.hasAttribute("data-key") ? cell.getAttribute("data-key") : cell.textContent;
        return numeric ? (k === "" ? null : parseFloat(k)) : k.toLowerCase();
      }
      rows.sort(function (a, b) {
        var x = key(a), y = key(b);
        if (x === y) return 0;
        if (x === null) return 1;  /* a missing figure last, either way */
        if (y === null) return -1;
        return (x < y ? -1 : 1) * (down ? -1 : 1);
      });
      rows.forEach(function (row) { body.appendChild(row); });
    }
    th.addEventListener("click", sort);
    th.addEventListener("keydown", function (e) { if (e.key === "Enter") sort(); });
  });
  filter();
})();
"""


def _messages(row: Row) -> str:
    shown = [("reason", m) for m in row.reasons]
    # With --fail-on-warning a run's warnings are its reasons: once is enough.
    if row.warnings != row.reasons:
        shown += [("warning", w) for w in row.warnings]
    if not shown:
        return "<td></td>"
    items = "".join(f'<li class="{cls}">{_text(m)}</li>' for cls, m in shown)
    return f"<td><ul>{items}</ul></td>"


def _row(row: Row, kinds: dict[str, int]) -> str:
    ids = " ".join(str(kinds[kind(w)]) for w in row.warnings)
    name = _text(row.name)
    if row.sidecar:
        name = f'<a href="{_href(row.sidecar)}">{name}</a>'
    cells = [f"<td>{name}</td>", f'<td class="status">{_text(row.status)}</td>']
    for _, key, shown in COLUMNS:
        v = _number(row.qc, key)
        cells.append('<td class="num" data-key="">&ndash;</td>' if v is None
                     else f'<td class="num" data-key="{v!r}">{shown(v)}</td>')
    cells.append(_messages(row))
    if row.figure:
        src = _href(row.figure)
        cells.append(f'<td><a href="{src}"><img src="{src}" alt="figure of {_text(row.name)}" loading="lazy"></a></td>')
    else:
        cells.append("<td></td>")
    return (f'<tr data-status="{_text(row.status)}" data-kinds="{ids}">' + "".join(cells) + "</tr>")


def page(rows: list[Row], dataset: str, engine_log: str | None, written: str, version: str) -> str:
    """The whole page. `engine_log` is relative to the page."""
    kinds: dict[str, int] = {}
    for row in rows:
        for w in row.warnings:
            kinds.setdefault(kind(w), len(kinds))
    counts = ", ".join(f"{sum(1 for r in rows if r.status == s)} {s}" for s in STATUSES)
    log = (f'<a href="{_href(engine_log)}">{_text(engine_log)}</a>' if engine_log
           else "none: no invocation has run the engine here")
    heads = ['<th data-sort="text">Run</th>', '<th data-sort="text">Status</th>']
    heads += [f'<th data-sort="number">{html.escape(title)}</th>' for title, _, _ in COLUMNS]
    heads += ['<th data-sort="text">Warnings, reasons</th>', "<th>Figure</th>"]
    status_options = "".join(f'<option value="{s}">{s}</option>' for s in STATUSES)
    warning_options = "".join(f'<option value="{i}">{_text(k)}</option>' for k, i in kinds.items())
    body = "\n".join(_row(r, kinds) for r in rows)
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Physiological noise correction of {_text(dataset)}</title>
<style>{STYLE}</style>
</head>
<body>
<h1>Physiological noise correction of {_text(dataset)}</h1>
<p>Written {_text(written)} by physcorr-study {_text(version)}. Rows: {counts}.
Shares are of the scan; heart rate is the median; variance removed is the median inside the head,
against what pure noise would lose to the same fits (chance).</p>
<p>Engine log: {log}</p>
<div id="controls" hidden>
<label>Status <select id="status-filter"><option value="">all</option>{status_options}</select></label>
<label>Warning <select id="warning-filter"><option value="">all</option><option value="any">any warning</option>
<option value="none">no warning</option>{warning_options}</select></label>
<span id="shown"></span>
</div>
<table id="runs">
<thead><tr>{"".join(heads)}</tr></thead>
<tbody>
{body}
</tbody>
</table>
<script>{SCRIPT}</script>
</body>
</html>
"""


def latest_engine_log(out: Path) -> str | None:
    """The engine log of the last invocation that ran the engine, relative to the page (the
    names hold the start time, so they sort in time)."""
    logs = sorted(Path(out).glob("logs/engine-*.log"))
    return logs[-1].relative_to(out).as_posix() if logs else None


def write(out: Path, bids_dir: Path, results, skipped, written: str, version: str) -> Path:
    """Writes report.html (whole or not at all, synced to disk); its path."""
    path = Path(out) / NAME
    text = page(rows(out, bids_dir, results, skipped), Path(bids_dir).name, latest_engine_log(out), written,
                version)
    write_text_atomic(path, text)
    return path
