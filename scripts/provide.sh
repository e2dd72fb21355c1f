# What a script needs from Debian, installed when it runs as root; sourced.
#   missing PACKAGE:PROBE...   prints the packages whose probe is missing
#   provide PACKAGE:PROBE...   installs them as root, else names them and fails
# A probe starting with / is a file, else a command. When provide fails it
# says why on standard error and leaves the reason, one line, in
# provide_why, for the caller's summary.
missing() {
    local pair pkg probe
    for pair in "$@"; do
        pkg=${pair%%:*} probe=${pair#*:}
        if [[ $probe == /* ]]; then [ -e "$probe" ] || echo "$pkg"; else command -v "$probe" >/dev/null || echo "$pkg"; fi
    done
}

provide_why=
provide() {
    local -a pkgs left
    local log status=0
    provide_why=
    mapfile -t pkgs < <(missing "$@")
    [ ${#pkgs[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${pkgs[*]} (apt-get install ${pkgs[*]})" >&2
        provide_why="missing ${pkgs[*]} (run as root to install)"
        return 1
    fi
    echo "Installing ${pkgs[*]}" >&2
    log=$(mktemp)
    # A failed update is told, but the lists already there may still serve.
    if ! apt-get update -qq >"$log" 2>&1; then
        echo "apt-get update failed; its last lines:" >&2
        tail -n 5 "$log" | sed 's/^/  /' >&2
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${pkgs[@]}" >"$log" 2>&1 || status=$?
    mapfile -t left < <(missing "$@")
    if [ $status -ne 0 ]; then
        echo "apt-get install ${pkgs[*]} failed (status $status); its last lines:" >&2
        tail -n 5 "$log" | sed 's/^/  /' >&2
        provide_why="apt-get install ${pkgs[*]} failed (status $status): $(grep -v '^[[:space:]]*$' "$log" | tail -n 1)"
    elif [ ${#left[@]} -gt 0 ]; then
        provide_why="apt-get install ${pkgs[*]} left ${left[*]} missing"
        echo "$provide_why" >&2
    fi
    rm -f "$log"
    [ -z "$provide_why" ]
}
