"""The figure a researcher looks at before trusting a run's correction.

Drawn through matplotlib's object interface, not pyplot: the workflow engine runs several
figures at once in threads of one process, and pyplot's current-figure state is shared.
"""
from __future__ import annotations

import json
import math
import textwrap
from dataclasses import dataclass, field
from pathlib import Path

import matplotlib
import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.backends.backend_svg import FigureCanvasSVG
from matplotlib.figure import Figure

from . import quality
from .recording import read_pairs, read_recording, report_value

# Fixed element ids (and no date, below): the same run draws the same SVG file. Set once,
# not around each drawing, since figures are drawn in parallel threads.
matplotlib.rcParams["svg.hashsalt"] = "physcorr-study"


@dataclass
class Stretch:
    start: float  # s from the scan's start
    end: float
    reason: str


@dataclass
class FigureData:
    scan_start: float  # s from the recording's start
    scan_length: float  # s
    resp_time: np.ndarray  # s from the scan's start
    resp: np.ndarray
    card_time: np.ndarray  # s from the scan's start
    card: np.ndarray  # the cardiac waveform; empty when there is none
    beats: np.ndarray  # s from the scan's start: the recording's triggers
    beat_values: np.ndarray  # the waveform at each beat's sample; NaN where it has none
    rate_time: np.ndarray  # s, midway between two beats
    rate: np.ndarray  # beats/min
    implausible: np.ndarray  # indices into rate: the intervals the recording's QC doubts
    untrustworthy: list[Stretch]
    rv: np.ndarray
    hr: np.ndarray
    rv_regressor: np.ndarray
    hr_regressor: np.ndarray
    TR: float
    nframes: int
    method: str
    slice_shown: int
    tsd_before: np.ndarray  # npix x npix, row = y; NaN outside the head
    tsd_after: np.ndarray
    tsd_range: tuple[float, float]  # the one colour scale of both maps
    removed_map: np.ndarray  # share of each voxel's detrended variance removed; NaN outside the head
    share_removed: float  # median over the in-head voxels measured; NaN when there are none
    in_head_voxels: int  # measured: of the whole run, or of the null's sample of slices
    chance: float  # the share pure noise would lose to the same fits
    frequency: np.ndarray  # Hz, up to 1/(2 TR)
    power_before: np.ndarray  # of the shown slice's in-head mean signal
    power_after: np.ndarray
    average_hr: str | None
    time0: str | None
    warnings: list[str] = field(default_factory=list)
    recording_report: dict = field(default_factory=dict)  # physconv's qc.json; empty without one
    # The null: the share removed with the recording shifted by each of null_shifts s, on
    # the slices of sample_slices (None: the whole run was measured, and there is no null).
    sample_slices: list[int] | None = None
    null_shifts: np.ndarray = field(default_factory=lambda: np.zeros(0))
    null_shares: np.ndarray = field(default_factory=lambda: np.zeros(0))
    nothing_removed: bool = False  # regressors only: the images were left as they are
    null_median: float | None = None
    null_p95: float | None = None


def _read_slice(stack: Path, npix: int, nframes: int, isl: int) -> np.ndarray:
    count = npix * npix * nframes
    data = np.fromfile(stack, dtype=np.int16, count=count, offset=isl * count * 2)
    if data.size != count:
        raise ValueError(f"{stack}: slice {isl} is incomplete ({data.size} of {count} values)")
    return data.reshape(nframes, npix, npix).astype(np.float64)


def slice_mask(stack: Path, npix: int, nslc: int, nframes: int, isl: int, head=None) -> np.ndarray:
    """The in-head voxels of one slice, by the threshold the whole run's temporal means set
    (from `head`, the run's quality.Head, when the caller has it)."""
    if head is not None:
        return head.mask[isl]
    means = np.zeros((nslc, npix, npix))
    if nframes > quality.FITTED_FROM:
        for s in range(nslc):
            means[s] = _read_slice(stack, npix, nframes, s)[quality.FITTED_FROM :].mean(axis=0)
    var = quality.detrended_variance(_read_slice(stack, npix, nframes, isl))
    return quality.in_head(means[isl], var, quality.in_head_threshold(means))


