"""Reading the suite's own files back: the recording that physconv writes and the correction
tools read, and the series and regressor files of the regression tool."""
from __future__ import annotations

from dataclasses import dataclass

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
