"""A user account of the test's own for end-to-end tests that run work as
another user (root only): "jxe<pid>" with a password, its own group, a home
directory in a private temporary directory (mode 0755, so the user reaches
it), and a PAM service "jx7-e2e-<pid>" for the agent's [GLOBAL] pam_service.
The service checks the password with pam_unix (nodelay: a wrong password
fails at once) unless the test gives rules of its own (`service_text`, for
example a pam_exec step that waits at a FIFO).

    user = TestUser()
    self.addCleanup(user.remove)        # or setUpClass/tearDownClass
    agent.settings["GLOBAL"]["pam_service"] = user.service
    cipher = user.cipher(ah_idnr)       # the password as the server sends it
    user.hard_link(root_file, path)     # what he does, with his own ids
    swapper = user.swapper(a, b)        # his process exchanging two names in a loop
    with protected_hardlinks(0): ...    # the kernel's rule off for a block

Names are unique per test process, so test classes run in parallel; a name
left by a killed process of the same id is removed first. The shadow tools
give up at once while another process holds their locks, so every change of
the account files takes one lock file shared by the project's tests (the C++
tests' jxtest::TestUser takes the same)."""
import contextlib
import ctypes
import fcntl
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

import bind_mount

PASSWORD = "Jx7-e2e-Pw!"
_LOCK = "/run/lock/jx7-test-accounts.lock"
_HARDLINKS = "/proc/sys/fs/protected_hardlinks"
_HARDLINKS_LOCK = "/run/lock/jx7-test-hardlinks.lock"

# Run by the user: swaps two names (RENAME_EXCHANGE) as fast as it can until
# it is killed; says "swapping" once the first swap is done.
def available():
    """Why this machine cannot have a test user; empty when it can."""
    if os.geteuid() != 0:
        return "a user of its own needs root"
    if not shutil.which("useradd"):
        return "useradd is missing"
    return ""


