"""The figure's data: what it draws must be the run's own recording, series and stacks."""
import numpy as np
import pytest

from conftest import need_modules

NPIX, NSLC, NFRAMES, TR = 4, 3, 12, 2.0
TRIGGERS = [55, 140, 230, 310, 402, 500, 577, 660, 745, 830, 921, 1001, 1090, 1180, 1260, 1350, 1432]
REPORT = ["Using PPG waveform", "average HR = 71 beats/min", "time0 = 3.000"]


@pytest.fixture
def run_files(tmp_path):
    """A profile-A recording that starts 3 s before a 24 s scan, the series files, and a
    stack before and after a correction that halves every voxel's fluctuation."""
    rng = np.random.default_rng(5)
    nresp = int(round((NFRAMES * TR + 3.0) / 0.04))
    resp = rng.integers(-500, 500, nresp)
    pulse = rng.integers(0, 1000, nresp * 4)
    rec = tmp_path / "recording"
    rec.write_text("\n".join(map(str, [*TRIGGERS, -9999, *resp, -8888, *pulse])) + "\n")
    (tmp_path / "s.rvhr").write_text("".join(f"{0.1 * f:f}  {-0.2 * f:f}\n" for f in range(NFRAMES)))
    (tmp_path / "s.rvhrx").write_text("".join(f"{0.3 * f:f}  {0.4 * f:f}\n" for f in range(NFRAMES)))
    mean = 1000
    before = rng.integers(-40, 40, (NSLC, NFRAMES, NPIX, NPIX)) * 2 + mean
    after = (before - mean) // 2 + mean
    before.astype(np.int16).tofile(tmp_path / "before.img")
    after.astype(np.int16).tofile(tmp_path / "after.img")
    return tmp_path, resp, pulse, before, after


def load(folder):
    from physcorr_study import figure

    return figure.load(recording=folder / "recording", profile="A", nframes=NFRAMES, TR=TR, nslc=NSLC, npix=NPIX,
                       series=folder / "s.rvhr", regressors=folder / "s.rvhrx", before=folder / "before.img",
                       after=folder / "after.img", report_lines=REPORT)


def test_figure_data_are_the_runs_own(run_files):
    need_modules("matplotlib", "numpy")
    folder, resp, pulse, before, after = run_files
    d = load(folder)
    beats = np.array(TRIGGERS) * 0.01 - 3.0
    assert d.scan_start == pytest.approx(3.0) and d.scan_length == NFRAMES * TR
    assert np.allclose(d.beats, beats, rtol=0, atol=1e-12)
    assert np.allclose(d.rate, 60 / np.diff(beats)) and np.allclose(d.rate_time, (beats[1:] + beats[:-1]) / 2)
    assert d.resp_time[0] == pytest.approx(-3.0) and d.resp_time[-1] == pytest.approx(NFRAMES * TR - 0.04)
    assert np.array_equal(d.resp, resp) and np.array_equal(d.card, pulse)
    assert np.allclose(d.rv, 0.1 * np.arange(NFRAMES)) and np.allclose(d.hr_regressor, 0.4 * np.arange(NFRAMES))
    middle = NSLC // 2
    assert d.slice_shown == middle
    assert np.allclose(d.tsd_before, before[middle].std(axis=0)) and np.allclose(d.tsd_after, after[middle].std(axis=0))
    # Halved fluctuations keep a quarter of the variance.
    assert d.share_removed == pytest.approx(0.75)
    assert (d.average_hr, d.time0) == ("71 beats/min", "3.000")


def test_drawn_figure_marks_the_recordings_beats(run_files, tmp_path):
    need_modules("matplotlib", "numpy")
    from physcorr_study import figure

    d = load(run_files[0])
    fig = figure.draw(d, "sub-01_task-rest")
    axes = {a.get_gid(): a for a in fig.axes if a.get_gid()}
    assert set(axes) >= {"respiration", "cardiac", "heart rate", "series", "regressors", "tsd before", "tsd after"}
    lines = {l.get_gid(): l for a in fig.axes for l in a.lines if l.get_gid()}
    assert np.array_equal(lines["beats"].get_xdata(), d.beats)
    assert np.array_equal(lines["rate"].get_ydata(), d.rate)
    assert np.array_equal(lines["hr"].get_ydata(), d.hr)
    for gid in ("respiration", "cardiac", "heart rate"):
        window = [p for p in axes[gid].patches if p.get_gid() == "scan"]
        assert len(window) == 1
        xs = window[0].get_xy()[:, 0]
        assert (xs.min(), xs.max()) == (0, NFRAMES * TR)
    for a in axes.values():
        assert "(" in a.get_xlabel() and "(" in a.get_ylabel(), a.get_gid()  # every axis has its unit
    title = fig._suptitle.get_text()
    assert title.startswith("sub-01_task-rest") and "average HR = 71 beats/min" in title and "time0 = 3.000 s" in title
    assert "75.0 %" in axes["tsd after"].get_title()

    figure.save(fig, tmp_path / "f.png", tmp_path / "f.svg")
    assert (tmp_path / "f.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    first_svg = (tmp_path / "f.svg").read_bytes()
    figure.save(figure.draw(d, "sub-01_task-rest"), tmp_path / "f.png", tmp_path / "f.svg")
    assert (tmp_path / "f.svg").read_bytes() == first_svg, "the same run must draw the same SVG"
