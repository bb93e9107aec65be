"""What the study command checks before it touches anything, the lock that keeps a second
invocation off an output folder, and the temporary names that keep every file complete
under its final name.

A refusal here must leave the dataset and the output folder exactly as they were, so the
checks only look (stat, access); nothing is created until the lock is taken.
"""
from __future__ import annotations

import errno
import fcntl
import hashlib
import json
import os
import re
import secrets
import stat
import string
import tempfile
import time
from contextlib import contextmanager
from datetime import datetime, timezone
from pathlib import Path

LOCK_NAME = ".physcorr-study.lock"

# The C++ programs name their temporaries `.<name>.XXXXXX.tmp`; the study uses the same
# pattern so that one sweep removes what either left behind.
_TEMP_CHARS = string.ascii_letters + string.digits
_PLAIN_LABEL = re.compile(r"[A-Za-z0-9]+")
OWN_PIPELINE = "physcorr-study"


class Refused(Exception):
    """A use of the command that would harm the dataset or the derivatives; str() is the
    message without the program's name."""


def _inside(path: Path, folder: Path) -> bool:
    """Whether `path` is `folder` or lies below it (both resolved)."""
    return path == folder or folder in path.parents


def _nearest_existing(path: Path) -> Path:
    while not os.path.lexists(path) and path != path.parent:
        path = path.parent
    return path


def _writable_folder(path: Path, what: str) -> None:
    """Refuses `path` when it exists but is no folder, or when it (or, if it does not exist
    yet, the folder it would be made in) cannot be written."""
    if os.path.lexists(path):
        if not path.is_dir():
            raise Refused(f"{what} {path} exists and is not a folder")
        target = path
    else:
        target = _nearest_existing(path)
        if not target.is_dir():
            raise Refused(f"{what} {path} cannot be made: {target} is not a folder")
    if not os.access(target, os.W_OK | os.X_OK):
        raise Refused(f"{what} {path} cannot be written" +
                      ("" if target == path else f" (no permission to write in {target})"))


def _foreign_dataset(out: Path) -> str | None:
    """Why the dataset_description.json already in `out`, if any, is not this pipeline's
    derivatives (None when there is none or it is ours)."""
    desc = out / "dataset_description.json"
    if not os.path.lexists(desc):
        return None
    try:
        st = os.stat(desc)
        if not stat.S_ISREG(st.st_mode):
            return "its dataset_description.json is not a regular file"
        with open(desc, encoding="utf-8") as f:
            values = json.load(f)
    except (OSError, ValueError) as e:
        return f"its dataset_description.json cannot be read ({e})"
    if not isinstance(values, dict) or values.get("DatasetType") != "derivative":
        return "it holds a dataset that is not derivatives"
    made_by = values.get("GeneratedBy")
    names = [g.get("Name") for g in made_by if isinstance(g, dict)] if isinstance(made_by, list) else []
    if OWN_PIPELINE not in names:
        return "it holds the derivatives of another pipeline"
    return None


def default_work_dir(output_dir: Path) -> Path:
    """The work folder when none is given: in the system's temporary folder, named from the
    output folder so that two studies never share one and a rerun finds its own."""
    digest = hashlib.sha256(str(Path(output_dir).resolve()).encode("utf-8", "surrogateescape")).hexdigest()
    return Path(tempfile.gettempdir()) / f"physcorr-study-{digest[:16]}"


def _check_default_work(work: Path) -> None:
    """The default work folder's name can be foreseen by anyone who can write to the shared
    temporary folder: one that is already there must be a folder of this user's own, not a
    link or another user's folder through which the study would write or remove elsewhere."""
    try:
        st = os.lstat(work)
    except FileNotFoundError:
        return
    if stat.S_ISLNK(st.st_mode) or not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
        raise Refused(f"the work folder {work} is already there and is not a folder of this user's own "
                      f"(a link, a file or another user's): give one with -w DIR")