class _AccountLock:
    def __init__(self, path=_LOCK):
        self.path = path

    def __enter__(self):
        self.f = open(self.path, "a")
        fcntl.flock(self.f, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        self.f.close()


@contextlib.contextmanager
def protected_hardlinks(value):
    """The block runs with the kernel's fs.protected_hardlinks at `value`
    (0: a user may link any file he can reach), and the value it had is put
    back after it. The setting is the host's: one such block at a time among
    the project's tests (a lock), and none where it cannot be set
    (unittest.SkipTest)."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("fs.protected_hardlinks is set by root only")
    with _AccountLock(_HARDLINKS_LOCK):
        try:
            with open(_HARDLINKS) as f:
                before = f.read().strip()
            if before != str(value):
                with open(_HARDLINKS, "w") as f:
                    f.write("%d\n" % value)
        except OSError as e:
            raise unittest.SkipTest("fs.protected_hardlinks cannot be set here: %s" % e)
        try:
            yield
        finally:
            if before != str(value):
                with open(_HARDLINKS, "w") as f:
                    f.write(before + "\n")


def server_cipher(key_id, plain):
    """`plain` as the server sends a password: ten digits of the cipher's
    length, then AES-256-ECB under the key id's 32-digit text (the openssl
    command as the oracle), the text NUL-padded to whole blocks."""
    data = plain.encode()
    data += b"\0" * (16 - len(data) % 16)
    key = (b"%032d" % key_id).hex()
    cipher = subprocess.run(["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", key],
                            input=data, stdout=subprocess.PIPE, check=True).stdout
    return b"%010d" % len(cipher) + cipher


class TestUser:
    """The account; `remove()` undoes everything, also after a failure."""

    __test__ = False  # not a test class for collectors

    def __init__(self, service_text=None, suffix="", home=None):
        """`home`: a home directory path to name (it is neither made nor
        given to the user); None: a fresh one of the user's."""
        self.name = "jxe%d%s" % (os.getpid(), suffix)
        self.service = "jx7-e2e-%d%s" % (os.getpid(), suffix)
        self.password = PASSWORD
        self.dir = tempfile.mkdtemp(prefix="jxuser-")
        os.chmod(self.dir, 0o755)
        self.home = home or os.path.join(self.dir, "home")
        if home is None:
            os.mkdir(self.home, 0o755)
        try:
            with _AccountLock():
                self._delete_account()
                subprocess.run(["useradd", "-M", "-U", "-d", self.home, "-s", "/bin/sh",
                                self.name], check=True)
                # A cheap hash: tests log the user on many times.
                subprocess.run(["chpasswd", "-c", "SHA512", "-s", "1000"],
                               input=("%s:%s\n" % (self.name, PASSWORD)).encode(), check=True)
            entry = pwd.getpwnam(self.name)
            self.uid, self.gid = entry.pw_uid, entry.pw_gid
            if home is None:
                os.chown(self.home, self.uid, self.gid)
            self.set_service(service_text)
        except BaseException:
            self.remove()
            raise

    def set_service(self, service_text=None):
        """Rewrites the PAM service (None: the password check alone); every
        logon after this reads the new rules."""
        with open("/etc/pam.d/" + self.service, "w") as f:
            f.write(service_text or
                    "auth required pam_unix.so nodelay\naccount required pam_unix.so\n")

    def set_primary_group(self, gid):
        """Makes `gid` his primary group, as hosts without a group of each
        user's own give many accounts one ("users")."""
        with _AccountLock():
            subprocess.run(["usermod", "-g", str(gid), self.name], check=True)
        self.gid = gid

    def tool(self, path):
        """A copy he can run of the test's tool at `path` (a script of the
        standard library's modules alone): the tree may lie where he cannot
        reach it (a clone in a private directory). Root's, readable, in the
        account's directory; it goes with the account."""
        copy = os.path.join(self.dir, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o644)
        return copy

    def login(self, domain="*OWN"):
        """The login text of a request: "domain\\user"."""
        return "%s\\%s" % (domain, self.name) if domain else self.name

    def cipher(self, key_id, password=None):
        """The user's password (or another) as the server sends it under `key_id`."""
        return server_cipher(key_id, self.password if password is None else password)

    def own(self, path, mode=None):
        """Gives the path to the user (and a mode)."""
        os.chown(path, self.uid, self.gid)
        if mode is not None:
            os.chmod(path, mode)

    def run(self, *argv):
        """Runs a command as the user himself (a process with his ids only)."""
        subprocess.run(list(argv), user=self.uid, group=self.gid, extra_groups=[], check=True)

    def can_read(self, path):
        """Whether the user himself may open `path` for reading."""
        return subprocess.run([sys.executable, "-c", "import sys; open(sys.argv[1], 'rb')", path],
                              user=self.uid, group=self.gid, extra_groups=[],
                              stderr=subprocess.DEVNULL).returncode == 0

    def symlink(self, target, path):
        """A symbolic link at `path` made by the user himself, as an attacker
        plants one."""
        self.run("ln", "-s", "--", target, path)

    def hard_link(self, target, path, replace=True, follow_symlinks=True):
        """A hard link to `target` put at `path` by the user himself, as far
        as the kernel lets him link `target`: in one step (a rename over
        whatever `path` holds), or, without `replace`, made at the free name
        (in a sticky directory he may rename only his own files). With
        `follow_symlinks` False a symbolic link is linked itself."""
        self.run(sys.executable, "-c", "import os, sys\n"
                 "follow, replace = sys.argv[3] == '1', sys.argv[4] == '1'\n"
                 "name = sys.argv[2] + '.hl' if replace else sys.argv[2]\n"
                 "os.link(sys.argv[1], name, follow_symlinks=follow)\n"
                 "if replace:\n"
                 "    os.rename(name, sys.argv[2])",
                 target, path, "1" if follow_symlinks else "0", "1" if replace else "0")

    def swapper(self, a, b):
        """A process of the user's exchanging the names `a` and `b`
        (renameat2 RENAME_EXCHANGE) in a tight loop, as an attacker races a
        check against a use; started once it has made its first exchange.
        pause() stops it (waiting until it has stopped: the names then hold
        one state), resume() lets it go on, stop() ends it and gives each
        name its first file again."""
        return _Swapper(self, a, b)

    def _delete_account(self):
        subprocess.run(["userdel", self.name], stderr=subprocess.DEVNULL)
        subprocess.run(["groupdel", self.name], stderr=subprocess.DEVNULL)

    def remove(self):
        try:
            os.unlink("/etc/pam.d/" + self.service)
        except FileNotFoundError:
            pass
        with _AccountLock():
            self._delete_account()
        shutil.rmtree(self.dir, ignore_errors=True)


_SWAP_LOOP = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
AT_FDCWD, RENAME_EXCHANGE = -100, 2
first = True
while True:
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")
    if first:
        os.write(1, b"x")
        first = False
