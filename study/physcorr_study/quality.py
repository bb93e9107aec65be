"""How far a run's correction can be trusted: the recording's quality and the variance removed.

The numbers here go into the run's sidecar (QualityControl) and its figure, so both must read
the stacks the same way: voxels inside the head only, variance over the fitted frames only,
after the constant and linear trend the tools themselves leave in place or model.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .recording import NULL_APART, NULL_FEWEST, NULL_SHIFTS

FITTED_FROM = 3  # the correction tools leave frames 0..2 out of every fit

# The fewest fitted frames per fitted term before a run is worth correcting: below it the
# regression model trades the drift between its trend and a ramp-like regressor.
FRAMES_PER_TERM = 5

IN_HEAD_SHARE = 0.10  # of the 99th percentile of the temporal means
IMPLAUSIBLE_MAX = 0.05
UNTRUSTWORTHY_MAX = 0.10
RESP_FLAT_MAX = 0.10
HEART_RATE_RANGE = (40.0, 150.0)  # beats/min
BEAT_COVERAGE_MIN = 0.90  # of the scan in usual beat intervals
LONGEST_BEAT_GAP_MAX = 5.0  # s
_KIND_NAMES = {"ecg": "an ECG", "ppg": "a pulse waveform"}

# (terms fitted, terms subtracted) per correction tool, in the mode the study runs them
_TERMS = {"physregr": (6, 4), "phasecorr": (10, 8)}
_TOOLS = {"both": ("phasecorr", "physregr"), "phase": ("phasecorr",), "regress": ("physregr",)}


def in_head_threshold(means: np.ndarray) -> float:
    """10 % of the 99th percentile of the run's voxel temporal means (over the fitted frames)."""
    means = np.asarray(means, dtype=np.float64)
    if means.size == 0:
        return 0.0
    return IN_HEAD_SHARE * float(np.percentile(means, 99))


def in_head(mean, var_before, threshold) -> np.ndarray:
    """Voxels whose temporal mean is above the threshold and whose detrended variance is nonzero."""
    # A padding voxel (0 or one value at every frame) has no variance, whatever its mean.
    return (np.asarray(mean) > threshold) & (np.asarray(var_before) > 0)


def detrended_variance(series: np.ndarray) -> np.ndarray:
    """Per-voxel variance over the fitted frames after removing a least-squares constant and line."""
    y = np.asarray(series)[FITTED_FROM:]
    n = y.shape[0]
    if n == 0:
        return np.zeros(y.shape[1:])
    shape = y.shape[1:]
    # From sums over frames (matrix products), not a residual array per voxel: the run's
    # figures read every slice twice. Each voxel's first fitted value is taken off first, so
    # that the sums do not lose the variance to a large mean.
    y = y.reshape(n, -1).astype(np.float64)
    y -= y[0]
    t = np.arange(n, dtype=np.float64)
    t -= t.mean()
    tt = float(t @ t)
    mean = y.sum(axis=0) / n
    var = np.einsum("ij,ij->j", y, y) / n - mean * mean
    if tt > 0:
        slope_sum = t @ y
        var -= slope_sum * slope_sum / (tt * n)
    # Rounding can leave a constant voxel a hair below zero; its variance is 0.
    return np.maximum(var, 0.0).reshape(shape)


def _removed(var_before: np.ndarray, var_after: np.ndarray) -> np.ndarray:
    out = np.full(np.shape(var_before), np.nan)
    ok = var_before > 0
    out[ok] = 1.0 - var_after[ok] / var_before[ok]
    return out


def variance_removed_map(before: np.ndarray, after: np.ndarray) -> np.ndarray:
    """1 - detrended variance after / before per voxel of one slice (frames, y, x); NaN where before is 0."""
    return _removed(detrended_variance(before), detrended_variance(after))


