# shellcheck shell=bash
# What the Windows dependency builds share: installing the packages they
# need, Debian's source packages, the cache keys and quiet build steps.
# Sourced by scripts/build-windows-deps and scripts/build-windows-qt, which
# set src, cache, toolchain, prefix and work before calling these.

log() { echo "$(basename "$0"): $*" >&2; }

sudo_if_needed() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Installs what is missing of the given Debian packages, and makes apt able
# to fetch source packages when no deb-src entry is configured.
ensure_packages() {
  local missing=() p need_update=false
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  local sources_list=/etc/apt/sources.list.d/tavrin-deb-src.sources
  if [[ ! -f "$sources_list" ]] && ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    log "adding Debian's source packages to apt"
    sudo_if_needed tee "$sources_list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    need_update=true
  fi
  if [[ ${#missing[@]} -gt 0 || "$need_update" == true ]]; then
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  fi
  if [[ ${#missing[@]} -gt 0 ]]; then
    log "installing ${missing[*]}"
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
  fi
}

# The version of a source package apt-get source fetches now.
source_version() {
  apt-get source --print-uris -q "$1" 2>/dev/null |
    awk -v p="$1_" '$2 ~ /\.dsc$/ {sub("^" p, "", $2); sub(/\.dsc$/, "", $2); print $2; exit}'
}

# A short digest of the recipe: the calling script, this file, the
# toolchain and the further files given; a change of any is a new prefix.
recipe_hash() {
  cat "$0" "${BASH_SOURCE[0]}" "$toolchain" "$@" | sha256sum | cut -c1-12
}

stamp() { echo "$prefix/.built-$1"; }

# Runs a build step with its output in a log, shown when it fails.
quietly() {
  local log_file="$work/build.log"
  if ! "$@" >"$log_file" 2>&1; then
    tail -n 40 "$log_file" >&2
    log "failed: $*"
    exit 1
  fi
}

# Fetches and unpacks a source package in a fresh folder; prints the tree.
unpack() {
  local package="$1" dir="$work/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && apt-get source -q "$package" >/dev/null 2>&1) || {
    log "apt-get source $package failed"
    exit 1
  }
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
}
