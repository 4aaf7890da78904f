#!/bin/sh
# Links made on the host side for the placement tests: Windows programs under
# Wine cannot make them, but see a directory link as a directory with the
# reparse-point attribute, and rename a link itself, not its target.
# Usage: make-link-fixture.sh DIRECTORY
set -eu
root=$1
rm -rf "$root"
mkdir -p "$root/elsewhere" "$root/real"
cd "$root"
# A directory link on the way to a dump directory.
ln -s elsewhere link
# A file link inside a directory, pointing out of it.
echo secret > elsewhere/secret.txt
ln -s ../elsewhere/secret.txt real/file-link.txt
