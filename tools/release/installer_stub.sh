#!/bin/sh
# @PRODUCT_NAME@ @VERSION@ for Linux, a self-extracting installer: this script, then a
# gzip-compressed tar archive of the program at the offset, of the size and with the SHA-256
# written below. Anything after the archive (the publisher's signature block) is not read.
#
# It installs for the running user only, into the data folder ($XDG_DATA_HOME, else
# ~/.local/share, then the identifier): each version in a folder of its own under
# "program/", and the "program/current" link names the one in use. The new version is
# unpacked beside the others under a temporary name, checked, renamed into place, and only
# then is the link switched (a new link renamed over the old one). Until that rename the
# previous install is untouched and keeps working, so a failure at any point before it
# leaves nothing half done, and running the same installer again is harmless.
#
# Two installers may run at once (an update and one started by hand): a lock on
# "install.lock" in the data folder lets one at a time move its version in, switch the
# links and remove old versions, so neither removes the version the other has just made
# current.
#
# Written for any POSIX shell (dash included); "sh <this file> --help" tells how to run it.
set -eu

product='@PRODUCT_NAME@'
identifier='@IDENTIFIER@'
version='@VERSION@'
program='@PROGRAM@'
payload_offset=@PAYLOAD_OFFSET@
payload_size=@PAYLOAD_SIZE@
payload_sha256='@PAYLOAD_SHA256@'

# Set once the data folder is known; in an update, where nobody may be watching the
# terminal, every message also goes there.
install_log=

say() {
    printf '%s\n' "$*"
    if [ -n "$install_log" ]; then printf '%s\n' "$*" >>"$install_log" 2>/dev/null || :; fi
}

# Set in an update once the program being replaced has exited: a failure from then on
# starts the version still installed again, rather than leave the user without it.
restart_on_failure=no

# One line on the standard error stream (and the log), then the given status (default 1).
fail() {
    printf '%s installer: %s\n' "$product" "$1" >&2
    if [ -n "$install_log" ]; then
        printf '%s installer: %s\n' "$product" "$1" >>"$install_log" 2>/dev/null || :
    fi
    if [ "$restart_on_failure" = yes ] && [ -x "$current/$program" ]; then
        restart_on_failure=no
        start_program
        say "Started the installed $product again."
    fi
    exit "${2:-1}"
}

usage() {
    cat <<EOF
Installs $product $version for you (no administrator rights needed).

Usage: sh FILE [--no-start]

  --no-start   install, but do not start $product afterwards
  --help       show this text

It goes into \$XDG_DATA_HOME/$identifier (by default ~/.local/share/$identifier):
the program in program/$version/, program/current pointing at it, and a menu entry in
\$XDG_DATA_HOME/applications/$identifier.desktop. The version that was current before is
kept; older ones are removed. To uninstall, delete that folder and that menu entry (and
\$XDG_CONFIG_HOME/autostart/$identifier.desktop if you let it start at sign-in).

$product itself runs it with /P /UPDATE /R to install an update: it then waits for
$product to exit (at most VELLUMTIDE_INSTALLER_WAIT seconds, 60 by default), installs,
and starts the new version (or, if that fails, the one still installed).
EOF
}

# --- What to do -------------------------------------------------------------------------

mode=first
start=yes
if [ $# -eq 3 ] && [ "$1" = /P ] && [ "$2" = /UPDATE ] && [ "$3" = /R ]; then
    mode=update
else
    for argument in "$@"; do
        case $argument in
            --no-start) start=no ;;
            --help | -h)
                usage
                exit 0
                ;;
            *) fail "unknown argument '$argument' (see --help)" 2 ;;
        esac
    done
fi

# The shell that started an update is this process's parent. Known now: once it exits,
# $PPID still names it, and the number may be given to another process.
parent=$PPID

