#!/usr/bin/env python3
"""Checks the build-time settings file and writes it out as a C++ header.

  generate_settings.py --check SETTINGS.json         exit 1 with a message on stderr if invalid
  generate_settings.py --certificates SETTINGS.json  the certificate files it names, one a line
  generate_settings.py SETTINGS.json OUT.hpp         check, then write the header, with the
                                                     certificates' PEM text embedded
  generate_settings.py --version-stamp SETTINGS.json OUT.cpp [--next-patch]
                                                     write the program's version stamp: the
                                                     settings' version, or the next patch
                                                     version above it

"profile" is "production" (the committed config/settings.json) or "development". The
development-only settings (trustedCertificates, trustedPublisherRoots,
overlayWithoutCaptureExclusion) are refused in a production profile. Certificate paths are relative to the settings file's folder.
"""
import base64
import binascii
import json
import os
import re
import sys

from generator_main import Invalid, run, write_if_changed

HOST = r"(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*"
IPV6 = r"\[[0-9a-f:.]+\]"
ORIGIN_RE = re.compile(r"https://(?:" + HOST + "|" + IPV6 + r")(?::(\d{1,5}))?")
HOST_RE = re.compile(r"(?:" + HOST + "|" + IPV6 + r")(?::(\d{1,5}))?")
SEMVER_RE = re.compile(
    r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?"
    r"(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?")
IDENTIFIER_RE = re.compile(r"[a-z0-9]+(?:\.[a-z0-9-]+)+")
# The end of an installer's file name after the version (and target): "_x64-setup.run".
# Its extension is what the signature and partial files swap out.
INSTALLER_SUFFIX_RE = re.compile(r"_[A-Za-z0-9_-]+\.[a-z0-9]+")
KEY_LABELS = ["v1", "recovery"]
# The manifest member a build reads its installer from.
UPDATE_PLATFORMS = ("linux-x86_64", "windows-x86_64")
# The end of a signed installer name: one "_" and then no other, so that the parts before
# it still split at "_" unambiguously.
INSTALLER_SUFFIX_RE = re.compile(r"_[A-Za-z0-9.-]+")
PROFILES = ("production", "development")
# Settings that make a build trust what a release must not: only a development profile
# may hold them.
DEVELOPMENT_ONLY = ("trustedCertificates", "trustedPublisherRoots", "overlayWithoutCaptureExclusion")
PEM_CERTIFICATE_RE = re.compile(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", re.S)


def require_text(settings, key):
    value = settings.get(key)
    if not isinstance(value, str) or not value:
        raise Invalid(f'"{key}" must be a non-empty string')
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in value):
        raise Invalid(f'"{key}" must not contain control characters')
    return value


def check_port(match, what, value):
    port = match.group(1)
    if port is not None and not 0 < int(port) < 65536:
        raise Invalid(f'{what} "{value}" has a port outside 1..65535')
    if port is not None and (port.startswith("0") or port == "443"):
        raise Invalid(f'{what} "{value}" must write its port canonically (no leading zero, no :443)')


def check_origin(value):
    # The origin is compared byte for byte with serialised page origins, so it must
    # already be in serialised form: lower-case https origin, no path, query or fragment.
    match = ORIGIN_RE.fullmatch(value)
    if not match:
        raise Invalid(
            f'"webOrigin" must be an https origin without path, query or fragment '
            f'(like https://app.example.com or https://localhost:8443), got "{value}"')
    check_port(match, '"webOrigin"', value)


def check_host(key, value):
    match = HOST_RE.fullmatch(value)
    if not match:
        raise Invalid(f'"{key}" must be a lower-case host name with an optional port, got "{value}"')
    check_port(match, f'"{key}"', value)


