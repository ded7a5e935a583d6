#!/bin/sh
# Writes the package's lintian overrides for what this build actually ships, each with the
# reason, so that no override outlives its cause: $1 is the package's staging tree.
set -eu
tree=$1
for prog in "$tree"/usr/bin/*; do
  name=$(basename "$prog")
  if ! ls "$tree"/usr/share/man/man*/"$name".* >/dev/null 2>&1; then
    echo "# The man page of $name is not written yet; this build has no man/$name.8.scd."
    echo "no-manual-page [usr/bin/$name]"
  fi
  if ! readelf -d "$prog" | grep -q '(NEEDED)'; then
    echo "# $name is linked whole on purpose (its CMake target says why): a static PIE has no"
    echo "# NEEDED entries, which is what this tag reports."
    echo "shared-library-lacks-prerequisites [usr/bin/$name]"
  fi
done
