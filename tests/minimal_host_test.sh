#!/bin/sh
# The example host, built against this tree: it exits 0 and prints the
# module's thread report and the monitor's answer.
set -eu
out=$("$1")
printf '%s\n' "$out" | grep -q '^T_MSG_SYS_INFO_RSP	{"op":"thread_info","payload":\[{' ||
  { echo "no thread report in: $out"; exit 1; }
printf '%s\n' "$out" | grep -q '^busiest thread [0-9]*, load [0-9]*$' ||
  { echo "no answer of the monitor in: $out"; exit 1; }
