#!/usr/bin/env python3
"""The build settings' profile and the trusted certificates it may carry: the generator
refuses development-only settings in a production profile and builds the certificate text
into the header, and configuring a project with such a settings file stops with the same
message. Also the version stamps it writes: the settings' version and the next patch.

  settings_profile_test.py SOURCE_DIR CMAKE [unittest arguments]
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = ""
CMAKE = ""

# A throwaway self-signed certificate, never used for a connection.
CERTIFICATE = """-----BEGIN CERTIFICATE-----
MIIBljCCAT2gAwIBAgIUN81sBIkPl9qTFUdWEVX9jKt+en0wCgYIKoZIzj0EAwIw
IDEeMBwGA1UEAwwVc2V0dGluZ3MtdGVzdC5pbnZhbGlkMCAXDTI2MTIxNjE4MDAx
MFoYDzIxMjYxMTIyMTgwMDEwWjAgMR4wHAYDVQQDDBVzZXR0aW5ncy10ZXN0Lmlu
dmFsaWQwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATnoCjRT48UnqDCcVUXLtAV
gmaSNyBcb0cTtW9Au71GkhfCWSW7PfBWqviHcLFj7jWM3sVNM5X52OWVyOdHUc7B
o1MwUTAdBgNVHQ4EFgQUgk9ihLZyXHWASy7NSlcfOHhYUYIwHwYDVR0jBBgwFoAU
gk9ihLZyXHWASy7NSlcfOHhYUYIwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQD
AgNHADBEAiAIyoM+sB2OWuf880d9tPHoHRAsP1f1nGyyGeslVd1xOgIgKlaTdyjh
MmM0wfts0414Dhde3y8UzDRlqh7WtZ2W41k=
-----END CERTIFICATE-----
"""
# Stands for the server's key that a PEM file may hold beside its certificate.
KEY_BLOCK = "-----BEGIN PRIVATE KEY-----\nbm90IGEgcmVhbCBrZXksIG5ldmVyIGVtYmVkIG1l\n" \
            "-----END PRIVATE KEY-----\n"

REFUSAL = ('"trustedCertificates" is a development setting and the production profile must '
           'leave it out')
OVERLAY_REFUSAL = ('"overlayWithoutCaptureExclusion" is a development setting and the production '
                   'profile must leave it out')
ROOTS_REFUSAL = ('"trustedPublisherRoots" is a development setting and the production profile '
                 'must leave it out')


def cpp_text(pem):
    """How the generated header spells the PEM text in a string literal."""
    return pem.replace("\n", "\\012")


class Workspace(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="vt-settings-")
        self.folder = self._folder.name
        with open(os.path.join(SOURCE_DIR, "config", "settings.json"), encoding="utf-8") as f:
            self.committed = json.load(f)

    def tearDown(self):
        self._folder.cleanup()

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def settings(self, name, **changes):
        settings = dict(self.committed)
        for key, value in changes.items():
            if value is None:
                settings.pop(key, None)
            else:
                settings[key] = value
        return self.write(name, json.dumps(settings))

    def generate(self, *args):
        script = os.path.join(SOURCE_DIR, "config", "generate_settings.py")
        return subprocess.run([sys.executable, script, *args], capture_output=True, text=True,
                              timeout=60)


class Profile(Workspace):
    def expect_generated(self, path, out, refusal):
        """Checking the settings and writing the header both pass, or both stop with
        `refusal` in their message."""
        for args in (["--check", path], [path, out]):
            done = self.generate(*args)
            if refusal is None:
                self.assertEqual(done.returncode, 0, done.stderr)
            else:
                self.assertEqual(done.returncode, 1)
                self.assertIn(refusal, done.stderr)

    def test_committed_settings_are_the_production_profile(self):
        self.assertEqual(self.committed.get("profile"), "production")
        self.assertNotIn("trustedCertificates", self.committed)
        self.assertNotIn("trustedPublisherRoots", self.committed)
        self.assertNotIn("overlayWithoutCaptureExclusion", self.committed)

    def test_which_profiles_may_hold_which_settings(self):
        self.write("server.pem", CERTIFICATE)
        cases = [
            # (profile, trustedCertificates, refusal or None)
            ("production", None, None),
            ("production", ["server.pem"], REFUSAL),
            ("production", [], REFUSAL),
            ("production", [{"path": "server.pem", "host": "127.0.0.1"}], REFUSAL),
            ("development", None, None),
            ("development", ["server.pem"], None),
            ("development", [{"path": "server.pem", "host": "127.0.0.1"}], None),
            ("development", [""], "each trusted certificate is a file path"),
            (None, None, '"profile" must be "production" or "development"'),
            ("Production", None, '"profile" must be "production" or "development"'),
            ("staging", ["server.pem"], '"profile" must be "production" or "development"'),
        ]
        for profile, trusted, refusal in cases:
            with self.subTest(profile=profile, trusted=trusted):
                path = self.settings("settings.json", profile=profile,
                                     trustedCertificates=trusted)
                self.expect_generated(path, os.path.join(self.folder, "out.hpp"), refusal)

    def test_publisher_roots_only_in_a_development_profile(self):
        self.write("root.pem", CERTIFICATE)
        listing = '"trustedPublisherRoots" must be a list of certificate file paths'
        cases = [
            # (profile, trustedPublisherRoots, refusal or None)
            ("production", ["root.pem"], ROOTS_REFUSAL),
            ("production", [], ROOTS_REFUSAL),
            ("development", ["root.pem"], None),
            ("development", ["root.pem", "root.pem"], None),
            ("development", [], None),
            ("development", "root.pem", listing),
            ("development", [""], listing),
            ("development", [{"path": "root.pem"}], listing),
        ]
        for profile, roots, refusal in cases:
            with self.subTest(profile=profile, roots=roots):
                path = self.settings("settings.json", profile=profile,
                                     trustedPublisherRoots=roots)
                self.expect_generated(path, os.path.join(self.folder, "out.hpp"), refusal)

    def test_overlay_without_capture_exclusion_only_in_a_development_profile(self):
        flag = '"overlayWithoutCaptureExclusion" must be true or false'
        cases = [
            # (profile, overlayWithoutCaptureExclusion, refusal or None, value in the header)
            ("production", None, None, "false"),
            ("production", True, OVERLAY_REFUSAL, None),
            ("production", False, OVERLAY_REFUSAL, None),
            ("development", None, None, "false"),
            ("development", True, None, "true"),
            ("development", False, None, "false"),
            ("development", "true", flag, None),
            ("development", 1, flag, None),
        ]
        for profile, overlay, refusal, value in cases:
            with self.subTest(profile=profile, overlay=overlay):
                path = self.settings("settings.json", profile=profile,
                                     overlayWithoutCaptureExclusion=overlay)
                out = os.path.join(self.folder, "out.hpp")
                self.expect_generated(path, out, refusal)
                if value is not None:
                    with open(out, encoding="utf-8") as f:
                        self.assertIn("inline constexpr bool overlay_without_capture_exclusion = "
                                      + value + ";", f.read())


class EmbeddedCertificates(Workspace):
    def header(self, settings_path):
        out = os.path.join(self.folder, "generated", "settings.hpp")
        done = self.generate(settings_path, out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, encoding="utf-8") as f:
            return f.read()

    def test_the_certificate_text_is_built_in_and_its_path_is_not(self):
        # Relative to the settings file's folder, not to wherever the build runs.
        self.write("dev/tls/server.pem", CERTIFICATE + KEY_BLOCK)
        path = self.settings("dev/settings.json", profile="development",
                             trustedCertificates=["tls/server.pem",
                                                  {"path": "tls/server.pem", "host": "127.0.0.1"}])
        text = self.header(path)
        self.assertIn("Profile::development", text)
        self.assertIn("std::array<TrustedCertificate, 2> trusted_certificates", text)
        self.assertIn('TrustedCertificate{"' + cpp_text(CERTIFICATE) + '", ""}', text)
        self.assertIn('TrustedCertificate{"' + cpp_text(CERTIFICATE) + '", "127.0.0.1"}', text)
        self.assertNotIn("server.pem", text)
        self.assertNotIn("PRIVATE KEY", text)
        self.assertNotIn("bm90IGEgcmVhbCBrZXk", text)

        done = self.generate("--certificates", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        listed = os.path.join(self.folder, "dev", "tls", "server.pem")
        self.assertEqual(done.stdout.splitlines(), [listed, listed])

    def test_production_has_none(self):
        text = self.header(self.settings("settings.json"))
        self.assertIn("Profile::production", text)
        self.assertIn("std::array<TrustedCertificate, 0> trusted_certificates{}", text)
        self.assertIn("std::array<std::string_view, 0> trusted_publisher_roots{}", text)

    def test_publisher_roots_are_built_in_and_listed(self):
        self.write("dev/pki/root-ca.pem", KEY_BLOCK + CERTIFICATE)
        path = self.settings("dev/settings.json", profile="development",
                             trustedPublisherRoots=["pki/root-ca.pem"])
        text = self.header(path)
        self.assertIn("std::array<std::string_view, 1> trusted_publisher_roots{\n    \""
                      + cpp_text(CERTIFICATE) + '",\n}', text)
        self.assertNotIn("root-ca.pem", text)
        self.assertNotIn("PRIVATE KEY", text)

        done = self.generate("--certificates", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(),
                         [os.path.join(self.folder, "dev", "pki", "root-ca.pem")])

    def test_unfit_certificate_files_stop_the_header(self):
        body = CERTIFICATE.split("\n")[1]
        cases = [
            # (file content or None for no file, message)
            (None, "cannot be read"),
            ("", "must hold exactly one PEM certificate, found 0"),
            (KEY_BLOCK, "must hold exactly one PEM certificate, found 0"),
            (CERTIFICATE + CERTIFICATE, "must hold exactly one PEM certificate, found 2"),
            ("-----BEGIN CERTIFICATE-----\n" + body[:-1] + "!\n-----END CERTIFICATE-----\n",
             "is not base64"),
            ("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
             "is not a DER certificate"),
        ]
        for content, message in cases:
            with self.subTest(message=message, content=content):
                certificate = os.path.join(self.folder, "server.pem")
                if os.path.exists(certificate):
                    os.remove(certificate)
                if content is not None:
                    self.write("server.pem", content)
                path = self.settings("settings.json", profile="development",
                                     trustedCertificates=["server.pem"])
                done = self.generate(path, os.path.join(self.folder, "out.hpp"))
                self.assertEqual(done.returncode, 1)
                self.assertIn(certificate, done.stderr)
                self.assertIn(message, done.stderr)


    def test_unfit_publisher_roots_stop_the_header(self):
        cases = [
            # (file content or None for no file, message)
            (None, "cannot be read"),
            (KEY_BLOCK, "must hold exactly one PEM certificate, found 0"),
            (CERTIFICATE + CERTIFICATE, "must hold exactly one PEM certificate, found 2"),
            ("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
             "is not a DER certificate"),
            (b"\xff\xfe".decode("latin-1"), "is not a PEM file"),
        ]
        for content, message in cases:
            with self.subTest(message=message):
                root = os.path.join(self.folder, "root-ca.pem")
                if os.path.exists(root):
                    os.remove(root)
                if content is not None:
                    with open(root, "w", encoding="latin-1") as f:
                        f.write(content)
                path = self.settings("settings.json", profile="development",
                                     trustedPublisherRoots=["root-ca.pem"])
                done = self.generate(path, os.path.join(self.folder, "out.hpp"))
                self.assertEqual(done.returncode, 1)
                self.assertIn("trusted publisher root " + root, done.stderr)
                self.assertIn(message, done.stderr)


class VersionStamp(Workspace):
    def stamp(self, settings_path, *extra):
        out = os.path.join(self.folder, "generated", "build_version.cpp")
        done = self.generate("--version-stamp", settings_path, out, *extra)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, encoding="utf-8") as f:
            return f.read()

    def test_the_settings_version_and_the_next_patch(self):
        cases = [
            # (settings version, its stamp, the next patch's stamp)
            ("0.2.2", "0.2.2", "0.2.3"),
            ("1.9.9", "1.9.9", "1.9.10"),
            ("0.0.0", "0.0.0", "0.0.1"),
            # The next patch ranks above a pre-release and its release alike.
            ("2.0.0-rc.1+build.7", "2.0.0-rc.1+build.7", "2.0.1"),
        ]
        for version, stamped, next_stamped in cases:
            with self.subTest(version=version):
                path = self.settings("settings.json", version=version)
                for extra, expected in (((), stamped), (("--next-patch",), next_stamped)):
                    text = self.stamp(path, *extra)
                    self.assertIn('std::string_view build_version() {\n    return "'
                                  + expected + '";\n}', text)
                    self.assertEqual(text.count("return"), 1)

    def test_invalid_settings_write_no_stamp(self):
        path = self.settings("settings.json", version="v1.0")
        out = os.path.join(self.folder, "build_version.cpp")
        done = self.generate("--version-stamp", path, out)
        self.assertEqual(done.returncode, 1)
        self.assertIn('"version" must be a semantic version', done.stderr)
        self.assertFalse(os.path.exists(out))
        done = self.generate("--version-stamp", path, out, "--next")
        self.assertEqual(done.returncode, 2)


class Configure(Workspace):
    """The repository's config/ folder in a project of its own, configured and built the way
    the product's build does it."""

    def configure(self, settings_path):
        project = self.write("project/CMakeLists.txt", (
            "cmake_minimum_required(VERSION 3.25)\n"
            "project(vt_settings_check NONE)\n"
            f'add_subdirectory("{SOURCE_DIR}/config" config)\n'))
        build = os.path.join(self.folder, "build")
        return build, subprocess.run(
            [CMAKE, "-S", os.path.dirname(project), "-B", build, "-G", "Ninja",
             f"-DVT_SETTINGS_FILE={settings_path}"],
            capture_output=True, text=True, timeout=300)

    def test_production_profile_with_a_certificate_stops_configure(self):
        self.write("server.pem", CERTIFICATE)
        for key, refusal in (("trustedCertificates", REFUSAL),
                             ("trustedPublisherRoots", ROOTS_REFUSAL)):
            with self.subTest(key=key):
                path = self.settings("settings.json", **{key: ["server.pem"]})
                _, done = self.configure(path)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("Invalid build settings in " + path, done.stderr)
                self.assertIn(refusal, " ".join(done.stderr.split()))

    def test_development_profile_builds_the_certificate_in(self):
        certificate = self.write("server.pem", CERTIFICATE)
        path = self.settings("settings.json", profile="development",
                             trustedCertificates=["server.pem"])
        build, done = self.configure(path)
        self.assertEqual(done.returncode, 0, done.stderr)
        built = subprocess.run([CMAKE, "--build", build, "--target", "vt_config_header"],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        header = os.path.join(build, "config", "generated", "config", "settings.hpp")
        with open(header, encoding="utf-8") as f:
            self.assertIn(cpp_text(CERTIFICATE), f.read())

        # A new certificate at the same path rebuilds the header with it.
        renewed = CERTIFICATE.replace("MmM0wfts0414", "MmM0wfts0415")
        self.write("server.pem", renewed)
        os.utime(certificate, (os.path.getatime(certificate), os.path.getmtime(certificate) + 5))
        built = subprocess.run([CMAKE, "--build", build, "--target", "vt_config_header"],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        with open(header, encoding="utf-8") as f:
            self.assertIn(cpp_text(renewed), f.read())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    SOURCE_DIR = os.path.abspath(sys.argv[1])
    CMAKE = sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
