"""tavro-server with its storage folder on a small tmpfs that fills up: APPEND answers
NO [UNAVAILABLE] saying that no space is left, LMTP a temporary failure (451 "4.3.0 Storage
error"), no partial or unrecorded file is left in the folder and the counters stay true; once
the file system has room again, both store messages without a restart."""

import imaplib
import os
import smtplib
import subprocess
import unittest

from harness import ServerProcess, client_tls

MESSAGE = b"From: a@sender.test\r\nSubject: %s\r\n\r\n" + b"z" * 30000 + b"\r\n"


def mount_tmpfs(path, size):
    return subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs",
                           path], capture_output=True, text=True)


class DiskFullTest(unittest.TestCase):
    def setUp(self):
        self.srv = ServerProcess(start=False)
        self.addCleanup(self.srv.close)
        out = mount_tmpfs(self.srv.storage, "256k")
        if out.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {out.stderr.strip()}")
        # Runs before the server's clean-up removes the folder.
        self.addCleanup(subprocess.run, ["umount", "-l", self.srv.storage], check=False)
        self.srv.start()
        self.bob = self.srv.provision({"bob": "bob-secret"})["bob"]

    def imap(self):
        c = imaplib.IMAP4_SSL("127.0.0.1", self.srv.imaps_port, ssl_context=client_tls(),
                              timeout=30)
        c.login("bob@example.test", "bob-secret")
        c.select("INBOX")
        return c

    def deliver(self, subject):
        with smtplib.LMTP("127.0.0.1", self.srv.lmtp_port, timeout=30) as l:
            l.ehlo("mta.test")
            l.mail("a@sender.test")
            l.rcpt("bob@example.test")
            return l.data(MESSAGE % subject.encode())

    def test_full_storage_refuses_cleanly_and_recovers(self):
        c = self.imap()
        stored = 0
        for i in range(40):  # 256 KiB hold a handful of 30 KB messages
            typ, data = c.append("INBOX", None, None, MESSAGE % b"fill-%d" % i)
            if typ != "OK":
                self.assertEqual(
                    data, [b"[UNAVAILABLE] Message not stored: no space left on the mail storage"])
                break
            stored += 1
        else:
            self.fail("the storage never filled")
        self.assertGreater(stored, 0)
        self.assertEqual(self.deliver("refused"), (451, b"4.3.0 Storage error"))
        typ, data = c.append("INBOX", None, None, MESSAGE % b"refused-again")
        self.assertEqual(typ, "NO")

        rows, orphans = self.srv.check_consistency(self)
        self.assertEqual(orphans, [])  # no partial file, no file without its row
        self.assertEqual(len(rows), stored)
        self.assertEqual(int(c.select("INBOX")[1][0]), stored)

        subprocess.run(["mount", "-o", "remount,size=4m", self.srv.storage], check=True)
        typ, data = c.append("INBOX", None, None, MESSAGE % b"after")
        self.assertEqual(typ, "OK", data)
        self.assertIn(b"APPENDUID", data[0])
        self.assertEqual(self.deliver("after-lmtp")[0], 250)
        c.logout()

        rows, orphans = self.srv.check_consistency(self)
        self.assertEqual(orphans, [])
        subjects = sorted(m["subject"] for m in rows)
        self.assertEqual(len(subjects), stored + 2)
        self.assertIn("after", subjects)
        self.assertIn("after-lmtp", subjects)
        self.assertEqual(self.srv.unexpected_errors(allowed=("Delivery failed",)), [])

    def test_large_message_that_does_not_fit_leaves_no_partial_file(self):
        # Larger than the folder: the APPEND literal and the LMTP body are written to their
        # temporary files as they arrive, and the write that finds no room ends them.
        big = b"From: a@sender.test\r\nSubject: big\r\n\r\n" + b"y" * 400000 + b"\r\n"
        c = self.imap()
        typ, data = c.append("INBOX", None, None, big)
        self.assertEqual((typ, data),
                         ("NO", [b"[UNAVAILABLE] Message not stored: no space left on the mail "
                                 b"storage"]))
        with smtplib.LMTP("127.0.0.1", self.srv.lmtp_port, timeout=30) as l:
            l.ehlo("mta.test")
            l.mail("a@sender.test")
            l.rcpt("bob@example.test")
            self.assertEqual(l.data(big), (451, b"4.3.0 Storage error"))
        rows, orphans = self.srv.check_consistency(self)
        self.assertEqual((rows, orphans), ([], []))
        # The room the temporary files took is free again.
        typ, data = c.append("INBOX", None, None, MESSAGE % b"after")
        self.assertEqual(typ, "OK", data)
        c.logout()
        self.assertEqual(self.srv.unexpected_errors(allowed=("Delivery failed",)), [])


if __name__ == "__main__":
    unittest.main()