def check_places(bids_dir: Path, output_dir: Path, work_dir: Path | None) -> None:
    """Refuses an output or work folder that would write into the dataset, overwrite it,
    or cannot be used. `work_dir` None: the default one (default_work_dir)."""
    bids = Path(bids_dir).resolve()
    out = Path(output_dir).resolve()
    if _inside(bids, out):
        raise Refused(f"the output folder {out} is the dataset or holds it: give a folder outside it, "
                      f"or one under {bids / 'derivatives'}")
    if _inside(out, bids):
        derivatives = bids / "derivatives"
        if not (derivatives in out.parents):
            raise Refused(f"the output folder {out} lies inside the dataset {bids}: give a folder outside it, "
                          f"or one under {derivatives}")
    _writable_folder(out, "the output folder")
    why = _foreign_dataset(out) if out.is_dir() else None
    if why:
        raise Refused(f"the output folder {out} is not for this command: {why}")
    if work_dir is None:
        _check_default_work(default_work_dir(out))
    work = Path(work_dir if work_dir is not None else default_work_dir(out)).resolve()
    advice = "" if work_dir is not None else " (give another with -w DIR)"
    if _inside(work, bids) or _inside(bids, work):
        raise Refused(f"the work folder {work} lies inside the dataset {bids} or holds it{advice}")
    if _inside(out, work):
        raise Refused(f"the work folder {work} is the output folder or holds it: it is removed at the end")
    _writable_folder(work, "the work folder")


def check_labels(bids_dir: Path, labels: list[str] | None) -> list[str] | None:
    """The subjects asked for, as plain labels without "sub-" (None: every subject).
    Refuses a label that is not letters and digits, and one with no subject folder."""
    if not labels:
        return None
    plain: list[str] = []
    for given in labels:
        label = given[4:] if given.startswith("sub-") else given
        if not _PLAIN_LABEL.fullmatch(label):
            raise Refused(f"--participant-label {given!r} is not a subject label "
                          f"(letters and digits, with or without sub-)")
        if label not in plain:
            plain.append(label)
    absent = [l for l in plain if not (Path(bids_dir) / f"sub-{l}").is_dir()]
    if absent:
        listed = ", ".join(f"sub-{l}" for l in absent)
        raise Refused(f"no subject {listed} in {Path(bids_dir).resolve()} (--participant-label)")
    return plain


# How long a lock whose recorded holder is dead may stay held (by the engine that holder
# started, stopping) before the output folder counts as busy.
DEAD_HOLDER_WAIT = 10.0


def _alive(pid: str) -> bool:
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return False
    except (PermissionError, ValueError, OverflowError):
        return True  # another user's process, or no pid recorded: take it as held
    # Killed but not yet reaped by its parent counts as dead.
    try:
        with open(f"/proc/{int(pid)}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rpartition(")")[2].split()[:1] != ["Z"]
    except OSError:
        return True


