"""Python's imaplib as a client library uses the server: IDLE while other clients deliver
and change the mailbox, MOVE, CONDSTORE and QRESYNC, and two sessions seeing each other's
changes. Raw commands go through imaplib's connection so every untagged line is seen."""

import os
import re
import smtplib
import socket
import unittest

from harness import ServerProcess, client_tls

import imaplib


def rfc822(subject, body="Hello.\r\n"):
    return (f"From: Alice <alice@sender.test>\r\nTo: bob@example.test\r\n"
            f"Subject: {subject}\r\nMessage-ID: <{subject.replace(' ', '.')}@sender.test>\r\n"
            f"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n{body}").encode()


class Client:
    """One IMAPS session driven by raw command lines."""

    def __init__(self, srv, user, password):
        self.c = imaplib.IMAP4_SSL("127.0.0.1", srv.imaps_port, ssl_context=client_tls(),
                                   timeout=30)
        self.c.login(user, password)

    def line(self):
        line = b""
        while True:
            part = self.c.readline()
            if not part:
                raise AssertionError("connection closed")
            line += part
            m = re.search(rb"\{(\d+)\}\r\n$", part)
            if not m:
                return line.rstrip(b"\r\n").decode()
            line += self.c.read(int(m.group(1)))  # a literal: kept with its line

    def cmd(self, text):
        """Sends one command; returns (tagged line, untagged lines)."""
        tag = self.c._new_tag().decode()
        self.c.send(f"{tag} {text}\r\n".encode())
        untagged = []
        while True:
            line = self.line()
            if line.startswith(tag + " "):
                return line[len(tag) + 1:], untagged
            untagged.append(line)

    def ok(self, text):
        status, untagged = self.cmd(text)
        if not status.startswith("OK"):
            raise AssertionError(f"{text!r}: {status} {untagged}")
        return status, untagged

    def cmd_literal(self, text, literal):
        """Sends a command whose last argument is a literal; returns what cmd returns."""
        tag = self.c._new_tag().decode()
        self.c.send(f"{tag} {text} {{{len(literal)}}}\r\n".encode())
        assert self.line().startswith("+"), "no continuation"
        self.c.send(literal + b"\r\n")
        untagged = []
        while True:
            line = self.line()
            if line.startswith(tag + " "):
                return line[len(tag) + 1:], untagged
            untagged.append(line)

    def append(self, mailbox, data, flags=""):
        tag = self.c._new_tag().decode()
        self.c.send(f"{tag} APPEND {mailbox} ({flags}) {{{len(data)}}}\r\n".encode())
        assert self.line().startswith("+"), "no continuation"
        self.c.send(data + b"\r\n")
        while True:
            line = self.line()
            if line.startswith(tag + " "):
                assert line.startswith(tag + " OK"), line
                return int(re.search(r"APPENDUID \d+ (\d+)", line).group(1))

    def idle(self):
        self.idle_tag = self.c._new_tag().decode()
        self.c.send(f"{self.idle_tag} IDLE\r\n".encode())
        assert self.line().startswith("+"), "no IDLE continuation"

    def done(self):
        self.c.send(b"DONE\r\n")
        rest = []
        while True:
            line = self.line()
            if line.startswith(self.idle_tag + " "):
                assert "OK" in line, line
                return rest
            rest.append(line)

    def logout(self):
        try:
            self.cmd("LOGOUT")
        except (OSError, AssertionError):
            pass
        self.c.shutdown()


def lmtp_deliver(srv, rcpt, data):
    c = smtplib.LMTP("127.0.0.1", srv.lmtp_port, timeout=30)
    c.ehlo("mta.test")
    c.mail("alice@sender.test")
    c.rcpt(rcpt)
    code, _ = c.data(data)
    c.quit()
    assert code == 250, code


class ImaplibTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ServerProcess()
        cls.users = cls.srv.provision({"bob": "bob-pw", "carol": "carol-pw", "dave": "dave-pw",
                                       "erin": "erin-pw", "frank": "frank-pw",
                                       "gina": "gina-pw", "hank": "hank-pw"})

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def session(self, user):
        c = Client(self.srv, f"{user}@example.test", f"{user}-pw")
        self.addCleanup(c.logout)
        return c

    def test_idle_sees_delivery_append_flags_and_expunge(self):
        srv, bob = self.srv, self.users["bob"]
        watcher, actor = self.session("bob"), self.session("bob")
        _, untagged = watcher.ok("SELECT INBOX")
        self.assertIn("* 0 EXISTS", untagged)
        actor.ok("SELECT INBOX")

        watcher.idle()
        lmtp_deliver(srv, "bob@example.test", rfc822("delivered"))
        self.assertEqual(watcher.line(), "* 1 EXISTS")
        self.assertEqual(watcher.line(), "* 1 RECENT")  # told first: recent here
        uid = actor.append("INBOX", rfc822("appended"))
        self.assertEqual(watcher.line(), "* 2 EXISTS")
        # The appending session is told at the same moment: either may claim it.
        recent = watcher.line()
        self.assertRegex(recent, r"^\* [12] RECENT$")
        actor.ok(f"UID STORE {uid} +FLAGS (\\Deleted \\Seen)")
        # The watcher's flags carry \Recent when it claimed the message.
        mine = " \\Recent" if recent == "* 2 RECENT" else ""
        self.assertEqual(watcher.line(), f"* 2 FETCH (UID 2 FLAGS (\\Deleted \\Seen{mine}))")
        actor.ok("EXPUNGE")
        self.assertEqual(watcher.line(), "* 2 EXPUNGE")
        self.assertEqual(watcher.done(), [])

        _, untagged = watcher.ok("UID FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertEqual(len(untagged), 1, untagged)
        self.assertIn("Subject: delivered", untagged[0])
        msgs = srv.stored(bob)
        self.assertEqual([(m["subject"], m["flags"]) for m in msgs], [("delivered", [])])
        box = srv.mailbox(bob)
        self.assertEqual(box["uid_next"], 3)
        srv.check_counters(self, bob)

    def test_move_keeps_record_file_and_flags(self):
        srv, carol = self.srv, self.users["carol"]
        c = self.session("carol")
        c.ok("CREATE Archive")
        c.ok("SELECT INBOX")
        for i in range(3):
            c.append("INBOX", rfc822(f"move {i}"), "\\Flagged" if i == 1 else "")
        before = {m["subject"]: m for m in srv.stored(carol)}

        status, untagged = c.ok("UID MOVE 1:2 Archive")
        validity = srv.mailbox(carol, "Archive")["uid_validity"]
        self.assertIn(f"* OK [COPYUID {validity} 1:2 1:2] COPY completed", untagged)
        self.assertEqual([l for l in untagged if l.endswith("EXPUNGE")],
                         ["* 2 EXPUNGE", "* 1 EXPUNGE"])
        _, untagged = c.ok("UID SEARCH ALL")
        self.assertIn("* SEARCH 3", untagged)

        archive = srv.stored(carol, "Archive")
        self.assertEqual([(m["uid"], m["subject"], m["flags"]) for m in archive],
                         [(1, "move 0", []), (2, "move 1", ["\\Flagged"])])
        for m in archive:
            self.assertEqual(m["file"], before[m["subject"]]["file"])
        self.assertEqual([m["subject"] for m in srv.stored(carol)], ["move 2"])
        for box in ("INBOX", "Archive"):
            srv.check_counters(self, carol, box)

        c.ok("SELECT Archive")
        _, untagged = c.ok("UID FETCH 2 (FLAGS BODY.PEEK[TEXT])")
        self.assertIn("\\Flagged", untagged[0])
        self.assertIn("Hello.", untagged[0])

    def test_one_delivery_for_two_recipients_shares_its_file(self):
        srv, gina, hank = self.srv, self.users["gina"], self.users["hank"]
        with socket.create_connection(("127.0.0.1", srv.lmtp_port), timeout=30) as s:
            f = s.makefile("rb")

            def reply():
                lines = [f.readline().decode().rstrip("\r\n")]
                while lines[-1][3:4] == "-":
                    lines.append(f.readline().decode().rstrip("\r\n"))
                return lines[-1]

            reply()
            for line in ("LHLO mta.test", "MAIL FROM:<alice@sender.test>",
                         "RCPT TO:<gina@example.test>", "RCPT TO:<hank@example.test>", "DATA"):
                s.sendall(line.encode() + b"\r\n")
                reply()
            s.sendall(rfc822("for two") + b"\r\n.\r\n")
            self.assertEqual([reply(), reply()],
                             ["250 2.0.0 OK: delivered to gina@example.test",
                              "250 2.0.0 OK: delivered to hank@example.test"])
            s.sendall(b"QUIT\r\n")
        (g,), (h,) = srv.stored(gina), srv.stored(hank)
        self.assertEqual(g["file"], h["file"])

        c = self.session("gina")
        c.ok("SELECT INBOX")
        c.ok("STORE 1 +FLAGS (\\Deleted)")
        c.ok("EXPUNGE")
        self.assertEqual(srv.stored(gina), [])
        self.assertTrue(os.path.exists(h["file"]))
        c = self.session("hank")
        c.ok("SELECT INBOX")
        _, untagged = c.ok("FETCH 1 BODY.PEEK[TEXT]")
        self.assertIn("Hello.", untagged[0])
        for user in (gina, hank):
            srv.check_counters(self, user)

    def test_condstore_and_qresync(self):
        srv, dave = self.srv, self.users["dave"]
        c = self.session("dave")
        for i in range(3):
            lmtp_deliver(srv, "dave@example.test", rfc822(f"cs {i}"))

        # Every mailbox keeps modification sequences, and the CONDSTORE parameter of SELECT
        # switches CONDSTORE on as ENABLE does.
        _, untagged = c.ok("SELECT INBOX (CONDSTORE)")
        self.assertFalse([l for l in untagged if "[NOMODSEQ]" in l], untagged)
        self.assertTrue([l for l in untagged if "HIGHESTMODSEQ" in l], untagged)
        _, untagged = c.ok("FETCH 1 (FLAGS)")
        self.assertIn(" MODSEQ (", untagged[0])

        _, untagged = c.ok("ENABLE CONDSTORE")
        self.assertIn("* ENABLED CONDSTORE", untagged)
        _, untagged = c.ok("SELECT INBOX")
        high = int(re.search(r"HIGHESTMODSEQ (\d+)", " ".join(untagged)).group(1))
        row_modseqs = lambda: dict(
            tuple(map(int, l.split("|"))) for l in srv.sql(
                f"SELECT m.uid, {srv.MODSEQ} FROM messages m JOIN mailboxes b ON "
                f"b.id = m.mailbox_messages WHERE b.user_mailboxes = '{dave}'").splitlines())
        # FETCH MODSEQ gives each message's own value.
        _, untagged = c.ok("UID FETCH 1:* (MODSEQ)")
        self.assertEqual(untagged, [f"* {u} FETCH (UID {u} MODSEQ ({m}))"
                                    for u, m in sorted(row_modseqs().items())])
        self.assertEqual(max(row_modseqs().values()), high)

        _, untagged = c.ok("UID STORE 2 +FLAGS (\\Seen)")
        new_modseq = row_modseqs()[2]
        self.assertGreater(new_modseq, high)
        self.assertEqual(untagged, [f"* 2 FETCH (UID 2 FLAGS (\\Seen) MODSEQ ({new_modseq}))"])
        _, untagged = c.ok(f"UID FETCH 1:* (FLAGS) (CHANGEDSINCE {high})")
        self.assertEqual(untagged, [f"* 2 FETCH (UID 2 FLAGS (\\Seen) MODSEQ ({new_modseq}))"])
        # A conditional STORE against an older modseq leaves the message alone and names it
        # in MODIFIED.
        status, untagged = c.ok(f"UID STORE 2 (UNCHANGEDSINCE {high}) +FLAGS (\\Flagged)")
        self.assertEqual(untagged, [])
        self.assertIn("MODIFIED 2", status)
        self.assertEqual([m["flags"] for m in srv.stored(dave)], [[], ["\\Seen"], []])

        # QRESYNC: the expunge is reported as VANISHED, and a QRESYNC SELECT from the state
        # before it tells it again as VANISHED (EARLIER).
        c2 = self.session("dave")
        c2.ok("ENABLE QRESYNC")
        _, untagged = c2.ok("SELECT INBOX")
        validity = int(re.search(r"UIDVALIDITY (\d+)", " ".join(untagged)).group(1))
        high2 = int(re.search(r"HIGHESTMODSEQ (\d+)", " ".join(untagged)).group(1))
        c2.ok("UID STORE 1 +FLAGS.SILENT (\\Deleted)")
        _, untagged = c2.ok("UID EXPUNGE 1")
        self.assertEqual(untagged, ["* VANISHED 1"])
        c2.ok("UNSELECT")
        _, untagged = c2.ok(f"SELECT INBOX (QRESYNC ({validity} {high2} 1:3))")
        self.assertEqual([l for l in untagged if "VANISHED" in l], ["* VANISHED (EARLIER) 1"])
        self.assertIn("* 2 EXISTS", untagged)
        self.assertEqual(int(srv.sql(
            "SELECT count(*) FROM expunged_messages e JOIN mailboxes b ON b.id = e.mailbox_id "
            f"WHERE b.user_mailboxes = '{dave}' AND e.uid = 1")), 1)
        srv.check_counters(self, dave)

    def test_two_sessions_see_each_others_changes(self):
        srv, erin = self.srv, self.users["erin"]
        a, b = self.session("erin"), self.session("erin")
        lmtp_deliver(srv, "erin@example.test", rfc822("shared 1"))
        lmtp_deliver(srv, "erin@example.test", rfc822("shared 2"))
        a.ok("SELECT INBOX")
        b.ok("SELECT INBOX")

        a.ok("STORE 1 +FLAGS (\\Seen)")
        _, untagged = b.ok("NOOP")
        self.assertEqual(untagged, ["* 1 FETCH (UID 1 FLAGS (\\Seen))"])

        b.ok("STORE 2 +FLAGS.SILENT (\\Deleted)")
        b.ok("EXPUNGE")
        _, untagged = a.ok("NOOP")
        self.assertIn("* 2 EXPUNGE", untagged)

        # A name with the delimiter gets no parent mailbox: the hierarchy is in names only.
        a.ok("CREATE Projects/2026")
        _, untagged = b.ok('LIST "" "Projects*"')
        self.assertEqual(untagged, ['* LIST (\\HasNoChildren) "/" "Projects/2026"'])
        _, untagged = b.ok("STATUS INBOX (MESSAGES UNSEEN UIDNEXT)")
        self.assertIn("* STATUS INBOX (MESSAGES 1 UIDNEXT 3 UNSEEN 0)", untagged)
        self.assertEqual(srv.mailbox_names(erin), ["INBOX", "Projects/2026"])
        self.assertEqual([(m["subject"], m["flags"]) for m in srv.stored(erin)],
                         [("shared 1", ["\\Seen"])])
        srv.check_counters(self, erin)

    def test_search_sort_thread_of_international_mail(self):
        srv, frank = self.srv, self.users["frank"]
        for m in (
            "From: =?UTF-8?Q?J=C3=BCrgen?= <j@x.test>\r\nTo: frank@example.test\r\n"
            "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\nMessage-ID: <a@x.test>\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8"
            "\r\nContent-Transfer-Encoding: 8bit\r\n\r\nDer Dom in Köln ist groß.\r\n",
            "From: frank@example.test\r\nTo: j@x.test\r\n"
            "Subject: Re: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\nMessage-ID: <b@x.test>\r\n"
            "In-Reply-To: <a@x.test>\r\nReferences: <a@x.test>\r\n"
            "Date: Tue, 15 Dec 2026 11:00:00 +0000\r\n"
            "Content-Type: text/plain; charset=iso-8859-1\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\nSch=F6ne Gr=FC=DFe zur=FCck\r\n",
            "From: carol@example.test\r\nTo: frank@example.test\r\nSubject: agenda\r\n"
            "Message-ID: <c@x.test>\r\nDate: Mon, 14 Dec 2026 09:00:00 +0000\r\n\r\nascii\r\n",
        ):
            lmtp_deliver(srv, "frank@example.test", m.encode())
        c = self.session("frank")
        c.ok("SELECT INBOX")
        self.assertEqual(c.cmd_literal("SEARCH CHARSET UTF-8 SUBJECT", "köln".encode())[1],
                         ["* SEARCH 1 2"])
        # The body is searched decoded (quoted-printable Latin-1 in message 2), lower-cased
        # but not folded: "ß" does not match "SS".
        self.assertEqual(c.cmd_literal("SEARCH CHARSET UTF-8 BODY", "GRÜßE".encode())[1],
                         ["* SEARCH 2"])
        self.assertEqual(c.cmd_literal("SEARCH CHARSET UTF-8 BODY", "GRÜSSE".encode())[1],
                         ["* SEARCH"])
        self.assertEqual(c.ok("SEARCH SENTSINCE 15-Dec-2026")[1], ["* SEARCH 1 2"])
        status, untagged = c.ok("UID SEARCH RETURN (MIN MAX COUNT) UNSEEN")
        self.assertRegex(untagged[0], r'^\* ESEARCH \(TAG "[^"]+"\) UID MIN 1 MAX 3 COUNT 3$')
        # "Re: " is not part of the base subject, so messages 1 and 2 tie and keep their order.
        self.assertEqual(c.ok("SORT (SUBJECT) UTF-8 ALL")[1], ["* SORT 3 1 2"])
        self.assertEqual(c.ok("SORT (REVERSE DATE) UTF-8 ALL")[1], ["* SORT 2 1 3"])
        self.assertEqual(c.ok("THREAD REFERENCES UTF-8 ALL")[1], ["* THREAD (3)(1 2)"])
        _, untagged = c.ok("FETCH 1 (ENVELOPE)")
        # The envelope comes from the message's own header: the subject re-encoded, the
        # sender with its display name.
        self.assertIn('"=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=" '
                      '(("=?utf-8?q?J=C3=BCrgen?=" NIL "j" "x.test"))', untagged[0])
        self.assertEqual(srv.sql(
            "SELECT subject || '|' || from_address FROM messages m JOIN mailboxes b ON "
            f"b.id = m.mailbox_messages WHERE b.user_mailboxes = '{frank}' ORDER BY m.uid "
            "LIMIT 1"), "Grüße aus Köln|j@x.test")

    def test_zz_no_unexpected_error_lines(self):
        # A delivered message expunged before its indexing task has loaded it is logged
        # by that task as an error; nothing else may be.
        self.assertEqual(self.srv.unexpected_errors(("Failed to reload message for indexing",)),
                         [])


class IdleTimeoutTest(unittest.TestCase):
    def test_idle_ends_at_the_idle_timeout(self):
        # IDLE is not cut at the connection's read timeout (5 minutes by default, well before
        # the 29 minutes after which clients renew IDLE): it lasts up to the idle timeout
        # and then ends with an untagged BYE, no completion.
        srv = ServerProcess(extra_env={"TAVRO_SERVER_READ_TIMEOUT": "2s",
                                       "TAVRO_SERVER_IDLE_TIMEOUT": "4s"})
        self.addCleanup(srv.close)
        srv.provision({"bob": "bob-pw"})
        c = Client(srv, "bob", "bob-pw")
        c.ok("SELECT INBOX")
        c.idle()
        self.assertEqual(c.line(), "* BYE Autologout; idle for too long")
        with self.assertRaises((AssertionError, OSError)):
            c.line()
        again = Client(srv, "bob", "bob-pw")
        again.ok("SELECT INBOX")
        again.logout()
        self.assertEqual(srv.unexpected_errors(), [])


if __name__ == "__main__":
    unittest.main()
