"""The command line shared by the build-time generators: check a JSON file, or check it and
write a header, rewriting the header only when its text changes so dependants do not
rebuild for nothing."""
import json
import os
import sys


class Invalid(Exception):
    pass


def run(argv, usage, check, header, object_pairs_hook=None):
    check_only = argv[1:2] == ["--check"]
    args = argv[2:] if check_only else argv[1:]
    if len(args) != (1 if check_only else 2):
        print(usage, file=sys.stderr)
        return 2
    try:
        with open(args[0], "rb") as f:
            document = json.loads(f.read().decode("utf-8"), object_pairs_hook=object_pairs_hook)
        check(document)
        if check_only:
            return 0
        # The header may take in other files the document names (and find them unfit).
        text = header(document)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError, Invalid) as e:
        print(f"{args[0]}: {e}", file=sys.stderr)
        return 1
    write_if_changed(args[1], text)
    return 0


def write_if_changed(path, text):
    """Writes `text` to `path` unless it already holds exactly that."""
    try:
        with open(path, "r", encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    if os.path.dirname(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
