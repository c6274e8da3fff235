#!/bin/sh
# Gives the mount namespace it runs in a /dev of its own, in which PORT links to DEVICE (or is
# absent when DEVICE is empty), then runs the command. Run it inside
# `unshare -m --propagation private` (with -r for "binds" as an ordinary user), so that none of
# its mounts reach the machine; the machine's own /dev is never changed.
#
# Usage: private-dev.sh METHOD SCRATCH PORT DEVICE USER_IDS COMMAND...
#   METHOD    overlay: a throw-away layer over /dev, with the live pts and shm mounts put back
#             (needs real root); binds: a fresh /dev made of binds of the old entries, which
#             also works in an unprivileged user namespace, where overlay mounts of /dev are
#             refused
#   SCRATCH   an empty directory for the layers
#   USER_IDS  UID:GID to run the command as (setpriv), or empty for the caller's own
# Fails with status 125, saying why on stderr, when /dev cannot be set up; with status 2 and its
# usage on arguments it does not take. POSIX sh, as it runs inside the namespace: it shares the
# bash scripts' message style, not their library (scripts/lib).
set -u

say() {
  echo "private-dev: $*" >&2
}

fail() {
  say "$*"
  exit 125
}

usage_error() {
  say "$*"
  echo "usage: $0 overlay|binds SCRATCH PORT DEVICE USER_IDS COMMAND..." >&2
  exit 2
}

[ $# -ge 6 ] || usage_error "too few arguments"
method=$1 scratch=$2 port=$3 device=$4 user_ids=$5
shift 5
case $method in
  overlay | binds) ;;
  *) usage_error "unknown method '$method'" ;;
esac

overlay_dev() {
  mkdir "$scratch/up" "$scratch/work" || fail "cannot make the overlay layers"
  mount -t overlay overlay -o "lowerdir=/dev,upperdir=$scratch/up,workdir=$scratch/work" /dev ||
    fail "cannot mount the overlay on /dev"
  mount --rbind "$scratch/old/pts" /dev/pts || fail "cannot bind /dev/pts"
  mount --rbind "$scratch/old/shm" /dev/shm || fail "cannot bind /dev/shm"
  [ "$(stat -f -c %T /dev)" = overlayfs ] || fail "/dev is not the overlay"
  rm -f "$port" || fail "cannot remove $port"
}

bound_dev() {
  mount -t tmpfs -o mode=755 tmpfs /dev || fail "cannot mount a tmpfs on /dev"
  for entry in "$scratch"/old/* "$scratch"/old/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    [ "/dev/$name" = "$port" ] && continue
    if [ -L "$entry" ]; then
      ln -s "$(readlink "$entry")" "/dev/$name" || fail "cannot link /dev/$name"
    elif [ -d "$entry" ]; then
      mkdir "/dev/$name" || fail "cannot make /dev/$name"
      mount --rbind "$entry" "/dev/$name" || fail "cannot bind /dev/$name"
    else
      : >"/dev/$name" || fail "cannot make /dev/$name"
      mount --bind "$entry" "/dev/$name" || fail "cannot bind /dev/$name"
    fi
  done
}

mount -t tmpfs tmpfs "$scratch" || fail "cannot mount a tmpfs"
mkdir "$scratch/old" || fail "cannot make $scratch/old"
mount --rbind /dev "$scratch/old" || fail "cannot bind /dev"
case $method in
  overlay) overlay_dev ;;
  binds) bound_dev ;;
esac
if [ -n "$device" ]; then
  ln -s "$device" "$port" || fail "cannot link $port"
fi
if [ -n "$user_ids" ]; then
  exec setpriv --reuid="${user_ids%:*}" --regid="${user_ids#*:}" --init-groups -- "$@"
fi
exec "$@"
