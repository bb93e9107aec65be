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

from .bids import read_json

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
        values = read_json(desc)
    except (OSError, ValueError) as e:
        return f"its dataset_description.json cannot be read ({e})"
    if not isinstance(values, dict) or values.get("DatasetType") != "derivative":
        return "it holds a dataset that is not derivatives"
    made_by = values.get("GeneratedBy")
    names = [g.get("Name") for g in made_by if isinstance(g, dict)] if isinstance(made_by, list) else []
    if OWN_PIPELINE not in names:
        return "it holds the derivatives of another pipeline"
    return None


def resolved(path: Path, what: str) -> Path:
    """`path` made absolute with its links followed; a loop of links is refused."""
    try:
        return Path(path).resolve()
    except RuntimeError:  # how Python before 3.13 reports a loop of links
        raise Refused(f"{what} {path} cannot be followed: its links go round in a loop") from None
    except OSError as e:
        raise Refused(f"{what} {path} cannot be followed: {e.strerror}") from None


def default_work_dir(output_dir: Path) -> Path:
    """The work folder's name when none is given: in the system's temporary folder, named
    from the output folder so that two studies never share one. Whatever is at that name
    is never used (make_work_folder)."""
    digest = hashlib.sha256(str(Path(output_dir).resolve()).encode("utf-8", "surrogateescape")).hexdigest()
    return Path(tempfile.gettempdir()).resolve() / f"physcorr-study-{digest[:16]}"


class WorkFolder:
    """The folder the engine works in, held by an open descriptor.

    The default one lies in the shared temporary folder under a name anyone can foresee,
    so nothing found there is trusted: the folder is made by this invocation (mkdir fails
    when the name exists, and a fresh name is taken), checked through its descriptor
    (ours, a folder, 0700), and written only relative to that descriptor, so no name
    another user could change is ever followed. It is removed only when this invocation
    made it and the name still leads to it.
    """

    def __init__(self, path: Path, fd: int, made: bool, instead_of: Path | None = None):
        self.path, self.fd, self.made = path, fd, made
        self.instead_of = instead_of  # the default name, when something was already there

    @classmethod
    def default(cls, output_dir: Path) -> "WorkFolder":
        wanted = default_work_dir(output_dir)
        path, instead_of = wanted, None
        try:
            os.mkdir(wanted, 0o700)
        except FileExistsError:
            # Left by a killed invocation, or planted: either way not ours to trust.
            path, instead_of = Path(tempfile.mkdtemp(prefix=wanted.name + "-", dir=wanted.parent)), wanted
        except OSError as e:
            raise Refused(f"the work folder {wanted} cannot be made: {e.strerror} (give another with -w DIR)") \
                from None
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            os.fchmod(fd, 0o700)  # whatever the umask took away from the owner
            st = os.fstat(fd)
            if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or stat.S_IMODE(st.st_mode) != 0o700:
                raise Refused(f"the work folder {path} is not a folder only this user can enter: "
                              f"give one with -w DIR")
        except BaseException:
            os.close(fd)
            raise
        return cls(path, fd, True, instead_of)

    @classmethod
    def given(cls, path: Path) -> "WorkFolder":
        """A folder named with -w: the user's own choice, made when absent."""
        made = not os.path.lexists(path)
        try:
            path.mkdir(mode=0o700, parents=True, exist_ok=True)
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as e:
            raise Refused(f"the work folder {path} cannot be made: {e.strerror}") from None
        return cls(path, fd, made)

    def write_new(self, name: str, data: bytes) -> None:
        """Writes the file `name` in the folder, replacing one there; never through a link."""
        try:
            os.unlink(name, dir_fd=self.fd)
        except FileNotFoundError:
            pass
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                     dir_fd=self.fd)
        with open(fd, "wb") as f:
            f.write(data)

    def unlink(self, name: str) -> None:
        try:
            os.unlink(name, dir_fd=self.fd)
        except (FileNotFoundError, NotADirectoryError):
            pass

    def still_there(self) -> bool:
        """Whether the folder's name still leads to the folder held open."""
        try:
            st, held = os.lstat(self.path), os.fstat(self.fd)
        except OSError:
            return False
        return (st.st_dev, st.st_ino) == (held.st_dev, held.st_ino)

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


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
    # The default name is not resolved: whatever lies there now is not used.
    work = Path(work_dir).resolve() if work_dir is not None else default_work_dir(out)
    advice = "" if work_dir is not None else " (give another with -w DIR)"
    if _inside(work, bids) or _inside(bids, work):
        raise Refused(f"the work folder {work} lies inside the dataset {bids} or holds it{advice}")
    if _inside(out, work):
        raise Refused(f"the work folder {work} is the output folder or holds it: it is removed at the end")
    if work_dir is not None or not os.path.lexists(work):
        _writable_folder(work, "the work folder")
    elif not os.access(work.parent, os.W_OK | os.X_OK):
        raise Refused(f"the work folder {work} cannot be made (no permission to write in {work.parent})")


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
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise Refused(f"the lock file {self.path} is not a regular file")
            # Another name of the same file would be truncated and rewritten with it.
            if st.st_nlink > 1:
                raise Refused(f"the lock file {self.path} is a hard link ({st.st_nlink} names for one file): "
                              f"remove it")
            deadline = time.monotonic() + DEAD_HOLDER_WAIT
            while not self._try_lock(fd):
                # The engine shares the lock to guard its jobs; when the invocation that
                # started it was killed, the engine ends itself within moments. The
                # holder is read again each time: a new one may have just written itself.
                pid, started = self._holder(fd)
                if _alive(pid) or time.monotonic() >= deadline:
                    raise Refused(f"another invocation (process {pid}, started {started}) is writing {self.out_dir}")
                time.sleep(0.05)
            try:
                os.ftruncate(fd, 0)
                os.pwrite(fd, (json.dumps({"pid": os.getpid(), "started": _utc_now()}) + "\n").encode(), 0)
            except OSError as e:  # a full disk, say
                raise Refused(f"the output folder {self.out_dir} cannot be written: {e.strerror} "
                              f"(its lock file {LOCK_NAME})") from None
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


def _sync(path: Path, flags: int) -> None:
    fd = os.open(path, flags | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextmanager
def atomic_path(final: Path):
    """Yields a temporary path beside `final` to write; on success it becomes `final` in one
    rename, on any error (or interruption) it is removed. For final outputs only: the file
    and its folder are synced to disk. A writer that picks its format from the extension
    (matplotlib) must be told the format."""
    final = Path(final)
    final.parent.mkdir(parents=True, exist_ok=True)
    tmp = temp_path(final)
    try:
        yield tmp
        # After a power cut the new name must not stand for a file whose data never
        # reached the disk, nor the old file come back: the data first, then the rename.
        _sync(tmp, os.O_RDONLY | os.O_NOFOLLOW)
        os.replace(tmp, final)
        _sync(final.parent, os.O_RDONLY | os.O_DIRECTORY)
    except BaseException:
        try:
            tmp.unlink()
        except FileNotFoundError:
            pass
        raise


def write_text_atomic(final: Path, text: str) -> None:
    # surrogateescape: bytes that were not UTF-8 when read (a name, a line of a file the
    # user edited) go back out as they came.
    with atomic_path(final) as tmp:
        tmp.write_text(text, encoding="utf-8", errors="surrogateescape")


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