def decode_minisign_public_key(label, encoded):
    """The key is the base64 of a whole Minisign public key file; return its key id."""
    try:
        text = base64.b64decode(encoded.strip(), validate=True).decode("utf-8")
    except (binascii.Error, ValueError, UnicodeDecodeError):
        raise Invalid(f'update key "{label}" is not base64 of a UTF-8 Minisign public key file')
    for line in text.split("\n"):
        line = line.strip()
        if not line or line.startswith("untrusted comment:"):
            continue
        try:
            raw = base64.b64decode(line, validate=True)
        except (binascii.Error, ValueError):
            raise Invalid(f'update key "{label}": its key line is not base64')
        if len(raw) != 42 or raw[0:1] != b"E" or raw[1:2] not in (b"d", b"D"):
            raise Invalid(f'update key "{label}": its key line is not a Minisign Ed25519 public key '
                          f'(42 bytes starting with "Ed")')
        return raw[2:10]
    raise Invalid(f'update key "{label}" holds no key line')


def check_profile(settings):
    profile = settings.get("profile")
    if profile not in PROFILES:
        raise Invalid('"profile" must be "production" or "development"')
    if profile == "production":
        for key in DEVELOPMENT_ONLY:
            if key in settings:
                raise Invalid(
                    f'"{key}" is a development setting and the production profile must leave '
                    f'it out; a build against a development server sets "profile": "development"')


def check(settings):
    if not isinstance(settings, dict):
        raise Invalid("the settings file must hold a JSON object")
    check_profile(settings)
    require_text(settings, "productName")
    identifier = require_text(settings, "identifier")
    if not IDENTIFIER_RE.fullmatch(identifier):
        raise Invalid(f'"identifier" must be a lower-case reverse domain name, got "{identifier}"')
    version = require_text(settings, "version")
    if not SEMVER_RE.fullmatch(version):
        raise Invalid(f'"version" must be a semantic version, got "{version}"')
    check_origin(require_text(settings, "webOrigin"))
    check_host("updateHost", require_text(settings, "updateHost"))
    if settings.get("updateTarget") not in ("production", "staging"):
        raise Invalid('"updateTarget" must be "production" or "staging"')
    if settings.get("updatePlatform") not in UPDATE_PLATFORMS:
        raise Invalid('"updatePlatform" must be one of ' + ", ".join(UPDATE_PLATFORMS))
    suffix = require_text(settings, "installerFileSuffix")
    if not INSTALLER_SUFFIX_RE.fullmatch(suffix):
        raise Invalid('"installerFileSuffix" must start with "_" and hold no further "_" '
                      f'(like "_x64-setup.run"), got "{suffix}"')

    keys = settings.get("updateKeys")
    if not isinstance(keys, list) or [k.get("label") if isinstance(k, dict) else None
                                      for k in keys] != KEY_LABELS:
        raise Invalid('"updateKeys" must be a list of two objects labelled "v1" then "recovery"')
    ids = []
    for entry in keys:
        if not isinstance(entry.get("key"), str):
            raise Invalid(f'update key "{entry["label"]}" must be a string')
        ids.append(decode_minisign_public_key(entry["label"], entry["key"]))
    if ids[0] == ids[1]:
        raise Invalid('the "v1" and "recovery" update keys must have different key ids')

    require_text(settings, "installerPublisher")
    issuer = settings.get("installerIssuer")
    if not isinstance(issuer, dict):
        raise Invalid('"installerIssuer" must be an object with "commonName" and "organisation"')
    require_text(issuer, "commonName")
    require_text(issuer, "organisation")

    sign_in = settings.get("signInOrigins")
    if not isinstance(sign_in, list) or len(sign_in) != 2:
        raise Invalid('"signInOrigins" must list the two sign-in origins')
    for origin in sign_in:
        if not isinstance(origin, str) or not ORIGIN_RE.fullmatch(origin):
            raise Invalid(f'sign-in origin "{origin}" must be an https origin')

    trusted = settings.get("trustedCertificates", [])
    if not isinstance(trusted, list):
        raise Invalid('"trustedCertificates" must be a list')
    for entry in trusted:
        if isinstance(entry, str) and entry:
            continue
        if (not isinstance(entry, dict) or set(entry) != {"path", "host"}
                or not all(isinstance(v, str) and v for v in entry.values())):
            raise Invalid('each trusted certificate is a file path, or {"path": ..., "host": ...}')

    roots = settings.get("trustedPublisherRoots", [])
    if not isinstance(roots, list) or not all(isinstance(r, str) and r for r in roots):
        raise Invalid('"trustedPublisherRoots" must be a list of certificate file paths')

    if not isinstance(settings.get("overlayWithoutCaptureExclusion", False), bool):
        raise Invalid('"overlayWithoutCaptureExclusion" must be true or false')


