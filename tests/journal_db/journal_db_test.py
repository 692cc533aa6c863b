#!/usr/bin/env python3
"""ulc's database journal against the real PostgreSQL server that scripts/test-journal-db.sh
started: several desks issuing one batch into one table while the server restarts, and the
refusals that come before any card. Environment (set by the script): ZELTA_ULC, ZELTA_PG_SOCKET,
ZELTA_PG_USER, ZELTA_PG_SERVER (a script: start|stop), ZELTA_PSQL, ZELTA_WORK."""

import glob
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

ULC = os.environ["ZELTA_ULC"]
SOCKET = os.environ["ZELTA_PG_SOCKET"]
USER = os.environ["ZELTA_PG_USER"]
SERVER = os.environ["ZELTA_PG_SERVER"]
PSQL = os.environ["ZELTA_PSQL"]

RECIPE = {"new_key": "div:file:keys/master.key", "key_version": 2, "pages": {"0x26": "00112233"},
          "auth0": "0x10", "auth1": "write-only"}
PAGE = 4  # bytes


def db_url(database):
    # libpq's URI form: an empty host part with host= naming the socket's folder (libpq,
    # "Connection URIs"); no password: the server trusts this socket.
    return f"postgresql:///{database}?host={SOCKET}&user={USER}"


def psql(database, sql):
    out = subprocess.run([PSQL, "-h", SOCKET, "-U", USER, "-d", database, "-XAtq", "-v", "ON_ERROR_STOP=1", "-c", sql],
                         check=True, capture_output=True, text=True, timeout=30)
    return [line.split("|") for line in out.stdout.splitlines() if line]


def server(action):
    subprocess.run(["bash", SERVER, action], check=True, timeout=60)


