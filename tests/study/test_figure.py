"""The figure's data: what it draws must be the run's own recording, report, series and stacks."""
import json
from types import SimpleNamespace

import numpy as np
import pytest

from conftest import need_modules
from simstudy import read_sections, run

# Enough frames for every method's fits to be trusted.
NPIX, NSLC, NFRAMES, TR = 8, 3, 60, 2.0

REPORT = ["Using PPG Trigs", "average HR = 71 beats/min", "time0 = 3.000"]
# Two doubted intervals and one untrustworthy stretch, on the recording's own time axis.
IMPLAUSIBLE = [2, 5]
UNTRUSTWORTHY = {"Start": 20.0, "Length": 4.5, "Reason": "flat"}


def simulate_and_correct(programs, folder, nframes):
    """A simulated run (head and padding, recording with its pulse waveform) corrected by the
    regression tool, with its series written beside the recording."""
    sim = SimpleNamespace(stack=folder / "sim.img", recording=folder / "sim.phys")
    tail = [sim.recording, nframes, NSLC, TR]
    for words in ([programs.simulate, "-p", "a", "-P", "-N", NPIX, "-s", 31, sim.stack, *tail],
                  [programs.physregr, "-N", NPIX, sim.stack, folder / "after.img", *tail],
                  [programs.physregr, "-N", NPIX, "-e", sim.stack, folder / "unwritten.img", *tail]):
        r = run(words)
        assert r.returncode == 0, r.stdout + r.stderr
    return sim


@pytest.fixture(scope="module")
def corrected(programs, tmp_path_factory):
    """A corrected simulated run and the recording's report as physconv gives it."""
    folder = tmp_path_factory.mktemp("figure")
    sim = simulate_and_correct(programs, folder, NFRAMES)
    triggers, resp, pulse = read_sections(sim.recording)
    # Today's recording: the triggers and respiration only, the waveform in a file of its own.
    (folder / "triggers-only").write_text("\n".join(map(str, [*triggers, -9999, *resp])) + "\n")
    (folder / "cardiac.txt").write_text("".join(f"{v}\n" for v in pulse))
    (folder / "qc.json").write_text(json.dumps({
        "BeatsDetected": len(triggers), "HeartRateMedian": 71.0, "HeartRateP05": 60.0, "HeartRateP95": 80.0,
        "ImplausibleIntervalsShare": 2 / (len(triggers) - 1), "ImplausibleIntervals": IMPLAUSIBLE,
        "UntrustworthyShare": UNTRUSTWORTHY["Length"] / (NFRAMES * TR), "Untrustworthy": [UNTRUSTWORTHY],
        "CleanupInserted": {"physregr": 0, "phasecorr": 2}, "CleanupDropped": {"physregr": 0, "phasecorr": 0},
        "RespirationFlatShare": 0.2, "CardiacKind": "ppg", "Inverted": False}))
    return folder, sim, np.array(triggers), np.array(pulse, dtype=float)


def load(folder, sim, recording=None, nframes=NFRAMES, **extra):
    from physcorr_study import figure

    return figure.load(recording=recording or sim.recording, profile="A", nframes=nframes, TR=TR, nslc=NSLC,
                       npix=NPIX, series=sim.recording.with_name(sim.recording.name + ".rvhr"),
                       regressors=sim.recording.with_name(sim.recording.name + ".rvhrx"), before=sim.stack,
                       after=folder / "after.img", report_lines=REPORT, **extra)


def drawn(d):
    from physcorr_study import figure

    fig = figure.draw(d, "sub-01_task-rest")
    axes = {a.get_gid(): a for a in fig.axes if a.get_gid()}
    lines = {l.get_gid(): l for a in fig.axes for l in a.lines if l.get_gid()}
    return fig, axes, lines


