# Sourced by the scripts beside it: `-h`/`--help` prints the script's opening comment (its usage) and
# ends with status 0; any other option is refused with that text and status 2.
script_usage() {
    sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
}
answer_help() {
    case "${1:-}" in
    -h | --help)
        script_usage
        exit 0
        ;;
    -*)
        echo "$(basename "$0"): unknown option: $1" >&2
        script_usage >&2
        exit 2
        ;;
    esac
}
