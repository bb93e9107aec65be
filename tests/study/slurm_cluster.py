"""A one-node Slurm cluster for the tests, started from the distribution's packages.

Everything it makes lies in one temporary folder: munged gets its own key, socket, seed
and log there (no /etc/munge), and slurmctld and slurmd their configuration, state, spool
and logs, on free ports. It runs as root: slurmd must start jobs as their user. Clients
find it through SLURM_CONF.

    with Cluster(folder) as c:   # raises ClusterDown, with the daemons' logs, past ~30 s
        subprocess.run(["sbatch", ...], env=c.env)
"""
from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

DAEMONS = ("munged", "mungekey", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "squeue", "scontrol", "scancel", "sinfo")
STARTUP = 30.0  # seconds


def missing() -> str | None:
    """Why no test cluster can start here, or None."""
    if os.geteuid() != 0:
        return "starting a test Slurm cluster needs root (slurmd starts jobs as their user)"
    absent = [p for p in DAEMONS + CLIENTS if shutil.which(p, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
              is None]
    if absent:
        return f"needs {', '.join(absent)} (packages munge slurmctld slurmd slurm-client)"
    return None


class ClusterDown(RuntimeError):
    pass


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _sbin(name: str) -> str:
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


class Cluster:
    def __init__(self, folder: Path, cpus: int = 2, memory_mb: int = 4096):
        self.folder = folder
        self.cpus, self.memory_mb = cpus, memory_mb
        self.node = socket.gethostname().split(".")[0]
        self.procs: list[subprocess.Popen] = []
        self.conf = folder / "slurm.conf"
        self.env = dict(os.environ, SLURM_CONF=str(self.conf))

    def __enter__(self) -> "Cluster":
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def _write(self) -> None:
        f = self.folder
        for d in ("munge", "state", "spool"):
            (f / d).mkdir(mode=0o700, exist_ok=True)
        key = f / "munge" / "munge.key"
        key.write_bytes(os.urandom(128))
        key.chmod(0o400)
        self.socket = f / "munge" / "munge.socket"
        self.conf.write_text(f"""\
ClusterName=physcorrtest
SlurmctldHost=localhost
SlurmctldPort={_free_port()}
SlurmdPort={_free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={self.socket}
CredType=cred/munge
StateSaveLocation={f / "state"}
SlurmdSpoolDir={f / "spool"}
SlurmctldPidFile={f / "slurmctld.pid"}
SlurmdPidFile={f / "slurmd.pid"}
SlurmctldLogFile={f / "slurmctld.log"}
SlurmdLogFile={f / "slurmd.log"}
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
MinJobAge=2
KillWait=5
SlurmctldTimeout=30
SlurmdTimeout=30
NodeName={self.node} NodeAddr=127.0.0.1 CPUs={self.cpus} RealMemory={self.memory_mb} State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
""")

    def _spawn(self, words: list[str], log: str) -> None:
        with open(self.folder / log, "ab") as out:
            self.procs.append(subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                               env=self.env, start_new_session=True))

    def _start(self) -> None:
        self._write()
        f = self.folder / "munge"
        self._spawn([_sbin("munged"), "-F", "--force", f"--key-file={f / 'munge.key'}", f"--socket={self.socket}",
                     f"--pid-file={f / 'munged.pid'}", f"--log-file={f / 'munged.log'}",
                     f"--seed-file={f / 'munged.seed'}"], "munged.out")
        self._wait(lambda: self.socket.exists(), "munged made no socket")
        self._spawn([_sbin("slurmctld"), "-D", "-i", "-f", str(self.conf)], "slurmctld.out")
        self._spawn([_sbin("slurmd"), "-D", "-f", str(self.conf)], "slurmd.out")
        self._wait(self._idle, f"the node {self.node} is not idle")

    def _idle(self) -> bool:
        r = subprocess.run(["sinfo", "-h", "-N", "-o", "%t"], capture_output=True, text=True, env=self.env, timeout=10)
        return r.returncode == 0 and r.stdout.strip() == "idle"

    def _wait(self, ready, what: str) -> None:
        end = time.monotonic() + STARTUP
        while time.monotonic() < end:
            dead = [p for p in self.procs if p.poll() is not None]
            if dead:
                raise ClusterDown(f"{dead[0].args[0]} ended with status {dead[0].returncode}\n{self.logs()}")
            if ready():
                return
            time.sleep(0.3)
        raise ClusterDown(f"{what} within {STARTUP:.0f} s\n{self.logs()}")

    def logs(self) -> str:
        said = []
        for p in sorted(self.folder.rglob("*")):
            if p.suffix in (".log", ".out") and p.is_file() and p.parent in (self.folder, self.folder / "munge"):
                said.append(f"==> {p.name} <==\n" + p.read_text(errors="replace")[-4000:])
        return "\n".join(said)

    def stop(self) -> None:
        """Kills the daemons (each in a session of its own) and whatever jobs they started."""
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        self.procs.clear()
        # slurmstepd leaves slurmd's session, and a job's processes with it: every process
        # started by this cluster holds its SLURM_CONF in its environment.
        for pid in _pids_with(f"SLURM_CONF={self.conf}".encode()):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _pids_with(setting: bytes) -> list[int]:
    found = []
    for d in Path("/proc").iterdir():
        if d.name.isdigit() and int(d.name) != os.getpid():
            try:
                if setting in (d / "environ").read_bytes().split(b"\0"):
                    found.append(int(d.name))
            except OSError:
                pass
    return found
