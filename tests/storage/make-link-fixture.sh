#!/bin/sh
# Directory links made on the host side: Windows programs under Wine cannot
# make them, but see them as directories with the reparse-point attribute.
# Usage: make-link-fixture.sh DIRECTORY
set -eu
root=$1
rm -rf "$root"
mkdir -p "$root"
cd "$root"

# removeTree over a tree holding a link to a full and to an empty directory.
mkdir -p tree/sub full empty
echo keep > full/keep.dmp
echo plain > tree/plain.dmp
echo inner > tree/sub/inner.dmp
ln -s ../full tree/link-to-full
ln -s ../empty tree/link-to-empty

# removeTree given the link itself.
mkdir -p direct-target
echo keep > direct-target/keep.dmp
ln -s direct-target direct-link

# A dump directory whose oldest handler directory is a link.
mkdir -p dumps/00000000-0000-0000-0000-00000000000a dumps/00000000-0000-0000-0000-00000000000b prune-target
echo keep > prune-target/keep.dmp
ln -s ../prune-target dumps/00000000-0000-0000-0000-000000000001
touch -d '2001-01-01 00:00:00' prune-target
touch -h -d '2001-01-01 00:00:00' dumps/00000000-0000-0000-0000-000000000001
touch -d '2024-01-01 00:00:00' dumps/00000000-0000-0000-0000-00000000000a
touch -d '2024-01-02 00:00:00' dumps/00000000-0000-0000-0000-00000000000b
