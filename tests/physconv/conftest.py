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
    if exitstatus == 0 and stats.get("skipped") and not stats.get("passed") and not stats.get("xfailed") \
            and not stats.get("xpassed"):
        session.exitstatus = ALL_SKIPPED
