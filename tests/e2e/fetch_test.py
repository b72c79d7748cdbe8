"""Retrieval over IMAPS by fetchmail and getmail6, as a user pulls mail into a local
mailbox: with the messages kept on the server, then with them removed."""

import glob
import os
import smtplib
import unittest

from harness import ServerProcess, needs, program, run


def rfc822(subject):
    return (f"From: alice@sender.test\r\nTo: bob@example.test\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject}@sender.test>\r\n\r\nThis is {subject}.\r\n").encode()


class Retrieval:
    """The scenario shared by both programs; a subclass says how to fetch once, keeping
    the messages on the server or not, and returns the messages it wrote locally."""

    def setUp(self):
        self.srv = ServerProcess()
        self.addCleanup(self.srv.close)
        self.bob = self.srv.provision({"bob": "bob-pw"})["bob"]
        self.out = os.path.join(self.srv.dir, "fetched")
        os.makedirs(self.out)

    def deliver(self, *subjects):
        lmtp = smtplib.LMTP("127.0.0.1", self.srv.lmtp_port, timeout=30)
        lmtp.ehlo("mta.test")
        for s in subjects:
            lmtp.sendmail("alice@sender.test", ["bob@example.test"], rfc822(s))
        lmtp.quit()

    def fetched_subjects(self):
        out = []
        for path in self.fetched_files():
            with open(path, "rb") as f:
                for line in f.read().splitlines():
                    if line.startswith(b"Subject: "):
                        out.append(line[9:].decode())
        return sorted(out)

    def test_keep_then_remove(self):
        srv = self.srv
        self.deliver("one", "two")
        self.fetch(keep=True)
        self.assertEqual(self.fetched_subjects(), ["one", "two"])
        msgs = srv.stored(self.bob)
        self.assertEqual([m["subject"] for m in msgs], ["one", "two"])
        self.check_kept(msgs)
        srv.check_counters(self, self.bob)

        # A message that came later is fetched once; nothing is fetched twice.
        self.deliver("three")
        self.fetch(keep=True)
        self.assertEqual(self.fetched_subjects(), ["one", "three", "two"])

        files = [m["file"] for m in srv.stored(self.bob)]
        self.fetch(keep=False)
        self.assertEqual(srv.stored(self.bob), [])
        self.assertEqual([f for f in files if os.path.exists(f)], [])
        box = srv.mailbox(self.bob)
        self.assertEqual((box["messages_count"], box["unseen_count"]), (0, 0))
        self.assertEqual(srv.storage_used(self.bob), 0)
        self.assertEqual(srv.unexpected_errors(), [])


@needs("fetchmail")
class FetchmailTest(Retrieval, unittest.TestCase):
    def fetch(self, keep):
        rc = os.path.join(self.srv.dir, "fetchmailrc")
        mda = f"/bin/sh -c 'cat > {self.out}/msg.$$'"
        with open(rc, "w") as f:
            f.write(f"""\
set no bouncemail
poll localhost protocol IMAP port {self.srv.imaps_port}
  user "bob@example.test" password "bob-pw" is "root" here
  ssl sslcertck sslcertfile "{self.srv.cert}"
  {"keep" if keep else "nokeep fetchall"}
  mda "{mda}"
""")
        os.chmod(rc, 0o600)
        env = dict(os.environ, FETCHMAILHOME=self.srv.dir)
        out = run([program("fetchmail"), "-f", rc, "--nosyslog", "--nodetach", "-d0",
                   "--pidfile", os.path.join(self.srv.dir, "fetchmail.pid"), "-v"],
                  check=False, env=env)
        # Exit 1 means that there was no mail to fetch.
        self.assertIn(out.returncode, (0, 1), out.stdout + out.stderr)

    def fetched_files(self):
        return glob.glob(os.path.join(self.out, "msg.*"))

    def check_kept(self, msgs):
        # fetchmail marks what it fetched as seen, so that the next run skips it.
        self.assertEqual([m["flags"] for m in msgs], [["\\Seen"], ["\\Seen"]])


@needs("getmail")
class GetmailTest(Retrieval, unittest.TestCase):
    # getmail's file and program destinations hand each message to a child process and
    # install their SIGCHLD handler only after the fork: a child that exits first leaves
    # getmail waiting out its whole timeout (one run in a few on a loaded machine). Its LMTP
    # destination delivers in-process; it hands the fetched mail back to this server, to a
    # second user whose mailbox stands for the local one.
    def setUp(self):
        super().setUp()
        self.local = self.srv.provision({"carol": "carol-pw"}, tenant="two",
                                        domain="local.test")["carol"]

    def fetch(self, keep):
        rc = os.path.join(self.srv.dir, "getmailrc")
        with open(rc, "w") as f:
            f.write(f"""\
[retriever]
type = SimpleIMAPSSLRetriever
server = localhost
port = {self.srv.imaps_port}
username = bob@example.test
password = bob-pw
mailboxes = ("INBOX",)
ca_certs = {self.srv.cert}

[destination]
type = MDA_lmtp
host = 127.0.0.1
port = {self.srv.lmtp_port}
override = carol@local.test

[options]
read_all = false
delete = {"false" if keep else "true"}
""")
        run([program("getmail"), "--getmaildir", self.srv.dir, "--rcfile", rc])

    def fetched_subjects(self):
        return sorted(m["subject"] for m in self.srv.stored(self.local))

    def check_kept(self, msgs):
        # getmail remembers what it fetched by UID and leaves the flags alone.
        self.assertEqual([m["flags"] for m in msgs], [[], []])


if __name__ == "__main__":
    unittest.main()
