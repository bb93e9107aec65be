"""physcorr-study on a simulated study: two subjects, one with three runs (one of them with
its cardiac sensor off for a while), a run with a damaged recording, one without a
recording and one too short; folder names with spaces, quotes and braces."""
import hashlib
import json
import subprocess
import sys
from pathlib import Path

import pytest

import simstudy
from conftest import REPO, need_modules, tools_take_slice_times_file
from physcorr_study.guard import default_work_dir
from physcorr_study.steps import REGRESSOR_COLUMNS, regressor_image_suffix

COMMAND = REPO / "study" / "physcorr-study"


def run_study(programs, bids: Path, out: Path, *extra) -> subprocess.CompletedProcess:
    words = [sys.executable, COMMAND, bids, out, "participant", "--programs", programs.build, *extra]
    return subprocess.run([str(w) for w in words], capture_output=True, text=True, timeout=600)


def snapshot(out: Path) -> dict:
    """Every derivative's bytes and modification time; the logs and the lock left out."""
    return {
        p.relative_to(out).as_posix(): (p.stat().st_mtime_ns, hashlib.sha256(p.read_bytes()).hexdigest())
        for p in sorted(out.rglob("*"))
        if p.is_file() and p.relative_to(out).parts[0] not in ("logs", ".physcorr-study.lock")
    }


@pytest.fixture(scope="module")
def env(programs):
    need_modules("snakemake", "matplotlib", "numpy", "nibabel")
    if not tools_take_slice_times_file(programs):
        pytest.skip("the correction tools have no -T timesfile option yet")
    return programs


@pytest.fixture(scope="module")
def study(env, tmp_path_factory):
    top = tmp_path_factory.mktemp("study")
    s = simstudy.make_study(env, top / 'raw "data" {x}', top / "scratch")
    out = top / "derivatives {y}' here"
    first = run_study(env, s.root, out, "--cores", "2")
    before = snapshot(out)
    second = run_study(env, s.root, out, "--cores", "2")
    return s, out, first, second, before, snapshot(out), top


@pytest.fixture(scope="module")
def by_hand(env, study, tmp_path_factory):
    """The hand correction of each good run and method, made when first asked for."""
    s = study[0]
    made = {}
    folder = tmp_path_factory.mktemp("hand")

    def get(name, method):
        if (name, method) not in made:
            g = next(g for g in s.good if g.name == name)
            made[name, method] = simstudy.correct_by_hand(env, g, method, folder / f"{name}-{method}")
        return made[name, method]

    return get


def summary_lines(result: subprocess.CompletedProcess) -> list[str]:
    """The summary: the last lines of standard output, from the counts on, without the
    engine log's line."""
    lines = result.stdout.splitlines()
    lines = lines[max(i for i, l in enumerate(lines) if l.startswith("physcorr-study: ")):]
    return [l for l in lines if not l.startswith("engine log: ")]


def engine_log(result: subprocess.CompletedProcess) -> Path | None:
    said = [l for l in result.stdout.splitlines() if l.startswith("engine log: ")]
    return Path(said[0][len("engine log: "):]) if said else None


def quality(out: Path, g) -> dict:
    return json.loads((out / g.deriv_dir / f"{g.name}_desc-physcorr_bold.json").read_text())["QualityControl"]


