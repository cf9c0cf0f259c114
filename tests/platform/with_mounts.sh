#!/bin/sh
# Runs a suite with file systems of its own, made in a private mount namespace (root only):
#   PROJECT1_TEST_TMPFS     a tmpfs mount point, another file system than the rest of the machine's
#   PROJECT1_TEST_READONLY  a read-only tmpfs holding a file Project1 (a folder nobody can write)
# Where they cannot be made (not root, no mount namespace) the suite runs without them and skips
# the cases that need them, saying why.
#   with_mounts.sh FOLDER PROGRAM [ARGUMENTS...]
set -eu
folder=$1
shift
mkdir -p "$folder"
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private sh -eu -c '
    folder=$1; shift
    mkdir -p "$folder/fs" "$folder/ro"
    mount -t tmpfs -o mode=0755 project1-test "$folder/fs"
    mount -t tmpfs -o mode=0755 project1-test "$folder/ro"
    : >"$folder/ro/Project1"
    chmod 0755 "$folder/ro/Project1"
    mount -o remount,ro "$folder/ro"
    export PROJECT1_TEST_TMPFS="$folder/fs" PROJECT1_TEST_READONLY="$folder/ro"
    exec "$@"' with_mounts "$folder" "$@"
fi
exec "$@"