def test_maps_leave_out_the_padding_and_share_one_scale(corrected):
    need_modules("matplotlib", "numpy")
    folder, sim, _, _ = corrected
    d = load(folder, sim)
    stack = np.fromfile(sim.stack, dtype=np.int16).reshape(NSLC, NFRAMES, NPIX, NPIX)
    # The simulator's padding sits at 40, its head at 850 and more.
    padding = stack[d.slice_shown].mean(axis=0) < 400
    assert padding.any() and not padding.all()
    for image in (d.tsd_before, d.tsd_after, d.removed_map):
        assert np.array_equal(np.isnan(image), padding)
    head = ~padding
    assert np.allclose(d.removed_map[head], 1 - d.tsd_after[head] ** 2 / d.tsd_before[head] ** 2)

    fig, axes, _ = drawn(d)
    before, after = axes["tsd before"].images[0], axes["tsd after"].images[0]
    assert before.get_clim() == after.get_clim()
    low, high = before.get_clim()
    pooled = np.concatenate([d.tsd_before[head], d.tsd_after[head]])
    assert pooled.min() <= low < high <= pooled.max()
    low, high = axes["variance removed"].images[0].get_clim()
    assert low == -high > -1  # centred on nothing removed
    # The maps hold the head's rows and columns only, in the slice's own voxel coordinates.
    rows, cols = np.flatnonzero(head.any(axis=1)), np.flatnonzero(head.any(axis=0))
    box = np.ix_(np.arange(rows[0], rows[-1] + 1), np.arange(cols[0], cols[-1] + 1))
    assert padding[box].size < padding.size
    for gid, image in (("tsd before", d.tsd_before), ("tsd after", d.tsd_after), ("variance removed", d.removed_map)):
        shown = axes[gid].images[0]
        assert np.array_equal(np.ma.filled(shown.get_array(), np.nan), image[box], equal_nan=True)
        assert tuple(shown.get_extent()) == (cols[0] - 0.5, cols[-1] + 0.5, rows[0] - 0.5, rows[-1] + 0.5)
        drawn_head = ~np.ma.getmaskarray(np.ma.masked_invalid(shown.get_array()))
        assert drawn_head.any(axis=0).all() and drawn_head.any(axis=1).all(), gid  # no column of padding


# (terms fitted, terms subtracted) of each tool the method runs
@pytest.mark.parametrize("method, fits", [("regress", [(6, 4)]), ("phase", [(10, 8)]), ("both", [(10, 8), (6, 4)])])
def test_variance_removed_is_said_with_its_chance_level(corrected, method, fits):
    need_modules("matplotlib", "numpy")
    folder, sim, _, _ = corrected
    d = load(folder, sim, method=method)
    # Frames 0-2 are left out of the fits; each tool removes k/(n - p + k) of pure noise, in turn.
    n = NFRAMES - 3
    chance = 1 - np.prod([1 - k / (n - p + k) for p, k in fits])
    assert d.chance == pytest.approx(chance)
    fig, _, _ = drawn(d)
    verdict = "\n".join(t.get_text() for t in fig.texts if t.get_gid() in ("verdict", "warnings"))
    assert f"detrended variance removed: {100 * d.share_removed:.1f} % (chance {100 * chance:.1f} %)" in verdict
    assert "in-head voxels" in verdict and "run's" in verdict
    assert ("not take this run as corrected" in verdict) == (d.share_removed <= chance)


def test_too_short_a_run_is_not_presented_as_corrected(programs, tmp_path):
    need_modules("matplotlib", "numpy")
    from physcorr_study import figure

    # 20 frames: the regression model trades the drift between its trend and a ramp-like
    # regressor, whatever share of the variance it then seems to remove.
    sim = simulate_and_correct(programs, tmp_path, 20)
    d = load(tmp_path, sim, nframes=20, method="regress")
    said = figure.verdict_lines(d)
    assert said[1].startswith("Only 20 frames, fewer than the") and "not take this run as corrected" in said[1]


