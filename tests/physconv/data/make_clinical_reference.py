#!/usr/bin/python3
"""First draft of the R-peak reference for scipy's clinical ECG record (5 min at 360 Hz).

Offline and non-causal, unlike the streaming detector: the baseline is removed with
200 ms and 600 ms running medians, the QRS energy is the squared slope of a zero-phase
5-20 Hz band-pass integrated over a centred 150 ms window, and its peaks are taken with a
generous threshold relative to the local (10 s) typical peak. Each R peak is then the
maximum of the baseline-free signal near the energy peak, refined by a parabola through
the three samples around it.

The draft was then reviewed by eye, not by program: every disagreement with the
streaming detector and every RR interval outside 0.7-1.3 times its neighbours' median
was plotted (matplotlib, +-2 s around it) and judged, and the electrode-pop stretches
were delimited on the plots. The artefact intervals are written by hand in
clinical_ecg_artefacts.tsv; see the comments there and in clinical_ecg_reference.tsv.

Usage: make_clinical_reference.py OUT.tsv
"""
import sys

import numpy as np
from scipy import ndimage, signal

import warnings

# scipy.misc ships the record in the package (scipy.datasets would download it).
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from scipy.misc import electrocardiogram

FS = 360.0


def baseline_free(x):
    base = ndimage.median_filter(ndimage.median_filter(x, int(0.2 * FS) | 1), int(0.6 * FS) | 1)
    return x - base


def qrs_energy(x):
    b, a = signal.butter(3, [5 / (FS / 2), 20 / (FS / 2)], btype="band")
    y = signal.filtfilt(b, a, x)
    d = np.gradient(y) * FS
    w = int(0.15 * FS)
    return np.convolve(d * d, np.ones(w) / w, mode="same")


def draft(x):
    clean = baseline_free(x)
    e = qrs_energy(x)
    peaks, props = signal.find_peaks(e, distance=int(0.25 * FS))
    heights = e[peaks]
    keep = []
    for p, h in zip(peaks, heights):
        near = heights[np.abs(peaks - p) < 5 * FS]
        if h > 0.2 * np.percentile(near, 80):
            keep.append(p)
    times = []
    for p in keep:
        lo, hi = max(1, p - int(0.12 * FS)), min(len(x) - 2, p + int(0.08 * FS))
        k = lo + int(np.argmax(clean[lo:hi + 1]))
        ym, y0, yp = clean[k - 1], clean[k], clean[k + 1]
        den = ym - 2 * y0 + yp
        frac = 0.5 * (ym - yp) / den if den < 0 else 0.0
        times.append((k + np.clip(frac, -0.5, 0.5)) / FS)
    return np.unique(np.round(times, 4))


if __name__ == "__main__":
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        record = electrocardiogram()
    t = draft(record)
    with open(sys.argv[1], "w") as f:
        f.write("# R-peak times (s) of scipy's electrocardiogram() record, drafted by\n")
        f.write("# make_clinical_reference.py and reviewed by eye; see that script.\n")
        for v in t:
            f.write(f"{v:.4f}\n")
