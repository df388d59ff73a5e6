# Helpers for the scripts that try Varnik CRM on a fresh Debian 12: a minimal bookworm root made
# by debootstrap from the mirrors in apt's configured sources, commands run inside it with a clean
# environment, and the kernel file systems mounted into it and taken down again.
# Sourced by packaging/check-install.sh and scripts/check-fresh-debian; needs root.

export DEBIAN_FRONTEND=noninteractive

# The archive and security mirrors from apt's configured sources (deb822 or one-line lists).
configured_uris() {
  { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | cut -d' ' -f2-
    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list; } |
    tr ' ' '\n' | grep -E '^https?://' || true
}

ensure_debootstrap() {
  command -v debootstrap >/dev/null && return
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}

# make_debian12_root ROOT: a minimal bookworm in ROOT (an empty folder) with apt pointed at the
# archive, its updates and the security archive.
make_debian12_root() {
  local root=$1 mirror security
  mirror=$(configured_uris | grep -E '/debian/?$' | head -n1)
  security=$(configured_uris | grep -E '/debian-security/?$' | head -n1)
  mirror=${mirror:-http://deb.debian.org/debian}
  security=${security:-http://deb.debian.org/debian-security}
  ensure_debootstrap
  chmod 755 "$root" # it becomes / inside: apt's own user must be able to enter it
  echo "debootstrap bookworm from $mirror into $root"
  if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1; then
    tail -n 20 "$root.debootstrap.log" >&2
    echo "debootstrap failed (log: $root.debootstrap.log)" >&2
    return 1
  fi
  rm -f "$root.debootstrap.log"
  cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
SOURCES
}

# The clean environment of every command run inside the root.
ROOT_ENV=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
  LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive)

# in_root ROOT COMMAND...: runs COMMAND inside ROOT as root with a clean environment.
in_root() {
  local root=$1
  shift
  chroot "$root" "${ROOT_ENV[@]}" "$@"
}

# in_root_offline ROOT COMMAND...: in_root in a network namespace of its own with loopback only,
# so that fixed ports and X displays inside cannot meet the machine's own.
in_root_offline() {
  local root=$1
  shift
  unshare --net sh -c 'ip link set lo up && exec chroot "$@"' sh "$root" "${ROOT_ENV[@]}" "$@"
}

# mount_into_root ROOT [proc|sys|dev]...: mounts the named kernel file systems into ROOT (dev
# brings /dev/pts and a fresh /dev/shm along); unmount_root takes them down again.
mount_into_root() {
  local root=$1 fs
  shift
  for fs in "$@"; do
    case $fs in
      proc) mount -t proc proc "$root/proc" ;;
      sys) mount -t sysfs sysfs "$root/sys" ;;
      dev)
        # Private, so that what is mounted below them never shows in the machine's own /dev.
        mount --bind /dev "$root/dev" && mount --make-private "$root/dev"
        mount --bind /dev/pts "$root/dev/pts" && mount --make-private "$root/dev/pts"
        mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
        ;;
    esac
  done
}

unmount_root() {
  local root=$1 point
  for point in dev/shm dev/pts dev sys proc; do
    mountpoint -q "$root/$point" && umount -l "$root/$point"
  done
  return 0
}

# remove_root ROOT: takes the kernel file systems down and deletes ROOT, never reaching through a
# mount that would not come down into the machine's own /dev or /proc.
remove_root() {
  local root=$1
  unmount_root "$root"
  if grep -q " $root/" /proc/mounts; then
    echo "still mounted below $root; left in place" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}

# port_answers PORT: something listens on 127.0.0.1:PORT.
port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
