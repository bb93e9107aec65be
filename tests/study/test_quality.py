"""The quality measures of a run's correction, on small arrays whose answers are known."""
import json
import math

import numpy as np
import pytest

import simstudy

from physcorr_study import quality

QC_KEYS = {"BeatsDetected", "HeartRateMedian", "HeartRateP05", "HeartRateP95", "ImplausibleIntervalsShare",
           "UntrustworthyShare", "Untrustworthy", "LongestBeatGap", "BeatCoverage", "CardiacKindSuspected",
           "CleanupInserted", "CleanupDropped", "RespirationFlatShare", "VarianceRemoved",
           "VarianceRemovedChance", "Warnings"}


def head_stack(rng, nframes=40, npix=6):
    """(frames, y, x): a 3 x 3 head of mean 1000 with drift and noise, a background of
    low-level noise, a zero padding row and a constant (bright) padding voxel."""
    t = np.arange(nframes)[:, None, None]
    data = rng.normal(10, 2, (nframes, npix, npix))
    data[:, 1:4, 1:4] = 1000 + 0.5 * t + rng.normal(0, 5, (nframes, 3, 3))
    data[:, 5, :] = 0
    data[:, 0, 5] = 3000
    head = np.zeros((npix, npix), bool)
    head[1:4, 1:4] = True
    return data, head


def test_detrended_variance_ignores_unfitted_frames_and_the_line():
    rng = np.random.default_rng(1)
    noise = rng.normal(0, 3, (50, 4))
    t = np.arange(50)[:, None]
    series = 100 + 7.0 * t + noise
    series[: quality.FITTED_FROM] = 1e6  # never fitted, never counted
    fitted = noise[quality.FITTED_FROM :]
    x = np.arange(fitted.shape[0])
    want = [np.mean((f - np.polyval(np.polyfit(x, f, 1), x)) ** 2) for f in fitted.T]
    assert np.allclose(quality.detrended_variance(series), want, rtol=1e-10)
    assert np.allclose(quality.detrended_variance(100 + 7.0 * t + 0 * noise), 0, atol=1e-9)


def test_padding_is_never_in_the_head_and_the_map_is_nan_there():
    rng = np.random.default_rng(2)
    data, head = head_stack(rng)
    means = data[quality.FITTED_FROM :].mean(axis=0)
    var = quality.detrended_variance(data)
    threshold = quality.in_head_threshold(means)
    assert 10 * 2 < threshold < 1000  # above the background, below the head
    assert np.array_equal(quality.in_head(means, var, threshold), head)  # the bright constant voxel is out

    after = data.copy()
    after[:, head] = data[:, head] - 0.5 * (data[:, head] - data[:, head].mean(axis=0))  # half the fluctuation
    removed = quality.variance_removed_map(data, after)
    assert np.allclose(removed[head], 0.75)
    assert np.isnan(removed[5]).all() and np.isnan(removed[0, 5])


def test_run_variance_removed_streams_the_stacks_as_the_arrays_say(tmp_path):
    """Slice-major onefile stacks; a slice of padding only; the median over the whole head."""
    rng = np.random.default_rng(3)
    nframes, npix, nslc = 40, 6, 3
    before, after, heads = [], [], []
    for isl in range(nslc):
        data, head = head_stack(rng, nframes, npix)
        if isl == 2:
            data[:] = 0
            head[:] = False
        out = data.copy()
        out[:, head] = data[:, head] - (0.2 + 0.2 * isl) * (data[:, head] - data[:, head].mean(axis=0))
        before.append(np.round(data))
        after.append(np.round(out))
        heads.append(head)
    np.array(before, dtype=np.int16).tofile(tmp_path / "before.img")
    np.array(after, dtype=np.int16).tofile(tmp_path / "after.img")

    want = np.median(np.concatenate([quality.variance_removed_map(b, a)[h] for b, a, h in zip(before, after, heads)]))
    median, count = quality.run_variance_removed(tmp_path / "before.img", tmp_path / "after.img", npix, nslc, nframes)
    assert count == 18 and median == pytest.approx(want, rel=1e-12)
    (tmp_path / "short.img").write_bytes((tmp_path / "after.img").read_bytes()[:-2])
    with pytest.raises(ValueError, match="incomplete"):
        quality.run_variance_removed(tmp_path / "before.img", tmp_path / "short.img", npix, nslc, nframes)


