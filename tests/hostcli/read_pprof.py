#!/usr/bin/python3
"""Reads a pprof profile (gzip-compressed protocol buffer) against the schema
hotthreads/profile.proto with Python's protobuf (Debian's python3-protobuf),
and prints what the tests check as one JSON object: the sample types, the
period, the samples, and each sample's functions (the leaf first), count and
labels.

usage: read_pprof.py PROTOC PROFILE.proto FILE.gz
"""
import gzip
import json
import os
import subprocess
import sys
import tempfile


def main():
    protoc, proto, path = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([protoc, "--python_out=" + work, "-I" + os.path.dirname(proto), proto],
                       check=True)
        sys.path.insert(0, work)
        import profile_pb2  # pylint: disable=import-outside-toplevel
        profile = profile_pb2.Profile()
        with gzip.open(path) as f:
            profile.ParseFromString(f.read())
    strings = profile.string_table
    functions = {f.id: strings[f.name] for f in profile.function}
    locations = {loc.id: [functions[line.function_id] for line in loc.line]
                 for loc in profile.location}
    print(json.dumps({
        "sample_type": [[strings[t.type], strings[t.unit]] for t in profile.sample_type],
        "period": profile.period,
        "samples": [{
            "functions": [name for i in s.location_id for name in locations[i]],
            "values": list(s.value),
            "labels": {strings[label.key]: strings[label.str] or label.num for label in s.label},
        } for s in profile.sample],
    }))


if __name__ == "__main__":
    main()
