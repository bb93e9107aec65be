"""The physiological regressors the study writes for a GLM of one's own: with and without
--regressors-only, what each setting redoes, and whether a GLM with the regressor images
takes out as much of the injected fluctuation as the correction in place does."""
import gzip
import json
import subprocess
import sys
from pathlib import Path

import pytest

import simstudy
from conftest import REPO, need_modules, tools_take_slice_times_file
from physcorr_study.steps import REGRESSOR_COLUMNS

COMMAND = REPO / "study" / "physcorr-study"
RUN = "sub-01_task-rest_run-1"
FUNC = Path("sub-01") / "func"
IMAGES = [f"{RUN}_desc-{c.replace('_', '')}_regressor.nii.gz" for c in REGRESSOR_COLUMNS]
TABLE, TABLE_JSON = f"{RUN}_desc-physio_timeseries.tsv", f"{RUN}_desc-physio_timeseries.json"
BOLD, SIDECAR = f"{RUN}_desc-physcorr_bold.nii.gz", f"{RUN}_desc-physcorr_bold.json"
FIGURE = Path("sub-01") / "figures" / f"{RUN}_desc-physio_bold.png"
# The images' figures that mean nothing when nothing was removed from the image.
VARIANCE_KEYS = ("VarianceRemoved", "VarianceRemovedNull", "VarianceRemovedNullP95")


