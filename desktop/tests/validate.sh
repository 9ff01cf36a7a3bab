#!/bin/sh
# The desktop's validators on the desktop entry, the metainfo and the man pages.
# validate.sh DESKTOP-ENTRY METAINFO MAN-FOLDER; exit 77 when a validator is not installed.
set -u
entry=$1 metainfo=$2 man=$3
for tool in desktop-file-validate appstreamcli man; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
status=0
# desktop-file-validate exits 0 on hints; anything it prints besides them is a fault.
out=$(desktop-file-validate "$entry" 2>&1) || status=1
if printf '%s\n' "$out" | grep -v ': hint: ' | grep -q .; then
  printf '%s\n' "$out"; status=1
fi
appstreamcli validate --no-net --no-color "$metainfo" || status=1
for page in "$man"/*.1; do
  # groff's warnings go to stderr; the page itself is thrown away.
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page:"; printf '%s\n' "$warnings"; status=1
  fi
done
exit $status
