# Starts the stand-in launcher for scripts/demo and scripts/bench; sourced.
#   start_lanceur_demo PROGRAM LOG [OPTION...]
# Runs PROGRAM (a lanceur_demo) in the background with its output in LOG,
# sets LANCEUR_DEMO_PID, stops it on exit, and waits until it serves its
# request FIFO; fails with its log when it does not come up in 5 s.
start_lanceur_demo() {
    local program=$1 log=$2
    shift 2
    "$program" "$@" >"$log" 2>&1 &
    LANCEUR_DEMO_PID=$!
    trap 'kill "$LANCEUR_DEMO_PID" 2>/dev/null || true' EXIT
    local _
    for _ in $(seq 100); do
        grep -q "^lanceur_demo: attente sur" "$log" 2>/dev/null && return 0
        if ! kill -0 "$LANCEUR_DEMO_PID" 2>/dev/null; then
            break
        fi
        sleep 0.05
    done
    echo "lanceur_demo did not come up; its log ($log):" >&2
    sed 's/^/  /' "$log" >&2
    return 1
}

# Stops it and waits for its end.
stop_lanceur_demo() {
    kill -TERM "$LANCEUR_DEMO_PID" 2>/dev/null || true
    wait "$LANCEUR_DEMO_PID" || true
    trap - EXIT
}
