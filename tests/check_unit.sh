#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Fails unless the keeper's units carry exactly their sandbox, and the settings its life rests on:
# a directive dropped or weakened shows here, whatever exposure figure systemd-analyze gives it.
# Usage: check_unit.sh DEBIAN_DIR
set -u
service=$1/velkorn.service
socket=$1/velkorn.socket
status=0
fail() {
    echo "$1" >&2
    status=1
}
# The unit's settings, one KEY=VALUE a line, comments and sections left out.
settings() {
    grep -v '^[[:space:]]*\(#\|;\|\[\|$\)' "$1" | sed 's/[[:space:]]*=[[:space:]]*/=/'
}
sandbox='^(NoNewPrivileges|Protect[A-Za-z]*|Private[A-Za-z]*|Restrict[A-Za-z]*|SystemCall[A-Za-z]*|LockPersonality|MemoryDenyWriteExecute|IPAddress[A-Za-z]*|KeyringMode|UMask|AmbientCapabilities|CapabilityBoundingSet|User|Group|DynamicUser|SupplementaryGroups|ReadWritePaths|ReadOnlyPaths|InaccessiblePaths|BindPaths|BindReadOnlyPaths|DevicePolicy|DeviceAllow|NetworkNamespacePath|SecureBits|Personality)='
want_sandbox='AmbientCapabilities=
IPAddressDeny=any
KeyringMode=private
LockPersonality=yes
MemoryDenyWriteExecute=yes
NoNewPrivileges=yes
PrivateDevices=yes
PrivateIPC=yes
PrivateMounts=yes
PrivateTmp=yes
ProtectClock=yes
ProtectControlGroups=yes
ProtectHome=yes
ProtectHostname=yes
ProtectKernelLogs=yes
ProtectKernelModules=yes
ProtectKernelTunables=yes
ProtectProc=invisible
ProtectSystem=strict
RestrictAddressFamilies=AF_NETLINK AF_UNIX
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
SystemCallArchitectures=native
SystemCallErrorNumber=EPERM
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @debug
UMask=0077'
have_sandbox=$(settings "$service" | grep -E "$sandbox" | grep -v '^CapabilityBoundingSet=' | LC_ALL=C sort)
[ "$have_sandbox" = "$want_sandbox" ] ||
    fail "velkorn.service's sandbox differs from the one it is meant to have (< meant, > has):
$(diff <(echo "$want_sandbox") <(echo "$have_sandbox") | grep '^[<>]')"

# Netfilter needs CAP_NET_ADMIN, and the keeper nothing else a caller could turn against the host.
bounding=$(settings "$service" | sed -n 's/^CapabilityBoundingSet=//p')
[ "$bounding" = CAP_NET_ADMIN ] ||
    fail "velkorn.service's CapabilityBoundingSet is '$bounding', not CAP_NET_ADMIN alone"

# Its life: before the network, notified, the table's socket in the store, restarted whatever ends it,
# the name in velkorn.socket; no stop command, which a restart would run too.
for line in DefaultDependencies=no Before=network-pre.target\ shutdown.target Type=notify NotifyAccess=main \
    FileDescriptorStoreMax=1 Restart=always Sockets=velkorn.socket; do
    settings "$service" | grep -qxF "$line" || fail "velkorn.service lacks $line"
done
settings "$service" | grep -q '^ExecStop=' && fail "velkorn.service has an ExecStop=: $(settings "$service" | grep '^ExecStop=')"
for line in DefaultDependencies=no ListenStream=@velkornd FileDescriptorName=velkornd StopWhenUnneeded=yes; do
    settings "$socket" | grep -qxF "$line" || fail "velkorn.socket lacks $line"
done
# Any dependency of the socket on the service would pass the service's restarts on to the socket.
settings "$socket" | grep -E '^(PartOf|BindsTo|Requires|Wants|Upholds|StopPropagatedFrom)=' &&
    fail "velkorn.socket depends on another unit, which would restart it"
settings "$service" | grep -E '^(PropagatesStopTo|PartOf|BindsTo)=' &&
    fail "velkorn.service passes its stops or restarts on"
exit $status
