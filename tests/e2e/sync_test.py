"""Two-way synchronisation of a user's mailboxes with a local Maildir, by isync (mbsync) and
by offlineimap3, each from a fresh state: new messages pulled, local flag changes pushed as
STORE, a local message uploaded as APPEND, a local folder created, a local deletion pushed
as EXPUNGE, server-side changes pulled, and a last run that changes nothing."""

import base64
import glob
import imaplib
import os
import re
import smtplib
import unittest

from harness import ServerProcess, client_tls, needs, program, run


def rfc822(subject):
    return (f"From: Alice <alice@sender.test>\r\nTo: bob@example.test\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject}@sender.test>\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
            f"\r\nThis is {subject}.\r\n").encode()


class Maildir:
    """The messages of one local Maildir folder, found by their Subject."""

    def __init__(self, path):
        self.path = path

    def files(self):
        return sorted(glob.glob(os.path.join(self.path, "cur", "*")) +
                      glob.glob(os.path.join(self.path, "new", "*")))

    @staticmethod
    def flags(path):
        return path.rsplit(":2,", 1)[1] if ":2," in path else ""

    def by_subject(self):
        out = {}
        for path in self.files():
            with open(path, "rb") as f:
                for line in f.read().split(b"\n"):
                    if line.startswith(b"Subject: "):
                        out[line[9:].strip().decode()] = path
                        break
        return out

    def set_flags(self, subject, flags):
        path = self.by_subject()[subject]
        base = os.path.basename(path).rsplit(":2,", 1)[0]
        os.rename(path, os.path.join(self.path, "cur", f"{base}:2,{''.join(sorted(flags))}"))

    def delete(self, subject):
        os.unlink(self.by_subject()[subject])

    def add(self, subject, flags=""):
        for d in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        name = f"1797000000.local_{subject}.testhost:2,{flags}"
        with open(os.path.join(self.path, "cur", name), "wb") as f:
            f.write(rfc822(subject).replace(b"\r\n", b"\n"))


def mbsync_config(srv, local, user="bob", starttls=False, patterns="*"):
    """Writes an mbsync configuration that syncs the user's mailboxes (those matching the
    patterns) with Maildir folders under local, creating and expunging on both sides;
    returns its path. The certificate names localhost: isync matches host names only."""
    os.makedirs(local, exist_ok=True)
    path = os.path.join(srv.dir, "mbsyncrc")
    with open(path, "w") as f:
        f.write(f"""\
IMAPAccount tavro
Host localhost
Port {srv.imap_port if starttls else srv.imaps_port}
User {user}
Pass {user.split("@")[0]}-pw
SSLType {"STARTTLS" if starttls else "IMAPS"}
Timeout 120
SystemCertificates no
CertificateFile {srv.cert}

IMAPStore remote
Account tavro

MaildirStore local
Path {local}/
Inbox {local}/INBOX
SubFolders Verbatim

Channel sync
Far :remote:
Near :local:
Patterns {patterns}
Create Both
Expunge Both
SyncState *
""")
    return path


def mbsync(config):
    run([program("mbsync"), "-c", config, "-a"])