def trusted_certificates(settings, folder):
    """(absolute path, host) of each trusted certificate; an empty host is the origin's."""
    out = []
    for entry in settings.get("trustedCertificates", []):
        path, host = (entry, "") if isinstance(entry, str) else (entry["path"], entry["host"])
        out.append((os.path.normpath(os.path.join(folder, path)), host))
    return out


def trusted_publisher_roots(settings, folder):
    """The absolute path of each extra root the publisher's chain may end in."""
    return [os.path.normpath(os.path.join(folder, path))
            for path in settings.get("trustedPublisherRoots", [])]


def certificate_pem(path, what="trusted certificate"):
    """The one certificate in the PEM file at path, as tidy PEM text. Only the certificate
    is taken, so a file that also holds the server's private key never puts it in the
    program."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("ascii")
    except OSError as e:
        raise Invalid(f'{what} {path} cannot be read: {e.strerror}')
    except UnicodeDecodeError:
        raise Invalid(f'{what} {path} is not a PEM file')
    blocks = PEM_CERTIFICATE_RE.findall(text)
    if len(blocks) != 1:
        raise Invalid(f'{what} {path} must hold exactly one PEM certificate, '
                      f'found {len(blocks)}')
    try:
        der = base64.b64decode("".join(blocks[0].split()), validate=True)
    except (binascii.Error, ValueError):
        raise Invalid(f'{what} {path}: its PEM body is not base64')
    if len(der) < 64 or der[0] != 0x30:
        raise Invalid(f'{what} {path}: its PEM body is not a DER certificate')
    body = base64.b64encode(der).decode("ascii")
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n"


def cpp_string(value):
    out = ['"']
    for byte in value.encode("utf-8"):
        char = chr(byte)
        if char in '"\\':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F and char != "?":
            out.append(char)
        else:
            out.append(f'\\{byte:03o}')
    out.append('"')
    return "".join(out)


def header(settings, folder):
    issuer = settings["installerIssuer"]
    keys = ",\n".join(
        f"    UpdateKey{{{cpp_string(k['label'])}, {cpp_string(k['key'])}}}"
        for k in settings["updateKeys"])
    sign_in = ", ".join(cpp_string(o) for o in settings["signInOrigins"])
    certificates = trusted_certificates(settings, folder)
    trusted = "".join(
        f"\n    TrustedCertificate{{{cpp_string(certificate_pem(path))}, {cpp_string(host)}}},"
        for path, host in certificates)
    trusted += "\n" if trusted else ""
    roots = trusted_publisher_roots(settings, folder)
    publisher_roots = "".join(
        f"\n    {cpp_string(certificate_pem(path, 'trusted publisher root'))},"
        for path in roots)
    publisher_roots += "\n" if publisher_roots else ""
    overlay_anyway = "true" if settings.get("overlayWithoutCaptureExclusion", False) else "false"
    target = "UpdateTarget::" + settings["updateTarget"]
    profile = "Profile::" + settings["profile"]
    return f"""// Generated from the build settings file; do not edit.
#pragma once

#include <array>
#include <string_view>

