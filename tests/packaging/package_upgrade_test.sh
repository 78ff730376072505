#!/bin/sh
# Builds the Debian packages with cpack and checks them as a site meets them:
#   - every file a package puts under /etc is a conffile;
#   - installed into a throwaway root (dpkg --root, never this machine's own
#     root), an upgrade keeps a Config.ini the site changed;
#   - a purge removes what the packages made and keeps the users;
#   - lintian finds no errors (when lintian is installed).
#   package_upgrade_test.sh BUILD_DIR
# Exits 77 (skipped) when the dpkg tools are missing.
set -eu
build=$1

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in dpkg dpkg-deb dpkg-query cpack; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (apt install dpkg-dev cmake)"
done
# Files owned by root in the packages, and dpkg's own checks, need root or
# fakeroot; the maintainer scripts then run as that root too, below the
# throwaway root only (they honour DPKG_ROOT).
as_root=""
if [ "$(id -u)" -ne 0 ]; then
    command -v fakeroot >/dev/null 2>&1 || skip "not root and fakeroot is not installed"
    as_root="fakeroot"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The packages as `cpack -G DEB` makes them from this build.
(cd "$build" && cpack -G DEB -B "$work/v1" >"$work/cpack.log" 2>&1) ||
    fail "cpack: $(tail -20 "$work/cpack.log")"
service_deb=$(ls "$work"/v1/vardo-event-server_*.deb)
debs=$(ls "$work"/v1/*.deb)
# The programs are stripped; their debug symbols come in -dbgsym packages.
ddebs=$(ls "$work"/v1/*.ddeb 2>/dev/null || true)
[ -n "$ddebs" ] || fail "cpack made no -dbgsym packages"

# 1. Every file under /etc is a conffile, in every package.
for deb in $debs; do
    dpkg-deb -I "$deb" conffiles >"$work/conffiles" 2>/dev/null || : >"$work/conffiles"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\.||' | grep '^/etc/' |
        while read -r file; do
            grep -qx "$file" "$work/conffiles" || fail "$(basename "$deb"): $file is no conffile"
        done
done

# A second version of the same packages: as a release would differ (the
# version, a program changed), with the default settings as they were.
repack() {
    deb=$1
    version=$2
    tree=$work/tree-$(basename "$deb")
    dpkg-deb -R "$deb" "$tree"
    sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
    $as_root dpkg-deb -b "$tree" "$work/v2/" >/dev/null
}
mkdir "$work/v2"
repack "$service_deb" 1.0.1

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
: >"$root/var/lib/dpkg/status"
: >"$root/etc/passwd"
: >"$root/etc/group"
in_root() {
    # Dependencies (libc, Qt, systemd) are this machine's, not the root's.
    $as_root dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
        --log="$work/dpkg.log" "$@" >>"$work/dpkg.out" 2>&1 ||
        fail "dpkg $*: $(tail -20 "$work/dpkg.out")"
}

# 2. Install, change the settings, upgrade: the change stays.
in_root -i "$service_deb"
config=$root/etc/vardo/Config.ini
[ -f "$config" ] || fail "no /etc/vardo/Config.ini after the install"
grep -q '^vardo:' "$root/etc/passwd" || fail "the install made no user vardo"
[ -L "$root/var/lib/vardo/Config.ini" ] || fail "no link /var/lib/vardo/Config.ini"
for page in vardo-event-serverd; do
    [ -s "$root/usr/share/man/man1/$page.1.gz" ] || fail "no manual page $page(1)"
done
[ -s "$root/usr/share/doc/vardo-event-server/copyright" ] || fail "no copyright file"
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}\n' vardo-event-server |
    grep -q '/etc/vardo/Config.ini' || fail "dpkg does not hold Config.ini as a conffile"

site_line='EventServer_ConnectString=postgresql://vardo:site-secret@db.site/vardo'
sed -i "s|^;\{0,1\} *EventServer_ConnectString *=.*|$site_line|" "$config"
grep -qx "$site_line" "$config" || printf '[VardoEventServer]\n%s\n' "$site_line" >>"$config"

in_root -i "$work"/v2/vardo-event-server_*.deb
version=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' vardo-event-server)
[ "$version" = 1.0.1 ] || fail "after the upgrade vardo-event-server is at $version"
grep -qx "$site_line" "$config" || fail "the upgrade lost the site's connection string"
[ ! -e "$config.dpkg-new" ] || fail "the upgrade left Config.ini.dpkg-new"
perm=$(stat -c %a "$config")
[ "$perm" = 640 ] || fail "Config.ini has mode $perm after the upgrade"

# 3. A purge removes the settings and the links, keeps the user.
in_root --purge vardo-event-server
[ ! -e "$config" ] || fail "the purge left /etc/vardo/Config.ini"
[ ! -e "$root/var/lib/vardo" ] || fail "the purge left /var/lib/vardo: $(ls -A "$root/var/lib/vardo")"
grep -q '^vardo:' "$root/etc/passwd" || fail "the purge removed the user vardo"

# 4. lintian: no errors in any package.
if command -v lintian >/dev/null 2>&1; then
    lintian --no-tag-display-limit $debs $ddebs >"$work/lintian.out" 2>&1 || true
    if grep -q '^E:' "$work/lintian.out"; then
        fail "lintian: $(grep '^E:' "$work/lintian.out")"
    fi
    echo "lintian: no errors; $(grep -c '^W:' "$work/lintian.out" || true) warnings"
    grep '^W:' "$work/lintian.out" || true
else
    echo "lintian is not installed: packages not checked by it"
fi
echo "packages OK"