def _read_slice(stack: Path, npix: int, nframes: int, isl: int) -> np.ndarray:
    count = npix * npix * nframes
    data = np.fromfile(stack, dtype=np.int16, count=count, offset=isl * count * 2)
    if data.size != count:
        raise ValueError(f"{stack}: slice {isl} is incomplete ({data.size} of {count} values)")
    return data.reshape(nframes, npix, npix)


@dataclass
class Head:
    """A run's voxels inside the head, from one pass over its input stack: (slices, y, x)."""

    means: np.ndarray  # over the fitted frames
    var_before: np.ndarray  # detrended
    mask: np.ndarray

    def slices(self) -> list[int]:
        return [int(i) for i in np.flatnonzero(self.mask.any(axis=(1, 2)))]


def read_head(before_stack, npix: int, nslc: int, nframes: int) -> Head:
    """The in-head voxels of a run's onefile input stack, with their means and variances."""
    size = 2 * npix * npix * nframes * nslc
    if Path(before_stack).stat().st_size < size:
        raise ValueError(f"{before_stack}: incomplete, shorter than {nslc} slices of {nframes} frames")
    # The threshold needs every voxel's mean; keeping each voxel's variance too (one value
    # a voxel) lets every later measure read only the corrected stacks.
    means = np.empty((nslc, npix, npix))
    var_before = np.empty((nslc, npix, npix))
    for isl in range(nslc):
        s = _read_slice(Path(before_stack), npix, nframes, isl).astype(np.float64)
        means[isl] = s[FITTED_FROM:].mean(axis=0) if nframes > FITTED_FROM else 0.0
        var_before[isl] = detrended_variance(s)
    return Head(means, var_before, in_head(means, var_before, in_head_threshold(means)))


# Slices of a large run the variance removed is measured on: the null corrects them once
# for every shift of the recording, and the run's own share must come from the same voxels.
SAMPLE_SLICES = 4


def sample_slices(head: Head, count: int = SAMPLE_SLICES) -> list[int]:
    """Up to `count` slices with voxels inside the head, spread evenly over them: the middle
    of each of `count` equal parts, so that the thin first and last slices of the head are
    not preferred. A run of no more such slices than `count` gives them all."""
    inside = head.slices()
    if len(inside) <= count:
        return inside
    return [inside[int((j + 0.5) * len(inside) / count)] for j in range(count)]


def share_removed(head: Head, slices: list[int], after_stack, npix: int, nframes: int, packed: bool = False):
    """Median variance-removed fraction over the in-head voxels of `slices`, and their count.
    `after_stack` holds the run's every slice, or with `packed` those slices alone, in order."""
    size = 2 * npix * npix * nframes * (len(slices) if packed else head.mask.shape[0])
    if Path(after_stack).stat().st_size < size:
        raise ValueError(f"{after_stack}: incomplete, shorter than {size // (2 * npix * npix)} images")
    fractions = []
    for k, isl in enumerate(slices):
        m = head.mask[isl]
        if not m.any():
            continue
        # The head's voxels alone: the null measures the sample once for every shift.
        var_after = detrended_variance(_read_slice(Path(after_stack), npix, nframes, k if packed else isl)[:, m])
        fractions.append(_removed(head.var_before[isl][m], var_after))
    count = int(sum(f.size for f in fractions))
    if count == 0:
        return math.nan, 0
    return float(np.median(np.concatenate(fractions))), count


def run_variance_removed(before_stack, after_stack, npix: int, nslc: int, nframes: int, slices=None):
    """Median variance-removed fraction over in-head voxels of a run's onefile stacks (of
    `slices` only, when given), and the voxel count."""
    head = read_head(before_stack, npix, nslc, nframes)
    return share_removed(head, list(range(nslc)) if slices is None else slices, after_stack, npix, nframes)


def fitted_terms(method: str) -> dict:
    """Per tool the method runs: (terms fitted, terms subtracted)."""
    try:
        return {tool: _TERMS[tool] for tool in _TOOLS[method]}
    except KeyError:
        raise ValueError(f"unknown method {method!r}") from None


