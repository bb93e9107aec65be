"""report.html, the page to review every run: built from the runs' sidecars and this
invocation's outcomes, every dataset string escaped, every link relative; and in a headless
browser, on a small study before and after a second invocation: it shows, sorts and filters
its rows, and still reads with scripts off."""
import io
import json
import shutil
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote

import pytest

import simstudy
from conftest import REPO, need_modules, small_study
from physcorr_study import cli, report, steps
from physcorr_study.bids import Run, Skipped

COMMAND = REPO / "study" / "physcorr-study"


class Page(HTMLParser):
    """The parts of the page a test reads: its text, links, images and rows."""

    def __init__(self, text: str):
        super().__init__(convert_charrefs=True)
        self.text, self.links, self.images, self.rows, self.scripts = [], [], [], [], []
        self._in_script = False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "a":
            self.links.append(a["href"])
        elif tag == "img":
            self.images.append(a["src"])
        elif tag == "tr" and "data-status" in a:
            self.rows.append({**a, "cells": []})
        elif tag == "td" and self.rows:
            self.rows[-1]["cells"].append("")
        elif tag == "script":
            self._in_script = True

    def handle_endtag(self, tag):
        if tag == "script":
            self._in_script = False

    def handle_data(self, data):
        if self.rows and self.rows[-1]["cells"] and not self._in_script:
            self.rows[-1]["cells"][-1] += data
        (self.scripts if self._in_script else self.text).append(data)


def make_run(bids: Path, name: str, subject="sub-01", func_dir="func") -> Run:
    func = bids / subject / func_dir
    return Run(name=name, bold=func / f"{name}_bold.nii.gz", subject=subject, func_dir=func_dir, bold_sidecars=[],
               physio=func / f"{name}_physio.tsv.gz", physio_sidecars=[])


def leave(out: Path, run: Run, warnings, figure=True, qc=None):
    """A run's derivatives as a finished job leaves them (its figure only when asked)."""
    for p in cli.expected_outputs(out, run):
        p.parent.mkdir(parents=True, exist_ok=True)
        if p.suffix != ".png" or figure:
            p.write_bytes(b"")
    sidecar = cli.expected_outputs(out, run)[1]
    sidecar.write_text(json.dumps({"QualityControl": {**(qc or {}), "Warnings": warnings}}))


HOSTILE = '<script>alert("x")</script> & \'q\''


@pytest.fixture
def left(tmp_path):
    """Runs of every outcome, a skipped input, and a run of another subject only on disk."""
    bids, out, work = tmp_path / "bids", tmp_path / "out", tmp_path / "work"
    runs = {n: make_run(bids, f"sub-01_task-{n}") for n in ("clean", "warned", "failed", "kept", "nofig", "unmade")}
    runs["other"] = make_run(bids, "sub-02_ses-1_task-other", "sub-02", "ses-1/func")
    leave(out, runs["clean"], [], qc={"HeartRateMedian": 61.4, "VarianceRemoved": 0.25, "VarianceRemovedChance": 0.1})
    leave(out, runs["warned"], ["12.5 % of the scan is odd.", HOSTILE])
    leave(out, runs["kept"], ["Old sentence."])
    leave(out, runs["nofig"], [], figure=False)
    leave(out, runs["other"], ["4.0 % of the scan is odd."])
    for key in ("clean", "warned", "failed", "nofig"):
        marker = steps.done_marker(work, runs[key].name)
        marker.parent.mkdir(parents=True, exist_ok=True)
        marker.write_text("")
    steps.note_failure(work, runs["failed"].name, "physconv", steps.StepFailed("physconv: bad <value>\nline 2"))
    skipped = [Skipped(bids / "sub-03" / "func" / "sub-03_task-<b>short\udcff_bold.nii.gz", "too short & odd")]
    results = cli.outcomes(out, work, [runs[k] for k in ("clean", "warned", "failed", "nofig", "unmade")],
                           [runs["kept"]], 0)
    return bids, out, runs, results, skipped