def _utc_now() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class OutputLock:
    """Holds the output folder for one invocation: an exclusive flock on a file in it.

    The kernel drops the lock when the holder's last descriptor closes, so a killed
    invocation never leaves it held. The file stays (removing it would let a late comer
    lock a name no longer linked); it records who holds it, for the message of the next
    one. Passing fileno() to the engine (pass_fds) keeps the folder locked until the
    engine too has ended; a lock held only by such a child of a dead invocation is waited
    for, up to DEAD_HOLDER_WAIT seconds.
    """

    def __init__(self, out_dir: Path):
        self.out_dir = Path(out_dir)
        self.path = self.out_dir / LOCK_NAME
        self.fd: int | None = None

    def __enter__(self) -> "OutputLock":
        # Permissions alone do not stop root; a read-only or special file system does, and
        # the lock is the first thing written, so that is where it shows.
        try:
            self.out_dir.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            raise Refused(f"the output folder {self.out_dir} cannot be made: {e.strerror}") from None
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o644)
        except OSError as e:
            raise Refused(f"the output folder {self.out_dir} cannot be written: {e.strerror} "
                          f"(its lock file {LOCK_NAME})") from None
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise Refused(f"the lock file {self.path} is not a regular file")
            deadline = time.monotonic() + DEAD_HOLDER_WAIT
            while not self._try_lock(fd):
                # The engine shares the lock to guard its jobs; when the invocation that
                # started it was killed, the engine ends itself within moments. The
                # holder is read again each time: a new one may have just written itself.
                pid, started = self._holder(fd)
                if _alive(pid) or time.monotonic() >= deadline:
                    raise Refused(f"another invocation (process {pid}, started {started}) is writing {self.out_dir}")
                time.sleep(0.05)
            os.ftruncate(fd, 0)
            os.pwrite(fd, (json.dumps({"pid": os.getpid(), "started": _utc_now()}) + "\n").encode(), 0)
        except BaseException:
            os.close(fd)
            raise
        self.fd = fd
        return self

    def _try_lock(self, fd: int) -> bool:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except OSError as e:
            if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                raise Refused(f"cannot lock {self.path}: {e.strerror}") from None
            return False

    @staticmethod
    def _holder(fd: int) -> tuple[str, str]:
        """The holder's pid and start time; it writes them just after it locks, so a
        moment is allowed for them to appear."""
        for _ in range(40):
            try:
                values = json.loads(os.pread(fd, 4096, 0).decode("utf-8", "replace"))
                return str(int(values["pid"])), str(values["started"])
            except (ValueError, KeyError, TypeError):
                time.sleep(0.025)
        return "unknown", "unknown"

    def fileno(self) -> int:
        assert self.fd is not None
        return self.fd

    def __exit__(self, *exc) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def is_temp_name(name: str) -> bool:
    return name.startswith(".") and name.endswith(".tmp")


def temp_path(final: Path) -> Path:
    """A temporary name beside `final`: `.<name>.<random>.tmp`."""
    final = Path(final)
    token = "".join(secrets.choice(_TEMP_CHARS) for _ in range(6))
    return final.with_name(f".{final.name}.{token}.tmp")


@contextmanager
def atomic_path(final: Path):
    """Yields a temporary path beside `final` to write; on success it becomes `final` in one
    rename, on any error (or interruption) it is removed. A writer that picks its format
    from the extension (matplotlib) must be told the format."""
    final = Path(final)
    final.parent.mkdir(parents=True, exist_ok=True)
    tmp = temp_path(final)
    try:
        yield tmp
        os.replace(tmp, final)
    except BaseException:
        try:
            tmp.unlink()
        except FileNotFoundError:
            pass
        raise


def write_text_atomic(final: Path, text: str) -> None:
    with atomic_path(final) as tmp:
        tmp.write_text(text, encoding="utf-8")


def write_text_if_changed(final: Path, text: str) -> bool:
    """Writes `final` (atomically) only when its content would change, so a repeated
    invocation leaves the file and its time alone. Whether it wrote."""
    try:
        with open(final, encoding="utf-8") as f:
            if f.read() == text:
                return False
    except (OSError, UnicodeDecodeError):
        pass
    write_text_atomic(final, text)
    return True


def remove_stale_temps(out_dir: Path) -> list[Path]:
    """Removes the `.*.tmp` files a killed invocation (or program) left under `out_dir`;
    only to be called while holding the folder's lock. The removed paths."""
    removed = []
    for folder, dirs, files in os.walk(out_dir):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            if is_temp_name(name):
                p = Path(folder) / name
                try:
                    p.unlink()
                    removed.append(p)
                except FileNotFoundError:
                    pass
    return sorted(removed)


def remove_old_work_links(out_dir: Path) -> list[Path]:
    """Removes the links `work/input` (to the dataset) and `work/output` (to the output folder
    itself) that earlier versions left in the output folder: a copy or a validator following
    them loops or walks into the raw data. Only links are removed; kept intermediates stay."""
    removed = []
    for name in ("input", "output"):
        p = Path(out_dir) / "work" / name
        if p.is_symlink():
            p.unlink()
            removed.append(p)
    return removed
