#!/usr/bin/env bash
# Checks the installation and the Debian package of a built tree without
# building anything: cmake --install into a staging directory (the files,
# where each shell, man and systemd look for them, and that the installed
# programs run), then cpack -G DEB (contents, control data, lintian where
# installed).
#   check.sh BUILD_DIR VERSION
set -uo pipefail
build=$(realpath "$1")
version=$2
tmp=$(mktemp -d)
hubpid=
cleanup() {
  [[ -n $hubpid ]] && kill "$hubpid" 2>/dev/null && wait "$hubpid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"
yes_if() { if "$@"; then echo yes; else echo no; fi; }

# ---- cmake --install into a staging directory, as a system install ----

stage=$tmp/stage
if ! DESTDIR=$stage cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "0 passed, 1 failed"
  exit 1
fi
files=(
  usr/bin/varnix
  usr/bin/varnix-hub
  usr/lib/systemd/system/varnix-hub.service
  usr/lib/systemd/user/varnix.service
  usr/lib/sysusers.d/varnix-hub.conf
  usr/share/bash-completion/completions/varnix
  usr/share/doc/varnix/changelog.gz
  usr/share/doc/varnix/copyright
  usr/share/fish/vendor_completions.d/varnix.fish
  usr/share/man/man1/varnix-hub.1.gz
  usr/share/man/man1/varnix.1.gz
  usr/share/zsh/vendor-completions/_varnix
)
check "installed files" "$(printf '%s\n' "${files[@]}")" "$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
check "hub data directory" yes "$(yes_if test -d "$stage/var/lib/varnix-hub")"
bin=$stage/usr/bin

# The installed programs run, and work together.
check "varnix version" "varnix v$version" "$("$bin/varnix" version)"
check "varnix-hub version" "varnix-hub v$version" "$("$bin/varnix-hub" version)"
"$bin/varnix-hub" serve --listen 127.0.0.1:0 --data "$tmp/hub" >"$tmp/hub.out" 2>"$tmp/hub.log" &
hubpid=$!
for _ in $(seq 100); do grep -q "listening on" "$tmp/hub.out" && break; sleep 0.1; done
hub="http://$(sed -n 's/.*listening on //p' "$tmp/hub.out" | head -n1)"
token=$("$bin/varnix-hub" token --data "$tmp/hub" 2>/dev/null)
XDG_CONFIG_HOME=$tmp/device "$bin/varnix" join "$hub" "$token" >"$tmp/join.out" 2>&1
check "installed varnix joins the installed hub" 0 "$?"
kill "$hubpid"; wait "$hubpid"; hubpid=
check "daemon.toml names the hub" yes "$(yes_if grep -q "hub = \"$hub\"" "$tmp/device/varnix/daemon.toml")"