# (run key, status, figure shown, sidecar linked, messages shown in its row)
ROWS = [
    ("clean", "corrected", True, True, []),
    ("warned", "with warnings", True, True, ["12.5 % of the scan is odd.", HOSTILE]),
    ("failed", "failed", False, False, ["physconv: bad <value>\\nline 2"]),  # one line, as the summary has it
    ("kept", "kept", True, True, ["Old sentence."]),
    ("nofig", "corrected", False, True, []),
    ("other", "kept", True, True, ["4.0 % of the scan is odd."]),  # not looked at now, still on disk
]


def test_rows_statuses_links_and_escaping(left):
    bids, out, runs, results, skipped = left
    rows = {r.name: r for r in report.rows(out, bids, results, skipped)}
    # A run the engine was told not to make, with nothing on disk, has no row.
    assert runs["unmade"].name not in rows
    text = report.page(list(rows.values()), 'ds <"x">', "logs/engine-1.log", "now", "9.9")
    page = Page(text)
    assert len(page.rows) == len(ROWS) + 1
    shown = "".join(page.text)
    for key, status, figure, sidecar, said in ROWS:
        row = rows[runs[key].name]
        assert row.status == status, key
        png = f"{runs[key].subject}/figures/{runs[key].name}_desc-physio_bold.png"
        assert (png in page.images and png in page.links) == figure, key
        json_link = f"{runs[key].subject}/{runs[key].func_dir}/{runs[key].name}_desc-physcorr_bold.json"
        assert (json_link in page.links) == sidecar, key
        for s in said:
            assert s in shown, (key, s)
    assert [r.status for r in rows.values()].count("skipped") == 1
    # The skipped input by its path in the dataset, its byte that is not UTF-8 as \xNN.
    assert "sub-03/func/sub-03_task-<b>short\\xff_bold.nii.gz" in shown and "too short & odd" in shown
    # Every string from the dataset escaped: nothing of it became markup.
    assert "<script>alert" not in text and "<b>short" not in text and "<value>" not in text
    assert 'ds &lt;&quot;x&quot;&gt;' in text and "&lt;script&gt;alert(&quot;x&quot;)" in text
    assert "".join(page.scripts).count("alert") == 0
    # Relative links only, to nothing outside the page's folder, and no address at all.
    assert all(not l.startswith(("/", "..")) and ":" not in l for l in page.links + page.images)
    assert "://" not in text
    # Rows by name: clean, failed, kept, nofig, warned, other, the skipped input. The two
    # runs breaking the same rule with other figures share one kind of warning to filter by.
    assert [r["data-kinds"] for r in page.rows] == ["", "", "0", "", "1 2", "1", ""]


def test_fail_on_warning_rows_keep_their_figure_and_say_each_warning_once(left):
    bids, out, runs, results, skipped = left
    rows = {r.name: r for r in report.rows(out, bids, cli.apply_fail_on_warning(results, True), skipped)}
    for key in ("warned", "kept"):
        row = rows[runs[key].name]
        assert row.status == "failed" and row.figure and row.reasons == row.warnings
    text = report.page(list(rows.values()), "ds", None, "now", "9.9")
    assert text.count("Old sentence.</li>") == 1
    assert "Engine log: none" in "".join(Page(text).text)


@pytest.mark.parametrize("names, latest", [
    ([], None),
    (["engine-20260101T000000Z.log"], "logs/engine-20260101T000000Z.log"),
    (["engine-20260102T000000Z.log", "engine-20251231T235959Z.log", "invocations.tsv"],
     "logs/engine-20260102T000000Z.log"),
], ids=["none", "one", "the latest of two"])
def test_the_page_links_the_last_engine_log(tmp_path, names, latest):
    (tmp_path / "logs").mkdir()
    for n in names:
        (tmp_path / "logs" / n).write_text("")
    assert report.latest_engine_log(tmp_path) == latest


# --- The command and a browser ------------------------------------------------------------

def run_study(programs, bids: Path, out: Path, *extra) -> subprocess.CompletedProcess:
    words = [sys.executable, COMMAND, bids, out, "participant", "--programs", programs.build, *extra]
    return subprocess.run([str(w) for w in words], capture_output=True, text=True, timeout=600)


CLEAN, WARNED = "sub-01_task-rest_run-1", "sub-01_task-rest_run-2"
DAMAGED, SHORT = "sub-02_task-rest_run-1", "sub-02_task-rest_run-2"
SHORT_INPUT = f"sub-02/func/{SHORT}_bold.nii.gz"