def spectrum(signal: np.ndarray, TR: float) -> tuple[np.ndarray, np.ndarray]:
    """Power spectral density of a frame series over the fitted frames, constant and line removed
    as the tools do, so that the drift they keep does not fill the lowest bins."""
    y = np.asarray(signal, dtype=np.float64)[quality.FITTED_FROM :]
    n = y.size
    if n < 2:
        return np.zeros(0), np.zeros(0)
    t = np.arange(n) - (n - 1) / 2
    y = y - y.mean()
    y = y - t * (t @ y) / (t @ t)
    power = np.abs(np.fft.rfft(y)) ** 2 * (2 * TR / n)
    return np.fft.rfftfreq(n, TR), power


def _read_waveform(path) -> np.ndarray:
    with open(path, encoding="ascii") as f:
        return np.array(f.read().split(), dtype=np.int64).astype(np.float64)


def _given(path) -> Path | None:
    """A file the caller named, or None: a run without it (a legacy recording's physio step
    writes no waveform file) still gets its figure."""
    return Path(path) if path is not None and Path(path).is_file() else None


def load(*, recording, profile, nframes, TR, nslc, npix, series, regressors, before, after, report_lines,
         qc=None, waveform=None, method="both", run_removed=None, null=None, head=None) -> FigureData:
    """The figure's data. `run_removed`, the run's median share removed in the head and its count
    of in-head voxels, is measured here unless the caller has it already (it costs a pass
    over both stacks); with `null` (the null step's sample, shifts and shares) on the
    null's sample of slices, as the run's sidecar gives it."""
    rec = read_recording(recording, profile)
    t0 = rec.scan_start(nframes, TR)
    triggers = np.asarray(rec.triggers, dtype=np.int64)
    beats = triggers * rec.Tcard - t0
    intervals = np.diff(beats)

    # The waveform physconv writes beside the recording; a legacy recording carries its own.
    wave_file = _given(waveform)
    card = _read_waveform(wave_file) if wave_file else np.asarray(rec.pulse, dtype=np.float64)
    on_wave = (triggers >= 0) & (triggers < card.size)
    beat_values = np.full(beats.shape, np.nan)
    beat_values[on_wave] = card[triggers[on_wave]]

    qc_file = _given(qc)
    report = json.loads(qc_file.read_text(encoding="utf-8")) if qc_file else {}
    implausible = np.array(sorted({int(i) for i in report.get("ImplausibleIntervals", [])
                                   if 0 <= int(i) < intervals.size}), dtype=np.int64)
    untrustworthy = [Stretch(float(u["Start"]) - t0, float(u["Start"]) + float(u["Length"]) - t0,
                             str(u.get("Reason", "")))
                     for u in report.get("Untrustworthy", [])]

    rv, hr = read_pairs(series)
    xr, xh = read_pairs(regressors)

    middle = nslc // 2
    mask = slice_mask(Path(before), npix, nslc, nframes, middle, head)
    slice_before = _read_slice(Path(before), npix, nframes, middle)
    slice_after = _read_slice(Path(after), npix, nframes, middle)
    sd_before = np.where(mask, np.sqrt(quality.detrended_variance(slice_before)), np.nan)
    sd_after = np.where(mask, np.sqrt(quality.detrended_variance(slice_after)), np.nan)
    pooled = np.concatenate([sd_before[mask], sd_after[mask]])
    # Percentiles, not the extremes: one wild voxel would leave the rest of both maps one colour.
    sd_range = tuple(float(v) for v in np.percentile(pooled, [1, 99])) if pooled.size else (0.0, 1.0)
    removed = np.where(mask, quality.variance_removed_map(slice_before, slice_after), np.nan)
    sample = list(null["Slices"]) if null is not None else None
    share, voxels = (run_removed if run_removed is not None
                     else quality.run_variance_removed(before, after, npix, nslc, nframes, sample))
    chance = quality.chance_level(method, nframes)

    if mask.any():
        freq, p_before = spectrum(slice_before[:, mask].mean(axis=1), TR)
        _, p_after = spectrum(slice_after[:, mask].mean(axis=1), TR)
    else:
        freq = p_before = p_after = np.zeros(0)

    said = []
    if report:
        # The sentences of the run's sidecar; a report short of a key still gets those it can.
        try:
            said = quality.quality_control(method, nframes, report, share, null)["Warnings"]
        except ValueError:
            said = quality.warnings({**report, "VarianceRemoved": share, "VarianceRemovedChance": chance})
    null_median = null_p95 = None
    if null is not None:
        null_median, null_p95 = quality.null_level(null["Shares"])
    return FigureData(
        scan_start=t0,
        scan_length=nframes * TR,
        resp_time=np.arange(len(rec.resp)) * rec.Tresp - t0,
        resp=np.asarray(rec.resp, dtype=np.float64),
        card_time=np.arange(card.size) * rec.Tcard - t0,
        card=card,
        beats=beats,
        beat_values=beat_values,
        rate_time=beats[:-1] + intervals / 2,
        rate=60.0 / intervals,
        implausible=implausible,
        untrustworthy=untrustworthy,
        rv=np.asarray(rv),
        hr=np.asarray(hr),
        rv_regressor=np.asarray(xr),
        hr_regressor=np.asarray(xh),
        TR=TR,
        nframes=nframes,
        method=method,
        slice_shown=middle,
        tsd_before=sd_before,
        tsd_after=sd_after,
        tsd_range=sd_range,
        removed_map=removed,
        share_removed=share,
        in_head_voxels=voxels,
        chance=chance,
        frequency=freq,
        power_before=p_before,
        power_after=p_after,
        average_hr=report_value(report_lines, "average HR = "),
        time0=report_value(report_lines, "time0 = "),
        warnings=said,
        recording_report=report,
        sample_slices=sample,
        null_shifts=np.asarray(null["Shifts"] if null else [], dtype=np.float64),
        null_shares=np.asarray([np.nan if v is None else v for v in null["Shares"]] if null else [],
                               dtype=np.float64),
        null_median=null_median,
        null_p95=null_p95,
    )


