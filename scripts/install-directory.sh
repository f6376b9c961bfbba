# Sourced by scripts/test.sh: install_directory_packages installs what the
# end-to-end test against an LDAP directory needs (slapd, ldap-utils, nslcd,
# libnss-ldapd, libpam-ldapd, pamtester) without changing how this machine
# finds its users or authenticates them. The test starts its own slapd and
# nslcd in a mount namespace with its own configuration; on the machine the
# packages stay inert:
#   - no daemon is started by the package scripts (a policy-rc.d refuses,
#     unless the machine already has one), and none is enabled for the next
#     boot when it was not before;
#   - slapd makes no configuration or database of its own;
#   - /etc/nsswitch.conf gets no "ldap" (libnss-ldapd's question answered
#     with no service);
#   - /etc/pam.d/common-* get no pam_ldap: libpam-ldapd's profile is turned
#     off with pam-auth-update --disable, which also keeps it off when
#     another package runs pam-auth-update later.
# It checks that /etc/nsswitch.conf and /etc/pam.d/common-* are as before
# and fails loudly when not. Run as root (others must have the packages).
install_directory_packages() {
  [ "$(id -u)" = 0 ] || return 0
  local packages="slapd ldap-utils nslcd libnss-ldapd libpam-ldapd pamtester"
  local missing=() p
  for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"

  local watched=(/etc/nsswitch.conf /etc/pam.d/common-*)
  local before
  before=$(md5sum "${watched[@]}" 2>/dev/null)
  local was_enabled=()
  for p in slapd nslcd; do
    # is-enabled answers from the files, also where systemd is not running.
    if systemctl is-enabled "$p.service" >/dev/null 2>&1; then was_enabled+=("$p"); fi
  done

  debconf-set-selections <<'EOF'
slapd slapd/no_configuration boolean true
libnss-ldapd libnss-ldapd/nsswitch multiselect
libnss-ldapd libnss-ldapd/clean_nsswitch boolean false
nslcd nslcd/ldap-uris string ldapi:///
nslcd nslcd/ldap-base string dc=example,dc=invalid
nslcd nslcd/ldap-auth-type select none
EOF

  local policy=/usr/sbin/policy-rc.d own_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Placed by install_directory_packages while it installs.\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    own_policy=1
  fi
  local status=0
  apt-get -o DPkg::Lock::Timeout=600 update -qq || status=$?
  # Without recommends: no name service cache daemon comes along.
  [ $status != 0 ] || DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null || status=$?
  [ -z "$own_policy" ] || rm -f "$policy"
  [ $status = 0 ] || return $status

  if [ -e /usr/share/pam-configs/ldap ]; then
    DEBIAN_FRONTEND=noninteractive pam-auth-update --package --disable ldap
  fi
  for p in slapd nslcd; do
    case " ${was_enabled[*]} " in *" $p "*) continue ;; esac
    if systemctl is-enabled "$p.service" >/dev/null 2>&1; then
      systemctl disable "$p.service" >/dev/null 2>&1 || true
    fi
  done

  local after
  after=$(md5sum "${watched[@]}" 2>/dev/null)
  if [ "$before" != "$after" ]; then
    echo "install_directory_packages: the machine's name service or PAM configuration changed:" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    return 1
  fi
}
