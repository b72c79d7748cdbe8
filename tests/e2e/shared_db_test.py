"""Two tavro-server processes on one database and one message folder: a session of the first
learns of what a client of the second does to its mailbox, in IDLE within the configured
check interval and at once on NOOP, each change told once and numbered as the client holds
its mailbox."""

import re
import unittest

from harness import ServerProcess
from imaplib_test import Client, rfc822

CONFIG = "logging:\n  level: info\nserver:\n  idle_check_interval: 200ms\n"


class SharedDatabaseTest(unittest.TestCase):
    def setUp(self):
        self.first = ServerProcess(config_yaml=CONFIG)
        self.addCleanup(self.first.close)
        self.second = ServerProcess(config_yaml=CONFIG, extra_env={
            "TAVRO_DATABASE_NAME": self.first.db,
            "TAVRO_STORAGE_PATH": self.first.storage,
        })
        self.addCleanup(self.second.close)
        self.first.provision({"bob": "bob-pw"})

    def idle_until(self, c, wanted):
        """Reads the lines IDLE pushes until one matches; the client's socket timeout bounds
        the wait. Returns the lines read, the matching one last."""
        got = []
        while True:
            got.append(c.line())
            if re.fullmatch(wanted, got[-1]):
                return got

    def test_idle_and_noop_see_changes_made_through_the_other_server(self):
        watcher = Client(self.first, "bob", "bob-pw")
        writer = Client(self.second, "bob", "bob-pw")
        writer.append("INBOX", rfc822("before"))
        status, untagged = watcher.ok("SELECT INBOX")
        self.assertIn("* 1 EXISTS", untagged)
        writer.ok("SELECT INBOX")

        watcher.c.send(b"i1 IDLE\r\n")
        self.assertTrue(watcher.line().startswith("+"))
        uid = writer.append("INBOX", rfc822("through the second server"))
        self.assertEqual(uid, 2)
        self.idle_until(watcher, r"\* 2 EXISTS")
        writer.ok("UID STORE 1 +FLAGS.SILENT (\\Flagged)")
        lines = self.idle_until(watcher, r"\* 1 FETCH \(.*\)")
        self.assertIn("\\Flagged", lines[-1])
        self.assertIn("UID 1", lines[-1])
        writer.ok("UID STORE 1 +FLAGS.SILENT (\\Deleted)")
        writer.ok("EXPUNGE")
        self.idle_until(watcher, r"\* 1 EXPUNGE")
        watcher.c.send(b"DONE\r\n")
        self.assertEqual(watcher.line(), "i1 OK IDLE completed")

        # NOOP looks at once; what IDLE told is not told again.
        writer.append("INBOX", rfc822("seen on noop"))
        status, untagged = watcher.ok("NOOP")
        self.assertEqual([l for l in untagged if "RECENT" not in l], ["* 2 EXISTS"])
        status, untagged = watcher.ok("NOOP")
        self.assertEqual(untagged, [])
        status, untagged = watcher.ok("FETCH 1:* (UID)")
        self.assertEqual(untagged, ["* 1 FETCH (UID 2)", "* 2 FETCH (UID 3)"])
        self.assertEqual(self.first.unexpected_errors(), [])
        self.assertEqual(self.second.unexpected_errors(), [])


if __name__ == "__main__":
    unittest.main()
