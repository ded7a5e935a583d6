#!/usr/bin/env bash
# Renders every built man page as man shows it on an 80-column terminal, and again through
# groff with all warnings on, and fails when either says anything on standard error or a
# page refers to another of the given pages under the wrong section.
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
  # A reference to one of these pages must name the section the page is built for.
  # Rendered wide, so that no reference is broken across lines.
  text=$(MANWIDTH=1000 man -E UTF-8 -l -Tutf8 "$page" 2>/dev/null | sed "s/.\x08//g")
  for other in "$@"; do
    base=$(basename "$other")
    name=${base%.*}
    section=${base##*.}
    bad=$(grep -oE "(^|[^[:alnum:]_.-])${name//./\\.}\([0-9]\)" <<<"$text" |
      grep -vF "${name}(${section})" || true)
    [ -n "$bad" ] && warnings+=${warnings:+$'\n'}"refers to ${bad//$'\n'/, } instead of ${name}(${section})"
  done
  if [ -n "$warnings" ]; then
    printf 'check-pages: %s:\n%s\n' "$page" "$warnings" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-pages: $# pages render without warnings"
exit "$status"