def chance_level(method: str, nframes: int) -> float:
    """The fraction of pure noise's variance the method's fits would remove over nframes frames."""
    n = nframes - FITTED_FROM
    kept = 1.0
    for p, k in fitted_terms(method).values():
        if n - p + k <= 0:
            return 1.0
        # The tools act in turn, each on what the previous one left.
        kept *= 1.0 - min(1.0, k / (n - p + k))
    return 1.0 - kept


def min_frames(method: str) -> int:
    """The fewest frames giving every tool of the method enough fitted frames per fitted term."""
    return FITTED_FROM + FRAMES_PER_TERM * max(p for p, _ in fitted_terms(method).values())


def _number(qc: dict, key: str):
    value = qc.get(key)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


def _pct(share: float) -> str:
    return f"{100.0 * share:.1f} %"


def null_level(shares) -> tuple[float | None, float | None]:
    """The null's median and 95th percentile over the shifts; None for both with fewer than
    NULL_FEWEST shifts, too few to tell a run's share from chance."""
    values = np.asarray([v for v in shares if v is not None and math.isfinite(v)], dtype=np.float64)
    if values.size < NULL_FEWEST or values.size < len(shares):
        return None, None
    return float(np.median(values)), float(np.percentile(values, 95))


def null_note(shifts: list) -> str | None:
    """What a null resting on fewer or closer shifts than the rule asks says of itself."""
    n = len(shifts)
    # Evenly spread, the first shift is also the room between two shifts.
    apart = min(float(shifts[0]), *(float(b) - float(a) for a, b in zip(shifts, shifts[1:]))) if n else 0.0
    if n < NULL_SHIFTS or apart < NULL_APART - 1e-6:
        # Most runs are shorter than 19 x 20 s: said beside the figure, not warned about.
        return (f"The recording is short: the null rests on {n} shifts of it {apart:.1f} s apart,"
                f" not {NULL_SHIFTS} shifts {NULL_APART:g} s apart or more.")
    return None


def _null_warnings(qc: dict, removed: float) -> list[str]:
    shifts = qc.get("VarianceRemovedNullShifts")
    if not isinstance(shifts, list):
        return []  # a QualityControl from before the null: nothing to judge against
    p95 = _number(qc, "VarianceRemovedNullP95")
    n = len(shifts)
    if p95 is None:
        return [f"The recording is too short to judge the variance removed against the same correction with the"
                f" recording shifted in time: {n} shift(s) fit in it, {NULL_FEWEST} or more are needed."]
    out = []
    if removed <= p95:
        out.append(
            f"The correction removed {_pct(removed)} of the variance inside the head, no more than it removes"
            f" with the recording shifted in time against the images ({_pct(p95)}, the 95th percentile of"
            f" {n} shifts): the recording may not be this run's, or the images hold no physiological noise."
        )
    return out