def test_heart_rate_marks_what_the_recordings_report_doubts(corrected):
    need_modules("matplotlib", "numpy")
    folder, sim, triggers, _ = corrected
    d = load(folder, sim, qc=folder / "qc.json")
    t0 = d.scan_start
    beats = triggers * 0.01 - t0
    assert np.allclose(d.rate, 60 / np.diff(beats)) and np.allclose(d.rate_time, (beats[1:] + beats[:-1]) / 2)

    fig, axes, lines = drawn(d)
    ax = axes["heart rate"]
    assert np.array_equal(lines["rate"].get_ydata(), d.rate)
    assert ax.get_xlim() == (-t0, NFRAMES * TR)  # the whole recording, which ends with the scan
    spans = {p.get_gid(): p.get_xy()[:, 0] for p in ax.patches}
    assert (spans["scan"].min(), spans["scan"].max()) == (0, NFRAMES * TR)
    shaded = spans["untrustworthy"]
    start = UNTRUSTWORTHY["Start"] - t0
    assert (shaded.min(), shaded.max()) == pytest.approx((start, start + UNTRUSTWORTHY["Length"]))
    assert "(flat)" in [p for p in ax.patches if p.get_gid() == "untrustworthy"][0].get_label()
    marks = lines["implausible"]
    assert np.allclose(marks.get_xdata(), (beats[IMPLAUSIBLE] + beats[np.add(IMPLAUSIBLE, 1)]) / 2)
    # The beats drawn are not all the tools use when their own clean-up changes them.
    assert "phasecorr inserts 2 and drops 0" in ax.get_title() and "physregr" not in ax.get_title()
    # The report's warnings, as the run's sidecar words them, head the figure.
    verdict = next(t for t in fig.texts if t.get_gid() == "warnings").get_text()
    assert next(t for t in fig.texts if t.get_gid() == "warnings").get_color() == "tab:red"
    assert "The respiration is flat over 20.0 % of the scan" in verdict

    # Regression alone does not use the phase tool's clean-up.
    _, axes, _ = drawn(load(folder, sim, qc=folder / "qc.json", method="regress"))
    assert "inserts" not in axes["heart rate"].get_title()

    # Without the report nothing is shaded or marked.
    _, axes, lines = drawn(load(folder, sim))
    assert "implausible" not in lines
    assert [p.get_gid() for p in axes["heart rate"].patches] == ["scan"]


@pytest.mark.parametrize("source", ["waveform file", "recording's pulse section", "none"])
def test_detail_marks_beats_on_the_waveform(corrected, source):
    need_modules("matplotlib", "numpy")
    from physcorr_study import figure

    folder, sim, triggers, pulse = corrected
    extra = {"recording": folder / "triggers-only"} if source != "recording's pulse section" else {}
    if source == "waveform file":
        extra["waveform"] = folder / "cardiac.txt"
    d = load(folder, sim, **extra)
    _, axes, lines = drawn(d)
    start, end = figure.detail_window(d)
    assert end - start == figure.CARDIAC_DETAIL and start <= NFRAMES * TR / 2 <= end
    inside = (d.beats >= start) & (d.beats <= end)
    assert inside.sum() >= 10
    if source == "none":
        assert d.card.size == 0 and np.isnan(d.beat_values).all()
        return
    assert np.array_equal(d.card, pulse)
    beats = lines["beats"]
    assert np.allclose(beats.get_xdata(), triggers[inside] * 0.01 - d.scan_start)
    # Each mark sits on the waveform's own sample at the beat, not on a value between samples.
    assert np.array_equal(beats.get_ydata(), pulse[triggers[inside]])
    assert axes["cardiac detail"].get_xlim() == (start, end)


