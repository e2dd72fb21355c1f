"""The Python module lanceur, on the shared library of this build: its
failures as OSError with their errno, its options as the header lays them
out, and what a closed link or a wrong answer does. Run by ctest with
PYTHONPATH at the build's module and LANCEUR_OPTIONS_SIZE, the C
compiler's sizeof(struct lanceur_options)."""
import ctypes
import errno
import os
import stat
import tempfile
import unittest

import lanceur


class Module(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.request = os.path.join(self.dir.name, "ihm_lanceur.fifo")
        self.reply = os.path.join(self.dir.name, "lanceur_ihm.fifo")

    def tearDown(self):
        self.dir.cleanup()

    def test_its_options_are_laid_out_as_the_header_says(self):
        self.assertEqual(ctypes.sizeof(lanceur._Options), int(os.environ["LANCEUR_OPTIONS_SIZE"]))
        options = lanceur._Options()
        lanceur._lib.lanceur_options_init(ctypes.byref(options))
        self.assertEqual((options.mode, options.wait_ms, bool(options.log)), (0o620, 3000, False))

    def test_a_failure_is_an_oserror_with_its_errno_and_is_logged(self):
        said = []
        cases = [
            (os.path.join(self.dir.name, "missing", "ihm_lanceur.fifo"), self.reply, errno.ENOENT),
            (self.request, os.path.join(self.dir.name, "missing", "lanceur_ihm.fifo"), errno.ENOENT),
        ]
        for request, reply, err in cases:
            with self.subTest(request=request, reply=reply):
                with self.assertRaises(OSError) as raised:
                    lanceur.Link(request, reply, log=said.append)
                self.assertEqual(raised.exception.errno, err)
                self.assertIn(os.strerror(err), said[-1])
        open(self.request, "w").close()
        with self.assertRaises(OSError) as raised:
            lanceur.Link(self.request, self.reply, log=said.append)
        self.assertEqual(raised.exception.errno, errno.EINVAL)
        self.assertEqual(said[-1], self.request + ": n'est pas une FIFO")

    def test_a_link_makes_its_fifo_with_its_mode_and_removes_it(self):
        with lanceur.Link(self.request, self.reply, mode=0o600) as link:
            self.assertEqual(stat.S_IMODE(os.lstat(self.request).st_mode), 0o600 | stat.S_ISVTX | stat.S_ISGID)
            self.assertGreaterEqual(link.fileno(), 0)
        self.assertFalse(os.path.exists(self.request))

    def test_a_closed_link_and_a_wrong_answer_are_refused(self):
        link = lanceur.Link(self.request, self.reply)
        for value in (2**31, -(2**31) - 1):
            with self.assertRaises(ValueError):
                link.answer(value)
        link.close()
        link.close()  # again: nothing
        for call in (lambda: link.answer(1), link.refuse, link.fileno):
            with self.assertRaises(ValueError):
                call()
        self.assertEqual(list(link), [])


if __name__ == "__main__":
    unittest.main()
