"""The figure a researcher looks at before trusting a run's correction.

Drawn through matplotlib's object interface, not pyplot: the workflow engine runs several
figures at once in threads of one process, and pyplot's current-figure state is shared.
"""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import matplotlib
import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.backends.backend_svg import FigureCanvasSVG
from matplotlib.figure import Figure

from .recording import read_pairs, read_recording, report_value

# Fixed element ids (and no date, below): the same run draws the same SVG file. Set once,
# not around each drawing, since figures are drawn in parallel threads.
matplotlib.rcParams["svg.hashsalt"] = "physcorr-study"


@dataclass
class FigureData:
    scan_start: float  # s from the recording's start
    scan_length: float  # s
    resp_time: np.ndarray  # s from the scan's start
    resp: np.ndarray
    card_time: np.ndarray
    card: np.ndarray  # the cardiac waveform; empty when the recording has none
    beats: np.ndarray  # s from the scan's start: the recording's triggers
    rate_time: np.ndarray  # s, midway between two beats
    rate: np.ndarray  # beats/min
    rv: np.ndarray
    hr: np.ndarray
    rv_regressor: np.ndarray
    hr_regressor: np.ndarray
    TR: float
    slice_shown: int
    tsd_before: np.ndarray  # npix x npix, row = y
    tsd_after: np.ndarray
    share_removed: float  # of the slice's temporal variance
    average_hr: str | None
    time0: str | None


def slice_tsd(stack: Path, npix: int, nslc: int, nframes: int, isl: int) -> np.ndarray:
    """Temporal standard deviation of every voxel of one slice of a onefile stack."""
    count = npix * npix * nframes
    data = np.fromfile(stack, dtype=np.int16, count=count, offset=isl * count * 2)
    if data.size != count:
        raise ValueError(f"{stack}: shorter than {nslc} slices of {nframes} frames")
    return data.reshape(nframes, npix, npix).astype(np.float64).std(axis=0)


def load(*, recording, profile, nframes, TR, nslc, npix, series, regressors, before, after, report_lines) -> FigureData:
    rec = read_recording(recording, profile)
    t0 = rec.scan_start(nframes, TR)
    beats = np.asarray(rec.triggers, dtype=np.float64) * rec.Tcard - t0
    intervals = np.diff(beats)
    rv, hr = read_pairs(series)
    xr, xh = read_pairs(regressors)
    middle = nslc // 2
    sd_before = slice_tsd(before, npix, nslc, nframes, middle)
    sd_after = slice_tsd(after, npix, nslc, nframes, middle)
    var_before = float(np.sum(sd_before**2))
    share = 1.0 - float(np.sum(sd_after**2)) / var_before if var_before > 0 else 0.0
    return FigureData(
        scan_start=t0,
        scan_length=nframes * TR,
        resp_time=np.arange(len(rec.resp)) * rec.Tresp - t0,
        resp=np.asarray(rec.resp, dtype=np.float64),
        card_time=np.arange(len(rec.pulse)) * rec.Tcard - t0,
        card=np.asarray(rec.pulse, dtype=np.float64),
        beats=beats,
        rate_time=beats[:-1] + intervals / 2,
        rate=60.0 / intervals,
        rv=np.asarray(rv),
        hr=np.asarray(hr),
        rv_regressor=np.asarray(xr),
        hr_regressor=np.asarray(xh),
        TR=TR,
        slice_shown=middle,
        tsd_before=sd_before,
        tsd_after=sd_after,
        share_removed=share,
        average_hr=report_value(report_lines, "average HR = "),
        time0=report_value(report_lines, "time0 = "),
    )


def _scan_window(ax, d: FigureData) -> None:
    ax.axvspan(0, d.scan_length, color="tab:green", alpha=0.12, label="scan", gid="scan")


# Seconds of the cardiac waveform drawn in detail: a dozen beats or so, each one visible.
CARDIAC_DETAIL = 15.0


def _cardiac(ax, d: FigureData, beat_marker: str, ms: float) -> None:
    if d.card.size:
        ax.plot(d.card_time, d.card, lw=0.6, color="tab:red", alpha=0.7, label="cardiac waveform")
        at = np.interp(d.beats, d.card_time, d.card)
    else:
        at = np.zeros_like(d.beats)
    ax.plot(d.beats, at, beat_marker, color="black", ms=ms, label="beats used", gid="beats")
    ax.set(xlabel="time from the scan's start (s)", ylabel="cardiac signal (a.u.)")