class TwoWaySync:
    """The scenario shared by the sync programs; a subclass says how to sync and where
    each folder lies locally."""

    def setUp(self):
        self.srv = ServerProcess()
        self.addCleanup(self.srv.close)
        self.bob = self.srv.provision({"bob": "bob-pw"})["bob"]
        self.local = os.path.join(self.srv.dir, "local")
        os.makedirs(self.local)
        for subject in ("one", "two", "three"):
            self.deliver(subject)
        c = self.imap()
        c.create("Archive")
        c.append("Archive", "(\\Seen)", None, rfc822("old"))
        c.logout()

    def deliver(self, subject):
        lmtp = smtplib.LMTP("127.0.0.1", self.srv.lmtp_port, timeout=30)
        lmtp.ehlo("mta.test")
        lmtp.sendmail("alice@sender.test", ["bob@example.test"], rfc822(subject))
        lmtp.quit()

    def imap(self):
        c = imaplib.IMAP4_SSL("127.0.0.1", self.srv.imaps_port, ssl_context=client_tls(),
                              timeout=30)
        c.login("bob@example.test", "bob-pw")
        return c

    def server(self, box="INBOX"):
        return {m["subject"]: m["flags"] for m in self.srv.stored(self.bob, box)}

    def local_state(self):
        return {p: sorted(os.listdir(p)) for p in glob.glob(self.local + "/**/cur",
                                                              recursive=True)}

    def test_two_way_sync(self):
        srv = self.srv
        self.sync()
        inbox, archive = Maildir(self.folder("INBOX")), Maildir(self.folder("Archive"))
        self.assertEqual(sorted(inbox.by_subject()), ["one", "three", "two"])
        self.assertEqual(list(archive.by_subject()), ["old"])
        self.assertEqual(Maildir.flags(archive.by_subject()["old"]), "S")
        with open(inbox.by_subject()["two"], "rb") as f:
            self.assertIn(b"This is two.", f.read())

        inbox.set_flags("one", "F")
        inbox.set_flags("two", "S")
        three_file = [m["file"] for m in srv.stored(self.bob) if m["subject"] == "three"][0]
        inbox.delete("three")
        inbox.add("local", "S")
        Maildir(self.folder("Notes")).add("note")
        c = self.imap()
        c.select("Archive")
        c.store("1", "+FLAGS", "(\\Answered)")
        c.logout()
        self.deliver("four")

        self.sync()
        self.assertEqual(self.server(), {"one": ["\\Flagged"], "two": ["\\Seen"], "four": [],
                                         "local": ["\\Seen"]})
        self.assertFalse(os.path.exists(three_file))
        self.assertEqual(self.server("Archive"), {"old": ["\\Answered", "\\Seen"]})
        self.assertEqual(self.server("Notes"), {"note": []})
        self.assertEqual(sorted(inbox.by_subject()), ["four", "local", "one", "two"])
        self.assertEqual(Maildir.flags(archive.by_subject()["old"]), "RS")
        for box in ("INBOX", "Archive", "Notes"):
            srv.check_counters(self, self.bob, box)

        before, local_before = srv.snapshot(self.bob), self.local_state()
        self.sync()
        self.assertEqual(srv.snapshot(self.bob), before)
        self.assertEqual(self.local_state(), local_before)
        self.assertEqual(srv.unexpected_errors(), [])