def warnings(qc: dict, image: bool = True) -> list[str]:
    """The plain sentences a run's QualityControl warrants, one per rule broken, each with its
    figure; without `image` (regressors only: nothing removed) none about the share removed."""
    out = []
    share = _number(qc, "ImplausibleIntervalsShare")
    if share is not None and share > IMPLAUSIBLE_MAX:
        out.append(
            f"{_pct(share)} of the heartbeat intervals are implausible (more than {_pct(IMPLAUSIBLE_MAX)}):"
            " the cardiac correction may follow missed or false beats."
        )
    share = _number(qc, "UntrustworthyShare")
    if share is not None and share > UNTRUSTWORTHY_MAX:
        out.append(
            f"{_pct(share)} of the scan lies in untrustworthy stretches of the cardiac recording"
            f" (more than {_pct(UNTRUSTWORTHY_MAX)})."
        )
    rate = _number(qc, "HeartRateMedian")
    low, high = HEART_RATE_RANGE
    if rate is None:
        out.append("No heart rate could be measured from the cardiac recording (too few beats inside the scan).")
    elif not low <= rate <= high:
        out.append(
            f"The median heart rate, {rate:.0f} beats/min, is outside {low:.0f}-{high:.0f} beats/min:"
            " the beats detected may not be heartbeats."
        )
    coverage = _number(qc, "BeatCoverage")
    if coverage is not None and coverage < BEAT_COVERAGE_MIN:
        out.append(
            f"Only {_pct(coverage)} of the scan lies in usual heartbeat intervals (less than"
            f" {_pct(BEAT_COVERAGE_MIN)}): beats were missed or not written."
        )
    gap = _number(qc, "LongestBeatGap")
    if gap is not None and gap > LONGEST_BEAT_GAP_MAX:
        out.append(
            f"The scan has {gap:.1f} s without a heartbeat (more than {LONGEST_BEAT_GAP_MAX:.0f} s):"
            " the cardiac correction guesses the beats there."
        )
    kind = qc.get("CardiacKindSuspected")
    if kind in _KIND_NAMES:
        other = "ppg" if kind == "ecg" else "ecg"
        out.append(
            f"The cardiac signal looks like {_KIND_NAMES[kind]}, not {_KIND_NAMES[other]}:"
            f" if it is, run the study with --cardiac {kind}."
        )
    share = _number(qc, "RespirationFlatShare")
    if share is not None and share > RESP_FLAT_MAX:
        out.append(f"The respiration is flat over {_pct(share)} of the scan (more than {_pct(RESP_FLAT_MAX)}).")
    removed = _number(qc, "VarianceRemoved")
    if not image:
        pass
    elif removed is None:
        out.append("The variance removed inside the head could not be measured (no voxel inside the head).")
    else:
        out += _null_warnings(qc, removed)
    return out


def _json_number(value):
    # JSON has no NaN: a figure that could not be measured is null (and warned about).
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return value


def quality_control(method: str, nframes: int, recording: dict, variance_removed: float, null: dict | None = None
                    ) -> dict:
    """The run sidecar's QualityControl from physconv's report on the recording, the variance
    removed and its null: {"Slices": the sample measured, "Shifts": s, "Shares": one a shift}."""
    tools = fitted_terms(method)
    try:
        qc = {key: _json_number(recording[key]) for key in (
            "BeatsDetected", "HeartRateMedian", "HeartRateP05", "HeartRateP95",
            "ImplausibleIntervalsShare", "UntrustworthyShare")}
        # BIDS times count from the first volume; physconv's from the recording's first sample.
        scan_start = float(recording["ScanStart"])
        qc["Untrustworthy"] = [{"Start": float(u["Start"]) - scan_start, "Length": float(u["Length"]),
                                "Reason": str(u["Reason"])} for u in recording["Untrustworthy"]]
        for key in ("LongestBeatGap", "BeatCoverage"):
            qc[key] = _json_number(recording[key])
        kind = recording["CardiacKindSuspected"]
        qc["CardiacKindSuspected"] = kind if kind in _KIND_NAMES else None
        # Only the clean-up of the tools that ran says anything about this correction.
        for key in ("CleanupInserted", "CleanupDropped"):
            qc[key] = {tool: _json_number(recording[key][tool]) for tool in tools}
        qc["RespirationFlatShare"] = _json_number(recording["RespirationFlatShare"])
    except (KeyError, TypeError, ValueError) as e:
        raise ValueError(f"the recording's quality report has no {e}") from None
    qc["VarianceRemoved"] = _json_number(variance_removed)
    qc["VarianceRemovedChance"] = chance_level(method, nframes)
    if null is not None:
        qc["VarianceRemovedSlices"] = list(null["Slices"])
        qc["VarianceRemovedNull"], qc["VarianceRemovedNullP95"] = null_level(null["Shares"])
        qc["VarianceRemovedNullShifts"] = list(null["Shifts"])
        qc["VarianceRemovedNullShares"] = [_json_number(v) for v in null["Shares"]]
        qc["VarianceRemovedNullNote"] = null_note(qc["VarianceRemovedNullShifts"])
    qc["Warnings"] = warnings(qc)
    return qc
