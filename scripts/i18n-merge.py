#!/usr/bin/env python3
"""Git merge driver for the translation dictionaries (src/resources/i18n/*.json).

Dictionaries are flat JSON objects keyed by the Chinese source text; branches
that add texts merge as the union of both sides (ours wins on a changed value).
The result is written in the canonical form: sorted keys, two-space indent.

Enable once per clone:
  git config merge.i18n.driver "python3 scripts/i18n-merge.py %O %A %B"
"""
import json
import sys


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        return data if isinstance(data, dict) else {}
    except (OSError, ValueError):
        return {}


def main():
    base, ours, theirs = (load(p) for p in sys.argv[1:4])
    merged = dict(theirs)
    merged.update(ours)
    # a key deleted on one side and untouched on the other stays deleted
    for key in base:
        if (key not in ours and theirs.get(key) == base[key]) or (key not in theirs and ours.get(key) == base[key]):
            merged.pop(key, None)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(merged, f, ensure_ascii=False, indent=2, sort_keys=True)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
