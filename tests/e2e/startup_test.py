"""What a start of tavro-server does to the database and the message folder it shares: a
second server starts while a transaction that read the messages table stays open (a backup,
a long query) and neither its start nor the first server's writes wait for it; and what a
crash left in the folder (temporary files of stores cut short, files whose transaction never
committed) is removed once it is old enough, never a file a row names."""

import os
import subprocess
import time
import unittest

from harness import PG_BIN, PG_HOST, PG_PORT, ServerProcess, wait_until
from imaplib_test import Client, rfc822

TWO_HOURS = 2 * 3600


class OpenReader:
    """A psql session whose transaction has read the messages table and stays open, so it
    holds the table's ACCESS SHARE lock until closed."""

    def __init__(self, db):
        self.proc = subprocess.Popen(
            [f"{PG_BIN}/psql", "-h", PG_HOST, "-p", PG_PORT, "-U", "postgres", "-Atq", db],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.proc.stdin.write("BEGIN;\nSELECT 'read', count(*) FROM messages;\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line.startswith("read|"), line

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("ROLLBACK;\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()


class StartBesideAReaderTest(unittest.TestCase):
    def test_a_start_waits_for_no_reader_and_holds_up_no_writer(self):
        first = ServerProcess()
        self.addCleanup(first.close)
        first.provision({"bob": "bob-pw"})
        writer = Client(first, "bob", "bob-pw")
        self.assertEqual(writer.append("INBOX", rfc822("before")), 1)

        reader = OpenReader(first.db)
        self.addCleanup(reader.close)
        # Started, it must listen within the harness's bound while the reader reads.
        second = ServerProcess(extra_env={
            "TAVRO_DATABASE_NAME": first.db,
            "TAVRO_STORAGE_PATH": first.storage,
        })
        self.addCleanup(second.close)
        self.assertIn("PostgreSQL FTS schema verified", second.messages())

        # Both servers write while the reader still holds the table.
        self.assertEqual(writer.append("INBOX", rfc822("through the first")), 2)
        other = Client(second, "bob", "bob-pw")
        self.assertEqual(other.append("INBOX", rfc822("through the second")), 3)
        self.assertIsNone(reader.proc.poll(), "the reader was still open")
        # Nothing of this database waits for a lock (the server is shared with other tests).
        waiting = first.sql("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a "
                            "ON a.pid = l.pid WHERE NOT l.granted "
                            "AND a.datname = current_database()")
        self.assertEqual(waiting, "0")


class LeftoversOfACrashTest(unittest.TestCase):
    def test_old_leftovers_go_and_what_may_be_in_use_stays(self):
        srv = ServerProcess()
        self.addCleanup(srv.close)
        srv.provision({"bob": "bob-pw"})
        c = Client(srv, "bob", "bob-pw")
        c.append("INBOX", rfc822("kept"))
        stored_path = os.path.join(srv.storage, srv.sql("SELECT storage_location FROM messages"))
        srv.crash()

        # Beside the stored message, in its user's and mailbox's folder.
        folder = os.path.dirname(stored_path)

        def plant(name, age):
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write("leftover")
            os.utime(path, (time.time() - age, time.time() - age))
            return path
        old_orphan = plant("00000000-0000-4000-8000-00000000000a", TWO_HOURS)
        young_orphan = plant("00000000-0000-4000-8000-00000000000b", 60)
        old_tmp = plant("00000000-0000-4000-8000-00000000000c.0123456789abcdef.tmp", TWO_HOURS)
        young_tmp = plant("00000000-0000-4000-8000-00000000000d.fedcba9876543210.tmp", 60)
        os.utime(stored_path, (time.time() - TWO_HOURS, time.time() - TWO_HOURS))

        srv.start()
        srv.wait_log("Reclaimed files left by a crash")
        self.assertFalse(os.path.exists(old_orphan))
        self.assertFalse(os.path.exists(old_tmp))
        self.assertTrue(os.path.exists(young_orphan))
        self.assertTrue(os.path.exists(young_tmp))
        self.assertTrue(os.path.exists(stored_path))
        removed = [e for e in srv.entries()
                   if e.get("msg") in ("Removed leftover temporary file",
                                       "Removed message file that no message names")]
        self.assertEqual(sorted(os.path.join(srv.storage, e["location"]) for e in removed),
                         sorted([old_orphan, old_tmp]))
        c = Client(srv, "bob", "bob-pw")
        status, untagged = c.ok("SELECT INBOX")
        self.assertIn("* 1 EXISTS", untagged)


if __name__ == "__main__":
    unittest.main()