def test_summary_names_each_run_not_plainly_corrected_and_the_status_is_1(study):
    s, out, first, *_ = study
    assert first.returncode == 1, first.stdout + first.stderr
    lines = summary_lines(first)
    assert lines[0] == f"physcorr-study: 4 run(s) corrected (1 with warnings), 1 failed, 2 skipped; derivatives in {out}"
    said = quality(out, next(g for g in s.good if g.name == s.sensor_off))["Warnings"]
    assert said and lines[1 : 1 + len(said)] == [f"warning: {s.sensor_off}: {w}" for w in said]
    lines = lines[1 + len(said) :]
    assert len(lines) == 3, lines
    assert lines[0].startswith(f"FAILED {s.damaged}: physconv ended with status 1") and "'n/a?' is not a number" in lines[0]
    assert lines[1:] == [
        f"skipped sub-02/ses-1/func/{s.without_recording}_bold.nii.gz: "
        "no physiological recording (_physio.tsv.gz) with the run's entities",
        f"skipped sub-02/ses-1/func/{s.short}_bold.nii.gz: {simstudy.SHORT_FRAMES} frame(s), too few for --method "
        "both: it needs 53 or more (5 fitted frames per fitted term; frames 0-2 are never fitted)"]
    for name in (s.damaged, s.without_recording, s.short):
        assert not list(out.rglob(f"{name}_desc-*")), name
    # One job per run, each step on a line of its own with its time, kept in the engine's log.
    log = engine_log(first).read_text()
    assert engine_log(first).parent == out / "logs"
    for g in s.good:
        for step in ("niistack split", "physconv", "correction", "niistack join and series table", "figure"):
            assert f"{g.name}: {step} done in " in log, (g.name, step)
    assert "rule run:" in log and "rule split" not in log


@pytest.mark.parametrize("name", ["sub-01_task-rest_run-1", "sub-01_task-rest_run-2", "sub-02_ses-1_task-motor"])
def test_derivative_holds_the_hand_correction(study, by_hand, name):
    import nibabel as nib
    import numpy as np

    s, out, *_ = study
    g = next(g for g in s.good if g.name == name)
    got = nib.load(str(out / g.deriv_dir / f"{name}_desc-physcorr_bold.nii.gz"))
    want = nib.load(str(by_hand(name, "both")))
    assert got.get_data_dtype() == want.get_data_dtype() == np.int16
    assert np.array_equal(np.asanyarray(got.dataobj), np.asanyarray(want.dataobj))
    assert np.array_equal(got.affine, want.affine)

    # The regressors table: a header row, then a row per frame (test_regressors holds its values).
    rows = (out / g.deriv_dir / f"{name}_desc-physio_timeseries.tsv").read_text().splitlines()
    assert rows[0].startswith("cardiac_cos1\t") and len(rows) == 1 + simstudy.NFRAMES

    sidecar = json.loads((out / g.deriv_dir / f"{name}_desc-physcorr_bold.json").read_text())
    assert sidecar["Parameters"]["SliceTimes"].startswith(
        "from SliceTiming" if "SliceTiming" in g.sidecar else "sequential")
    assert sidecar.get("SliceTiming") == g.sidecar.get("SliceTiming")
    assert sidecar["RepetitionTime"] == simstudy.TR


