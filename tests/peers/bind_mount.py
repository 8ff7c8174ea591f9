"""File systems of other kinds for end-to-end tests.

A file system without rename flags: a FUSE mount of bindfs (Debian's
`bindfs`, installed by scripts/setup-deps) that shows one directory at
another. Its renameat2 refuses every flag with EINVAL, as the kernel's NFS,
9p and CIFS clients do, so what the agents write there takes the paths those
file systems take.

    mount = BindMount(under, mnt)   # unittest.SkipTest with the reason where it cannot be had
    self.addCleanup(mount.close)

A file system without user extended attributes, as NFS 3, 4.0 and 4.1 keep
none: a ramfs mount at `mnt`, or, where ramfs cannot be mounted, bindfs
--xattr-none over `under`; a tmpfs mount (extended attributes, birth times).

    mount = NoUserAttributes(under, mnt)   # SkipTest where neither can be had
    mount = Tmpfs(under, mnt)              # SkipTest where it cannot be had

The kernel's own bind mount of a directory (one file system on both sides,
so a walk that compares device numbers does not see it):

    mount = KernelBind(under, mnt)         # SkipTest where it cannot be had

A fresh ext4 file system of its own (an image file through a loop device),
for a test that needs a freed inode number handed out again at once: ext4
gives the lowest free number of a group, which on a file system the host
has filled for years may lie thousands of files away.

    mount = Ext4Image(mnt)                 # SkipTest where it cannot be had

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
    """`under` shown at `mnt` (both exist), with bindfs's `options`; close()
    unmounts. Unless `rename_flags_refused` is False, a bindfs that takes
    rename flags is no mount for the test (SkipTest)."""

    def __init__(self, under, mnt, options=(), rename_flags_refused=True):
        reason = unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        self.under, self.path = under, mnt
        done = subprocess.run(["bindfs", *options, under, mnt], capture_output=True)
        if done.returncode != 0:
            raise unittest.SkipTest("bindfs cannot mount here: %s" %
                                    done.stderr.decode(errors="replace").strip())
        self.mounted = True
        if not rename_flags_refused:
            return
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


def _no_user_attributes(path):
    probe = os.path.join(path, ".xattr-probe")
    with open(probe, "wb"):
        pass
    try:
        os.setxattr(probe, "user.probe", b"1")
        return False
    except OSError as e:
        return e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP)
    finally:
        os.unlink(probe)


class _KernelMount:
    """A mount of the kernel's `kind` at `mnt`; close() unmounts lazily."""

    def __init__(self, kind, mnt, options=None):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a %s mount for the agents needs root" % kind)
        argv = ["mount", "-t", kind] + (["-o", options] if options else []) + [kind, mnt]
        done = subprocess.run(argv, capture_output=True)
        if done.returncode != 0:
            raise unittest.SkipTest("%s cannot be mounted here: %s" %
                                    (kind, done.stderr.decode(errors="replace").strip()))
        self.path, self.mounted = mnt, True

    def close(self):
        if self.mounted:
            self.mounted = False
            _libc.umount2(self.path.encode(), _MNT_DETACH)


class Tmpfs(_KernelMount):
    """A small tmpfs at `mnt` (root only; `under` is not used: the same
    arguments as the other mounts take)."""

    def __init__(self, under, mnt, size="64m"):
        super().__init__("tmpfs", mnt, "size=%s,mode=0755" % size)


class KernelBind(_KernelMount):
    """The kernel's bind mount of `under` at `mnt` (root only): the same file
    system and device number on both sides, unlike bindfs's FUSE mount."""

    def __init__(self, under, mnt):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a bind mount needs root")
        done = subprocess.run(["mount", "--bind", under, mnt], capture_output=True)
        if done.returncode != 0:
            raise unittest.SkipTest("no bind mount here: %s" %
                                    done.stderr.decode(errors="replace").strip())
        self.path, self.mounted = mnt, True


class Ext4Image:
    """A fresh ext4 file system of `size` bytes in the sparse image file
    `mnt`.img, mounted at `mnt` through a loop device (root only; SkipTest
    with the reason where it cannot be had). close() unmounts it lazily and
    removes the image."""

    def __init__(self, mnt, size=128 * 1024 * 1024):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a loop mount needs root")
        mkfs = shutil.which("mkfs.ext4") or "/sbin/mkfs.ext4"
        if not os.access(mkfs, os.X_OK):
            raise unittest.SkipTest("mkfs.ext4 is missing")
        self.path, self.image, self.mounted = mnt, mnt.rstrip("/") + ".img", False
        with open(self.image, "wb") as f:
            f.truncate(size)
        for argv in ([mkfs, "-q", "-F", "-m", "0", self.image],
                     ["mount", "-t", "ext4", "-o", "loop", self.image, mnt]):
            done = subprocess.run(argv, capture_output=True)
            if done.returncode != 0:
                os.unlink(self.image)
                raise unittest.SkipTest("no ext4 image can be mounted here (%s): %s" % (
                    os.path.basename(argv[0]), done.stderr.decode(errors="replace").strip()))
        self.mounted = True
        os.chmod(mnt, 0o755)

    def close(self):
        if self.mounted:
            self.mounted = False
            _libc.umount2(self.path.encode(), _MNT_DETACH)
            os.unlink(self.image)


class NoUserAttributes:
    """`mnt` on a file system that keeps no user extended attributes: ramfs,
    else bindfs --xattr-none over `under` (with `bindfs_first` the other way
    round: ramfs reports no free space, which a check of it refuses); `kind`
    says which. close() unmounts."""

    def __init__(self, under, mnt, bindfs_first=False):
        self.mount = None
        reasons = []
        for kind in (("bindfs", "ramfs") if bindfs_first else ("ramfs", "bindfs")):
            try:
                if kind == "ramfs":
                    self.mount, self.kind = _KernelMount("ramfs", mnt), "ramfs"
                else:
                    self.mount = BindMount(under, mnt, ("--xattr-none",), False)
                    self.kind = "bindfs --xattr-none"
                break
            except unittest.SkipTest as e:
                reasons.append(str(e))
        if self.mount is None:
            raise unittest.SkipTest("; ".join(reasons))
        self.path = mnt
        os.chmod(mnt, 0o755)
        # The premise of every test that uses it.
        if not _no_user_attributes(mnt):
            self.close()
            raise unittest.SkipTest("this %s keeps user attributes: nothing to test" % self.kind)

    def close(self):
        if self.mount is not None:
            self.mount.close()
