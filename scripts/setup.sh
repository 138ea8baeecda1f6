#!/usr/bin/env bash
# Installs what Tarnwick needs to build, run, test and package on Debian 12
# (nothing assumed beyond a base system made by debootstrap). With --test it
# adds what only the tests need: a PostgreSQL server, which the station's
# tests start in a temporary folder of their own (the package's own service
# is not used), and Chromium, in which they load the station's page. With --ci it adds that and what CI alone needs: debootstrap
# for the fresh-system check, lintian for the package.
set -euo pipefail
packages=(
  cmake g++ make pkg-config
  qt6-base-dev libgl-dev
  libfdisk-dev libblkid-dev libmount-dev
  libcrypto++-dev
  libgtest-dev nlohmann-json3-dev
  libfuse3-dev fuse3
  ntfs-3g fdisk gdisk util-linux mount e2fsprogs udev
  libext2fs-dev dosfstools exfatprogs mtools exfat-fuse squashfs-tools
  fonts-dejavu-core
  xvfb xauth
  qt6-wayland weston
  qemu-system-x86 grub-rescue-pc
  libudev-dev
  desktop-file-utils appstream dpkg-dev file pkexec
  zlib1g-dev liblzma-dev libzstd-dev libbz2-dev libzip-dev
  xz-utils gzip zstd bzip2 zip
  bmap-tools python3
  libgpgme-dev gnupg
  libpq-dev libcpp-httplib-dev
  libcurl4-openssl-dev ca-certificates
)
case "${1:-}" in
  --test) packages+=(postgresql chromium) ;;
  --ci) packages+=(postgresql chromium debootstrap lintian git) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