def test_derivative_names_and_description(study):
    s, out, first, *_ = study
    files = {p for p in snapshot(out)}
    expected = {"dataset_description.json", "README.md", ".bidsignore", "report.html"}
    for g in s.good:
        sub = g.deriv_dir.split("/")[0]
        expected |= {f"{g.deriv_dir}/{g.name}_desc-physcorr_bold.nii.gz", f"{g.deriv_dir}/{g.name}_desc-physcorr_bold.json",
                     f"{g.deriv_dir}/{g.name}_desc-physio_timeseries.tsv",
                     f"{g.deriv_dir}/{g.name}_desc-physio_timeseries.json",
                     *(f"{g.deriv_dir}/{g.name}{regressor_image_suffix(c)}" for c in REGRESSOR_COLUMNS),
                     f"{sub}/figures/{g.name}_desc-physio_bold.png", f"{sub}/figures/{g.name}_desc-physio_bold.svg"}
    assert files == expected
    assert not [p for p in out.rglob("*") if p.is_symlink()]
    assert not default_work_dir(out.resolve()).exists()

    d = json.loads((out / "dataset_description.json").read_text())
    generated = d["GeneratedBy"][0]
    for key, want in [
        ("DatasetType", "derivative"),
        ("BIDSVersion", "1.8.0"),
        ("Name", 'Physiological noise correction of raw "data" {x}'),
    ]:
        assert d[key] == want, key
    assert generated == {"Name": "physcorr-study", "Version": "1.1.0"} and len(d["GeneratedBy"]) == 1

    g = s.good[1]
    sidecar = json.loads((out / g.deriv_dir / f"{g.name}_desc-physcorr_bold.json").read_text())
    assert sidecar["Sources"] == ["bids:raw:sub-01/func/" + p.name for p in (g.bold, g.physio, g.resp)]
    assert sidecar["Parameters"]["Method"] == "both" and sidecar["Parameters"]["PhysioProfile"] == "A"
    assert [r["Program"] for r in sidecar["Reports"]] == [
        "niistack split", "physconv", "physregressors", "physregr-a", "phasecorr-a", "physregr-a", "niistack join"]
    assert "average HR = " in " ".join(sidecar["Reports"][3]["Output"])
    assert sidecar["CommandLine"].startswith("physcorr-study ") and sidecar["CommandLine"].endswith("--cores 2")
    # Reports name dataset files by BIDS URI, intermediates relative to the run's work folder.
    split = sidecar["Reports"][0]["Arguments"]
    assert split[-2:] == ["bids:raw:sub-01/func/" + g.bold.name, "split/bold.img"]
    join = sidecar["Reports"][-1]["Arguments"]
    assert join[-2:] == ["correct/corrected.img", f"{g.deriv_dir}/{g.name}_desc-physcorr_bold.nii.gz"]
    # Standard error holds the programs' messages, not only errors: named for what it holds.
    assert all(list(r) == ["Program", "Arguments", "Output", "Messages", "ExitStatus"] for r in sidecar["Reports"])
    words = [w for r in sidecar["Reports"] for w in r["Arguments"] + r["Output"] + r["Messages"]]
    assert not [w for w in words if "/tmp" in w or str(out) in w or str(s.root) in w]
    numbers = sidecar["Parameters"]
    assert (numbers["TR"], numbers["Frames"], numbers["ImageSize"], numbers["Slices"]) == (
        simstudy.TR, simstudy.NFRAMES, simstudy.NPIX, simstudy.NSLC)
    assert [i["URI"] for i in sidecar["Inputs"]] == [
        "bids:raw:" + p for p in ["sub-01/func/" + g.bold.name, "task-rest_bold.json",
                                  "sub-01/func/" + g.physio.name, "sub-01/func/" + g.physio_json.name,
                                  "sub-01/func/" + g.resp.name, "sub-01/func/" + g.resp.name.replace(".tsv.gz", ".json")]]
    assert sidecar["Inputs"][0]["Size"] == g.bold.stat().st_size
    meta = json.loads((out / g.deriv_dir / f"{g.name}_desc-physio_timeseries.json").read_text())
    assert meta["QualityControl"] == sidecar["QualityControl"] and meta["Inputs"] == sidecar["Inputs"]
    assert meta["SamplingFrequency"] == 1 / simstudy.TR and set(REGRESSOR_COLUMNS) < set(meta["Columns"])


