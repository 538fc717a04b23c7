# Sourced by the scripts that run the programs for a benchmark or a picture.

# throwaway_home NAME PRINTER
# Makes $SCRATCH, a folder removed when the script ends, with the Settings
# file home/.config/tallyslip.ini (the printer at PRINTER, which must be a
# loopback address; the relay at a closed loopback port; the log in temp/)
# and the empty folders temp/ and temp_path/ for TEMP and TEMP_PATH.
throwaway_home() {
    SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/tallyslip-$1.XXXXXX")"
    trap 'rm -rf "$SCRATCH"' EXIT
    trap 'exit 130' INT TERM
    mkdir -p "$SCRATCH/home/.config" "$SCRATCH/temp" "$SCRATCH/temp_path"
    cat >"$SCRATCH/home/.config/tallyslip.ini" <<INI
[printer]
vendor_id = 0x1fc9
product_id = 0x2016
network_ip = $2

[general]
log_file = $SCRATCH/temp/tallyslip.log

[websocket]
url = wss://127.0.0.1:9/dev
INI
}

# side_by_side RUNS BLOCK LABEL_A COMMAND_A LABEL_B COMMAND_B
# Times two commands (each a string split into words, no shell) taking
# turns, so that the load of a shared machine falls on both alike, and
# prints the mean of each and the ratio B / A. With hyperfine installed it
# does the runs; otherwise blocks of BLOCK runs of each take turns.
side_by_side() {
    runs=$1 block=$2 label_a=$3 command_a=$4 label_b=$5 command_b=$6
    if command -v hyperfine >/dev/null 2>&1; then
        hyperfine -N --warmup 5 --runs "$runs" --export-json "$SCRATCH/side-by-side.json" \
            "$command_a" "$command_b" >/dev/null
        python3 - "$SCRATCH/side-by-side.json" "$label_a" "$label_b" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["mean"] * 1000, r[1]["mean"] * 1000
print(f"{sys.argv[2]} {a:.2f} ms   {sys.argv[3]} {b:.2f} ms   ratio {b / a:.2f}   (means of {len(r[0]['times'])})")
PY
        return
    fi
    a_ns=0 b_ns=0 done_runs=0
    while [ "$done_runs" -lt "$runs" ]; do
        start=$(date +%s%N)
        n=0; while [ "$n" -lt "$block" ]; do $command_a >/dev/null 2>&1; n=$((n + 1)); done
        mid=$(date +%s%N)
        n=0; while [ "$n" -lt "$block" ]; do $command_b >/dev/null 2>&1; n=$((n + 1)); done
        end=$(date +%s%N)
        a_ns=$((a_ns + mid - start))
        b_ns=$((b_ns + end - mid))
        done_runs=$((done_runs + block))
    done
    awk -v a="$a_ns" -v b="$b_ns" -v n="$done_runs" -v la="$label_a" -v lb="$label_b" 'BEGIN {
        printf "%s %.2f ms   %s %.2f ms   ratio %.2f   (means of %d)\n", la, a / n / 1e6, lb, b / n / 1e6, b / a, n }'
}