def _fit_out(y, nuisance, keep):
    """Least squares of y on [keep | nuisance] over the fitted frames, the nuisance part subtracted."""
    f = quality.FITTED_FROM
    x = np.column_stack([keep, nuisance])
    beta = np.linalg.lstsq(x, y[f:], rcond=None)[0]
    out = y.copy()
    out[f:] -= nuisance @ beta[keep.shape[1] :]
    return out


@pytest.mark.parametrize("method, nframes", [("regress", 40), ("phase", 60), ("both", 60), ("both", 200)])
def test_chance_level_is_what_pure_noise_loses_to_the_same_fits(method, nframes):
    rng = np.random.default_rng(nframes)
    n = nframes - quality.FITTED_FROM
    noise = rng.standard_normal((nframes, 4000))
    t = np.arange(n, dtype=float)
    line = np.column_stack([np.ones(n), t])
    y = noise
    # Each tool in turn with regressors of its own, as the method runs them.
    for p, k in quality.fitted_terms(method).values():
        y = _fit_out(y, rng.standard_normal((n, k)), line if p - k == 2 else np.empty((n, 0)))
    removed = 1 - quality.detrended_variance(y) / quality.detrended_variance(noise)
    chance = quality.chance_level(method, nframes)
    assert removed.mean() == pytest.approx(chance, rel=0.05)
    # The median a run reports sits a little below the mean of this skewed share.
    assert chance * 0.75 < np.median(removed) <= chance


def test_frames_and_terms_of_each_method():
    assert quality.fitted_terms("both") == {"phasecorr": (10, 8), "physregr": (6, 4)}
    assert quality.fitted_terms("regress") == {"physregr": (6, 4)}
    assert [quality.min_frames(m) for m in ("phase", "regress", "both")] == [53, 33, 53]
    assert quality.chance_level("regress", 33) == pytest.approx(4 / 28)
    assert quality.chance_level("both", 53) == pytest.approx(1 - (1 - 8 / 48) * (1 - 4 / 48))
    with pytest.raises(ValueError):
        quality.fitted_terms("none")


SHIFTS = [20.5 * j for j in range(1, 20)]  # a recording of 410 s
CLEAN = {"ImplausibleIntervalsShare": 0.01, "UntrustworthyShare": 0.02, "HeartRateMedian": 68.0,
         "BeatCoverage": 0.97, "LongestBeatGap": 1.4, "CardiacKindSuspected": None,
         "RespirationFlatShare": 0.0, "VarianceRemoved": 0.4, "VarianceRemovedChance": 0.2,
         "VarianceRemovedNull": 0.25, "VarianceRemovedNullP95": 0.3, "VarianceRemovedNullShifts": SHIFTS}


