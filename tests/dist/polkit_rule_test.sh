#!/bin/sh
# The packaged polkit rule against a real polkitd: members of
# qelcorvane-operators may start, stop and restart QelCorvane.service without a
# password, anyone else is asked (pkcheck: 0 = yes, 2 = only after
# authentication). Everything happens in a mount namespace of its own: a
# private system bus, polkitd with only this rule, and throwaway users that
# exist only in the namespace's copy of /etc/passwd and /etc/group. Skips
# (77) when not root or when a program it needs is missing.
#   polkit_rule_test.sh RULES_FILE
set -eu

RULES=$(readlink -f "$1")
POLKITD=/usr/lib/polkit-1/polkitd
ACTIONS=/usr/share/polkit-1/actions/org.freedesktop.systemd1.policy

skip() { echo "SKIPPED: $*"; exit 77; }

if [ "${QEL_POLKIT_TEST_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || skip "needs root (a mount namespace, polkitd and processes of other users)"
    [ -x "$POLKITD" ] || skip "polkitd is not installed (Debian package polkitd)"
    for program in pkcheck dbus-daemon dbus-send unshare setpriv timeout; do
        command -v "$program" >/dev/null || skip "$program is not installed"
    done
    [ -d /etc/polkit-1/rules.d ] || skip "polkit's rules directory /etc/polkit-1/rules.d is missing"
    [ -f "$ACTIONS" ] || skip "systemd's polkit actions ($ACTIONS) are not installed"
    unshare --mount true 2>/dev/null || skip "no mount namespace can be made here"
    QEL_POLKIT_TEST_INSIDE=1 exec timeout 120 unshare --mount --propagation private "$0" "$RULES"
fi

# From here on, in the mount namespace: nothing below is seen outside it.
WORK=$(mktemp -d)
PIDS=""
cleanup() {
    for pid in $PIDS; do kill -KILL "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Throwaway users and group, in copies of the account files.
cp /etc/passwd /etc/group "$WORK"/
echo "qeltestop:x:64901:64901::/nonexistent:/usr/sbin/nologin" >>"$WORK/passwd"
echo "qeltestother:x:64902:64902::/nonexistent:/usr/sbin/nologin" >>"$WORK/passwd"
echo "qeltestop:x:64901:" >>"$WORK/group"
echo "qeltestother:x:64902:" >>"$WORK/group"
echo "qelcorvane-operators:x:64900:qeltestop" >>"$WORK/group"
mount --bind "$WORK/passwd" /etc/passwd
mount --bind "$WORK/group" /etc/group

# polkitd reads the rules as its own user: only the rule under test.
mkdir -m 0755 "$WORK/rules" "$WORK/no-rules"
cp "$RULES" "$WORK/rules/" && chmod 0644 "$WORK/rules/"*
mount --bind "$WORK/rules" /etc/polkit-1/rules.d
[ -d /usr/share/polkit-1/rules.d ] && mount --bind "$WORK/no-rules" /usr/share/polkit-1/rules.d

# A system bus of our own at the usual address, hiding the machine's.
mkdir -p /run/dbus
mount -t tmpfs -o mode=0755 tmpfs /run/dbus
cat >"$WORK/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
# Polls COMMAND until it succeeds, for at most SECONDS by the clock: on a
# loaded machine the bus and polkitd can take long to come up.
wait_until() {  # wait_until SECONDS WHAT COMMAND...
    limit=$1 what=$2
    shift 2
    deadline=$(($(date +%s) + limit))
    until "$@" >/dev/null 2>&1; do
        if [ "$(date +%s)" -ge "$deadline" ]; then
            echo "FAILED: $what within $limit s:"; cat "$WORK/bus.log" "$WORK/polkitd.log"; exit 1
        fi
        sleep 0.1
    done
}
ask_bus() {  # ask_bus METHOD [ARG...]: the bus daemon's reply
    method=$1
    shift
    dbus-send --system --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus "org.freedesktop.DBus.$method" "$@"
}
polkitd_owns_its_name() {
    ask_bus NameHasOwner string:org.freedesktop.PolicyKit1 | grep -q "boolean true"
}

dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile >"$WORK/bus.log" 2>&1 &
PIDS="$PIDS $!"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket

# polkitd gives up at once when the bus is not there yet.
wait_until 20 "the private system bus did not accept connections" ask_bus GetId

"$POLKITD" >"$WORK/polkitd.log" 2>&1 &
PIDS="$PIDS $!"
# polkitd loads the rules before it asks for its name.
wait_until 20 "polkitd did not take its name on the bus" polkitd_owns_its_name

# One idle process of each test user: the subjects pkcheck asks about.
setpriv --reuid=qeltestop --regid=qeltestop --init-groups sleep 100 &
MEMBER=$!
setpriv --reuid=qeltestother --regid=qeltestother --init-groups sleep 100 &
OTHER=$!
PIDS="$PIDS $MEMBER $OTHER"

check() {  # check PID UNIT VERB: pkcheck's exit status
    status=0
    pkcheck --action-id org.freedesktop.systemd1.manage-units --process "$1" \
        --detail unit "$2" --detail verb "$3" >/dev/null 2>>"$WORK/pkcheck.err" || status=$?
    echo "$status"
}

# A rule polkitd cannot compile (an arrow function, "let") is skipped silently.
if grep -q "Error compiling script" "$WORK/polkitd.log"; then
    echo "FAILED: polkitd could not compile the rule:"; cat "$WORK/polkitd.log"; exit 1
fi

failed=0
while read -r who unit verb expected; do
    pid=$MEMBER
    [ "$who" = other ] && pid=$OTHER
    got=$(check "$pid" "$unit" "$verb")
    if [ "$got" = "$expected" ]; then
        echo "ok: $who $verb $unit -> $got"
    else
        echo "FAILED: $who $verb $unit -> $got, expected $expected"
        failed=1
    fi
done <<CASES
member QelCorvane.service start 0
member QelCorvane.service stop 0
member QelCorvane.service restart 0
member QelCorvane.service reload 2
member ssh.service start 2
other QelCorvane.service start 2
other QelCorvane.service stop 2
other QelCorvane.service restart 2
CASES

if [ "$failed" != 0 ]; then
    echo "--- polkitd:"; cat "$WORK/polkitd.log"; echo "--- pkcheck:"; cat "$WORK/pkcheck.err"
    exit 1
fi
