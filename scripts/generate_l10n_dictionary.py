#!/usr/bin/env python3
"""Turns the English dictionary (a JSON object from Polish texts to English texts) into a C++
source that defines L10n::kBuiltinDictionary with the file's exact bytes.

The build fails here, not at run time, when the file is larger than the application accepts, is
not UTF-8, repeats a key or holds anything but an object of strings."""
import json
import sys

MAX_BYTES = 262144


def refuse(path, why):
    sys.exit(f"{path}: {why}")


def no_repeats(pairs):
    keys = [key for key, _ in pairs]
    repeated = {key for key in keys if keys.count(key) > 1}
    if repeated:
        raise ValueError(f"repeated key {sorted(repeated)[0]!r}")
    return dict(pairs)


def literal(chunk):
    """One C++ string literal; every byte outside printable ASCII as a three-digit octal escape,
    which cannot run into the next character the way a hex escape can."""
    out = []
    for byte in chunk:
        char = chr(byte)
        if char in '"\\':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F and char != "?":  # '?' would risk trigraph-like sequences
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: generate_l10n_dictionary.py DICTIONARY.json OUTPUT.cpp")
    source, output = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        data = f.read()
    if len(data) > MAX_BYTES:
        refuse(source, f"{len(data)} bytes, at most {MAX_BYTES}")
    try:
        document = json.loads(data.decode("utf-8"), object_pairs_hook=no_repeats)
    except (UnicodeDecodeError, ValueError) as error:
        refuse(source, error)
    if not isinstance(document, dict) or not all(
        isinstance(value, str) for value in document.values()
    ):
        refuse(source, "not a JSON object of strings")

    lines = [literal(line) for line in data.splitlines(keepends=True)] or ['""']
    text = (
        "// Generated from " + source.rsplit("/", 1)[-1] + " at build time; do not edit.\n"
        '#include "AppAPI/L10n.hpp"\n\n'
        "namespace {\n"
        f"constexpr char kBytes[{len(data) + 1}] =\n    "
        + "\n    ".join(lines)
        + ";\n}\n\n"
        f"const std::string_view L10n::kBuiltinDictionary(kBytes, {len(data)});\n"
    )
    with open(output, "w", encoding="ascii") as f:
        f.write(text)


if __name__ == "__main__":
    main()
