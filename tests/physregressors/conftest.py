import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from pytest_build_tree import REPO, ALL_SKIPPED, pytest_addoption, pytest_sessionfinish  # noqa: E402,F401
