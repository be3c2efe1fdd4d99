# Sourced by bench/forensics-samples.sh and bench/fragments.sh: runs the four carvers on one
# image into one folder, each with the kinds the originals are (JPEG, PNG, WAV, AVI), as
# bench/recall.sh runs them. Needs $carve.
#   carve_all IMAGE DIR     DIR/{extended,classic,photorec,foremost} and .seconds; the two
#                           profiles' --json output as DIR/{extended,classic}.json
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", b - a }'; }

carve_all() {
    local input dir p start rc
    input=$(realpath "$1")
    dir=$2
    rm -rf "$dir"
    mkdir -p "$dir"
    for p in extended classic; do
        start=$(now)
        rc=0
        "$carve" --quiet --json --profile "$p" --types jpeg,png,avi,wav "$input" "$dir/$p" \
            >"$dir/$p.json" 2>"$dir/$p.err" || rc=$?
        seconds "$start" "$(now)" >"$dir/$p.seconds"
        [ "$rc" -eq 0 ] || echo "$(basename "$0"): $p exited with $rc: $(head -1 "$dir/$p.err")" >&2
    done
    mkdir -p "$dir/photorec"
    start=$(now)
    (cd "$dir" && photorec /log /d photorec/f /cmd "$input" \
        partition_none,fileopt,everything,disable,jpg,enable,png,enable,riff,enable,search \
        >/dev/null 2>&1)
    seconds "$start" "$(now)" >"$dir/photorec.seconds"
    start=$(now)
    foremost -Q -t jpg,png,avi,wav -c bench/recall/foremost.conf -i "$input" -o "$dir/foremost" \
        >/dev/null 2>&1
    seconds "$start" "$(now)" >"$dir/foremost.seconds"
}