def test_quality_control_warns_of_the_sensor_trouble_only(study):
    s, out, *_ = study
    chance = 1 - (1 - 8 / (simstudy.NFRAMES - 5)) * (1 - 4 / (simstudy.NFRAMES - 5))
    for g in s.good:
        qc = quality(out, g)
        assert list(qc) == ["BeatsDetected", "HeartRateMedian", "HeartRateP05", "HeartRateP95",
                            "ImplausibleIntervalsShare", "UntrustworthyShare", "Untrustworthy", "LongestBeatGap",
                            "BeatCoverage", "CardiacKindSuspected", "CleanupInserted", "CleanupDropped",
                            "RespirationFlatShare", "VarianceRemoved", "VarianceRemovedChance", "VarianceRemovedSlices",
                            "VarianceRemovedNull", "VarianceRemovedNullP95", "VarianceRemovedNullShifts",
                            "VarianceRemovedNullShares", "VarianceRemovedNullNote", "Warnings"], g.name
        assert all(0 <= qc[k] <= 1 for k in ("ImplausibleIntervalsShare", "UntrustworthyShare", "RespirationFlatShare"))
        assert set(qc["CleanupInserted"]) == set(qc["CleanupDropped"]) == {"phasecorr", "physregr"}
        assert qc["VarianceRemovedChance"] == pytest.approx(chance)
        if g.name == s.sensor_off:
            # 40 s without a pulse, then 30 s of spikes, in a scan of 120 s.
            assert qc["UntrustworthyShare"] == pytest.approx(70 / 120, abs=0.1), qc
            assert any("of the scan lies in untrustworthy stretches" in w for w in qc["Warnings"]), qc
            # The flat 40 s have no beat: uncovered, and the scan's longest gap.
            assert qc["LongestBeatGap"] >= 40 and qc["BeatCoverage"] < 0.7, qc
            assert {u["Reason"] for u in qc["Untrustworthy"]} >= {"flat"}, qc
            assert min(u["Start"] for u in qc["Untrustworthy"]) == pytest.approx(20, abs=1), qc
        else:
            assert qc["Warnings"] == [], (g.name, qc)
            assert qc["VarianceRemoved"] > qc["VarianceRemovedChance"] and 50 < qc["HeartRateMedian"] < 100


def test_second_invocation_changes_nothing(study):
    s, out, first, second, before, after, _ = study
    # The review page names the run tried again and the new engine log: like the log of
    # invocations, it is written again (test_report holds what it says).
    assert {k: v for k, v in after.items() if k != "report.html"} == \
        {k: v for k, v in before.items() if k != "report.html"}
    assert second.returncode == 1
    # Only the failed run is tried again; the others are kept, as the summary says.
    lines = summary_lines(second)
    assert lines[0].startswith("physcorr-study: 0 run(s) corrected (0 with warnings), 1 failed, 2 skipped")
    assert lines[1] == summary_lines(first)[-3] and lines[1].startswith(f"FAILED {s.damaged}: ")
    assert lines[2:-2] == [f"kept {g.name}: up to date" + (", with 3 warning(s) in its sidecar"
                                                            if g.name == s.sensor_off else "")
                           for g in sorted(s.good, key=lambda g: g.name)]
    assert second.stderr.splitlines().count("rule run:") == 1
    rows = (out / "logs" / "invocations.tsv").read_text().splitlines()
    assert len(rows) == 3 and rows[0].split("\t") == ["date", "version", "command_line", "corrected", "failed", "kept"]
    assert rows[2].split("\t")[4:] == [s.damaged, ",".join(g.name for g in s.good)]


def test_simulated_input_is_valid_bids(study):
    need_modules("bids_validator")
    from bids_validator import BIDSValidator

    root = study[0].root
    files = ["/" + p.relative_to(root).as_posix() for p in sorted(root.rglob("*")) if p.is_file()]
    assert len(files) > 15
    assert [f for f in files if not BIDSValidator().is_bids(f)] == []


def test_figures_are_pictures(study):
    s, out, *_ = study
    for g in s.good:
        sub = g.deriv_dir.split("/")[0]
        png = (out / sub / "figures" / f"{g.name}_desc-physio_bold.png").read_bytes()
        svg = (out / sub / "figures" / f"{g.name}_desc-physio_bold.svg").read_text()
        assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 20000
        assert "<svg" in svg and "</svg>" in svg