class Batch:
    """A folder with the recipe, the master key and card images."""

    def __init__(self, folder):
        self.dir = folder
        os.makedirs(os.path.join(folder, "keys"))
        with open(os.path.join(folder, "keys", "master.key"), "w") as f:
            f.write("00112233445566778899AABBCCDDEEFF\n")
        with open(os.path.join(folder, "recipe.json"), "w") as f:
            json.dump(RECIPE, f)
        self.env = dict(os.environ, XDG_STATE_HOME=os.path.join(folder, "state"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def ulc(self, *args, timeout=60):
        return subprocess.run([ULC, *args], cwd=self.dir, env=self.env, capture_output=True, text=True, timeout=timeout)

    def new_card(self, name, uid):
        r = self.ulc("card", "new", name, "--uid", uid)
        assert r.returncode == 0, r.stderr
        return self.path(name)

    def personalise(self, card, journal, *extra):
        return self.ulc("--reader", "emu:" + card, "personalise", "--recipe", "recipe.json", "--journal", journal, *extra)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Desk:
    """One `ulc personalise --watch` on its own slot, and a hand that puts cards in and out."""

    def __init__(self, batch, number, journal):
        self.batch, self.name = batch, f"desk-{number}"
        self.slot = batch.path(f"slot-{number}.bin")
        self.out_path, self.err_path = batch.path(f"{self.name}.out"), batch.path(f"{self.name}.err")
        self.out, self.err = open(self.out_path, "w"), open(self.err_path, "w")
        self.proc = subprocess.Popen([ULC, "--reader", "emu:" + self.slot, "personalise", "--recipe", "recipe.json",
                                      "--journal", journal, "--station", self.name, "--watch"],
                                     cwd=batch.dir, env=batch.env, stdout=self.out, stderr=self.err)
        self.shown = []  # (image, the line the desk printed)
        self.error = None
        self.wait_for("waiting for cards", 0)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def wait_for(self, text, count, bound=60):
        end = time.monotonic() + bound
        while time.monotonic() < end:
            lines = [line for line in self.output().splitlines() if line.startswith(text)]
            if len(lines) > count:
                return lines[count]
            if self.proc.poll() is not None:
                raise AssertionError(f"{self.name} ended ({self.proc.returncode}) waiting for {text!r}")
            time.sleep(0.02)
        raise AssertionError(f"{self.name}: no {text!r} within {bound} s")

    def show(self, image, uid):
        """Puts the card in the field until the desk reports it, then takes it out."""
        seen = sum(1 for line in self.output().splitlines() if line.startswith(uid + ":"))
        os.rename(image, self.slot)
        try:
            line = self.wait_for(uid + ":", seen, bound=120)
        finally:
            os.rename(self.slot, image)
        self.shown.append((image, line))
        # Away long enough for the desk's look at the slot (every 100 ms) to find it empty, also
        # on a busy machine.
        time.sleep(0.4)

    def run(self, cards):
        try:
            for image, uid in cards:
                self.show(image, uid)
        except Exception as e:  # reported by the test's thread
            self.error = e

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        code = self.proc.wait(timeout=60)
        self.out.close()
        self.err.close()
        with open(self.err_path) as f:
            return code, f.read()


class JournalDatabase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ulc-journal-db-", dir=os.environ.get("ZELTA_WORK"))
        self.batch = Batch(self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def fresh_database(self, name):
        psql("postgres", f"DROP DATABASE IF EXISTS {name}")
        psql("postgres", f"CREATE DATABASE {name}")
        return db_url(name)

    def test_eight_desks_one_batch_through_a_server_restart(self):
        desks_n, cards_n, twice_n = 8, 400, 40
        url = self.fresh_database("batch")
        cards = [(self.batch.new_card(f"c{i:03}.bin", f"04{0xA00000 + i:012X}"), f"04{0xA00000 + i:012X}")
                 for i in range(cards_n)]
        desks = []
        # The desks end with the test, also when it fails: by their PIDs.
        self.addCleanup(lambda: [(d.proc.kill(), d.proc.wait()) for d in desks if d.proc.poll() is None])
        desks += [Desk(self.batch, d, url) for d in range(desks_n)]
        per_desk = [cards[d::desks_n] for d in range(desks_n)]
        # The first part of every desk's share, then the server goes away and comes back while
        # the desks carry on, then the rest; last, some cards come to a second desk.
        half = [len(p) // 2 for p in per_desk]
        threads = [threading.Thread(target=desk.run, args=(per_desk[d][:half[d]],)) for d, desk in enumerate(desks)]
        for t in threads:
            t.start()
        # Midway, with the desks busy: stop the server, keep it down, start it again.
        time.sleep(4)
        server("stop")
        time.sleep(3)
        server("start")
        for t in threads:
            t.join()
        threads = [threading.Thread(target=desk.run, args=(per_desk[d][half[d]:],)) for d, desk in enumerate(desks)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for desk in desks:
            self.assertIsNone(desk.error, desk.name)
        after_issue = {image: digest(image) for image, _ in cards}
        # A card issued at one desk, shown at the next: left alone.
        again = [cards[i * (cards_n // twice_n)] for i in range(twice_n)]
        threads = []
        for i, card in enumerate(again):
            first = next(d for d, share in enumerate(per_desk) if card in share)
            threads.append(threading.Thread(target=desks[(first + 1) % desks_n].run, args=([card],)))
        for t in threads:  # one at a time per desk: a desk's slot holds one card
            t.start()
            t.join()
        for desk in desks:
            self.assertIsNone(desk.error, desk.name)
        results = [desk.stop() for desk in desks]
        errors = "".join(err for _, err in results)
        for desk, (code, err) in zip(desks, results):
            self.assertEqual(code, 0, f"{desk.name}: {err}")

        # Every card holds what the recipe makes: its own key, the data, the protection.
        for image, uid in cards:
            r = self.batch.ulc("--reader", "emu:" + image, "auth", "--key", "div:file:keys/master.key")
            self.assertEqual(r.returncode, 0, f"{uid}: {r.stderr}")
            with open(image, "rb") as f:
                memory = f.read()
            self.assertEqual(memory[0x26 * PAGE:0x27 * PAGE], bytes.fromhex("00112233"), uid)
            self.assertEqual(memory[0x2A * PAGE], 0x10, uid)  # AUTH0
            self.assertEqual(memory[0x2B * PAGE] & 1, 1, uid)  # AUTH1: writing protected
        # No card was written twice: a second desk left every one as it was.
        for image, uid in again:
            self.assertEqual(digest(image), after_issue[image], uid)
        shown_twice = {uid for _, uid in again}
        for desk in desks:
            for image, line in desk.shown:
                uid = line.split(":")[0]
                if uid in shown_twice and "already issued" in line:
                    continue
                self.assertIn(": issued", line, f"{desk.name}: {line}")

        # Every issued card has exactly one issued record; every card shown has its record,
        # the spooled ones among them, each once.
        rows = psql("batch", "SELECT uid, station, result FROM ulc_journal")
        issued = {}
        for uid, station, result in rows:
            if result == "issued":
                issued.setdefault(uid, []).append(station)
        self.assertEqual(sorted(issued), sorted(uid for _, uid in cards))
        self.assertTrue(all(len(s) == 1 for s in issued.values()), [u for u, s in issued.items() if len(s) > 1])
        self.assertEqual(len(rows), cards_n + twice_n)
        for desk in desks:
            mine = [r for r in rows if r[1] == desk.name]
            self.assertEqual(len(mine), len(desk.shown), desk.name)
        self.assertEqual(len(psql("batch", "SELECT DISTINCT id FROM ulc_journal")), len(rows))
        # The restart was felt: records were spooled, desks waited, and the spools are empty now.
        self.assertIn("kept in the spool", errors)
        self.assertIn("waiting for the database", errors)
        self.assertIn("from the spool delivered", errors)
        spools = glob.glob(os.path.join(self.dir, "state", "ulc", "journal-spool-*.jsonl"))
        self.assertEqual(len(spools), desks_n)
        self.assertTrue(all(os.path.getsize(s) == 0 for s in spools))
        print(f"\n  {errors.count('kept in the spool')} record(s) spooled during the restart, all delivered")

        # The summary agrees with the cards.
        r = self.batch.ulc("journal", "summary", "--journal", url, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        s = json.loads(r.stdout)
        self.assertEqual(s["issued_cards"], cards_n)
        self.assertEqual(s["cards"], cards_n)
        self.assertEqual(s["records"], cards_n + twice_n)
        self.assertEqual(s["by_result"], {"issued": cards_n, "already issued": twice_n})
        self.assertEqual(s["by_key_version"], {"2": cards_n})
        self.assertEqual(s["by_station"], {d.name: sum(": issued" in l for _, l in d.shown) for d in desks})
        self.assertEqual(s["failures_by_step"], {})
        r = self.batch.ulc("journal", "show", "--journal", url, "--uid", again[0][1], "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([e["result"] for e in json.loads(r.stdout)], ["issued", "already issued"])

    def test_refused_before_any_card(self):
        url = self.fresh_database("refusals")
        card = self.batch.new_card("card.bin", "04112233445566")
        blank = digest(card)
        newer = self.fresh_database("newer")
        r = self.batch.personalise(self.batch.new_card("other.bin", "04112233445567"), newer)
        self.assertEqual(r.returncode, 0, r.stderr)
        psql("newer", "COMMENT ON TABLE ulc_journal IS 'ulc journal version 2'")
        cases = [
            ("a password in the URI", f"postgresql://{USER}:s3cret-pw@/refusals?host={SOCKET}", "~/.pgpass"),
            ("a password as a parameter", f"postgresql:///refusals?host={SOCKET}&password=s3cret-pw", "~/.pgpass"),
            ("no server on that socket", f"postgresql:///refusals?host={self.dir}", "cannot be reached"),
            ("a table of a newer version", newer, "version 2, newer than this ulc knows"),
        ]
        for name, journal, error in cases:
            with self.subTest(name):
                r = self.batch.personalise(card, journal, "--station", "desk-x")
                self.assertEqual(r.returncode, 1, name)
                self.assertIn(error, r.stderr, name)
                self.assertNotIn("s3cret-pw", r.stdout + r.stderr, name)
                self.assertEqual(digest(card), blank, name)
        # Reading a table of a newer version is refused too.
        r = self.batch.ulc("journal", "summary", "--journal", newer)
        self.assertEqual(r.returncode, 1)
        self.assertIn("newer than this ulc knows", r.stderr)

    def test_a_desk_file_imported_twice_adds_nothing_the_second_time(self):
        url = self.fresh_database("imports")
        for i in range(3):
            r = self.batch.personalise(self.batch.new_card(f"c{i}.bin", f"04BB00000000{i:02}"), "desk.jsonl",
                                       "--station", "desk-file")
            self.assertEqual(r.returncode, 0, r.stderr)
        r = self.batch.personalise(self.batch.path("c0.bin"), "desk.jsonl", "--station", "desk-file")
        self.assertEqual(r.returncode, 0, r.stderr)  # already issued: a fourth line
        first = self.batch.ulc("journal", "import", "desk.jsonl", "--journal", url)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertIn("4 record(s) added, 0 already there", first.stdout)
        second = self.batch.ulc("journal", "import", "desk.jsonl", "--journal", url)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("0 record(s) added, 4 already there", second.stdout)
        file_summary = json.loads(self.batch.ulc("journal", "summary", "--journal", "desk.jsonl", "--json").stdout)
        db_summary = json.loads(self.batch.ulc("journal", "summary", "--journal", url, "--json").stdout)
        self.assertEqual(file_summary, db_summary)
        self.assertEqual(db_summary["by_station"], {"desk-file": 3})
        # The database journal then knows the file's cards as issued.
        r = self.batch.personalise(self.batch.path("c1.bin"), url, "--station", "desk-db")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("already issued, in the journal", r.stdout)

    def test_a_desk_stopped_while_waiting_leaves_its_spool_to_the_next_run(self):
        url = self.fresh_database("leftover")
        card = self.batch.new_card("c.bin", "04DD000000000B")
        desk = Desk(self.batch, 1, url)
        self.addCleanup(lambda: desk.proc.poll() is None and (desk.proc.kill(), desk.proc.wait()))
        server("stop")
        try:
            desk.show(card, "04DD000000000B")  # issued, its record to the spool
            end = time.monotonic() + 30
            while "waiting for the database" not in open(desk.err_path).read() and time.monotonic() < end:
                time.sleep(0.05)
            code, err = desk.stop()
        finally:
            server("start")
        self.assertEqual(code, 1, err)
        self.assertIn("kept in the spool", err)
        self.assertIn("stopped: 1 card(s) issued", desk.output())
        (spool,) = glob.glob(os.path.join(self.dir, "state", "ulc", "journal-spool-*.jsonl"))
        self.assertIn(spool, err)  # named in the message
        self.assertEqual(psql("leftover", "SELECT count(*) FROM ulc_journal"), [["0"]])
        # The next run at that desk delivers it before it looks at a card.
        other = self.batch.new_card("d.bin", "04DD000000000C")
        r = self.batch.personalise(other, url, "--station", desk.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("1 record(s) from the spool delivered", r.stderr)
        self.assertEqual(psql("leftover", "SELECT uid, result, station FROM ulc_journal ORDER BY uid"),
                         [["04DD000000000B", "issued", desk.name], ["04DD000000000C", "issued", desk.name]])
        self.assertEqual(os.path.getsize(spool), 0)

    def test_a_spooled_record_the_database_holds_already_is_not_added_again(self):
        # The connection dropped after the commit was sent: the record is in the table and in
        # the spool. Delivering the spool adds nothing.
        url = self.fresh_database("once")
        r = self.batch.personalise(self.batch.new_card("c.bin", "04CC000000000A"), url, "--station", "desk-1")
        self.assertEqual(r.returncode, 0, r.stderr)
        (spool,) = glob.glob(os.path.join(self.dir, "state", "ulc", "journal-spool-*.jsonl"))
        record = self.batch.ulc("journal", "show", "--journal", url, "--json")
        (entry,) = json.loads(record.stdout)
        with open(spool, "w") as f:
            f.write(json.dumps(entry) + "\n")
        r = self.batch.personalise(self.batch.path("c.bin"), url, "--station", "desk-1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("already issued", r.stdout)
        self.assertEqual(psql("once", "SELECT result FROM ulc_journal ORDER BY time, result DESC"),
                         [["issued"], ["already issued"]])
        self.assertEqual(os.path.getsize(spool), 0)


if __name__ == "__main__":
    unittest.main()