wait_limit=${VELLUMTIDE_INSTALLER_WAIT:-60}
case $wait_limit in
    '' | *[!0-9]*) fail "VELLUMTIDE_INSTALLER_WAIT must be a whole number of seconds" 2 ;;
esac
# How long to wait for another installer to finish with the program folder.
lock_wait=120

# --- Where -------------------------------------------------------------------------------

# The base directory rules: a value that is not an absolute path is ignored.
absolute() {
    case ${1:-} in
        /*) return 0 ;;
        *) return 1 ;;
    esac
}

if absolute "${XDG_DATA_HOME:-}"; then
    data_home=$XDG_DATA_HOME
elif absolute "${HOME:-}"; then
    data_home=$HOME/.local/share
else
    fail "neither XDG_DATA_HOME nor HOME is an absolute path, so there is nowhere to install"
fi
if absolute "${XDG_CONFIG_HOME:-}"; then
    config_home=$XDG_CONFIG_HOME
elif absolute "${HOME:-}"; then
    config_home=$HOME/.config
else
    config_home=
fi

data=$data_home/$identifier
programs=$data/program
current=$programs/current
menu_entry=$data_home/applications/$identifier.desktop
autostart_entry=
if [ -n "$config_home" ]; then autostart_entry=$config_home/autostart/$identifier.desktop; fi

# A line break cannot be written into a desktop entry's Exec line (nor read back from one).
case $data in
    *'
'*) fail "the data folder's path contains a line break: $data" ;;
esac

# The version "current" names, in a session of its own, on no terminal, its output in a
# log, from the root folder: it outlives this script and whatever terminal or program
# started it. It gets none of this script's own descriptors: not the installer copy an
# update is run from (descriptor 3), nor the install lock (9), which it would otherwise
# hold for as long as it runs.
start_program() {
    log=$data/$program.log
    if command -v setsid >/dev/null 2>&1; then
        (cd / && exec setsid "$current/$program" </dev/null >"$log" 2>&1 3<&- 9>&-) &
    else
        (cd / && trap '' HUP && exec "$current/$program" </dev/null >"$log" 2>&1 3<&- 9>&-) &
    fi
}

mkdir -p "$programs" 2>/dev/null || fail "could not create $programs"
if [ "$mode" = update ]; then
    install_log=$data/install.log
    : >"$install_log" 2>/dev/null || install_log=
fi

# --- Wait for the program being replaced (updates only) ---------------------------------

# Gone once this process has another parent: an orphan is handed to init or a subreaper.
# "kill -0" alone would take a new process given the same number for the old one.
parent_gone() {
    if [ -r "/proc/$$/stat" ]; then
        stat=$(cat "/proc/$$/stat") || return 1
        # "pid (name) state ppid ...": the name may hold blanks and parentheses; the fields
        # after it are split on purpose and hold no pattern characters.
        # shellcheck disable=SC2086
        set -- ${stat##*") "}
        [ "${2:-}" != "$parent" ]
    elif kill -0 "$parent" 2>/dev/null; then
        return 1
    fi
}

parent_running=no
if [ "$mode" = update ]; then
    # Updates run on with nobody at a terminal; a closed one must not end them half-way.
    trap '' HUP
    waited=0
    while ! parent_gone; do
        if [ "$waited" -ge "$wait_limit" ]; then
            parent_running=yes
            break
        fi
        sleep 1
        waited=$((waited + 1))
    done
    if [ "$parent_running" = no ]; then restart_on_failure=yes; fi
fi

# --- Unpack and check, beside the installed versions ------------------------------------

work=$programs/.incoming-$$
aside=
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    rm -rf -- "$work"
    rm -f -- "$programs/.current-$$" "$programs/.previous-$$"
    if [ -n "$aside" ]; then rm -rf -- "$aside"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

rm -rf -- "$work"
mkdir "$work" "$work/$version" 2>/dev/null || fail "could not create $work"

sha256_of() {
    if command -v sha256sum >/dev/null 2>&1; then
        sum=$(sha256sum <"$1") || return 1
    elif command -v shasum >/dev/null 2>&1; then
        sum=$(shasum -a 256 <"$1") || return 1
    elif command -v openssl >/dev/null 2>&1; then
        sum=$(openssl dgst -sha256 -r <"$1") || return 1
    else
        return 1
    fi
    printf '%s\n' "${sum%% *}"
}

self=$0
[ -r "$self" ] || fail "cannot read the installer itself at $self; run it as: sh FILE"
have=$(($(wc -c <"$self")))
need=$((payload_offset + payload_size))
if [ "$have" -lt "$need" ]; then
    fail "this installer is incomplete ($have of at least $need bytes); download it again"
fi
tail -c "+$((payload_offset + 1))" "$self" | head -c "$payload_size" >"$work/payload.tar.gz" ||
    fail "could not read the program out of the installer"
got=$(($(wc -c <"$work/payload.tar.gz")))
[ "$got" -eq "$payload_size" ] || fail "could not read the program out of the installer"
sum=$(sha256_of "$work/payload.tar.gz") ||
    fail "could not check the installer: it needs sha256sum, shasum or openssl"
if [ "$sum" != "$payload_sha256" ]; then
    fail "this installer is damaged (its contents do not match their checksum); download it again"
fi
if ! tar -xzf "$work/payload.tar.gz" -C "$work/$version" 2>"$work/tar.log"; then
    fail "could not unpack the program into $work: $(head -n 1 "$work/tar.log")"
fi
rm -f -- "$work/payload.tar.gz"

# An update runs this script from the shell's sealed copy of the installer, open as
# descriptor 3 and named /dev/fd/3; the shell reading the script holds an opening of its own.
# Nothing needs the copy once the program is out of it.
case $self in
    /dev/fd/3 | /proc/self/fd/3) exec 3<&- ;;
esac

# The new program must run here and be the version this installer is for; running it also
# proves that the libraries it needs are installed.
check_program() {
    [ -f "$1/$program" ] || return 1
    output=$("$1/$program" --version 2>&1 </dev/null) || return 1
    [ "${output%%
*}" = "$product $version" ]
}
if ! check_program "$work/$version"; then
    output=$("$work/$version/$program" --version 2>&1 </dev/null) || :
    fail "the new program does not run as $product $version here (it said: ${output%%
*})"
fi

# --- Into place, one installer at a time -------------------------------------------------

# Held from here until the old versions are removed; closing it, or this script's end
# however it ends, lets the next installer go on.
lock_file=$data/install.lock
command -v flock >/dev/null 2>&1 ||
    fail "could not install: the flock command (util-linux) is missing"
{ command exec 9>>"$lock_file"; } 2>/dev/null ||
    fail "could not open the install lock $lock_file"
flock -w "$lock_wait" 9 ||
    fail "another installer has been installing for $lock_wait seconds; try again once it has finished"

target=$programs/$version
if [ -d "$target" ] && [ ! -L "$target" ] && check_program "$target" &&
    cmp -s "$target/$program" "$work/$version/$program"; then
    # Already installed, byte for byte: a copy of it may be running, so it stays.
    :
else
    # An earlier, different or broken copy of this version: set aside, then replaced.
    if [ -e "$target" ] || [ -L "$target" ]; then
        aside=$programs/.replaced-$$
        rm -rf -- "$aside"
        mv -T -- "$target" "$aside" 2>/dev/null || fail "could not move the earlier $target aside"
    fi
    # "-T": should a folder have appeared at the target after all, a plain "mv" would move the
    # new version inside it.
    if ! mv -T -- "$work/$version" "$target" 2>/dev/null; then
        if [ -n "$aside" ] && mv -T -- "$aside" "$target" 2>/dev/null; then aside=; fi
        fail "could not move the new program into $target"
    fi
fi

# --- Desktop entries, through the link ---------------------------------------------------

# One argument of an Exec line: quoted as the Desktop Entry rules ask ('"', '`', '$' and
# '\' escaped with '\'), then written as a string value ('\' doubled), and '%' doubled
# because it would start a field code.
exec_argument() {
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')"
}
# A plain string value: only '\' is special.
string_value() {
    printf '%s' "$1" | sed -e 's/\\/\\\\/g'
}

exec_line=$(exec_argument "$current/$program")

# Written beside the file and renamed over it: a desktop reads a whole entry or the old one.
replace_file() {
    if { cat >"$1.$$.tmp" && mv -f -- "$1.$$.tmp" "$1"; } 2>/dev/null; then return 0; fi
    rm -f -- "$1.$$.tmp"
    return 1
}

# Both entries name the link, not this version, so they already start the new version once
# the link is switched and the old one until then; writing them first keeps the switch the
# last step that can fail.
mkdir -p "$data_home/applications" 2>/dev/null ||
    fail "could not create $data_home/applications"
replace_file "$menu_entry" <<EOF || fail "could not write the menu entry $menu_entry"
[Desktop Entry]
Type=Application
Name=$product
Comment=Push-to-talk voice messages
Exec=$exec_line
Icon=$(string_value "$current/$program.png")
Terminal=false
Categories=Network;InstantMessaging;
EOF

# Start at sign-in stays the user's choice: an entry is only rewritten, never made, and
# nothing in it changes but where it starts the program from.
if [ -n "$autostart_entry" ] && [ -f "$autostart_entry" ]; then
    # Through the environment: "awk -v" would take the backslashes of the quoting as escapes.
    VT_EXEC_LINE="$exec_line --autostarted" awk '
        /^\[/ { main = ($0 == "[Desktop Entry]") }
        main && /^[ \t]*Exec[ \t]*=/ { print "Exec=" ENVIRON["VT_EXEC_LINE"]; next }
        { print }
    ' "$autostart_entry" | replace_file "$autostart_entry" ||
        fail "could not rewrite the start-at-sign-in entry $autostart_entry"
fi

# --- The switch ---------------------------------------------------------------------------

# "mv -T" renames the new link over the old one in one step; a plain "mv" would move it
# into the folder the old link names.
switch_link() {
    rm -f -- "$programs/.$1-$$"
    { ln -s "$2" "$programs/.$1-$$" && mv -T -f -- "$programs/.$1-$$" "$programs/$1"; } 2>/dev/null
}

was_current=$(readlink "$current" 2>/dev/null) || was_current=
switch_link current "$version" || fail "could not switch $current to $version"
restart_on_failure=no

# The version that was current before stays, as "previous", for going back by hand.
if [ -n "$was_current" ] && [ "$was_current" != "$version" ]; then
    switch_link previous "$was_current" || say "Could not note $was_current as the previous version."
fi
previous=$(readlink "$programs/previous" 2>/dev/null) || previous=

# Anything older goes. Names beginning with "." (other installers' work) are not versions.
for entry in "$programs"/*; do
    name=${entry##*/}
    case $name in
        current | previous | "$version" | "$previous") continue ;;
    esac
    if [ -e "$entry" ] || [ -L "$entry" ]; then
        rm -rf -- "$entry" || say "Could not remove the old version in $entry."
    fi
done
exec 9>&-

say "Installed $product $version in $target."

# --- Start ---------------------------------------------------------------------------------

if [ "$mode" = update ]; then
    if [ "$parent_running" = yes ]; then
        say "$product (process $parent) did not exit within $wait_limit seconds, so $version was not started; it starts the next time $product does."
    else
        start_program
        say "Started $product $version."
    fi
elif [ "$start" = yes ]; then
    start_program
    say "Started $product $version; it is in your applications menu too."
else
    say "Start it from your applications menu, or run: $current/$program"
fi
exit 0
