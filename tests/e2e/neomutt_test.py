"""neomutt, driven key by key under tmux as a user would: open the INBOX over IMAPS, read a
message, flag it, delete another, sync the mailbox and quit; the server's state after."""

import imaplib
import os
import smtplib
import subprocess
import unittest

from harness import ServerProcess, client_tls, needs, program, wait_until


@needs("neomutt", "tmux")
class NeomuttTest(unittest.TestCase):
    def setUp(self):
        self.srv = ServerProcess()
        self.addCleanup(self.srv.close)
        self.bob = self.srv.provision({"bob": "bob-pw"})["bob"]
        lmtp = smtplib.LMTP("127.0.0.1", self.srv.lmtp_port, timeout=30)
        lmtp.ehlo("mta.test")
        for i, subject in enumerate(("alpha", "beta", "gamma")):
            lmtp.sendmail("alice@sender.test", ["bob@example.test"], (
                f"From: Alice <alice@sender.test>\r\nTo: bob@example.test\r\n"
                f"Subject: {subject}\r\nDate: Tue, 15 Dec 2026 10:0{i}:00 +0000\r\n"
                f"Message-ID: <{subject}@sender.test>\r\n\r\nThis is {subject}.\r\n").encode())
        lmtp.quit()

        self.sock = os.path.join(self.srv.dir, "tmux.sock")
        self.env = dict(os.environ, HOME=self.srv.dir, TERM="xterm")
        self.addCleanup(self.tmux, "kill-server", check=False)

    def start(self, settings=""):
        """Starts neomutt on the INBOX in a tmux session of its own."""
        muttrc = os.path.join(self.srv.dir, "muttrc")
        with open(muttrc, "w") as f:
            f.write(f"""\
set folder="imaps://bob%40example.test@localhost:{self.srv.imaps_port}/"
set spoolfile="+INBOX"
set imap_pass="bob-pw"
set ssl_ca_certificates_file="{self.srv.cert}"
set header_cache="" message_cachedir=""
set record="" postponed=""
set quit=yes delete=yes mark_old=no resolve=no wait_key=no confirmappend=no
set sort=date
{settings}
""")
        self.tmux("new-session", "-d", "-x", "120", "-y", "30",
                  f"{program('neomutt')} -n -F {muttrc}")

    def quit(self):
        self.tmux("send-keys", "q")
        wait_until(lambda: self.tmux("has-session", check=False).returncode != 0, 30,
                   "neomutt to quit")

    def tmux(self, *args, check=True):
        return subprocess.run([program("tmux"), "-S", self.sock, *args], env=self.env,
                              capture_output=True, text=True, check=check, timeout=30)

    def screen(self):
        return self.tmux("capture-pane", "-p", check=False).stdout

    def keys(self, keys, then):
        """Types the keys, then waits until the screen shows what then() looks for."""
        self.tmux("send-keys", *keys)
        try:
            return wait_until(lambda: then(self.screen()), 30, f"screen after {keys}")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.screen()}") from None

    def index_line(self, screen, subject):
        return [l for l in screen.splitlines() if l.endswith(subject)][0]

    def test_read_flag_delete_sync_quit(self):
        srv = self.srv
        beta_file = [m["file"] for m in srv.stored(self.bob) if m["subject"] == "beta"][0]
        self.start()
        wait_until(lambda: "Msgs:3" in self.screen(), 30, "the INBOX index")
        self.keys(["Enter"], lambda s: "This is alpha." in s)
        self.keys(["q"], lambda s: "Msgs:3" in s and "This is alpha." not in s)
        self.keys(["F"], lambda s: "!" in self.index_line(s, "alpha"))
        self.keys(["j", "d"], lambda s: "D" in self.index_line(s, "beta"))
        self.keys(["$"], lambda s: "Msgs:2" in s)
        self.assertEqual([m["subject"] for m in srv.stored(self.bob)], ["alpha", "gamma"])
        self.quit()

        self.assertEqual([(m["subject"], m["flags"]) for m in srv.stored(self.bob)],
                         [("alpha", ["\\Flagged", "\\Seen"]), ("gamma", [])])
        self.assertFalse(os.path.exists(beta_file))
        self.assertEqual(int(srv.sql("SELECT count(*) FROM expunged_messages")), 1)
        srv.check_counters(self, self.bob)
        self.assertEqual(srv.mailbox(self.bob)["unseen_count"], 1)
        self.assertEqual(srv.unexpected_errors(), [])

    def test_save_to_a_new_folder_and_copy(self):
        srv = self.srv
        files = {m["subject"]: m["file"] for m in srv.stored(self.bob)}
        self.start()
        wait_until(lambda: "Msgs:3" in self.screen(), 30, "the INBOX index")
        # Save moves the message to a folder created on the way; copy keeps it.
        self.keys(["s"], lambda s: "Save to mailbox" in s)
        self.tmux("send-keys", "C-u")
        self.keys(["=Archive", "Enter"], lambda s: "Create" in s)
        self.keys(["y"], lambda s: "D" in self.index_line(s, "alpha"))
        self.keys(["j", "C"], lambda s: "Copy to mailbox" in s)
        self.tmux("send-keys", "C-u")
        self.tmux("send-keys", "=Archive", "Enter")
        wait_until(lambda: len(srv.stored(self.bob, "Archive")) == 2, 30, "the copy")
        self.keys(["$"], lambda s: "Msgs:2" in s)
        self.quit()

        self.assertEqual([m["subject"] for m in srv.stored(self.bob)], ["beta", "gamma"])
        archive = srv.stored(self.bob, "Archive")
        self.assertEqual([m["subject"] for m in archive], ["alpha", "beta"])
        # Neither the move nor the copy wrote a new file.
        self.assertEqual([m["file"] for m in archive], [files["alpha"], files["beta"]])
        self.assertTrue(os.path.exists(files["alpha"]))
        for box in ("INBOX", "Archive"):
            srv.check_counters(self, self.bob, box)
        self.assertEqual(srv.unexpected_errors(), [])

    def reopen_after_changes_elsewhere(self, settings):
        """Opens the INBOX with a header cache and the given settings, quits, lets another client flag one message,
        expunge another and append a third, and opens it again: the second index."""
        hcache = os.path.join(self.srv.dir, "hcache")
        os.makedirs(hcache)
        settings = f'set header_cache="{hcache}" {settings}'
        self.start(settings)
        wait_until(lambda: "Msgs:3" in self.screen(), 30, "the INBOX index")
        self.quit()
        c = imaplib.IMAP4_SSL("127.0.0.1", self.srv.imaps_port, ssl_context=client_tls())
        c.login("bob", "bob-pw")
        c.select("INBOX")
        c.store("1", "+FLAGS", "(\\Flagged)")
        c.store("2", "+FLAGS", "(\\Deleted)")
        c.expunge()
        c.append("INBOX", None, None, b"Subject: delta\r\n\r\nd\r\n")
        c.logout()
        self.start(settings)
        screen = wait_until(lambda: "Msgs:3" in self.screen() and "Flag:1" in self.screen()
                            and self.screen(), 30, "the INBOX index")
        self.quit()
        self.assertEqual([m["subject"] for m in self.srv.stored(self.bob)],
                         ["alpha", "gamma", "delta"])
        self.assertEqual(self.srv.unexpected_errors(), [])
        return screen

    def test_header_cache_sees_changes_made_elsewhere(self):
        screen = self.reopen_after_changes_elsewhere("")
        self.assertNotIn("beta", screen)
        self.assertIn("delta", screen)
        self.assertIn("!", self.index_line(screen, "alpha"))

    def test_qresync_header_cache_sees_changes_made_elsewhere(self):
        # neomutt resynchronises through QRESYNC: the message expunged while it was away
        # comes as VANISHED (EARLIER), the flag change as a FETCH with its MODSEQ.
        screen = self.reopen_after_changes_elsewhere("imap_qresync=yes")
        self.assertNotIn("beta", screen)
        self.assertIn("delta", screen)
        self.assertIn("!", self.index_line(screen, "alpha"))

if __name__ == "__main__":
    unittest.main()