@pytest.mark.parametrize("key, value, says", [
    ("ImplausibleIntervalsShare", 0.05, None),
    ("ImplausibleIntervalsShare", 0.0625, "6.2 % of the heartbeat intervals are implausible"),
    # Just past each threshold: a threshold moved either way changes one of the two rows.
    ("ImplausibleIntervalsShare", 0.0501, "5.0 % of the heartbeat intervals are implausible (more than 5.0 %)"),
    ("UntrustworthyShare", 0.10, None),
    ("UntrustworthyShare", 0.583, "58.3 % of the scan lies in untrustworthy stretches"),
    ("UntrustworthyShare", 0.1001, "10.0 % of the scan lies in untrustworthy stretches of the cardiac recording"
                                   " (more than 10.0 %)"),
    ("HeartRateMedian", 40.0, None),
    ("HeartRateMedian", 150.0, None),
    ("HeartRateMedian", 38.6, "median heart rate, 39 beats/min, is outside 40-150"),
    ("HeartRateMedian", 151.0, "median heart rate, 151 beats/min, is outside 40-150"),
    ("HeartRateMedian", None, "No heart rate could be measured"),
    ("BeatCoverage", 0.90, None),
    ("BeatCoverage", 0.8994, "Only 89.9 % of the scan lies in usual heartbeat intervals (less than 90.0 %)"),
    ("LongestBeatGap", 5.0, None),
    ("LongestBeatGap", 5.04, "The scan has 5.0 s without a heartbeat (more than 5 s)"),
    ("CardiacKindSuspected", "ecg", "looks like an ECG, not a pulse waveform: if it is, run the study with"
                                    " --cardiac ecg"),
    ("CardiacKindSuspected", "ppg", "looks like a pulse waveform, not an ECG: if it is, run the study with"
                                    " --cardiac ppg"),
    ("RespirationFlatShare", 0.10, None),
    ("RespirationFlatShare", 0.25, "respiration is flat over 25.0 % of the scan"),
    ("RespirationFlatShare", 0.1001, "respiration is flat over 10.0 % of the scan (more than 10.0 %)"),
    # The null, not pure noise, is what the share removed must beat.
    ("VarianceRemoved", 0.3, "removed 30.0 % of the variance inside the head, no more than it removes with the"
                             " recording shifted in time against the images (30.0 %, the 95th percentile of 19"),
    ("VarianceRemoved", 0.3001, None),
    ("VarianceRemoved", 0.15, "removed 15.0 % of the variance"),
    ("VarianceRemoved", -0.632, "removed -63.2 % of the variance"),
    ("VarianceRemoved", None, "could not be measured"),
    # Fewer or closer shifts are said beside the null (its note), not warned about.
    ("VarianceRemovedNullShifts", [20.0 * j for j in range(1, 20)], None),
    ("VarianceRemovedNullShifts", SHIFTS[:18], None),
    ("VarianceRemovedNullShifts", [16.5 * j for j in range(1, 20)], None),
])
def test_each_rule_warns_past_its_threshold_only(key, value, says):
    assert quality.warnings(CLEAN) == []
    got = quality.warnings({**CLEAN, key: value})
    if says is None:
        assert got == []
    else:
        assert len(got) == 1 and says in got[0], got


def test_quality_control_takes_the_recordings_report_for_the_tools_that_ran():
    report = {"BeatsDetected": 140, "HeartRateMedian": 70.5, "HeartRateP05": 61.0, "HeartRateP95": 80.0,
              "ImplausibleIntervalsShare": 0.2, "ImplausibleIntervals": [3, 4], "UntrustworthyShare": 0.0,
              "Untrustworthy": [], "CleanupInserted": {"physregr": 1, "phasecorr": 2},
              "CleanupDropped": {"physregr": 0, "phasecorr": 3}, "RespirationFlatShare": 0.0,
              "CardiacKind": "ppg", "Inverted": False, "LongestBeatGap": 1.2, "BeatCoverage": 0.99,
              "CardiacKindSuspected": None, "ScanStart": 12.5}
    qc = quality.quality_control("regress", 60, report, 0.3)
    assert set(qc) == QC_KEYS
    assert qc["CleanupInserted"] == {"physregr": 1} and qc["CleanupDropped"] == {"physregr": 0}
    assert qc["VarianceRemovedChance"] == quality.chance_level("regress", 60)
    assert len(qc["Warnings"]) == 1 and "20.0 % of the heartbeat intervals" in qc["Warnings"][0]
    both = quality.quality_control("both", 60, report, math.nan)
    assert both["CleanupDropped"] == {"phasecorr": 3, "physregr": 0}
    assert both["VarianceRemoved"] is None  # JSON has no NaN
    with pytest.raises(ValueError, match="RespirationFlatShare"):
        quality.quality_control("both", 60, {k: v for k, v in report.items() if k != "RespirationFlatShare"}, 0.3)


