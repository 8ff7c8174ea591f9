"""A file system without rename flags for end-to-end tests: a FUSE mount of
bindfs (Debian's `bindfs`, installed by scripts/setup-deps) that shows one
directory at another. Its renameat2 refuses every flag with EINVAL, as the
kernel's NFS, 9p and CIFS clients do, so what the agents write there takes
the paths those file systems take.

    mount = BindMount(under, mnt)   # unittest.SkipTest with the reason where it cannot be had
    self.addCleanup(mount.close)

Root only (the agents under test run as root and write there); the mount is
undone lazily, so a test that fails with a file open still leaves no mount."""
import ctypes
import errno
import os
import shutil
import subprocess
import unittest

_libc = ctypes.CDLL(None, use_errno=True)
_RENAME_NOREPLACE = 1
_MNT_DETACH = 2


def unavailable():
    """Why a bindfs mount cannot be had here; empty when it can."""
    if os.geteuid() != 0:
        return "a FUSE mount for the agents needs root"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "no /dev/fuse: FUSE is missing"
    if not shutil.which("bindfs"):
        return "bindfs is missing (scripts/setup-deps installs it)"
    return ""


class BindMount:
    """`under` shown at `mnt` (both exist); close() unmounts."""

    def __init__(self, under, mnt):
        reason = unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        self.under, self.path = under, mnt
        done = subprocess.run(["bindfs", under, mnt], capture_output=True)
        if done.returncode != 0:
            raise unittest.SkipTest("bindfs cannot mount here: %s" %
                                    done.stderr.decode(errors="replace").strip())
        self.mounted = True
        # The premise of every test that uses it.
        probe, moved = os.path.join(mnt, ".probe"), os.path.join(mnt, ".probe2")
        with open(probe, "wb"):
            pass
        refused = _libc.renameat2(-100, probe.encode(), -100, moved.encode(), _RENAME_NOREPLACE)
        code = ctypes.get_errno()
        os.unlink(probe if refused else moved)
        if refused == 0 or code != errno.EINVAL:
            self.close()
            raise unittest.SkipTest("this bindfs takes rename flags: nothing to test")

    def close(self):
        if self.mounted:
            self.mounted = False
            _libc.umount2(self.path.encode(), _MNT_DETACH)