# Completion scripts where each shell looks for them.
complete_bash=$(XDG_DATA_DIRS=$stage/usr/share PATH=$bin:$PATH bash -c '
  source /usr/share/bash-completion/bash_completion 2>/dev/null || exit 0
  __load_completion varnix || exit 0
  COMP_WORDS=(varnix st); COMP_CWORD=1; _varnix_complete; printf "%s\n" "${COMPREPLY[@]}"')
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
  check "bash-completion loads it" "$(printf 'start\nstatus\nstop')" "$complete_bash"
fi
mkdir -p "$tmp/home"
check "fish loads it" "$(printf 'start\nstatus\nstop')" \
  "$(HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_DIRS=$stage/usr/share \
      fish -c "set PATH $bin \$PATH; complete -C 'varnix st'" | cut -f1)"
check "zsh looks in its directory" yes \
  "$(yes_if grep -qx /usr/share/zsh/vendor-completions <(zsh -fc 'print -l $fpath'))"
check "zsh autoloads it" "$(printf 'start\nstatus\nstop')" "$(zsh -f -c '
    fpath=("$1" $fpath); path=("$2" $path)
    compdef() { :; }
    _describe() { print -rl -- "${(@P)${@[-1]}}"; }
    autoload -U _varnix
    words=(varnix st); CURRENT=2
    _varnix' _ "$stage/usr/share/zsh/vendor-completions" "$bin" | cut -d: -f1)"

# Manual pages: found by man, rendered without a warning, every command there.
check "man finds varnix(1)" "$stage/usr/share/man/man1/varnix.1.gz" \
  "$(MANPATH=$stage/usr/share/man man -w varnix 2>&1)"
for page in varnix varnix-hub; do
  MANWIDTH=100 man --warnings -E UTF-8 -l "$stage/usr/share/man/man1/$page.1.gz" >"$tmp/$page.txt" 2>"$tmp/$page.warn"
  check "$page(1) renders" 0 "$?"
  check "$page(1) without warnings" "" "$(cat "$tmp/$page.warn")"
done
for c in "varnix join <hub> <token>" "varnix hook edit <share> <event>" "varnix completion zsh" "varnix mcp"; do
  check "varnix(1) has $c" yes "$(yes_if grep -qF -- "$c" "$tmp/varnix.txt")"
done
for c in "varnix-hub serve" "varnix-hub device revoke <device-id>" "varnix-hub share list"; do
  check "varnix-hub(1) has $c" yes "$(yes_if grep -qF -- "$c" "$tmp/varnix-hub.txt")"
done

# Service units name the installed programs; systemd reads them without a
# complaint; the hub's user is declared.
check "user unit runs varnix start" "ExecStart=/usr/bin/varnix start" \
  "$(grep '^ExecStart=' "$stage/usr/lib/systemd/user/varnix.service")"
check "user unit restarts on failure" "Restart=on-failure" "$(grep '^Restart=' "$stage/usr/lib/systemd/user/varnix.service")"
check "hub unit runs varnix-hub serve" \
  'ExecStart=/usr/bin/varnix-hub serve --listen ${VARNIX_HUB_LISTEN} --data /var/lib/varnix-hub $VARNIX_HUB_OPTS' \
  "$(grep '^ExecStart=' "$stage/usr/lib/systemd/system/varnix-hub.service")"
check "hub unit's user and state" "$(printf 'User=varnix-hub\nStateDirectory=varnix-hub')" \
  "$(grep -E '^(User|StateDirectory)=' "$stage/usr/lib/systemd/system/varnix-hub.service")"
if command -v systemd-analyze >/dev/null; then
  for unit in system/varnix-hub.service user/varnix.service; do
    sed "s|/usr/bin/|$bin/|" "$stage/usr/lib/systemd/$unit" >"$tmp/$(basename "$unit")"
    check "systemd reads $unit" "" "$(systemd-analyze verify --man=no "$tmp/$(basename "$unit")" 2>&1)"
  done
fi
if command -v systemd-sysusers >/dev/null; then
  mkdir -p "$tmp/root/etc"
  systemd-sysusers --root="$tmp/root" "$stage/usr/lib/sysusers.d/varnix-hub.conf" >/dev/null 2>&1
  check "sysusers makes the hub's user" "varnix-hub:/var/lib/varnix-hub:/usr/sbin/nologin" \
    "$(awk -F: '$1 == "varnix-hub" {print $1 ":" $6 ":" $7}' "$tmp/root/etc/passwd")"
fi

# ---- cpack -G DEB ----

(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1)
check "cpack exit" 0 "$?"
arch=$(dpkg --print-architecture)
deb=$tmp/pkg/varnix_${version}_$arch.deb
if [[ ! -f $deb ]]; then
  cat "$tmp/cpack.log"
  echo "$((checks - failures)) passed, $((failures + 1)) failed"
  exit 1
fi
check "package files" "$(printf './%s\n' "${files[@]}")" \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)"
check "package holds the hub's data directory" yes "$(yes_if grep -qx './var/lib/varnix-hub/' <(dpkg-deb -c "$deb" | awk '{print $6}'))"
field() { dpkg-deb -f "$deb" "$1"; }
check "Package" varnix "$(field Package)"
check "Version" "$version" "$(field Version)"
check "Architecture" "$arch" "$(field Architecture)"
check "Maintainer" yes "$(yes_if grep -qE '^.+ <[^ ]+@[^ ]+>$' <<<"$(field Maintainer)")"
check "Description synopsis" "live-synced dev directories across machines" "$(field Description | head -n1)"
check "Description text" yes "$(yes_if [ "$(field Description | wc -l)" -ge 5 ])"
for lib in libc6 libstdc++6 libcurl4 libssl3 libsqlite3-0; do
  check "Depends on $lib (shlibdeps)" yes "$(yes_if grep -qE "(^|, )${lib//+/\\+}( |,|$)" <<<"$(field Depends)")"
done
check "maintainer scripts" "$(printf 'postinst\npostrm\nprerm')" \
  "$(dpkg-deb -I "$deb" | awk '$5 == "*" {print $6}' | LC_ALL=C sort)"
for s in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$s" >"$tmp/$s"
  check "$s parses" 0 "$(sh -n "$tmp/$s"; echo $?)"
done
dpkg-deb -x "$deb" "$tmp/unpacked"
check "packaged varnix runs" "varnix v$version" "$("$tmp/unpacked/usr/bin/varnix" version)"
check "packaged varnix-hub runs" "varnix-hub v$version" "$("$tmp/unpacked/usr/bin/varnix-hub" version)"
check "packaged programs are stripped" "" \
  "$(readelf -S "$tmp/unpacked/usr/bin/varnix" "$tmp/unpacked/usr/bin/varnix-hub" | grep -o '\.debug_info' | sort -u)"

if command -v lintian >/dev/null; then
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.txt" 2>&1
  code=$?
  grep -v 'root privileges' "$tmp/lintian.txt"
  check "lintian finds no error" 0 "$code"
else
  echo "lintian is not installed: package not linted"
fi

checks_done