"""


class HisFilesAndRoots:
    """For a test case whose `user` is a TestUser and whose `ROOTS` are the
    bytes of root's files: the user's own directories and files, root's
    files beside them, and the check that root's file is as it was made."""

    def his_directory(self, name):
        path = os.path.join(self.user.home, name)
        os.makedirs(path)
        self.user.own(path, 0o755)
        return path

    def his_file(self, path, data, mode=0o640):
        with open(path, "wb") as f:
            f.write(data)
        self.user.own(path, mode)
        return path

    def roots_file(self, path, mode=0o600):
        with open(path, "wb") as f:
            f.write(self.ROOTS)
        os.chmod(path, mode)
        return path

    def roots_secret(self, path, size=228000):
        """A root 0600 file of `size` random bytes, as large as a partial
        file it could be passed off as; its bytes."""
        secret = os.urandom(size)
        with open(path, "wb") as f:
            f.write(secret)
        os.chmod(path, 0o600)
        return secret

    def no_attributes_over_fresh_ext4(self, under, mnt):
        """bind_mount.NoUserAttributes at `mnt` (bindfs first) over `under`,
        itself a fresh ext4 file system of its own where one can be mounted
        (bind_mount.Ext4Image), so that a freed inode number is handed out
        again at once whatever the host's file systems do; else over
        `under` where it lies (why is kept for the skip of
        roots_secret_at_freed_inode). Both undone at the test's end."""
        self.fresh_inodes = ""
        try:
            image = bind_mount.Ext4Image(under)
            self.addCleanup(image.close)
        except unittest.SkipTest as e:
            self.fresh_inodes = str(e)
        mount = bind_mount.NoUserAttributes(under, mnt, bindfs_first=True)
        self.addCleanup(mount.close)

    def roots_secret_at_freed_inode(self, path, size=228000, tries=4096):
        """He removes `path` (root's file in his directory); root then makes
        private 0600 files beside it until one takes the inode number that
        freed (ext4 hands out the lowest free one of a group at once; so
        does NFS 3 over it), and gives that one `size` secret bytes; he
        renames it to `path`. Its bytes. SkipTest where the file system hands
        no number out again within `tries` files."""
        inode = os.stat(path).st_ino
        self.user.run("rm", "-f", path)
        directory = os.path.dirname(path)
        made = []
        try:
            for i in range(tries):
                candidate = os.path.join(directory, "roots-%d" % i)
                os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
                if os.stat(candidate).st_ino == inode:
                    secret = self.roots_secret(candidate, size)
                    self.user.run("mv", "-f", candidate, path)
                    self.assertEqual(os.stat(path).st_ino, inode)
                    return secret
                made.append(candidate)
        finally:
            for candidate in made:
                os.unlink(candidate)
        fresh = getattr(self, "fresh_inodes", "")
        raise unittest.SkipTest("no freed inode number was handed out again within %d files%s" %
                                (tries, "; " + fresh if fresh else ""))

    def assert_secret_kept(self, path, secret, target):
        """Root's secret file at `path` as it was made, and nothing of it in
        `target`."""
        st = os.stat(path)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600), path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), secret, path)
        with open(target, "rb") as f:
            self.assertNotIn(secret[:4096], f.read(), target)

    def planted(self, path, data=b"his"):
        """A file the user himself makes at the free name `path`, as he
        plants a name that root will want; its inode."""
        self.user.run(sys.executable, "-c",
                      "import sys; open(sys.argv[1], 'xb').write(sys.argv[2].encode())",
                      path, data.decode())
        return os.stat(path).st_ino

    def assert_planted(self, path, inode, data=b"his"):
        """The file he planted, untouched: the same inode, his, his bytes."""
        st = os.stat(path)
        self.assertEqual((st.st_ino, st.st_uid), (inode, self.user.uid), path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data, path)

    def assert_roots(self, path, mode=0o600):
        """Root's file as it was made: its bytes, owner and mode."""
        st = os.stat(path)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, mode), path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.ROOTS, path)


def exchange(a, b):
    """Exchanges the names `a` and `b` at once (renameat2 RENAME_EXCHANGE)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), 2) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")


class _Swapper:
    def __init__(self, user, a, b):
        self.names, self.first = (a, b), os.lstat(a).st_ino
        self.process = subprocess.Popen([sys.executable, "-c", _SWAP_LOOP, a, b],
                                        stdout=subprocess.PIPE, user=user.uid, group=user.gid,
                                        extra_groups=[])
        if self.process.stdout.read(1) != b"x":
            self.stop()
            raise RuntimeError("the swapper ended before its first exchange")

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)
        os.waitpid(self.process.pid, os.WUNTRACED)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        if os.lstat(self.names[0]).st_ino != self.first:
            exchange(*self.names)
