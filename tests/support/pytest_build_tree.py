"""What every pytest file of the suite shares, imported by each folder's conftest: the
--build-dir option naming the tree that holds the programs, and the exit status CTest
reads as "skipped" when a run skipped every test."""
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

# What CTest reads as "skipped": a run where every test was skipped must not show as passed.
ALL_SKIPPED = 77


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=str(REPO / "build" / "default"),
                     help="the build tree holding the suite's programs")


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    stats = reporter.stats if reporter else {}
    ran = any(stats.get(k) for k in ("passed", "xfailed", "xpassed"))
    if exitstatus == 0 and stats.get("skipped") and not ran:
        session.exitstatus = ALL_SKIPPED
