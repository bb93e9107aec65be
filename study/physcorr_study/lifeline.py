"""Child processes that end with the process that started them, even when that one is
killed outright (SIGKILL leaves it no time to stop anything).

The kernel does it: PR_SET_PDEATHSIG, set in the child before it runs the program, sends
the child SIGKILL the moment its parent goes. The parent may already be gone when the child
sets it, so the child then checks that its parent is still the one that forked it.
"""
from __future__ import annotations

import ctypes
import os
import signal

_PR_SET_PDEATHSIG = 1

# Looked up once in the parent: loading a library between fork and exec, in a process
# with threads (the engine runs its jobs as threads), could wait forever on a lock.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = (ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong)
_prctl.restype = ctypes.c_int


def die_with_parent():
    """A `preexec_fn` for subprocess: the child is killed when the calling process (the
    thread that starts it, which waits for it) ends, from its first instruction on."""
    parent = os.getpid()

    def arm() -> None:
        if _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
            os.kill(os.getpid(), signal.SIGKILL)

    return arm
