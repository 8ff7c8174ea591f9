#!/usr/bin/python3
"""The settings fuzz target clears and searches only its own private
directories: libFuzzer's working directory and corpus, bound into the
private /tmp where they lie below /tmp (a build tree or a clone there),
are neither read for secrets nor emptied after each input, even where the
target's identity ("nobody") could remove what is in them.

    settings_fuzz_places_test.py <settings_fuzz_replay> <corpus directory>"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPLAY, CORPUS = sys.argv[1], sys.argv[2]


class BoundDirectories(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the fuzz sandbox's private /tmp needs root")
        self.work = tempfile.mkdtemp(prefix="jxtest-settings-fuzz.", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o777)

    def test_a_working_directory_and_corpus_below_tmp_stay_whole(self):
        corpus = os.path.join(self.work, "corpus")
        shutil.copytree(CORPUS, corpus)
        os.chmod(corpus, 0o777)
        inputs = sorted(os.listdir(corpus))
        for name in inputs:
            os.chmod(os.path.join(corpus, name), 0o666)
        witness = os.path.join(self.work, "witness")
        with open(witness, "w") as out:
            out.write("libFuzzer's own file\n")
        os.chmod(witness, 0o666)
        # A directory of the working one that "nobody" may empty.
        below = os.path.join(self.work, "below")
        os.mkdir(below)
        os.chmod(below, 0o777)
        with open(os.path.join(below, "kept"), "w") as out:
            out.write("x")
        run = subprocess.run([REPLAY, corpus], cwd=self.work, capture_output=True, text=True,
                             timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("replayed %d inputs" % len(inputs), run.stdout)
        with open(witness) as text:
            self.assertEqual(text.read(), "libFuzzer's own file\n")
        self.assertTrue(os.path.exists(os.path.join(below, "kept")))
        self.assertEqual(sorted(os.listdir(corpus)), inputs)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
