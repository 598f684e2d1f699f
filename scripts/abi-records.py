#!/usr/bin/env python3
"""Compares the records that host and module share between two abidw files.

abidiff compares a record where an exported declaration reaches it by value,
pointer or reference; CSysThreadsCpuUsage reaches the host only inside a
std::list, where it does not look. This compares every class that the shared
headers define, wherever the file has it, by its size and its fields' names
and offsets. Usage: abi-records.py BASELINE.abi NEW.abi. Prints each
difference and exits 1 when there is one.
"""
import sys
import xml.etree.ElementTree as ET

SHARED_HEADERS = {"ModuleBase.h", "ProtocolHandler.h", "Singleton.h", "SysIntf.h",
                  "Monitor.h", "MsgTransmit.h", "QelUtil.h"}


def layouts(path):
    records = {}
    for cls in ET.parse(path).iter("class-decl"):
        if cls.get("filepath") not in SHARED_HEADERS or cls.get("is-declaration-only") == "yes":
            continue
        fields = [(member.find("var-decl").get("name"), member.get("layout-offset-in-bits"))
                  for member in cls.findall("data-member") if member.get("static") != "yes"]
        records.setdefault(cls.get("name"), (cls.get("size-in-bits"), fields))
    return records


def describe(layout):
    size, fields = layout
    return f"{size} bits: " + ", ".join(f"{name} at {offset}" for name, offset in fields)


def main(baseline_path, new_path):
    baseline, new = layouts(baseline_path), layouts(new_path)
    changed = [name for name in sorted(baseline.keys() & new.keys()) if baseline[name] != new[name]]
    for name in changed:
        print(f"record {name} changed:\n  was {describe(baseline[name])}\n  now {describe(new[name])}")
    return 1 if changed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