@pytest.fixture(scope="module")
def made(programs, tmp_path_factory):
    """sub-01: a clean run and one with its cardiac sensor off (warnings); sub-02: a run with
    a damaged recording (fails) and one too short (skipped). Two invocations: the page after
    each, and its time after a third one that changes nothing."""
    top, names = small_study(programs, tmp_path_factory, "report")
    ds, scratch = top / "ds", top / "scratch"
    func1, func2 = ds / "sub-01" / "func", ds / "sub-02" / "func"
    # make_small made run-1 clean and run-2: run-2 again, with the sensor off.
    sim = simstudy.simulate(programs, scratch / "warned", 13)
    simstudy.write_nifti(sim, func1 / f"{WARNED}_bold.nii.gz")
    simstudy.write_physio(sim, func1, WARNED, sensor_off=True)
    sim = simstudy.simulate(programs, scratch / "damaged", 22)
    simstudy.write_nifti(sim, func2 / f"{DAMAGED}_bold.nii.gz")
    simstudy.write_physio(sim, func2, DAMAGED, damage=True)
    sim = simstudy.simulate(programs, scratch / "short", 24, simstudy.SHORT_FRAMES)
    simstudy.write_nifti(sim, func2 / f"{SHORT}_bold.nii.gz")
    simstudy.write_physio(sim, func2, SHORT)
    out = top / "out <&> 'q'"
    pages = []
    for _ in range(2):
        r = run_study(programs, ds, out, "--cores", "2")
        assert r.returncode == 1 and f"FAILED {DAMAGED}" in r.stdout, r.stdout + r.stderr
        pages.append((out / "report.html").read_text(encoding="utf-8"))
    return top, ds, out, pages


def test_the_page_names_every_run_and_warning_and_links_what_is_there(made):
    top, ds, out, pages = made
    warnings = json.loads((out / "sub-01" / "func" / f"{WARNED}_desc-physcorr_bold.json").read_text())[
        "QualityControl"]["Warnings"]
    assert warnings
    for n, (text, statuses) in enumerate(zip(pages, (["corrected", "with warnings", "failed", "skipped"],
                                                      ["kept", "kept", "failed", "skipped"]))):
        page = Page(text)
        shown = " ".join(page.text)
        assert {r["cells"][0]: r["data-status"] for r in page.rows} == dict(
            zip([CLEAN, WARNED, DAMAGED, SHORT_INPUT], statuses)), n
        for said in [CLEAN, WARNED, DAMAGED, SHORT_INPUT, "physconv ended with status 1", "too few"] + warnings:
            assert said in shown, (n, said)
        links = page.links + page.images
        assert all((out / unquote(l)).is_file() for l in links), links
        assert sorted(set(page.images)) == [f"sub-01/figures/{r}_desc-physio_bold.png" for r in (CLEAN, WARNED)]
        assert sum(l.startswith("logs/engine-") for l in page.links) == 1
        assert "://" not in text
    assert "report.html" in (out / ".bidsignore").read_text().splitlines()


def test_an_invocation_that_changes_nothing_leaves_the_page(made, programs, tmp_path):
    top, ds, out, pages = made
    page = out / "report.html"
    before = page.stat().st_mtime_ns
    r = run_study(programs, ds, out, "--participant-label", "01")  # sub-01 all kept: no engine
    assert r.returncode == 0 and "engine log:" not in r.stdout, r.stdout + r.stderr
    assert page.stat().st_mtime_ns == before
    # Derivatives from before the page: an invocation that keeps every run makes it, with
    # each kept run (sub-02, not looked at now, has no derivatives to list).
    copy = tmp_path / "out"
    shutil.copytree(out, copy)
    (copy / "report.html").unlink()
    r = run_study(programs, ds, copy, "--participant-label", "01")
    assert r.returncode == 0, r.stdout + r.stderr
    rows = Page((copy / "report.html").read_text(encoding="utf-8")).rows
    assert {r["cells"][0]: r["data-status"] for r in rows} == {CLEAN: "kept", WARNED: "kept"}


# The browser

