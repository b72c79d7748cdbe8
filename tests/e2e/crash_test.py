"""tavro-server killed with SIGKILL under load, several times, and started again: LMTP
deliveries, APPENDs, STOREs, EXPUNGEs and MOVEs from several clients run when the process
dies. After each restart every acknowledged message (LMTP 250, APPENDUID) is there once with
its file, no message whose expunge was acknowledged is back, every row's file exists, and the
mailbox counters and each user's storage_used agree with the rows (and tavro-migrate
recalc-storage finds nothing to repair). Files that no row names, left by work that was
never acknowledged, are reported, not counted as loss."""

import random
import time
import unittest

from harness import ServerProcess
from load import Ledger, Load, check_against_ledger, provision

USERS = ("ann", "ben", "cat")
ROUNDS = 4


class CrashTest(unittest.TestCase):
    def test_kill_under_load_loses_nothing_acknowledged(self):
        srv = ServerProcess()
        self.addCleanup(srv.close)
        email = provision(srv, USERS)

        ledger = Ledger()
        rnd = random.Random(25)
        for r in range(ROUNDS):
            load = Load(srv, ledger, USERS, seed=100 * r)
            load.start(self)
            time.sleep(rnd.uniform(0.0, 1.5))
            srv.crash()
            load.stop(self)
            srv.start()
            with self.subTest(round=r):
                check_against_ledger(self, srv, ledger, email)

        # The counters needed no repair: recalc-storage computes what is already stored.
        before = srv.sql("SELECT id, storage_used FROM users ORDER BY id")
        srv.migrate("recalc-storage")
        self.assertEqual(srv.sql("SELECT id, storage_used FROM users ORDER BY id"), before)


if __name__ == "__main__":
    unittest.main()
