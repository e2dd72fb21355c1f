# What a script needs from Debian, installed when it runs as root; sourced.
#   missing PACKAGE:PROBE...   prints the packages whose probe is missing
#   provide PACKAGE:PROBE...   installs them as root, else names them and fails
# A probe starting with / is a file, else a command.
missing() {
    local pair pkg probe
    for pair in "$@"; do
        pkg=${pair%%:*} probe=${pair#*:}
        if [[ $probe == /* ]]; then [ -e "$probe" ] || echo "$pkg"; else command -v "$probe" >/dev/null || echo "$pkg"; fi
    done
}

provide() {
    local -a pkgs
    mapfile -t pkgs < <(missing "$@")
    [ ${#pkgs[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing ${pkgs[*]}" >&2
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${pkgs[@]}" >/dev/null
        return 0
    fi
    echo "Missing packages: ${pkgs[*]} (apt-get install ${pkgs[*]})" >&2
    return 1
}