@pytest.mark.parametrize("method, keep", [("phase", True), ("regress", False)])
def test_each_method_gives_its_hand_correction(env, study, by_hand, method, keep):
    import nibabel as nib
    import numpy as np

    s, *_, top = study
    out = top / f"only-{method}"
    r = run_study(env, s.root, out, "--method", method, "--participant-label", "01", "--cores", "2",
                  *(["--keep-work", "-w", top / f"work-{method}"] if keep else []))
    assert r.returncode == 0, r.stdout + r.stderr
    for g in s.good[:2]:
        got = nib.load(str(out / g.deriv_dir / f"{g.name}_desc-physcorr_bold.nii.gz"))
        assert np.array_equal(np.asanyarray(got.dataobj), np.asanyarray(nib.load(str(by_hand(g.name, method))).dataobj))
        sidecar = json.loads((out / g.deriv_dir / f"{g.name}_desc-physcorr_bold.json").read_text())
        assert sidecar["Parameters"]["Method"] == method
    work = top / f"work-{method}" if keep else default_work_dir(out.resolve())
    kept = sorted(p.name for p in (work / "runs").glob("*/*"))
    sub01 = sum(1 for g in s.good if g.deriv_dir.startswith("sub-01/"))
    assert kept == (sorted(["correct", "null", "physio", "regressors", "split"] * sub01) if keep else [])
    assert not work.exists() or keep
    assert not (out / "sub-02").exists()


@pytest.mark.parametrize("words, says", [
    (["only_one"], "required"),
    (["{ds}", "{out}", "participant", "--cores", "0"], "--cores must be 1 or more"),
    (["{ds}", "{out}", "participant", "--method", "none"], "invalid choice"),
    (["{ds}", "{out}", "group"], "invalid choice"),
    (["{ds}/absent", "{out}", "participant"], "is not a folder"),
])
def test_bad_command_line_ends_with_status_1_and_writes_nothing(tmp_path, words, says):
    (tmp_path / "ds").mkdir()
    words = [w.format(ds=tmp_path / "ds", out=tmp_path / "out") for w in words]
    r = subprocess.run([sys.executable, str(COMMAND), *words], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and says in r.stderr, r.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("flag", [False, True])
def test_warnings_fail_the_study_only_when_asked(env, study, flag):
    """sub-01: three runs kept, one with warnings; nothing is redone, no engine started."""
    s, out, *_ = study
    r = run_study(env, s.root, out, "--participant-label", "01", "--cores", "2", *(["--fail-on-warning"] if flag else []))
    said = quality(out, next(g for g in s.good if g.name == s.sensor_off))["Warnings"]
    lines = summary_lines(r)
    clean = [f"kept {g.name}: up to date" for g in s.good[:2]]
    if flag:
        assert r.returncode == 1 and lines[0].startswith("physcorr-study: 0 run(s) corrected (0 with warnings), 1 failed, 0 skipped")
        assert lines[1:] == [f"FAILED {s.sensor_off}: {w}" for w in said] + clean
    else:
        assert r.returncode == 0 and lines[0].startswith("physcorr-study: 0 run(s) corrected (0 with warnings), 0 failed, 0 skipped")
        assert lines[1:] == clean[:2] + [f"kept {s.sensor_off}: up to date, with {len(said)} warning(s) in its sidecar"]
    assert r.stderr == "" and engine_log(r) is None


@pytest.fixture(scope="module")
def small(env, tmp_path_factory):
    from conftest import small_study

    return small_study(env, tmp_path_factory, "quiet")


@pytest.mark.parametrize("engine_words", [[], ["--quiet", "all"], ["--quiet", "rules"]])
def test_kept_engine_log_names_every_step_once_and_no_line_names_the_removed_work_folder(env, small, engine_words):
    top, names = small
    out = top / ("out" + "".join(engine_words))
    r = run_study(env, top / "ds", out, "--cores", "2", *(["--"] + engine_words if engine_words else []))
    assert r.returncode == 0, r.stdout + r.stderr
    log = engine_log(r).read_text()
    for name in names:
        for step in ("niistack split", "physconv", "correction", "niistack join and series table", "figure"):
            assert log.count(f"{name}: {step} done in ") == 1, (name, step, log)
    # The engine's closing line names its log inside the work folder, gone by now.
    work = default_work_dir(out.resolve())
    assert not work.exists()
    said = r.stdout + r.stderr
    assert ".snakemake/log" not in said and str(work) not in said, said