def browser(javascript=True):
    try:
        from selenium import webdriver
        from selenium.common.exceptions import WebDriverException
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("needs python3-selenium")
    binary = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not binary or not driver:
        pytest.skip("needs chromium and chromium-driver")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1600,1000"):
        options.add_argument(arg)
    if not javascript:
        options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    try:
        return webdriver.Chrome(service=Service(driver), options=options)
    except WebDriverException as e:
        pytest.skip(f"chromium does not start here: {e.msg}")


@pytest.fixture
def chrome(made):
    d = browser()
    yield d
    d.quit()


def visible(driver) -> list[str]:
    return [tr.find_elements("tag name", "td")[0].text for tr in driver.find_elements("css selector", "#runs tbody tr")
            if tr.is_displayed()]


def choose(driver, select_id: str, value: str) -> None:
    from selenium.webdriver.support.ui import Select

    Select(driver.find_element("id", select_id)).select_by_value(value)


def test_the_page_shows_sorts_and_filters_in_a_browser(made, chrome):
    top, ds, out, pages = made
    chrome.get((out / "report.html").as_uri())
    every = sorted([CLEAN, WARNED, DAMAGED, SHORT_INPUT])
    assert visible(chrome) == every
    from selenium.webdriver.support.ui import WebDriverWait

    # The thumbnails are the runs' own figures, loaded from beside the page.
    images = chrome.find_elements("tag name", "img")
    assert len(images) == 2
    WebDriverWait(chrome, 20).until(lambda d: all(
        d.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 100", i) for i in images))

    need_modules("PIL")
    from PIL import Image

    shot = Image.open(io.BytesIO(chrome.get_screenshot_as_png())).convert("RGB")
    assert len(shot.getcolors(maxcolors=1 << 24)) > 1

    # Sorting: by name both ways, then by the variance removed (the failed and skipped rows,
    # with none, last).
    head = {th.text.rstrip(" \u25b2\u25bc"): th for th in chrome.find_elements("css selector", "#runs thead th")}
    head["Run"].click()
    assert visible(chrome) == every
    head["Run"].click()
    assert visible(chrome) == every[::-1]
    removed = {r: json.loads((out / "sub-01" / "func" / f"{r}_desc-physcorr_bold.json").read_text())[
        "QualityControl"]["VarianceRemoved"] for r in (CLEAN, WARNED)}
    head["Variance removed"].click()
    assert visible(chrome)[:2] == sorted(removed, key=removed.get)
    assert set(visible(chrome)[2:]) == {SHORT_INPUT, DAMAGED}
    head["Variance removed"].click()
    assert visible(chrome)[:2] == sorted(removed, key=removed.get, reverse=True)
    assert set(visible(chrome)[2:]) == {SHORT_INPUT, DAMAGED}

    # Filtering by status, by warning, and both.
    for status, want in [("failed", [DAMAGED]), ("skipped", [SHORT_INPUT]), ("kept", [CLEAN, WARNED]),
                         ("corrected", [])]:
        choose(chrome, "status-filter", status)
        assert sorted(visible(chrome)) == want, status
    choose(chrome, "status-filter", "")
    choose(chrome, "warning-filter", "any")
    assert visible(chrome) == [WARNED]
    choose(chrome, "warning-filter", "none")
    assert sorted(visible(chrome)) == sorted([CLEAN, DAMAGED, SHORT_INPUT])
    options = chrome.find_elements("css selector", "#warning-filter option")
    kinds = [o.get_attribute("value") for o in options if o.get_attribute("value").isdigit()]
    assert kinds
    for k in kinds:
        choose(chrome, "warning-filter", k)
        assert visible(chrome) == [WARNED], k
    choose(chrome, "status-filter", "failed")
    assert visible(chrome) == []
    assert chrome.find_element("id", "shown").text == "0 of 4 rows shown"


def test_without_scripts_the_table_is_all_there(made):
    top, ds, out, pages = made
    d = browser(javascript=False)
    try:
        d.get((out / "report.html").as_uri())
        assert sorted(visible(d)) == sorted([CLEAN, WARNED, DAMAGED, SHORT_INPUT])
        assert not d.find_element("id", "controls").is_displayed()
        assert "physconv ended with status 1" in d.find_element("id", "runs").text
    finally:
        d.quit()