def physconv_report(programs, tmp_path, pulse_from_scan_start) -> dict:
    """physconv's own --qc report on a simulated recording whose pulse, from the scan's start
    on, is what `pulse_from_scan_start(pulse, lead)` makes of it."""
    sim = simstudy.simulate(programs, tmp_path / "sim", seed=11)
    _, resp, pulse = simstudy.read_sections(sim.recording)
    lead = len(resp) * 0.04 - sim.nframes * simstudy.TR
    pulse = pulse_from_scan_start(list(pulse), lead)
    breath = [resp[min(k // 4, len(resp) - 1)] for k in range(len(pulse))]
    table = tmp_path / "physio.tsv"
    table.write_text("".join(f"{c}\t{b}\n" for c, b in zip(pulse, breath)), encoding="ascii")
    simstudy.write_json(tmp_path / "physio.json", {"SamplingFrequency": 100, "StartTime": -lead,
                                                   "Columns": ["cardiac", "respiratory"]})
    r = simstudy.run([programs.physconv, "-p", "A", "-k", "ppg", "--qc", tmp_path / "qc.json", "--", table,
                      tmp_path / "physio.json", sim.nframes, simstudy.TR, tmp_path / "recording"])
    assert r.returncode == 0, r.stderr
    return json.loads((tmp_path / "qc.json").read_text())


def sensor_off_in_scan(pulse, lead):
    at = lambda t: int(round((lead + t) / 0.01))  # noqa: E731
    pulse[at(30):at(45)] = [pulse[at(30)]] * (at(45) - at(30))
    return pulse


def flat_from_scan_start(pulse, lead):
    k = int(round(lead / 0.01))
    return pulse[:k] + [pulse[k]] * (len(pulse) - k)


@pytest.mark.parametrize("damage, says", [
    (lambda pulse, lead: pulse, []),
    (sensor_off_in_scan, ["of the scan lies in untrustworthy stretches", "usual heartbeat intervals",
                          "s without a heartbeat"]),
    (flat_from_scan_start, ["No heart rate could be measured", "of the scan lies in untrustworthy stretches",
                            "usual heartbeat intervals", "120.0 s without a heartbeat"]),
])
def test_physconvs_own_report_gives_the_warnings(programs, tmp_path, damage, says):
    report = physconv_report(programs, tmp_path, damage)
    qc = quality.quality_control("both", simstudy.NFRAMES, report, 0.5)
    # Only the recording's rules: the variance removed is not this test's.
    got = [w for w in qc["Warnings"] if "variance" not in w]
    assert len(got) == len(says), got
    for s in says:
        assert any(s in w for w in got), (s, got)
    assert not any("0 beats/min" in w for w in got)
    for u in qc["Untrustworthy"]:  # from the first volume, as BIDS times are
        assert -report["ScanStart"] <= u["Start"] < simstudy.NFRAMES * simstudy.TR


@pytest.mark.parametrize("shares, median, p95, says", [
    ([0.01 * k for k in range(19, 0, -1)], 0.10, 0.181, None),
    ([0.1, 0.3, 0.2, 0.5, 0.4], 0.3, 0.48, None),
    # Fewer than 5 shifts, or one that could not be measured: no null, and a warning.
    ([0.1, 0.2, 0.3, 0.4], None, None, "too short to judge the variance removed against the same correction"
                                       " with the recording shifted in time: 4 shift(s) fit in it, 5 or more"),
    ([], None, None, "0 shift(s) fit in it"),
    ([0.1, 0.3, 0.2, 0.5, None, 0.4], None, None, "6 shift(s) fit in it"),
])
def test_the_null_is_the_median_and_95th_percentile_of_its_shifts(shares, median, p95, says):
    report = {"BeatsDetected": 140, "HeartRateMedian": 70.5, "HeartRateP05": 61.0, "HeartRateP95": 80.0,
              "ImplausibleIntervalsShare": 0.0, "UntrustworthyShare": 0.0, "CleanupInserted": {"physregr": 0},
              "CleanupDropped": {"physregr": 0}, "RespirationFlatShare": 0.0, "ScanStart": 10.0,
              "Untrustworthy": [], "LongestBeatGap": 1.0, "BeatCoverage": 1.0, "CardiacKindSuspected": None}
    shifts = [21.0 * j for j in range(1, len(shares) + 1)]
    null = {"Slices": [3, 7], "Shifts": shifts, "Shares": shares}
    qc = quality.quality_control("regress", 200, report, 0.9, null)
    assert set(qc) == QC_KEYS | {"VarianceRemovedSlices", "VarianceRemovedNull", "VarianceRemovedNullP95",
                                 "VarianceRemovedNullShifts", "VarianceRemovedNullShares",
                                 "VarianceRemovedNullNote"}
    assert qc["VarianceRemovedSlices"] == [3, 7] and qc["VarianceRemovedNullShifts"] == shifts
    assert qc["VarianceRemovedNullShares"] == shares
    assert qc["VarianceRemovedNull"] == pytest.approx(median) and qc["VarianceRemovedNullP95"] == pytest.approx(p95)
    said = [w for w in qc["Warnings"] if "shift" in w]
    if says is None:
        # 0.9 removed lies above the null; fewer than 19 shifts are said beside it, not warned about.
        assert said == []
        note = qc["VarianceRemovedNullNote"]
        assert note is None if len(shares) == 19 else f"null rests on {len(shares)} shifts of it 21.0 s apart" in note
    else:
        assert len(said) == 1 and says in said[0], said
    # The run's share at the null's 95th percentile is no better than the shifted recording's.
    if p95 is not None:
        at = quality.quality_control("regress", 200, report, qc["VarianceRemovedNullP95"], null)["Warnings"]
        assert any("no more than it removes with the recording shifted" in w for w in at)


@pytest.mark.parametrize("shifts, says", [
    ([20.0 * j for j in range(1, 20)], None),
    (SHIFTS[:18], "the null rests on 18 shifts of it 20.5 s apart, not 19 shifts 20 s"),
    ([16.5 * j for j in range(1, 20)], "the null rests on 19 shifts of it 16.5 s apart"),
])
def test_a_short_null_says_so(shifts, says):
    note = quality.null_note(shifts)
    assert note is None if says is None else says in note


def test_the_sample_spreads_over_the_slices_inside_the_head():
    mask = np.zeros((12, 2, 2), bool)
    mask[2:11, 0, 0] = True  # slices 2..10 hold the head
    head = quality.Head(np.zeros(mask.shape), np.ones(mask.shape), mask)
    assert head.slices() == list(range(2, 11))
    assert quality.sample_slices(head, 4) == [3, 5, 7, 9]
    assert quality.sample_slices(head, 9) == list(range(2, 11))
    assert quality.sample_slices(head, 1) == [6]


def test_share_removed_reads_a_packed_sample_as_the_whole_run(tmp_path):
    """The null's corrected sample holds its slices alone: the same voxels give the same share."""
    rng = np.random.default_rng(4)
    nframes, npix, nslc = 40, 6, 4
    before = np.array([head_stack(rng, nframes, npix)[0] for _ in range(nslc)])
    after = before.copy()
    for isl in range(nslc):
        after[isl, :, 1:4, 1:4] = before[isl, :, 1:4, 1:4] * (1 - 0.1 * isl) + 100 * isl
    np.round(before).astype(np.int16).tofile(tmp_path / "before.img")
    np.round(after).astype(np.int16).tofile(tmp_path / "after.img")
    np.round(after[[1, 3]]).astype(np.int16).tofile(tmp_path / "packed.img")
    head = quality.read_head(tmp_path / "before.img", npix, nslc, nframes)
    whole = quality.share_removed(head, [1, 3], tmp_path / "after.img", npix, nframes)
    assert quality.share_removed(head, [1, 3], tmp_path / "packed.img", npix, nframes, packed=True) == whole
    assert whole[1] == 18 and whole != quality.share_removed(head, [0, 1], tmp_path / "after.img", npix, nframes)
    assert quality.run_variance_removed(tmp_path / "before.img", tmp_path / "after.img", npix, nslc, nframes,
                                        [1, 3]) == whole
