"""What the derivatives say about how they were made: dataset_description.json, the log of
invocations, the README at their root, .bidsignore."""
import csv
import io
import json
import os

from conftest import need_modules
from physcorr_study import __version__, guard, provenance


def test_dataset_description_has_one_pipeline_entry_without_the_command(tmp_path):
    d = provenance.dataset_description(tmp_path / "ds")
    assert d["DatasetType"] == "derivative"
    assert d["GeneratedBy"] == [{"Name": "physcorr-study", "Version": __version__}]
    assert d["DatasetLinks"] == {"raw": (tmp_path / "ds").as_uri()}
    # An older file (one entry per invocation, with its command) is replaced once, then left alone.
    path = tmp_path / "out" / "dataset_description.json"
    path.parent.mkdir()
    path.write_text(json.dumps({**d, "GeneratedBy": [{"Name": "physcorr-study", "Command": "x"}] * 2}))
    assert provenance.write_dataset_description(tmp_path / "out", tmp_path / "ds")
    assert json.loads(path.read_text()) == d
    assert not provenance.write_dataset_description(tmp_path / "out", tmp_path / "ds")


def test_invocations_log_is_a_tsv_one_row_per_call_with_awkward_cells_escaped(tmp_path):
    awkward = "physcorr-study 'a\tb' \"c\nd\" e\\f"
    provenance.append_invocation(tmp_path, "2026-01-02T03:04:05Z", "1.1.0", awkward, ["r1", "r2"], [], [])
    provenance.append_invocation(tmp_path, "2026-01-02T04:00:00Z", "1.1.0", "physcorr-study x y participant",
                                 [], ["r3"], ["r1", "r2"])
    text = (tmp_path / "logs" / "invocations.tsv").read_text(encoding="utf-8")
    lines = text.splitlines()
    assert len(lines) == 3 and all(l.count("\t") == 5 for l in lines)
    rows = list(csv.reader(io.StringIO(text), delimiter="\t", quoting=csv.QUOTE_NONE))
    assert rows == [
        ["date", "version", "command_line", "corrected", "failed", "kept"],
        ["2026-01-02T03:04:05Z", "1.1.0", "physcorr-study 'a\\tb' \"c\\nd\" e\\\\f", "r1,r2", "", ""],
        ["2026-01-02T04:00:00Z", "1.1.0", "physcorr-study x y participant", "", "r3", "r1,r2"],
    ]
    assert sorted(os.listdir(tmp_path / "logs")) == ["invocations.tsv"]


def test_readme_is_rewritten_only_when_its_content_changes(tmp_path):
    programs = {"niistack": "niistack 1.1.0", "physconv": "physconv 1.1.0"}
    provenance.write_readme(tmp_path, "1.1.0", programs, "both")
    readme = tmp_path / "README.md"
    text = readme.read_text(encoding="utf-8")
    for said in ("physcorr-study 1.1.0", "`niistack`: niistack 1.1.0", "--method both", "Parameters",
                 "QualityControl", "Warnings", "series table", "figure"):
        assert said in text, said
    os.utime(readme, ns=(1, 1))
    provenance.write_readme(tmp_path, "1.1.0", dict(reversed(programs.items())), "both")
    assert readme.stat().st_mtime_ns == 1
    provenance.write_readme(tmp_path, "1.1.0", programs, "regress")
    assert readme.stat().st_mtime_ns != 1 and "--method regress" in readme.read_text(encoding="utf-8")


def test_bidsignore_gains_logs_and_the_page_once_and_keeps_other_lines(tmp_path):
    ignore = tmp_path / ".bidsignore"
    provenance.bidsignore(tmp_path)
    assert ignore.read_text() == "logs/\nreport.html\n*_regressor.nii.gz\n"
    ignore.write_text("extra/\n*.bak")
    provenance.bidsignore(tmp_path)
    provenance.bidsignore(tmp_path)
    assert ignore.read_text() == "extra/\n*.bak\nlogs/\nreport.html\n*_regressor.nii.gz\n"
    # A .bidsignore from before the page gains its lines alone.
    ignore.write_text("logs/\n")
    provenance.bidsignore(tmp_path)
    assert ignore.read_text() == "logs/\nreport.html\n*_regressor.nii.gz\n"


def test_the_command_records_each_invocation_that_changed_something(programs, tmp_path):
    """A first invocation corrects the run and says so once everywhere; a second with
    nothing changed writes nothing; one with another method redoes the run and adds a row."""
    need_modules("snakemake", "matplotlib", "numpy", "nibabel")
    from test_guard import one_run_dataset, study

    ds = one_run_dataset(programs, tmp_path / "ds", tmp_path / "scratch")
    out = tmp_path / "out"
    first = study(programs, ds, out, "participant", "--method", "regress")
    assert first.returncode == 0, first.stdout + first.stderr
    description = json.loads((out / "dataset_description.json").read_text())
    assert description == provenance.dataset_description(ds)
    assert {"logs/", "report.html"} <= set((out / ".bidsignore").read_text().splitlines())
    readme = (out / "README.md").read_text()
    assert "--method regress" in readme and "`physregr`" in readme
    sidecar = json.loads((out / "sub-01" / "func" / "sub-01_task-rest_desc-physcorr_bold.json").read_text())
    assert "physcorr-study" in sidecar["CommandLine"] and "--method regress" in sidecar["CommandLine"]
    # Nothing in the derivatives points elsewhere: no link, no absolute path in the reports.
    assert [p for p in out.rglob("*") if p.is_symlink()] == []
    assert str(tmp_path) not in json.dumps(sidecar["Reports"])

    # The lock file records each invocation, and the engine's log is new each time.
    times = {p: p.stat().st_mtime_ns for p in out.rglob("*")
             if p.is_file() and "logs" not in p.parts and p.name != guard.LOCK_NAME}
    again = study(programs, ds, out, "participant", "--method", "regress")
    assert again.returncode == 0, again.stdout + again.stderr
    assert {p: p.stat().st_mtime_ns for p in times} == times
    other = study(programs, ds, out, "participant", "--method", "phase")
    assert other.returncode == 0, other.stdout + other.stderr

    rows = provenance.read_invocations(out)
    assert [(r["version"], r["corrected"], r["failed"], r["kept"]) for r in rows] == [
        (__version__, "sub-01_task-rest", "", ""), (__version__, "sub-01_task-rest", "", "")]
    assert "--method regress" in rows[0]["command_line"] and "--method phase" in rows[1]["command_line"]
    assert json.loads((out / "dataset_description.json").read_text()) == description