def run_study(programs, bids: Path, out: Path, *extra) -> subprocess.CompletedProcess:
    words = [sys.executable, COMMAND, bids, out, "participant", "--programs", programs.build, *extra]
    return subprocess.run([str(w) for w in words], capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def env(programs):
    need_modules("snakemake", "matplotlib", "numpy", "nibabel")
    if not tools_take_slice_times_file(programs):
        pytest.skip("the correction tools have no -T timesfile option yet")
    return programs


def voxels(path: Path):
    import nibabel as nib
    import numpy as np

    return np.asanyarray(nib.load(str(path)).dataobj).astype(np.float64)


def test_regressors_only_writes_no_image_and_a_change_of_setting_redoes_the_run(env, tmp_path):
    import nibabel as nib
    import numpy as np

    ds, out = tmp_path / "ds", tmp_path / "out"
    simstudy.make_small(env, ds, tmp_path / "scratch", runs=1)
    func = out / FUNC

    # The default corrects and writes the regressors too; a table of an older version goes.
    func.mkdir(parents=True)
    (func / f"{RUN}_desc-physio_timeseries.tsv.gz").write_bytes(gzip.compress(b"1\t2\t3\t4\n"))
    r = run_study(env, ds, out)
    assert r.returncode == 0, r.stdout + r.stderr
    assert {p.name for p in func.iterdir()} == {BOLD, SIDECAR, TABLE, TABLE_JSON, *IMAGES}
    sidecar = json.loads((func / SIDECAR).read_text())
    meta = json.loads((func / TABLE_JSON).read_text())
    assert meta["QualityControl"] == sidecar["QualityControl"]
    assert isinstance(meta["QualityControl"]["VarianceRemoved"], float)
    assert meta["Parameters"] == sidecar["Parameters"] and meta["Parameters"]["RegressorsOnly"] is False
    assert "*_regressor.nii.gz" in (out / ".bidsignore").read_text().splitlines()

    # --regressors-only (at another reference) redoes it: no corrected image, nothing removed.
    r = run_study(env, ds, out, "--regressors-only", "--slice-time-ref", "0.25", "--keep-work", "-w",
                  tmp_path / "work")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "physcorr-study: 1 run(s) with regressors only (0 with warnings), 0 failed, 0 skipped" in r.stdout
    assert {p.name for p in func.iterdir()} == {TABLE, TABLE_JSON, *IMAGES}
    assert (out / FIGURE).read_bytes().startswith(b"\x89PNG")
    meta = json.loads((func / TABLE_JSON).read_text())
    qc = meta["QualityControl"]
    assert "VarianceRemoved" in qc and all(qc[k] is None for k in VARIANCE_KEYS if k in qc), qc
    assert qc["Warnings"] == [] and qc["BeatsDetected"] > 0, qc
    assert meta["Parameters"]["RegressorsOnly"] is True and meta["Parameters"]["SliceTimeReference"] == 0.25
    assert [p["Program"] for p in meta["Reports"]] == ["niistack split", "physconv", "physregressors", "physregr-a"]
    assert meta["Inputs"] and meta["SoftwareVersion"].startswith("physcorr-study ")
    # The review page takes the run's record from the table's sidecar, there being no image's.
    page = (out / "report.html").read_text()
    assert f"{FUNC}/{TABLE_JSON}" in page and f">{qc['BeatsDetected']}<" in page

    # The files are physregressors' own, given the run's slice times, the recording's quality
    # report, the reference and the run's geometry: made again by hand from the kept work.
    work = tmp_path / "work" / "runs" / RUN
    hand = tmp_path / "hand" / "run"
    hand.parent.mkdir()
    split = json.loads((work / "split" / "bold.img.json").read_text())
    made = simstudy.run([env.physregressors, "-p", "A", "-T", work / "split" / "bold.img.times",
                         "--slice-time-ref", "0.25", "--qc", work / "physio" / "qc.json",
                         "--like", ds / FUNC / f"{RUN}_bold.nii.gz", work / "physio" / "recording",
                         split["nframes"], split["nslc"], split["TR"], hand])
    assert made.returncode == 0, made.stderr
    assert (func / TABLE).read_bytes() == Path(f"{hand}_desc-physio_timeseries.tsv").read_bytes()
    header = (func / TABLE).read_text().splitlines()[0].split("\t")
    assert header[:8] == list(REGRESSOR_COLUMNS[:8]) and set(REGRESSOR_COLUMNS) < set(header)
    for name in IMAGES:
        got, want = nib.load(str(func / name)), nib.load(f"{hand}{name[len(RUN):]}")
        assert np.array_equal(voxels(func / name), np.asanyarray(want.dataobj).astype(np.float64)), name
        assert np.array_equal(got.affine, want.affine) and got.shape == want.shape

    # The same settings keep it; back to the default corrects it again.
    r = run_study(env, ds, out, "--regressors-only", "--slice-time-ref", "0.25")
    assert r.returncode == 0 and f"kept {RUN}: up to date" in r.stdout, r.stdout + r.stderr
    r = run_study(env, ds, out)
    assert r.returncode == 0 and "physcorr-study: 1 run(s) corrected" in r.stdout, r.stdout + r.stderr
    assert {p.name for p in func.iterdir()} == {BOLD, SIDECAR, TABLE, TABLE_JSON, *IMAGES}
    assert json.loads((func / TABLE_JSON).read_text())["Parameters"]["SliceTimeReference"] == 0.5


def injected_share_removed(injected, removed) -> float:
    """The share of the injected fluctuation's variance that `removed` (what came off the
    data) accounts for, over frames 3 on, a quadratic trend taken off both; voxels where
    nothing was injected left out. Arrays: (voxels, frames)."""
    import numpy as np

    frames = injected.shape[1]
    t = np.linspace(-1, 1, frames - 3)
    trend = np.stack([np.ones_like(t), t, t * t], axis=1)
    detrend = np.eye(frames - 3) - trend @ np.linalg.pinv(trend)
    inj = injected[:, 3:] @ detrend
    left = (injected[:, 3:] - removed[:, 3:]) @ detrend
    has = (inj * inj).sum(axis=1) > 0
    return 1.0 - float((left[has] ** 2).sum() / (inj[has] ** 2).sum())


def test_a_glm_with_the_regressor_images_removes_what_the_correction_does(env, tmp_path):
    """Per voxel an ordinary least-squares GLM on all frames: a quadratic trend and every
    regressor image's series of the voxel's slice. What its fit takes off the data must
    account for at least the share of the injected fluctuation that the correction in place
    (--method both) removes, less 0.05."""
    import numpy as np

    ds, out = tmp_path / "ds", tmp_path / "out"
    nframes = 120
    name, injected = simstudy.make_injected(env, ds, tmp_path / "scratch", seed=7, nframes=nframes)
    r = run_study(env, ds, out, "--method", "both")
    assert r.returncode == 0, r.stdout + r.stderr
    func = out / FUNC

    # Every array as (x, y, slice, frame), the NIfTI's own order.
    data = voxels(ds / FUNC / f"{name}_bold.nii.gz")
    corrected = voxels(func / BOLD)
    injected = injected.transpose(3, 2, 0, 1)
    regs = np.stack([voxels(func / image) for image in IMAGES], axis=-1)  # x, y, slice, frame, regressor
    t = np.linspace(-1, 1, nframes)
    trend = np.stack([np.ones_like(t), t, t * t], axis=1)
    fitted = np.zeros_like(data)
    for z in range(data.shape[2]):
        # Each slice's regressors are one series shared by all its voxels.
        series = regs[:, :, z].reshape(-1, nframes, len(IMAGES))
        assert np.allclose(series, series[0]), z
        design = np.concatenate([trend, series[0]], axis=1)
        y = data[:, :, z].reshape(-1, nframes).T
        beta, *_ = np.linalg.lstsq(design, y, rcond=None)
        # What the fit takes off beyond the trend: the trend itself goes with the detrending.
        fitted[:, :, z] = (design[:, 3:] @ beta[3:]).T.reshape(data.shape[0], data.shape[1], nframes)

    flat = lambda a: a.reshape(-1, nframes)  # noqa: E731
    glm = injected_share_removed(flat(injected), flat(fitted))
    in_place = injected_share_removed(flat(injected), flat(data - corrected))
    print(f"share of the injected fluctuation removed: GLM {glm:.3f}, correction in place {in_place:.3f}")
    assert in_place > 0.3, in_place  # the simulated run's physiology is there to be removed
    assert glm >= in_place - 0.05, (glm, in_place)
