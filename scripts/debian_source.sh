#!/usr/bin/env bash
# Unpacks the Debian source package NAME (bookworm, with Debian's patches) into DEST, through apt with
# a private package list: the system's apt configuration is left alone. apt checks the files against
# the signed archive index.  usage: scripts/debian_source.sh NAME DEST
set -euo pipefail
name="$1"; dest="$2"
[ -f "$dest/.unpacked" ] && exit 0
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  > "$work/sources.list"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main" \
  >> "$work/sources.list"
apt_=(apt-get -qq -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
"${apt_[@]}" update
(cd "$work" && "${apt_[@]}" source --download-only "$name")
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
dpkg-source -x "$work"/"${name}"_*.dsc "$dest" >/dev/null
touch "$dest/.unpacked"