def test_series_spectrum_and_reproducible_svg(corrected, tmp_path):
    need_modules("matplotlib", "numpy")
    from physcorr_study import figure

    folder, sim, _, _ = corrected
    d = load(folder, sim, qc=folder / "qc.json", waveform=folder / "cardiac.txt")
    rv, hr = np.loadtxt(sim.recording.with_name(sim.recording.name + ".rvhr"), unpack=True)
    assert np.allclose(d.rv, rv) and np.allclose(d.hr, hr)
    fitted = NFRAMES - 3
    assert np.allclose(np.diff(d.frequency), 1 / (fitted * TR)) and d.frequency[-1] <= 1 / (2 * TR)

    fig, axes, lines = drawn(d)
    assert set(axes) >= {"respiration", "heart rate", "cardiac detail", "series", "regressors", "tsd before",
                         "tsd after", "variance removed", "spectrum"}
    assert axes["spectrum"].get_xlim() == (0, 1 / (2 * TR))
    assert np.array_equal(lines["spectrum before"].get_ydata(), d.power_before[1:])
    assert np.array_equal(lines["hr"].get_ydata(), d.hr)
    # Every axis has its unit; the respiration's time axis is the heart rate's, below it.
    for a in axes.values():
        labels = [b.get_xlabel() for b in a.get_shared_x_axes().get_siblings(a)]
        assert any("(" in l for l in labels) and "(" in a.get_ylabel(), a.get_gid()
    assert axes["respiration"].get_shared_x_axes().joined(axes["respiration"], axes["heart rate"])
    assert axes["respiration"].get_xlim() == axes["heart rate"].get_xlim()
    # One heart rate, physconv's median over the scan, and where the scan starts said in words.
    title = fig._suptitle.get_text()
    assert title.startswith("sub-01_task-rest") and "median heart rate 71 beats/min" in title
    assert "the scan starts 3.000 s after the recording's start" in title and "time0" not in title
    assert "average" not in title and "median 71 beats/min" in axes["heart rate"].get_title()

    figure.save(fig, tmp_path / "f.png", tmp_path / "f.svg")
    assert (tmp_path / "f.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    first_svg = (tmp_path / "f.svg").read_bytes()
    figure.save(drawn(d)[0], tmp_path / "f.png", tmp_path / "f.svg")
    assert (tmp_path / "f.svg").read_bytes() == first_svg, "the same run must draw the same SVG"


def test_long_traces_are_thinned_keeping_their_extremes():
    need_modules("matplotlib", "numpy")
    from physcorr_study import figure

    rng = np.random.default_rng(2)
    t = np.arange(60001) * 0.01
    y = rng.normal(size=t.size)
    y[31337] = 50
    tt, yy = figure.envelope(t, y, bins=2000)
    assert yy.size <= 2 * 2000 + 30 and np.all(np.diff(tt) > 0)
    assert yy.max() == 50 and yy.min() == y.min() and (tt[0], tt[-1]) == (t[0], t[-1])
    short = np.arange(100.0)
    assert figure.envelope(short, short)[1] is short


def test_rates_beyond_the_axis_are_drawn_on_its_edge_and_said_off_scale(corrected):
    need_modules("matplotlib", "numpy")
    from physcorr_study import figure

    folder, sim, _, _ = corrected
    d = load(folder, sim, qc=folder / "qc.json")
    d.rate[[7, 30]] = 400.0  # a missed beat's neighbour, a false beat
    d.rate[12] = 10.0
    fig, axes, lines = drawn(d)
    low, high = axes["heart rate"].get_ylim()
    above, below = lines["off scale above"], lines["off scale below"]
    assert np.array_equal(above.get_xdata(), d.rate_time[[7, 30]]) and set(above.get_ydata()) == {high}
    assert np.array_equal(below.get_xdata(), d.rate_time[[12]]) and set(below.get_ydata()) == {low}
    assert not above.get_clip_on()  # a mark on the edge is drawn whole
    assert above.get_label() == "off scale: 2 rate(s) above the axis, drawn at its edge (up to 400 beats/min)"
    assert below.get_label() == "off scale: 1 rate(s) below the axis, drawn at its edge (down to 10 beats/min)"
    # The legend, beside the panel, names them.
    legends = [t.get_text().replace("\n", " ") for a in fig.axes if a.get_legend() for t in a.get_legend().get_texts()]
    assert any("off scale: 2 rate(s) above" in t for t in legends)
    # Within the axis, nothing is said off scale.
    _, _, lines = drawn(load(folder, sim, qc=folder / "qc.json"))
    assert "off scale above" not in lines and "off scale below" not in lines


def test_one_count_of_intervals_and_no_warnings_said_in_words(corrected, tmp_path):
    need_modules("matplotlib", "numpy")
    from physcorr_study import figure

    folder, sim, _, _ = corrected
    report = json.loads((folder / "qc.json").read_text())
    # physconv's count of the intervals it judged, the one its shares are of.
    clean = {**report, "IntervalsJudged": 57, "ImplausibleIntervalsShare": 0.0, "ImplausibleIntervals": [],
             "UntrustworthyShare": 0.0, "Untrustworthy": [], "RespirationFlatShare": 0.0, "HeartRateMedian": None}
    (tmp_path / "qc.json").write_text(json.dumps(clean))
    d = load(folder, sim, qc=tmp_path / "qc.json")
    fig, axes, _ = drawn(d)
    assert "no heart rate measured" in fig._suptitle.get_text()
    said = {t.get_gid(): t for t in fig.texts}
    # The only warning left is the missing heart rate's.
    assert "warnings" in said and "No heart rate could be measured" in said["warnings"].get_text()

    (tmp_path / "qc.json").write_text(json.dumps({**clean, "HeartRateMedian": 71.0}))
    d = load(folder, sim, qc=tmp_path / "qc.json")
    fig, axes, _ = drawn(d)
    assert "from 57 intervals" in axes["heart rate"].get_title()
    said = {t.get_gid(): t for t in fig.texts}
    assert "warnings" not in said and said["no warnings"].get_text() == "No quality warnings."
    # The doubted intervals are counted once, against the same count.
    d = load(folder, sim, qc=folder / "qc.json")
    _, axes, lines = drawn(d)
    assert lines["implausible"].get_label() == f"{len(IMPLAUSIBLE)} implausible interval(s)"


def test_the_share_removed_stands_beside_its_null(corrected):
    need_modules("matplotlib", "numpy")
    from physcorr_study import quality

    folder, sim, _, _ = corrected
    whole = load(folder, sim)
    shifts = [20.0 * j for j in range(1, 8)]
    for shares, judged in (([0.01, 0.02, 0.03, 0.02, 0.01, 0.02, 0.03], False),
                           ([0.9, 0.95, 0.97, 0.99, 0.92, 0.93, 0.96], True)):
        null = {"Slices": [0, 2], "Shifts": shifts, "Shares": shares}
        d = load(folder, sim, null=null)
        # Measured on the null's sample of slices, not on the whole run.
        want = quality.run_variance_removed(sim.stack, folder / "after.img", NPIX, NSLC, NFRAMES, [0, 2])
        assert (d.share_removed, d.in_head_voxels) == want and d.in_head_voxels < whole.in_head_voxels
        fig, axes, lines = drawn(d)
        verdict = "\n".join(t.get_text() for t in fig.texts if t.get_gid() in ("verdict", "warnings")).replace(
            "\n", " ")
        assert f"Median over slices 0, 2: {d.in_head_voxels} in-head voxels" in verdict
        median, p95 = np.median(shares), np.percentile(shares, 95)
        assert (f"with the recording shifted in time: median {100 * median:.1f} %, 95th percentile "
                f"{100 * p95:.1f} % of 7 shifts") in verdict
        # Without the recording's report, the figure says itself what the null says of the run.
        assert ("not take this run as corrected" in verdict) == judged
        assert np.allclose(lines["null shares"].get_xdata(), shifts)
        assert np.allclose(lines["null shares"].get_ydata(), 100 * np.array(shares))
        assert lines["null p95"].get_ydata()[0] == pytest.approx(100 * p95)
        assert list(lines["run share"].get_xdata()) == [0] and lines["run share"].get_ydata()[0] == pytest.approx(
            100 * d.share_removed)
