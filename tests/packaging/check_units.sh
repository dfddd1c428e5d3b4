#!/usr/bin/env bash
# The service's systemd units as systemd reads them: no error, and the
# service's exposure as systemd rates it (printed, for the notes).
#   check_units.sh <units folder> <marevod>
set -euo pipefail
units=$1 daemon=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$units/marevod.socket" "$work/"
# The program as built here stands where the package puts it.
sed "s#^ExecStart=/usr/sbin/marevod#ExecStart=$daemon#" "$units/marevod.service" > "$work/marevod.service"
grep -q "^ExecStart=$daemon" "$work/marevod.service"
cd "$work"
systemd-analyze verify --man=no ./marevod.socket ./marevod.service
systemd-analyze security --offline=true ./marevod.service | grep 'Overall exposure'
