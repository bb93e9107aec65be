import importlib.util
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from pytest_build_tree import REPO, ALL_SKIPPED, pytest_addoption, pytest_sessionfinish  # noqa: E402,F401

sys.path.insert(0, str(REPO / "study"))
sys.path.insert(0, str(Path(__file__).resolve().parent))


def need_modules(*names):
    missing = [n for n in names if importlib.util.find_spec(n) is None]
    if missing:
        pytest.skip(f"needs the Python module(s) {', '.join(missing)} (distribution packages)")


@pytest.fixture(scope="session")
def programs(request):
    build = Path(request.config.getoption("--build-dir")).resolve()
    p = SimpleNamespace(
        build=build,
        niistack=build / "niistack" / "niistack",
        physconv=build / "physconv" / "physconv",
        phasecorr=build / "phasecorr" / "phasecorr-a",
        physregr=build / "physregr" / "physregr-a",
        physregressors=build / "physregressors" / "physregressors",
        simulate=build / "tools" / "fmri-simulate",
    )
    absent = [str(v) for k, v in vars(p).items() if k != "build" and not v.is_file()]
    if absent:
        pytest.skip(f"not built: {', '.join(absent)}")
    return p


def tools_take_slice_times_file(p) -> bool:
    """Whether the correction tools know -T: their usage text names it."""
    for tool in (p.phasecorr, p.physregr):
        r = subprocess.run([str(tool)], capture_output=True, text=True)
        if "-T timesfile" not in r.stderr:
            return False
    return True


def small_study(programs, tmp_path_factory, name: str) -> tuple[Path, list[str]]:
    """A fresh folder holding a small simulated dataset under ds/, and its runs' names;
    skips where the study cannot run."""
    import simstudy

    need_modules("snakemake", "matplotlib", "numpy", "nibabel")
    if not tools_take_slice_times_file(programs):
        pytest.skip("the correction tools have no -T timesfile option yet")
    top = tmp_path_factory.mktemp(name)
    return top, simstudy.make_small(programs, top / "ds", top / "scratch")
