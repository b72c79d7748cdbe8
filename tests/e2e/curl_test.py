"""curl's IMAP support over IMAPS, as a script would use it: LIST, EXAMINE, a message
fetched by UID and by sequence number, SEARCH and APPEND."""

import os
import smtplib
import tempfile
import unittest

from harness import ServerProcess, needs, program, run


@needs("curl")
class CurlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ServerProcess()
        cls.bob = cls.srv.provision({"bob": "bob-pw"})["bob"]
        lmtp = smtplib.LMTP("127.0.0.1", cls.srv.lmtp_port, timeout=30)
        lmtp.ehlo("mta.test")
        for n, subject in ((1, "first note"), (2, "second note")):
            lmtp.sendmail("alice@sender.test", ["bob@example.test"],
                          f"From: alice@sender.test\r\nSubject: {subject}\r\n\r\n"
                          f"body {n}\r\n".encode())
        lmtp.quit()
        cls.base = f"imaps://127.0.0.1:{cls.srv.imaps_port}"

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def curl(self, path, *args):
        # Output as text: line ends come back as "\n".
        return run([program("curl"), "-sS", "--insecure", "-u", "bob@example.test:bob-pw",
                    *args, self.base + path]).stdout

    def test_list_and_examine(self):
        self.assertEqual(self.curl("/"), '* LIST (\\HasNoChildren) "/" INBOX\n')
        before = self.srv.sql(f"SELECT first_recent_uid FROM mailboxes WHERE "
                              f"user_mailboxes = '{self.bob}'")
        out = self.curl("/", "-X", "EXAMINE INBOX")
        self.assertIn("* 2 EXISTS", out)
        self.assertIn("[UIDNEXT 3]", out)
        # EXAMINE claims nothing as \Recent.
        self.assertEqual(self.srv.sql(f"SELECT first_recent_uid FROM mailboxes WHERE "
                                      f"user_mailboxes = '{self.bob}'"), before)

    def test_fetch_by_uid_and_by_index(self):
        self.assertEqual(self.curl("/INBOX;UID=2"),
                         "From: alice@sender.test\nSubject: second note\n\nbody 2\n")
        self.assertIn("body 1", self.curl("/INBOX/;MAILINDEX=1"))
        self.assertEqual(self.curl("/INBOX;UID=1/;SECTION=HEADER.FIELDS%20(SUBJECT)"),
                         "Subject: first note\n\n")
        # curl fetches BODY[] without PEEK, which marks the messages it read as seen.
        self.srv.check_counters(self, self.bob)
        seen = [m["uid"] for m in self.srv.stored(self.bob) if "\\Seen" in m["flags"]]
        self.assertIn(2, seen)

    def test_search_and_append(self):
        self.assertEqual(self.curl("/INBOX?SUBJECT%20second"), "* SEARCH 2\n")
        with tempfile.NamedTemporaryFile("w", suffix=".eml", delete=False) as f:
            f.write("From: bob@example.test\r\nSubject: draft from curl\r\n\r\nsaved\r\n")
        self.addCleanup(os.unlink, f.name)
        self.curl("/INBOX", "-T", f.name)
        msgs = self.srv.stored(self.bob)
        self.assertEqual(msgs[-1]["subject"], "draft from curl")
        with open(msgs[-1]["file"], "rb") as stored:
            self.assertEqual(stored.read(),
                             b"From: bob@example.test\r\nSubject: draft from curl\r\n\r\nsaved\r\n")
        self.assertEqual(self.curl("/INBOX?SUBJECT%20curl"), f"* SEARCH {len(msgs)}\n")
        self.srv.check_counters(self, self.bob)

    def test_zz_no_unexpected_error_lines(self):
        self.assertEqual(self.srv.unexpected_errors(), [])


if __name__ == "__main__":
    unittest.main()