namespace vt::config {{

enum class Profile {{ production = 0, development = 1 }};
enum class UpdateTarget {{ production = 0, staging = 1 }};

struct UpdateKey {{
    std::string_view label;
    std::string_view key;  // base64 of a whole Minisign public key file
}};

// Production builds are what users get; development builds may trust a local server.
inline constexpr Profile profile = {profile};
inline constexpr std::string_view product_name = {cpp_string(settings["productName"])};
inline constexpr std::string_view identifier = {cpp_string(settings["identifier"])};
inline constexpr std::string_view web_origin = {cpp_string(settings["webOrigin"])};
inline constexpr std::string_view update_host = {cpp_string(settings["updateHost"])};
inline constexpr UpdateTarget update_target = {target};
// The member of a manifest's "platforms" this build installs from, and the end of its
// signed installer names ("VellumtideTalk_1.4.0_production_stable" + suffix).
inline constexpr std::string_view update_platform = {cpp_string(settings["updatePlatform"])};
inline constexpr std::string_view installer_file_suffix = {cpp_string(settings["installerFileSuffix"])};
inline constexpr std::array<UpdateKey, 2> update_keys{{
{keys}}};
inline constexpr std::string_view installer_publisher = {cpp_string(settings["installerPublisher"])};
inline constexpr std::string_view installer_issuer_common_name = {cpp_string(issuer["commonName"])};
inline constexpr std::string_view installer_issuer_organisation = {cpp_string(issuer["organisation"])};
inline constexpr std::array<std::string_view, 2> sign_in_origins{{{sign_in}}};
// Server certificates the web view accepts although no trusted authority signed them, each
// for one host only (empty: the web application's host). Development profiles only; the
// certificate itself is built in, so nothing is read from disk at start-up.
struct TrustedCertificate {{
    std::string_view pem;
    std::string_view host;
}};
inline constexpr std::array<TrustedCertificate, {len(certificates)}> trusted_certificates{{{trusted}}};
// Roots the installer's publisher chain may end in besides the system's store, each one PEM
// certificate built in. Development profiles only: a build that signs its own demo releases.
inline constexpr std::array<std::string_view, {len(roots)}> trusted_publisher_roots{{{publisher_roots}}};
// Runs the chat heads overlay although the desktop cannot keep it out of screen sharing, so
// that its window rules can be seen at work where no desktop offers capture exclusion.
// Development profiles only.
inline constexpr bool overlay_without_capture_exclusion = {overlay_anyway};

// The program's version: the settings' "version" ("0.2.2"), or one patch above it for a
// program linked as the next version. It is defined in a version stamp of its own (a
// generated build_version.cpp) that each program links exactly once, never in the modules,
// so that the same compiled modules can be linked as another version (config/CMakeLists.txt).
std::string_view build_version();

}}  // namespace vt::config
"""


def read_checked(path):
    with open(path, "rb") as f:
        settings = json.loads(f.read().decode("utf-8"))
    check(settings)
    return settings


def list_certificates(path):
    """Every certificate file the header takes in, so that a changed one rebuilds it."""
    try:
        settings = read_checked(path)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError, Invalid) as e:
        print(f"{path}: {e}", file=sys.stderr)
        return 1
    folder = os.path.dirname(os.path.abspath(path))
    for certificate, _ in trusted_certificates(settings, folder):
        print(certificate)
    for root in trusted_publisher_roots(settings, folder):
        print(root)
    return 0


def next_patch_version(version):
    """One patch version above `version`: 0.2.3 for 0.2.2. A pre-release or build suffix is
    dropped, since the next patch release already ranks above 1.0.0-rc.1 and 1.0.0."""
    major, minor, patch = SEMVER_RE.fullmatch(version).group(1, 2, 3)
    return f"{major}.{minor}.{int(patch) + 1}"


def version_stamp(version):
    return f"""// Generated from the build settings file; do not edit.
// A version stamp: the one definition of build_version() in a program (see
// config/CMakeLists.txt for how each program links exactly one).
#include "config/settings.hpp"

namespace vt::config {{

std::string_view build_version() {{
    return {cpp_string(version)};
}}

}}  // namespace vt::config
"""


def write_version_stamp(argv):
    if len(argv) not in (4, 5) or (len(argv) == 5 and argv[4] != "--next-patch"):
        print(__doc__, file=sys.stderr)
        return 2
    path, out = argv[2], argv[3]
    try:
        version = read_checked(path)["version"]
    except (OSError, UnicodeDecodeError, json.JSONDecodeError, Invalid) as e:
        print(f"{path}: {e}", file=sys.stderr)
        return 1
    if len(argv) == 5:
        version = next_patch_version(version)
    write_if_changed(out, version_stamp(version))
    return 0


def main(argv):
    if argv[1:2] == ["--certificates"] and len(argv) == 3:
        return list_certificates(argv[2])
    if argv[1:2] == ["--version-stamp"]:
        return write_version_stamp(argv)
    source = argv[1] if len(argv) == 3 and argv[1] != "--check" else None
    folder = os.path.dirname(os.path.abspath(source)) if source else ""
    return run(argv, __doc__, check, lambda settings: header(settings, folder))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
