#!/usr/bin/python3
"""The Windows programs under Wine: the launcher's command line, and update runs of the launcher's
updater against a real nginx over TLS 1.3 whose CA the Wine prefix's system store trusts.

    wine_test.py --tests-dir build/win-tests --launcher CindermarkLauncher.exe --client-release PATH

WINEPREFIX must name a prefix that has been booted; the test CA is added to its trusted roots here.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
ARGS = None

USAGE_LINES = [
    "  -instalado string",
    "    \tcliente instalado para uso se o update estiver indisponível",
    "  -limite-velocidade string",
    "    \tlimite de velocidade de todas as transferências, em bytes por segundo"
    " (sufixos K, M e G multiplicam por mil, milhão e bilhão; 0 é sem limite) (default \"0\")",
    "  -pasta string",
    "    \tpasta gravável para atualizações",
    "  -servidor string",
]
# After the server's line: the switch of the full check.
VERIFICAR_LINES = [
    "  -verificar",
    "    \tlê e confere todos os arquivos do jogo, sem confiar no registro da última verificação",
]
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def win_path(path):
    """The path under Wine's Z: drive, which maps the host's root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(extra=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env["WINEDEBUG"] = "-all"
    env.update(extra or {})
    return env


def wine(exe, args, extra_env=None, timeout=300):
    return subprocess.run(
        [WINE, exe] + args, capture_output=True, env=wine_env(extra_env), timeout=timeout
    )


class LauncherCommandLine(unittest.TestCase):
    """Help, each parser message, exit statuses and dated log lines of the release executable."""

    def run_launcher(self, args, env=None):
        r = wine(ARGS.launcher, args, env)
        # The C run time writes standard error in text mode, so lines end in CR LF on Windows.
        text = r.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        return r.returncode, r.stdout.decode("utf-8", "replace"), text

    def assert_usage(self, lines, default):
        self.assertRegex(lines[0], r"^Usage of .*CindermarkLauncher\.exe:$")
        end = 1 + len(USAGE_LINES)
        self.assertEqual(lines[1:end], USAGE_LINES)
        self.assertEqual(lines[end], f'    \torigem do servidor do jogo (default "{default}")')
        self.assertEqual(lines[end + 1 : end + 3], VERIFICAR_LINES)
        return end + 3

    def test_help_and_parser_messages(self):
        cases = [
            ("help", ["-h"], 0, None),
            ("long help", ["--help"], 0, None),
            ("undefined option", ["-nada"], 2, "flag provided but not defined: -nada"),
            ("missing value", ["-pasta", "C:\\jogo", "--servidor"], 2, "flag needs an argument: -servidor"),
            ("third dash", ["---servidor=x"], 2, "bad flag syntax: ---servidor=x"),
            ("equals after the dashes", ["-=x"], 2, "bad flag syntax: -=x"),
        ]
        for label, args, status, message in cases:
            with self.subTest(label):
                code, out, err = self.run_launcher(args, {"VESPRA_SERVIDOR": ""})
                self.assertEqual(code, status, err)
                self.assertEqual(out, "")
                lines = err.split("\n")
                if message is not None:
                    self.assertEqual(lines[0], message)
                    lines = lines[1:]
                after = self.assert_usage(lines, "https://play.cindermark.net")
                self.assertEqual(lines[after:], [""], "nothing after the usage text")
                self.assertNotRegex(err, LOG_PREFIX, "parser texts carry no date and time")

    def test_usage_shows_the_environments_origin(self):
        code, _, err = self.run_launcher(["-h"], {"VESPRA_SERVIDOR": "https://outro.example:8443"})
        self.assertEqual(code, 0, err)
        self.assert_usage(err.split("\n"), "https://outro.example:8443")

    def test_options_end_at_the_first_plain_argument(self):
        # What follows "jogo" is never parsed; start-up then stops at its first failure (status 1)
        # rather than at the parser (status 2).
        code, _, err = self.run_launcher(["-servidor", "https://bad host", "jogo", "-nada"], {"VESPRA_SERVIDOR": ""})
        self.assertEqual(code, 1, err)
        self.assertNotIn("flag provided but not defined", err)

    def test_start_up_failure_is_one_dated_line_and_status_1(self):
        # The release build carries no release key until one is configured, and then refuses to start;
        # with a key, a malformed origin fails at the next step. Either way: one dated line, status 1.
        code, out, err = self.run_launcher(["-servidor", "https://bad host"], {"VESPRA_SERVIDOR": ""})
        self.assertEqual(code, 1, err)
        self.assertEqual(out, "")
        lines = err.rstrip("\n").split("\n")
        self.assertEqual(len(lines), 1, err)
        self.assertRegex(
            lines[0],
            "^" + LOG_PREFIX + r"(chave publica das releases invalida \(rode tools/client-release --so-chave\)"
            r'|parse "https://bad host": .+)$',
        )


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class UpdateUnderWine(unittest.TestCase):
    """The launcher's updater and HTTPS client on Windows against nginx on loopback."""

    # A file whose local path in the game folder is longer than 260 characters.
    DEEP = "niveis/" + "/".join(c * 70 for c in "nop") + "/mapa com espaço.bin"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="cm-wine-")
        cls.nginx = os.path.join(cls.work, "nginx")
        cls.probe = os.path.join(ARGS.tests_dir, "update_probe.exe")
        r = subprocess.run([ARGS.client_release, "--gerar-chave", os.path.join(cls.work, "chave.pem")], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        cls.key = r.stdout.strip()[:44]

        cls.files_v1 = {
            "Cindermark.exe": read(os.path.join(ARGS.tests_dir, "fake_game.exe")),
            "dados/mundo.pak": random_bytes(2 * 1024 * 1024 + 3, 1),
            "música/faixa 1.ogg": random_bytes(5000, 2),
            cls.DEEP: random_bytes(777, 3),
            "vazio": b"",
        }
        cls.files_v2 = dict(cls.files_v1)
        cls.files_v2["dados/mundo.pak"] = random_bytes(1024 * 1024, 4)
        # 2.1 changes a few places of the large file: an update from 2.0 goes through the chunk store.
        cls.files_v21 = dict(cls.files_v2)
        pak = cls.files_v2["dados/mundo.pak"]
        cls.files_v21["dados/mundo.pak"] = pak[:300000] + random_bytes(2000, 6) + pak[300000:700000] + pak[701000:]
        cls.files_v3 = dict(cls.files_v21)
        cls.files_v3["dados/mundo.pak"] = random_bytes(3 * 1024 * 1024 + 5, 5)
        cls.publish("1.0", cls.files_v1, "release-1.0")
        cls.publish("2.0", cls.files_v2, "release-2.0")
        cls.publish("2.1", cls.files_v21, "release-2.1")
        cls.publish("3.0", cls.files_v3, "release-3.0")
        # A changed small file and a new large one that sorts last in the manifest.
        cls.files_v4 = dict(cls.files_v3)
        cls.files_v4["música/faixa 1.ogg"] = random_bytes(7000, 6)
        cls.files_v4["zz/grande.pak"] = random_bytes(3 * 1024 * 1024 + 11, 7)
        cls.publish("4.0", cls.files_v4, "release-4.0")
        cls.files_v5 = dict(cls.files_v4)
        del cls.files_v5["música/faixa 1.ogg"]
        # The same file under a name that differs only in case: on Windows it is the one in place.
        cls.files_v5["Dados/mundo.pak"] = cls.files_v5.pop("dados/mundo.pak")
        cls.publish("5.0", cls.files_v5, "release-5.0")
        # The Linux release, signed with the same key and published last, so with the highest sequence.
        cls.publish("9.0", {"Cindermark": b"o jogo para Linux", "dados/linux.pak": random_bytes(3000, 8)}, "release-linux",
                    principal="Cindermark", segment="linux-amd64")
        tampered = os.path.join(cls.work, "release-tampered")
        shutil.copytree(os.path.join(cls.work, "release-1.0"), tampered)
        manifest = read(os.path.join(tampered, "manifest.json"))
        write(os.path.join(tampered, "manifest.json"), manifest.replace(b'"1.0"', b'"9.9"', 1))

        os.makedirs(cls.nginx)
        r = subprocess.run(
            ["bash", os.path.join(ROOT, "scripts/lib/nginx.sh"), "start", cls.nginx, os.path.join(cls.work, "release-1.0"), "/client/windows-amd64"],
            capture_output=True, text=True, env=dict(os.environ, CM_NGINX_ACCESS_LOG="1"),
        )
        assert r.returncode == 0, r.stderr
        cls.base = r.stdout.strip() + "/client/windows-amd64/"

        cls.game = os.path.join(cls.work, "jogo com espaço")
        os.makedirs(cls.game)

        # Before the test CA is trusted, the server is a stranger: the release build trusts only the
        # system's store, and takes no bundle or setting of its own.
        cls.untrusted = cls.run_update()

        # The test CA joins the prefix's trusted roots.
        der = os.path.join(cls.work, "ca.der")
        subprocess.run(["openssl", "x509", "-in", os.path.join(cls.nginx, "ca.pem"), "-outform", "DER", "-out", der], check=True)
        r = wine(os.path.join(ARGS.tests_dir, "trust_root.exe"), [win_path(der)])
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["bash", os.path.join(ROOT, "scripts/lib/nginx.sh"), "stop", cls.nginx], capture_output=True)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def publish(cls, version, files, name, principal="Cindermark.exe", segment="windows-amd64"):
        source = os.path.join(cls.work, "fonte-" + version)
        for rel, data in files.items():
            write(os.path.join(source, rel), data)
        r = subprocess.run(
            [ARGS.client_release, "--chave-privada", os.path.join(cls.work, "chave.pem"), "--pasta", source,
             "--versao", version, "--principal", principal, "--segmento", segment, "--saida", os.path.join(cls.work, name), "--rapido"],
            capture_output=True, text=True,
        )
        assert r.returncode == 0, r.stderr

    def serve(self, name):
        link = os.path.join(self.nginx, "www/client/windows-amd64")
        os.remove(link)
        os.symlink(os.path.join(self.work, name), link)

    @classmethod
    def run_update(cls, extra_env=None):
        r = wine(cls.probe, [cls.base, win_path(cls.game), cls.key], extra_env)
        lines = r.stdout.decode("utf-8", "replace").splitlines()
        return r.returncode, lines, r.stderr.decode("utf-8", "replace")

    def update(self, extra_env=None):
        return self.run_update(extra_env)

    def assert_folder(self, files, version):
        for rel, data in files.items():
            path = os.path.join(self.game, rel)
            self.assertEqual(read(path), data, rel)
        self.assertEqual(read(os.path.join(self.game, "versao.txt")), version.encode() + b"\n")
        leftovers = [f for _, _, names in os.walk(self.game) for f in names if f.endswith(".baixando")]
        self.assertEqual(leftovers, [])

    def test_0_server_unknown_to_the_system_store_is_refused(self):
        code, lines, err = self.untrusted
        self.assertEqual(code, 1, "\n".join(lines) + err)
        self.assertTrue(lines[-1].startswith("erro "), lines)
        self.assertIn("certificate", lines[-1].lower())
        # The run held the folder's lock, and wrote nothing else.
        self.assertEqual(os.listdir(self.game), ["atualizacao.trava"])

    def test_1_fresh_folder_with_long_paths_is_brought_up_to_date(self):
        self.serve("release-1.0")
        self.assertGreater(len(win_path(os.path.join(self.game, self.DEEP))), 260)
        code, lines, err = self.update()
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assertEqual(lines[-1], "ok 1.0 Cindermark.exe")
        phases = [line.split()[1] for line in lines if line.startswith("aviso ")]
        self.assertEqual(phases[0], "verificando")
        self.assertIn("baixando", phases)
        self.assertEqual(phases[-1], "pronto")
        self.assert_folder(self.files_v1, "1.0")

    def test_2_a_file_held_open_by_the_game_is_not_replaced(self):
        self.serve("release-2.0")
        locked = os.path.join(self.game, "dados/mundo.pak")
        report = os.path.join(self.work, "jogo-aberto.txt")
        game = subprocess.Popen(
            [WINE, os.path.join(ARGS.tests_dir, "fake_game.exe")],
            env=wine_env({
                "CINDERMARK_FAKE_GAME_OUT": win_path(report),
                "CINDERMARK_FAKE_GAME_LOCK": win_path(locked),
                "CINDERMARK_FAKE_GAME_HOLD": "20000",
            }),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        try:
            for _ in range(300):
                if os.path.exists(report) and b"locked" in read(report):
                    break
                time.sleep(0.1)
            self.assertIn(b"locked", read(report))
            code, lines, err = self.update()
            self.assertEqual(code, 1, "\n".join(lines) + err)
            self.assertTrue(
                lines[-1].startswith("erro não deu para trocar dados/mundo.pak (o jogo está aberto?): rename "), lines[-1]
            )
            self.assertIn("causa em_uso", lines, "a file held open by the game is a file in use")
            self.assertEqual(read(locked), self.files_v1["dados/mundo.pak"], "the old file stays whole")
            # Nothing was renamed, and the verified download waits for the next run.
            self.assertEqual(read(locked + ".baixando"), self.files_v2["dados/mundo.pak"])
            self.assertFalse(os.path.exists(os.path.join(self.game, "atualizacao.diario")))
        finally:
            game.wait(timeout=120)
        # With the game closed, the next run replaces it.
        code, lines, err = self.update()
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assert_folder(self.files_v2, "2.0")

    def test_3_a_delta_update_fetches_only_the_changed_chunks(self):
        self.serve("release-2.1")
        rel = "dados/mundo.pak"
        before = len(self.requests())
        code, lines, err = self.update()
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assert_folder(self.files_v21, "2.1")
        time.sleep(0.5)
        served = self.requests()[before:]
        paths = [path for path, _, _ in served]
        self.assertNotIn("/client/windows-amd64/" + rel, paths, "the whole file was not fetched")
        self.assertIn("/client/windows-amd64/delta.json", paths)
        chunk_bytes = sum(size for path, _, size in served if path.startswith("/client/windows-amd64/pedacos/"))
        self.assertGreater(chunk_bytes, 0)
        self.assertLess(chunk_bytes, len(self.files_v21[rel]) // 2, "only the chunks around the edits came")

    def requests(self):
        """(path, status, body bytes) of every response nginx sent, in order."""
        out = []
        with open(os.path.join(self.nginx, "access.log"), encoding="utf-8", errors="replace") as log:
            for line in log:
                m = re.search(r'"GET (\S+) HTTP/1\.1" (\d{3}) (\d+)', line)
                if m:
                    out.append((m.group(1), int(m.group(2)), int(m.group(3))))
        return out

    def file_responses(self, rel):
        """(status, body bytes) of nginx's responses for a file of the release, in the order served."""
        target = "/client/windows-amd64/" + rel
        return [(status, size) for path, status, size in self.requests() if path == target]

    def test_4_a_partial_download_is_resumed(self):
        self.serve("release-3.0")
        rel = "dados/mundo.pak"
        data = self.files_v3[rel]
        # The server's validator of the file, as an interrupted run would have kept it.
        r = subprocess.run(
            ["curl", "-sSI", "--cacert", os.path.join(self.nginx, "ca.pem"), self.base + rel], capture_output=True, text=True, check=True
        )
        etag = re.search(r"(?im)^etag: (\S+)\r?$", r.stdout).group(1)
        digest = hashlib.sha256(data).hexdigest()
        cut = 1024 * 1024 + 7
        partial = os.path.join(self.game, rel + ".baixando")
        write(partial, data[:cut])
        write(partial + ".validador", f"sha256 {digest}\netag {etag}\n".encode())
        before = len(self.file_responses(rel))
        code, lines, err = self.update()
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assert_folder(self.files_v3, "3.0")
        self.assertFalse(os.path.exists(partial + ".validador"))
        time.sleep(0.5)
        served = self.file_responses(rel)[before:]
        self.assertEqual(served, [(206, len(data) - cut)], "only the missing bytes were sent")

    def test_5_a_second_updater_reports_the_lock(self):
        holder = subprocess.Popen(
            [WINE, self.probe, self.base, win_path(self.game), self.key],
            env=wine_env({"CM_PROBE_HOLD_LOCK": "8000"}), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        )
        try:
            self.assertEqual(holder.stdout.readline().decode().strip(), "locked")
            start = time.monotonic()
            code, lines, err = self.update({"CM_PROBE_LOCK_WAIT": "1500"})
            waited = time.monotonic() - start
            self.assertEqual(code, 1, "\n".join(lines) + err)
            self.assertEqual(lines[-1], "erro outra atualizacao em andamento em " + win_path(self.game))
            self.assertGreaterEqual(waited, 1.5, "it waited for the other run first")
        finally:
            holder.wait(timeout=120)
            holder.stdout.close()
        # Once the other run has ended, the folder is free again.
        code, lines, err = self.update()
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assert_folder(self.files_v3, "3.0")

    def test_61_another_segments_release_is_refused(self):
        # Every platform's release is signed with the same key: the Linux release served under the
        # Windows path, with a higher sequence, is refused before anything of the folder changes.
        def folder():
            return {os.path.relpath(os.path.join(d, f), self.game): read(os.path.join(d, f))
                    for d, _, names in os.walk(self.game) for f in names}
        self.serve("release-linux")
        before = folder()
        self.assertIn("atualizacao.segmento", before)
        code, lines, err = self.update()
        self.assertEqual(code, 1, "\n".join(lines) + err)
        self.assertEqual(lines[-2], "causa verificacao")
        self.assertIn('manifest.json é do segmento "linux-amd64", não do "windows-amd64"', lines[-1])
        self.assertEqual(folder(), before)

    def test_6_tampered_manifest_is_refused(self):
        self.serve("release-tampered")
        before = {rel: read(os.path.join(self.game, rel)) for rel in self.files_v3}
        code, lines, err = self.update()
        self.assertEqual(code, 1, "\n".join(lines) + err)
        self.assertEqual(lines[-1], "erro manifesto com assinatura invalida")
        self.assertEqual({rel: read(os.path.join(self.game, rel)) for rel in self.files_v3}, before)

    def test_7_a_large_last_file_comes_in_byte_ranges(self):
        # Both pending files at once, the large one in byte ranges written at their offsets into its one
        # temporary by several threads.
        self.serve("release-4.0")
        rel = "zz/grande.pak"
        code, lines, err = self.update({"CM_PROBE_SPLIT_MIN": str(1024 * 1024)})
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assert_folder(self.files_v4, "4.0")
        self.assertFalse(os.path.exists(os.path.join(self.game, rel + ".baixando.validador")))
        time.sleep(0.5)
        served = self.file_responses(rel)
        self.assertGreaterEqual(len(served), 2, served)
        self.assertEqual({status for status, _ in served}, {206}, served)
        self.assertEqual(sum(size for _, size in served), len(self.files_v4[rel]), "each byte was sent once")
        done = [int(line.split()[2]) for line in lines if line.startswith("aviso baixando ")]
        self.assertEqual(done, sorted(done), "the progress never goes back")

    def state_entry(self, rel):
        """The verified-state record's fields for `rel`: size, time, volume, file index, seen, digest."""
        with open(os.path.join(self.game, "atualizacao.estado"), encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[0], "cindermark-estado 1")
        for line in lines[2:]:
            fields = line.split(" ", 6)
            if len(fields) == 7 and fields[6] == rel:
                return fields[:6]
        return None

    def test_8_the_record_holds_the_files_identity_and_time_from_windows(self):
        self.serve("release-4.0")
        rel = "música/faixa 1.ogg"
        path = os.path.join(self.game, rel)
        data = self.files_v4[rel]
        # Older than any record, so that the next run hashes it once and records it for good.
        old = time.time_ns() - 3600 * 10**9
        old -= old % 100  # NTFS keeps times in steps of 100 ns
        os.utime(path, ns=(old, old))
        code, lines, err = self.update()
        self.assertEqual(code, 0, "\n".join(lines) + err)
        entry = self.state_entry(rel)
        self.assertIsNotNone(entry, "the hashed file is recorded")
        size, mtime, volume, index, _, digest = entry
        self.assertEqual(int(size), len(data))
        self.assertEqual(int(mtime), old, "the time GetFileInformationByHandle gives, to 100 ns")
        self.assertNotEqual(int(index), 0, "the file index GetFileInformationByHandle gives")
        self.assertEqual(digest, hashlib.sha256(data).hexdigest())
        other = self.state_entry("dados/mundo.pak")
        self.assertEqual(other[2], volume, "one volume for the whole folder")
        self.assertNotEqual(other[3], index, "one index per file")

        # New bytes in place, the size and time put back: the record vouches for the file unread...
        tampered = bytes(b ^ 0xFF for b in data)
        with open(path, "r+b") as f:
            f.write(tampered)
        os.utime(path, ns=(old, old))
        code, lines, err = self.update()
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assertEqual(read(path), tampered)
        # ...until a full check reads everything.
        code, lines, err = self.update({"CM_PROBE_VERIFICAR": "1"})
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assertEqual(read(path), data)

        # Another file put in its place with the same size and time has another index: it is read.
        os.utime(path, ns=(old, old))
        self.assertEqual(self.update()[0], 0)
        replacement = path + ".novo"
        write(replacement, tampered)
        os.utime(replacement, ns=(old, old))
        os.replace(replacement, path)
        code, lines, err = self.update()
        self.assertEqual(code, 0, "\n".join(lines) + err)
        self.assertEqual(read(path), data)

    def test_9_a_file_the_release_dropped_is_removed(self):
        self.serve("release-4.0")
        self.assertEqual(self.update()[0], 0)
        self.serve("release-5.0")
        write(os.path.join(self.game, "mods", "meu.txt"), b"do jogador")
        code, lines, err = self.update()
        self.assertEqual(code, 0, "\n".join(lines) + err)
        on_disk = dict(self.files_v5)
        on_disk["dados/mundo.pak"] = on_disk.pop("Dados/mundo.pak")
        self.assert_folder(on_disk, "5.0")
        self.assertFalse(os.path.exists(os.path.join(self.game, "música")), "the folder held only the dropped file")
        # "dados/mundo.pak" is no longer listed, but it is the very file "Dados/mundo.pak" names: it stays.
        self.assertNotIn("baixando", [line.split()[1] for line in lines if line.startswith("aviso ")])
        self.assertEqual(read(os.path.join(self.game, "mods", "meu.txt")), b"do jogador")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests-dir", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--client-release", required=True)
    ARGS, rest = parser.parse_known_args()
    if not os.environ.get("WINEPREFIX"):
        sys.exit("wine_test.py: set WINEPREFIX to a booted prefix")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