def envelope(t: np.ndarray, y: np.ndarray, bins: int = 2000) -> tuple[np.ndarray, np.ndarray]:
    """At most about 2 x bins points of a trace, each bin's lowest and highest in their order:
    the drawn line keeps every peak and trough a full-width plot can show."""
    n = y.size
    if n <= 2 * bins:
        return t, y
    per = -(-n // bins)
    whole = n // per * per
    rows = y[:whole].reshape(-1, per)
    lo, hi = rows.argmin(axis=1), rows.argmax(axis=1)
    base = np.arange(rows.shape[0]) * per
    keep = np.stack([base + np.minimum(lo, hi), base + np.maximum(lo, hi)], axis=1).ravel()
    # The ends too, so that the line spans the trace's own time.
    keep = np.unique(np.concatenate([[0], keep, np.arange(whole, n), [n - 1]]))
    return t[keep], y[keep]


def _room_for_legend(*axes) -> None:
    """Room above the data for the legend in the upper right corner, which would hide the
    highest peaks of a trace, the very ones a reader looks for."""
    for ax in axes:
        low, high = ax.get_ylim()
        ax.set_ylim(low, high + 0.3 * (high - low))


def _scan_window(ax, d: FigureData) -> None:
    ax.axvspan(0, d.scan_length, color="tab:green", alpha=0.12, label="scan", gid="scan")


def _number(d: FigureData, key: str) -> float | None:
    value = d.recording_report.get(key)
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def _share(d: FigureData, key: str) -> str:
    value = _number(d, key)
    return f", {_percent(value)} of the scan" if value is not None else ""


def _untrustworthy(ax, d: FigureData, start: float = -math.inf, end: float = math.inf) -> None:
    """The stretches from start to end (s from the scan's start): one outside would still
    put its entry in the legend."""
    shown = [s for s in d.untrustworthy if s.end > start and s.start < end]
    reasons = sorted({s.reason for s in shown if s.reason})
    label = ("untrustworthy recording" + (f" ({', '.join(reasons)})" if reasons else "")
             + _share(d, "UntrustworthyShare"))
    for k, s in enumerate(shown):
        ax.axvspan(s.start, s.end, color="tab:orange", alpha=0.35, lw=0, gid="untrustworthy",
                   label=label if k == 0 else None)


def _percent(share: float) -> str:
    return f"{100 * share:.1f} %"


def _side_legend(ax, side) -> None:
    """The panel's legend in a column of its own beside it: over the data it would hide the
    highest peaks, and marks drawn at the axis's edge."""
    handles, labels = ax.get_legend_handles_labels()
    side.axis("off")
    side.legend(handles, [textwrap.fill(l, 34) for l in labels], loc="upper left", framealpha=0.9,
                borderaxespad=0)


def heart_rate_median(d: FigureData) -> str | None:
    """The run's one heart rate figure: physconv's median over the scan; None without its report."""
    if not d.recording_report:
        return None
    rate = _number(d, "HeartRateMedian")
    return f"median heart rate {rate:.0f} beats/min" if rate is not None else "no heart rate measured"


def intervals_judged(d: FigureData) -> int:
    """The intervals the recording's report judged (inside the scan, off the untrustworthy
    stretches): the count its shares are of."""
    judged = d.recording_report.get("IntervalsJudged")
    if isinstance(judged, int) and not isinstance(judged, bool):
        return judged
    return int(np.count_nonzero((d.rate_time >= 0) & (d.rate_time < d.scan_length)))


def _heart_rate(ax, side, d: FigureData) -> None:
    _scan_window(ax, d)
    _untrustworthy(ax, d)
    ax.plot(d.rate_time, d.rate, ".-", lw=0.7, ms=2.5, color="tab:purple", label="from beat intervals", gid="rate")
    plausible = np.ones(d.rate.size, dtype=bool)
    plausible[d.implausible] = False
    good = d.rate[plausible & np.isfinite(d.rate)]
    if good.size:
        # The axis follows the believable rates; a missed or false beat's rate would flatten
        # them all, so the rates beyond it are marked on its edge instead.
        lo, hi = np.percentile(good, [1, 99])
        pad = max(5.0, 0.15 * (hi - lo))
        ax.set_ylim(lo - pad, hi + pad)
    low, high = ax.get_ylim()
    if d.implausible.size:
        ax.plot(d.rate_time[d.implausible], np.clip(d.rate[d.implausible], low, high), "x", color="tab:red",
                ms=6, mew=1.5, gid="implausible", clip_on=False,
                label=f"{d.implausible.size} implausible interval(s)")
    above, below = d.rate > high, d.rate < low
    for where, edge, marker, word in ((above, high, "^", "above"), (below, low, "v", "below")):
        if where.any():
            extreme = d.rate[where].max() if word == "above" else d.rate[where].min()
            ax.plot(d.rate_time[where], np.full(int(where.sum()), edge), marker, color="black", ms=5,
                    clip_on=False, gid=f"off scale {word}",
                    label=f"off scale: {int(where.sum())} rate(s) {word} the axis, drawn at its edge"
                          f" ({'up to' if word == 'above' else 'down to'} {extreme:.0f} beats/min)")
    ax.set_xlim(min(-d.scan_start, 0.0), d.scan_length)
    said = []
    rates = [_number(d, k) for k in ("HeartRateMedian", "HeartRateP05", "HeartRateP95")]
    if None not in rates:
        said.append(f"in the scan: median {rates[0]:.0f} beats/min, 5-95 % {rates[1]:.0f}-{rates[2]:.0f},"
                    f" from {intervals_judged(d)} intervals")
    elif d.recording_report:
        said.append("in the scan: no heart rate measured")
    # The clean-up of the tools the method runs changes the beats they use from the ones drawn.
    inserted = d.recording_report.get("CleanupInserted", {})
    dropped = d.recording_report.get("CleanupDropped", {})
    changed = [f"{tool} inserts {inserted.get(tool, 0)} and drops {dropped.get(tool, 0)}"
               for tool in quality.fitted_terms(d.method) if inserted.get(tool) or dropped.get(tool)]
    if changed:
        said.append("the tools' clean-up: " + ", ".join(changed))
    ax.set(title="Heart rate over the whole recording, from the beats written for the correction"
           + "".join("\n" + s for s in said),
           xlabel="time from the scan's start (s)", ylabel="heart rate (beats/min)")
    _side_legend(ax, side)


# Seconds of the cardiac waveform drawn in detail: a dozen beats or so, each one visible.
CARDIAC_DETAIL = 15.0


def detail_window(d: FigureData) -> tuple[float, float]:
    earliest = float(d.card_time[0]) if d.card.size else -d.scan_start
    start = max(d.scan_length / 2 - CARDIAC_DETAIL / 2, earliest)
    return start, start + CARDIAC_DETAIL


def _cardiac_detail(ax, d: FigureData) -> None:
    start, end = detail_window(d)
    _untrustworthy(ax, d, start, end)
    inside = (d.beats >= start) & (d.beats <= end)
    if d.card.size:
        shown = (d.card_time >= start - 1) & (d.card_time <= end + 1)
        ax.plot(d.card_time[shown], d.card[shown], lw=0.8, color="tab:red", alpha=0.8, label="cardiac waveform")
        marked = inside & np.isfinite(d.beat_values)
        # On the waveform's own sample: a beat placed off its peak shows as a dot off the top.
        ax.plot(d.beats[marked], d.beat_values[marked], "o", color="black", ms=5, label="beats used", gid="beats")
        ax.set_ylabel("cardiac signal (a.u.)")
    else:
        ax.vlines(d.beats[inside], 0, 1, color="black", lw=1, label="beats used (no waveform recorded)",
                  gid="beats")
        ax.set_ylabel("beat (no waveform, a.u.)")
    ax.set_xlim(start, end)
    ax.set(title=f"Cardiac waveform and beats, {CARDIAC_DETAIL:g} s in the middle of the scan",
           xlabel="time from the scan's start (s)")
    _room_for_legend(ax)
    ax.legend(loc="upper right", ncols=3, framealpha=0.9)


def removed_text(d: FigureData) -> str:
    """The run's number, as the run's sidecar gives it, rather than the shown slice's; and
    beside it what the same correction removes with the recording shifted in time."""
    if d.nothing_removed:
        return "Regressors only: nothing was removed from the images"
    if not math.isfinite(d.share_removed):
        return "Variance removed: no voxel inside the head"
    where = ("the run's" if d.sample_slices is None
             else f"slice{'s' if len(d.sample_slices) != 1 else ''} {', '.join(map(str, d.sample_slices))}:")
    said = (f"Median over {where} {d.in_head_voxels} in-head voxels of the share of each voxel's "
            f"detrended variance removed: {_percent(d.share_removed)}")
    if d.null_p95 is not None:
        said += (f" (with the recording shifted in time: median {_percent(d.null_median)}, 95th percentile "
                 f"{_percent(d.null_p95)} of {d.null_shares.size} shifts; pure noise {_percent(d.chance)})")
    else:
        said += f" (chance {_percent(d.chance)})"
    return said


def head_box(mask: np.ndarray) -> tuple[slice, slice]:
    """The rows and columns of a slice that hold voxels inside the head: the maps leave out
    the padding around it. The whole slice when it has none."""
    rows, cols = np.flatnonzero(mask.any(axis=1)), np.flatnonzero(mask.any(axis=0))
    if rows.size == 0:
        return slice(0, mask.shape[0]), slice(0, mask.shape[1])
    return slice(rows[0], rows[-1] + 1), slice(cols[0], cols[-1] + 1)


def _map(ax, image, box, **kw):
    rows, cols = box
    # In the slice's own voxel coordinates: the box's first column is still its x.
    extent = (cols.start - 0.5, cols.stop - 0.5, rows.start - 0.5, rows.stop - 0.5)
    return ax.imshow(image[rows, cols], origin="lower", interpolation="nearest", extent=extent, **kw)


def _null(ax, d: FigureData) -> None:
    """The run's share beside the null's: the recording as it is (shift 0) among its shifts."""
    if d.null_shares.size:
        ax.plot(d.null_shifts, 100 * d.null_shares, "o", color="tab:gray", ms=4, gid="null shares",
                label="recording shifted")
    if d.null_p95 is not None:
        ax.axhline(100 * d.null_p95, color="tab:gray", ls="--", lw=1, gid="null p95",
                   label=f"95th percentile {_percent(d.null_p95)}")
    if math.isfinite(d.share_removed):
        ax.plot([0], [100 * d.share_removed], "*", color="tab:red" if d.null_p95 is not None
                and d.share_removed <= d.null_p95 else "tab:blue", ms=14, gid="run share",
                label=f"this run {_percent(d.share_removed)}")
    ax.axhline(100 * d.chance, color="black", ls=":", lw=1, label=f"pure noise {_percent(d.chance)}")
    ax.set(title="Median share removed, against\nthe recording shifted in time"
                 + ("" if d.null_shares.size >= quality.NULL_FEWEST or not d.null_shares.size
                    else "\n(too few shifts for a null)"),
           xlabel="recording shifted by (s)", ylabel="share removed (%)")
    low, high = ax.get_ylim()
    ax.set_ylim(min(0.0, low), high + 0.45 * (high - min(0.0, low)))
    ax.legend(loc="upper right", fontsize=8, framealpha=0.9)


def _maps(fig: Figure, cell, d: FigureData) -> None:
    # Before, after and the scale they share; the variance removed and its own scale; the null.
    row = cell.subgridspec(1, 8, width_ratios=[1, 1, 0.05, 0.3, 1, 0.05, 0.45, 1.2], wspace=0.45)
    box = head_box(np.isfinite(d.tsd_before))
    low, high = d.tsd_range
    for col, (name, image) in enumerate((("before", d.tsd_before), ("after", d.tsd_after))):
        ax = fig.add_subplot(row[col], gid=f"tsd {name}")
        shown = _map(ax, image, box, vmin=low, vmax=high, cmap="viridis")
        ax.set(xlabel="x (voxels)", ylabel="y (voxels)",
               title=f"Temporal SD {name}\n(slice {d.slice_shown}, detrended)")
    fig.colorbar(shown, cax=fig.add_subplot(row[2]), label="temporal SD (image units)", extend="both")

    ax = fig.add_subplot(row[4], gid="variance removed")
    inside = d.removed_map[np.isfinite(d.removed_map)]
    # Centred on 0 so that variance added reads as the opposite colour of variance removed.
    top = float(min(1.0, max(np.percentile(np.abs(inside), 99), d.chance, 0.01))) if inside.size else 1.0
    shown = _map(ax, d.removed_map, box, vmin=-top, vmax=top, cmap="RdBu_r")
    median = f", median {_percent(float(np.median(inside)))}" if inside.size else ""
    ax.set(xlabel="x (voxels)", ylabel="y (voxels)",
           title=f"Variance removed per voxel\n(slice {d.slice_shown}, detrended{median})")
    judged = d.null_p95 is not None
    bar = fig.colorbar(shown, cax=fig.add_subplot(row[5]), extend="both",
                       label="share removed (line: " + ("the null's 95th percentile)" if judged else "chance)"))
    bar.ax.axhline(d.null_p95 if judged else d.chance, color="black", lw=2)
    _null(fig.add_subplot(row[7], gid="null"), d)


def _spectrum(ax, d: FigureData) -> None:
    nyquist = 1 / (2 * d.TR)
    if d.frequency.size > 1:
        # From the first bin above 0: the mean, removed, would sit at minus infinity on this axis.
        for name, power, colour in (("before", d.power_before, "tab:gray"), ("after", d.power_after, "tab:blue")):
            ax.semilogy(d.frequency[1:], power[1:], color=colour, lw=1.2, label=name, gid=f"spectrum {name}")
        ax.legend(loc="best", ncols=2, framealpha=0.9)
    ax.set_xlim(0, nyquist)
    ax.set(title=f"Spectrum of slice {d.slice_shown}'s in-head mean signal (detrended, frames "
                 f"{quality.FITTED_FROM} on)",
           xlabel=f"frequency (Hz, up to the Nyquist frequency 1/(2 TR) = {nyquist:g} Hz)",
           ylabel="power (image units²/Hz)")


# Heights of the rows of panels, in inches, and the room between them for titles and axis labels.
_ROWS = [1.7, 2.1, 2.0, 2.0, 3.4, 2.0]
_GAP = 1.1


NO_WARNINGS = "No quality warnings."


def verdict_lines(d: FigureData) -> list[str]:
    """What the reader must take away before looking further: the variance removed against
    its null, and every warning the recording's quality raises (or that there is none)."""
    lines = [removed_text(d)]
    fewest = quality.min_frames(d.method)
    if d.nframes < fewest:
        # Whatever share such a fit removes, it may be drift traded between the model's terms.
        lines.append(f"Only {d.nframes} frames, fewer than the {fewest} the method needs for a fit to be trusted: "
                     "do not take this run as corrected.")
    elif not d.recording_report and math.isfinite(d.share_removed):
        # With the recording's report, the quality warnings below say it already.
        if d.null_p95 is not None and d.share_removed <= d.null_p95:
            lines.append("No more variance removed than with the recording shifted in time: do not take this run "
                         "as corrected.")
        elif d.null_p95 is None and d.share_removed <= d.chance:
            lines.append("No more variance removed than pure noise would lose to the same fits: do not take this "
                         "run as corrected.")
    lines += d.warnings
    if len(lines) == 1 and d.recording_report:
        lines.append(NO_WARNINGS)
    return lines


def scan_start_words(d: FigureData) -> str:
    """Where the scan lies in the recording, in words (the tools' time0)."""
    return f"the scan starts {d.time0 if d.time0 else f'{d.scan_start:.3f}'} s after the recording's start"


def draw(d: FigureData, run_name: str) -> Figure:
    # A fixed layout rather than a constrained one: working the layout out again for each
    # output costs more than drawing the data.
    # Each line wrapped to the figure's width: the share removed and its null make a long one.
    verdict = ["\n".join(textwrap.wrap(line, 150)) for line in verdict_lines(d)]
    head = 0.75 + 0.2 * sum(line.count("\n") + 1 for line in verdict)
    body = sum(_ROWS) + _GAP * len(_ROWS)
    height = head + body
    fig = Figure(figsize=(13, height))
    grid = fig.add_gridspec(len(_ROWS), 1, height_ratios=_ROWS, hspace=_GAP / np.mean(_ROWS),
                            left=0.07, right=0.93, top=1 - (head + _GAP * 0.45) / height, bottom=0.55 / height)
    said = [s for s in (f"method {d.method}", heart_rate_median(d), scan_start_words(d)) if s]
    fig.suptitle(run_name + "\n" + ",  ".join(said), y=1 - 0.1 / height, va="top")
    # The share removed in black; what stands against the run in red beneath it, or in green
    # that nothing does.
    fig.text(0.5, 1 - 0.7 / height, verdict[0], ha="center", va="top", fontsize=10, color="black",
             gid="verdict")
    if verdict[1:]:
        clean = verdict[1:] == [NO_WARNINGS]
        fig.text(0.5, 1 - (0.7 + 0.2 * (verdict[0].count("\n") + 1)) / height, "\n".join(verdict[1:]), ha="center", va="top", fontsize=10,
                 color="tab:green" if clean else "tab:red", gid="no warnings" if clean else "warnings")

    # The respiration and the heart rate on one time axis, their legends in a column beside them.
    top_rows = [grid[i].subgridspec(1, 2, width_ratios=[5, 1.25], wspace=0.02) for i in (0, 1)]
    flat = _number(d, "RespirationFlatShare")
    ax = fig.add_subplot(top_rows[0][0], gid="respiration")
    _scan_window(ax, d)
    ax.plot(*envelope(d.resp_time, d.resp), lw=0.8, color="tab:blue", gid="respiration trace",
            label="respiration" + (f" (flat over {_percent(flat)} of the scan)" if flat else ""))
    ax.set(title="Respiration", ylabel="respiration (a.u.)")
    ax.tick_params(labelbottom=False)
    _side_legend(ax, fig.add_subplot(top_rows[0][1]))

    _heart_rate(fig.add_subplot(top_rows[1][0], gid="heart rate", sharex=ax), fig.add_subplot(top_rows[1][1]), d)
    _cardiac_detail(fig.add_subplot(grid[2], gid="cardiac detail"), d)

    frames = np.arange(d.rv.size)
    pair = grid[3].subgridspec(1, 2, wspace=0.35)
    ax = fig.add_subplot(pair[0], gid="series")
    ax.plot(frames, d.rv, color="tab:blue", label="respiration volume", gid="rv")
    ax.set(title="Series of slice 0", xlabel=f"frame (TR = {d.TR:g} s)",
           ylabel="respiration volume\n(largest = 1)")
    right = ax.twinx()
    right.plot(frames, d.hr, color="tab:red", label="heart rate", gid="hr")
    right.set_ylabel("heart rate minus\nits mean (beats/min)")
    _room_for_legend(ax, right)
    ax.legend(handles=ax.lines + right.lines, loc="upper right", ncols=2, framealpha=0.9)

    ax = fig.add_subplot(pair[1], gid="regressors")
    ax.plot(frames, d.rv_regressor, color="tab:blue", label="respiration volume", gid="rv_regressor")
    ax.plot(frames, d.hr_regressor, color="tab:red", label="heart rate", gid="hr_regressor")
    ax.set(title="Regressors of slice 0", xlabel=f"frame (TR = {d.TR:g} s)", ylabel="regressor (normalised)")
    _room_for_legend(ax)
    ax.legend(loc="upper right", ncols=2, framealpha=0.9)

    _maps(fig, grid[4], d)
    _spectrum(fig.add_subplot(grid[5], gid="spectrum"), d)
    return fig


def save(fig: Figure, png: Path, svg: Path) -> None:
    FigureCanvasAgg(fig).print_png(png, metadata={"Software": None})
    FigureCanvasSVG(fig).print_svg(svg, metadata={"Date": None})
