"""The suite's own files: the recording that physconv writes and the correction tools read
(read, shifted in time and written again), and the series and regressor files of the
regression tool."""
from __future__ import annotations

import math
from dataclasses import dataclass, replace

# Sampling intervals (s) of the cardiac and the respiration channel in each physio profile.
PROFILES = {"A": (0.01, 0.04), "B": (0.025, 0.025)}


@dataclass
class Recording:
    triggers: list[int]  # cardiac triggers, in cardiac samples from the recording's start
    resp: list[int]
    pulse: list[int]  # empty when the recording has no pulse waveform
    Tcard: float
    Tresp: float

    def scan_start(self, nframes: int, TR: float) -> float:
        """Seconds from the recording's start to the scan's: a recording ends with the scan."""
        return len(self.resp) * self.Tresp - nframes * TR


def read_recording(path, profile: str) -> Recording:
    """Triggers up to -9999, respiration up to -8888 (or the end), then the pulse waveform."""
    with open(path, encoding="ascii") as f:
        tokens = [int(t) for t in f.read().split()]
    try:
        end_trig = tokens.index(-9999)
    except ValueError:
        raise ValueError(f"{path}: no -9999 after the triggers") from None
    rest = tokens[end_trig + 1 :]
    try:
        end_resp = rest.index(-8888)
        resp, pulse = rest[:end_resp], rest[end_resp + 1 :]
    except ValueError:
        resp, pulse = rest, []
    Tcard, Tresp = PROFILES[profile]
    return Recording(tokens[:end_trig], resp, pulse, Tcard, Tresp)


def write_recording(path, rec: Recording) -> None:
    """The layout read_recording reads, one integer a line as physconv writes it."""
    values = [*rec.triggers, -9999, *rec.resp] + ([-8888, *rec.pulse] if rec.pulse else [])
    with open(path, "w", encoding="ascii") as f:
        f.write("".join(f"{v}\n" for v in values))


def length(rec: Recording) -> float:
    """Seconds the recording covers: the respiration runs from its start to the scan's end."""
    return len(rec.resp) * rec.Tresp


def shifted(rec: Recording, resp_samples: int) -> Recording:
    """The recording moved later by resp_samples respiration samples against the scan, what
    runs off its end coming back at its start: it keeps covering the whole scan, and the
    beats keep their places against the respiration. A shift the cardiac clock cannot
    follow exactly (not a whole number of cardiac samples) is refused."""
    nresp = len(rec.resp)
    if nresp == 0:
        raise ValueError("a recording without respiration samples cannot be shifted")
    k = resp_samples % nresp
    card = k * rec.Tresp / rec.Tcard
    kc = round(card)
    if abs(card - kc) > 1e-6:
        raise ValueError(f"{k} respiration samples are no whole number of cardiac samples")
    # The cardiac clock wraps where the respiration does: at the recording's length.
    ncard = len(rec.pulse) if rec.pulse else round(nresp * rec.Tresp / rec.Tcard)
    resp = rec.resp[nresp - k :] + rec.resp[: nresp - k]
    pulse = rec.pulse[len(rec.pulse) - kc :] + rec.pulse[: len(rec.pulse) - kc] if rec.pulse else []
    # The tools take the beats in order: those wrapped round to the start come first.
    triggers = sorted((t + kc) % ncard for t in rec.triggers)
    return replace(rec, triggers=triggers, resp=resp, pulse=pulse)


def shift_step(rec: Recording) -> int:
    """The fewest respiration samples that are also a whole number of cardiac samples."""
    for k in range(1, 1001):
        if abs(k * rec.Tresp / rec.Tcard - round(k * rec.Tresp / rec.Tcard)) <= 1e-6:
            return k
    raise ValueError(f"no common step of the sampling intervals {rec.Tcard} s and {rec.Tresp} s")


# The null's shifts: this many, at least APART s from one another and from no shift at
# all; a recording too short for that gets as many as fit SHORT_APART s apart, and fewer
# than FEWEST give no null.
NULL_SHIFTS = 19
NULL_APART = 20.0
NULL_SHORT_APART = 10.0
NULL_FEWEST = 5


def null_shifts(rec: Recording) -> list[int]:
    """The shifts of the null, in respiration samples, spread evenly round the recording.

    Evenly spread, the shifts lie as far from one another (and from the recording as it is,
    the shift 0) as their count allows: each shift's correction is as unlike the run's own
    as the recording can make it. Fewer than NULL_FEWEST shifts are still returned; the
    caller tells the null is not to be had."""
    nresp = len(rec.resp)
    step = shift_step(rec)
    slots = nresp // step  # positions round the recording the shifts can take

    def fit(apart: float) -> int:
        # n shifts and the shift 0 take n + 1 gaps of at least `apart` s round the recording.
        return max(0, slots // math.ceil(apart / (step * rec.Tresp) - 1e-9) - 1)

    n = min(NULL_SHIFTS, fit(NULL_APART) if fit(NULL_APART) >= NULL_SHIFTS else fit(NULL_SHORT_APART))
    if n == 0:
        return []
    gap = slots // (n + 1)
    return [j * gap * step for j in range(1, n + 1)]


def read_pairs(path, value=float) -> tuple[list, list]:
    """The two columns of a .rvhr or .rvhrx file; `value=str` keeps the digits as written."""
    first, second = [], []
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.strip():
                a, b = line.split()
                first.append(value(a))
                second.append(value(b))
    return first, second


def report_value(lines: list[str], key: str) -> str | None:
    """The rest of the first report line that starts with `key` ("average HR = ")."""
    for line in lines:
        if line.startswith(key):
            return line[len(key) :].strip()
    return None