def draw(d: FigureData, run_name: str) -> Figure:
    fig = Figure(figsize=(11, 17), layout="constrained")
    grid = fig.add_gridspec(7, 2, height_ratios=[1, 1, 1, 1, 1, 1, 1.7])
    title = run_name
    said = [s for s in (f"average HR = {d.average_hr}" if d.average_hr else "",
                        f"time0 = {d.time0} s" if d.time0 else "") if s]
    if said:
        title += "\n" + ",  ".join(said)
    fig.suptitle(title)

    ax = fig.add_subplot(grid[0, :], gid="respiration")
    _scan_window(ax, d)
    ax.plot(d.resp_time, d.resp, lw=0.8, color="tab:blue", label="respiration")
    ax.set(title="Respiration", xlabel="time from the scan's start (s)", ylabel="respiration (a.u.)")
    ax.legend(loc="upper right", framealpha=0.9)

    # Over the whole recording each beat is a dot on the waveform: a beat placed off its
    # peak stands out of the band the others make. The detail below shows single beats.
    ax = fig.add_subplot(grid[1, :], gid="cardiac")
    _scan_window(ax, d)
    _cardiac(ax, d, ".", 2.5)
    ax.set_title("Cardiac waveform and the beats the correction used")
    ax.legend(loc="upper right", framealpha=0.9)

    middle = d.scan_length / 2
    start = max(middle - CARDIAC_DETAIL / 2, float(d.card_time[0]) if d.card.size else -d.scan_start)
    ax = fig.add_subplot(grid[2, :], gid="cardiac detail")
    _cardiac(ax, d, "o", 5)
    ax.set_xlim(start, start + CARDIAC_DETAIL)
    ax.set_title(f"The same, {CARDIAC_DETAIL:g} s in the middle of the scan")

    ax = fig.add_subplot(grid[3, :], gid="heart rate")
    _scan_window(ax, d)
    ax.plot(d.rate_time, d.rate, ".-", lw=0.8, ms=3, color="tab:purple", label="from beat intervals", gid="rate")
    ax.set(title="Heart rate", xlabel="time from the scan's start (s)", ylabel="heart rate (beats/min)")
    ax.legend(loc="upper right", framealpha=0.9)

    frames = np.arange(d.rv.size)
    ax = fig.add_subplot(grid[4, :], gid="series")
    ax.plot(frames, d.rv, color="tab:blue", label="respiration volume", gid="rv")
    ax.set(title="Series of slice 0", xlabel=f"frame (TR = {d.TR:g} s)",
           ylabel="respiration volume\n(largest = 1)")
    right = ax.twinx()
    right.plot(frames, d.hr, color="tab:red", label="heart rate", gid="hr")
    right.set_ylabel("heart rate minus\nits mean (beats/min)")
    ax.legend(handles=ax.lines + right.lines, loc="upper right", ncols=2, framealpha=0.9)

    ax = fig.add_subplot(grid[5, :], gid="regressors")
    ax.plot(frames, d.rv_regressor, color="tab:blue", label="respiration volume regressor", gid="rv_regressor")
    ax.plot(frames, d.hr_regressor, color="tab:red", label="heart rate regressor", gid="hr_regressor")
    ax.set(title="Regressors of slice 0", xlabel=f"frame (TR = {d.TR:g} s)", ylabel="regressor (normalised)")
    ax.legend(loc="upper right", ncols=2, framealpha=0.9)

    top = float(max(d.tsd_before.max(), d.tsd_after.max(), 1e-12))
    maps = []
    for col, (name, image) in enumerate((("before", d.tsd_before), ("after", d.tsd_after))):
        ax = fig.add_subplot(grid[6, col], gid=f"tsd {name}")
        shown = ax.imshow(image, origin="lower", vmin=0, vmax=top, cmap="viridis", interpolation="nearest")
        ax.set(xlabel="x (voxels)", ylabel="y (voxels)",
               title=f"Temporal SD, slice {d.slice_shown}, {name} the correction" +
               (f"\n{100 * d.share_removed:.1f} % of the variance removed" if name == "after" else ""))
        maps.append(ax)
    fig.colorbar(shown, ax=maps, label="temporal SD (image units)", shrink=0.9)
    return fig


def save(fig: Figure, png: Path, svg: Path) -> None:
    FigureCanvasAgg(fig).print_png(png, metadata={"Software": None})
    FigureCanvasSVG(fig).print_svg(svg, metadata={"Date": None})
