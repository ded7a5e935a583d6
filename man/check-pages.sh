#!/usr/bin/env bash
# Renders every built man page as man shows it on an 80-column terminal, and again through
# groff with all warnings on, and fails when either says anything on standard error.
set -u
if ! command -v man >/dev/null || ! command -v groff >/dev/null; then
  echo "check-pages: man and groff are needed (Debian packages man-db, groff-base;" \
    "scripts/install-deps installs them)" >&2
  exit 1
fi
if [ "$#" -eq 0 ]; then
  echo "check-pages: no page given" >&2
  exit 1
fi
status=0
for page in "$@"; do
  if [ ! -s "$page" ]; then
    echo "check-pages: $page: missing or empty" >&2
    status=1
    continue
  fi
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null) || {
    echo "check-pages: $page: man failed" >&2
    status=1
  }
  warnings+=${warnings:+$'\n'}$(groff -ww -z -t -man "$page" 2>&1) || {
    echo "check-pages: $page: groff failed" >&2
    status=1
  }
  if [ -n "$warnings" ]; then
    printf 'check-pages: %s:\n%s\n' "$page" "$warnings" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-pages: $# pages render without warnings"
exit "$status"