@needs("mbsync")
class MbsyncTest(TwoWaySync, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.config = mbsync_config(self.srv, self.local, user="bob@example.test")

    def folder(self, name):
        return os.path.join(self.local, name)

    def sync(self):
        mbsync(self.config)

    def test_tree_with_missing_levels(self):
        # Only Projects/2026/Q1 exists: Projects and Projects/2026 are levels without a
        # mailbox, which a client browsing level by level sees as \Noselect.
        srv = self.srv
        c = self.imap()
        c.create("Projects/2026/Q1")
        c.append("Projects/2026/Q1", "(\\Seen)", None, rfc822("plan"))
        self.assertIn(b'(\\Noselect \\HasChildren) "/" "Projects"', c.list('""', "%")[1])
        self.assertEqual(c.list("Projects", "%")[1],
                         [b'(\\Noselect \\HasChildren) "/" "Projects/2026"'])
        c.logout()
        self.sync()
        self.assertEqual(list(Maildir(self.folder("Projects/2026/Q1")).by_subject()), ["plan"])
        Maildir(self.folder("Projects/2026/Q2")).add("later")
        self.sync()
        self.assertEqual(self.server("Projects/2026/Q2"), {"later": []})
        self.assertEqual(self.server("Projects/2026/Q1"), {"plan": ["\\Seen"]})
        before, local_before = srv.snapshot(self.bob), self.local_state()
        self.sync()
        self.assertEqual(srv.snapshot(self.bob), before)
        self.assertEqual(self.local_state(), local_before)
        self.assertEqual(srv.unexpected_errors(), [])


@needs("mbsync")
class MbsyncStarttlsVolumeTest(unittest.TestCase):
    """Many messages and a large one over STARTTLS on the plain port."""

    def test_many_and_large_messages_both_ways(self):
        srv = ServerProcess()
        self.addCleanup(srv.close)
        bob = srv.provision({"bob": "bob-pw"})["bob"]
        lmtp = smtplib.LMTP("127.0.0.1", srv.lmtp_port, timeout=60)
        lmtp.ehlo("mta.test")
        for i in range(150):
            lmtp.sendmail("alice@sender.test", ["bob@example.test"], rfc822(f"bulk{i:03}"))
        attachment = base64.encodebytes(os.urandom(3 << 20)).replace(b"\n", b"\r\n")
        big = (b"From: alice@sender.test\r\nTo: bob@example.test\r\nSubject: large\r\n"
               b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
               b"--b1\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n--b1\r\n"
               b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64"
               b"\r\n\r\n" + attachment + b"--b1--\r\n")
        lmtp.sendmail("alice@sender.test", ["bob@example.test"], big)
        lmtp.quit()

        local = os.path.join(srv.dir, "local")
        config = mbsync_config(srv, local, starttls=True, patterns="INBOX")
        mbsync(config)
        inbox = Maildir(os.path.join(local, "INBOX"))
        pulled = inbox.by_subject()
        self.assertEqual(len(pulled), 151)
        with open(pulled["large"], "rb") as f:  # less the header mbsync adds for itself
            local_copy = re.sub(rb"X-TUID: \S+\n", b"", f.read(), count=1)
        self.assertEqual(local_copy, big.replace(b"\r\n", b"\n"))

        for i in range(0, 150, 2):
            inbox.delete(f"bulk{i:03}")
        upload = big.replace(b"Subject: large", b"Subject: large upload").replace(b"\r\n",
                                                                                 b"\n")
        with open(os.path.join(local, "INBOX", "cur", "1797000000.up.testhost:2,S"), "wb") as f:
            f.write(upload)
        mbsync(config)
        msgs = srv.stored(bob)
        self.assertEqual(len(msgs), 77)
        self.assertEqual([m["subject"] for m in msgs[:3]], ["bulk001", "bulk003", "bulk005"])
        self.assertEqual((msgs[-1]["subject"], msgs[-1]["flags"]), ("large upload", ["\\Seen"]))
        with open(msgs[-1]["file"], "rb") as f:  # sent with CRLF line ends and its X-TUID
            stored = re.sub(rb"X-TUID: \S+\r\n", b"", f.read(), count=1)
        self.assertEqual(stored, upload.replace(b"\n", b"\r\n"))
        srv.check_counters(self, bob)
        self.assertEqual(srv.unexpected_errors(), [])


@needs("mbsync")
class MbsyncFreshAccountTest(unittest.TestCase):
    def test_first_sync_before_any_mail(self):
        # A new user's INBOX comes into being at the first login, before any mail.
        srv = ServerProcess()
        self.addCleanup(srv.close)
        bob = srv.provision({"bob": "bob-pw"})["bob"]
        c = imaplib.IMAP4_SSL("127.0.0.1", srv.imaps_port, ssl_context=client_tls())
        c.login("bob", "bob-pw")
        self.assertEqual(c.list(), ("OK", [b'(\\HasNoChildren) "/" INBOX']))
        c.logout()
        local = os.path.join(srv.dir, "local")
        Maildir(os.path.join(local, "INBOX")).add("written offline", "S")
        mbsync(mbsync_config(srv, local))
        self.assertEqual(srv.mailbox_names(bob), ["INBOX"])
        self.assertEqual([(m["subject"], m["flags"]) for m in srv.stored(bob)],
                         [("written offline", ["\\Seen"])])
        srv.check_counters(self, bob)
        self.assertEqual(srv.unexpected_errors(), [])


@needs("offlineimap")
class OfflineimapTest(TwoWaySync, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.config = os.path.join(self.srv.dir, "offlineimaprc")
        with open(self.config, "w") as f:
            f.write(f"""\
[general]
accounts = tavro
metadata = {self.srv.dir}/offlineimap-state
ui = basic

[Account tavro]
localrepository = local
remoterepository = remote

[Repository local]
type = Maildir
localfolders = {self.local}

[Repository remote]
type = IMAP
remotehost = localhost
remoteport = {self.srv.imaps_port}
ssl = yes
sslcacertfile = {self.srv.cert}
remoteuser = bob@example.test
remotepass = bob-pw
""")

    def folder(self, name):
        return os.path.join(self.local, name)

    def sync(self):
        run([program("offlineimap"), "-c", self.config, "-o", "-u", "basic"])


if __name__ == "__main__":
    unittest.main()
