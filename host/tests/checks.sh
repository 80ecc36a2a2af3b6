# Checks for the shell tests, sourced by them: each failed check says what it expected and what it
# got, and ends the test. Any other command that fails under "set -e" names itself and its line.

trap 'echo "FAIL: line $LINENO: \"$BASH_COMMAND\" failed" >&2' ERR

# fail WHAT EXPECTED GOT
fail() {
    printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3" >&2
    exit 1
}

# check_eq WHAT EXPECTED GOT: the two texts are the same.
check_eq() {
    [[ "$3" == "$2" ]] || fail "$1" "$2" "$3"
}

# check_same WHAT FILE EXPECTED_FILE: the file holds what the other does.
check_same() {
    cmp -s "$2" "$3" || fail "$1" "$2 the same as $3" "$(cmp "$2" "$3" 2>&1)"
}

# check_has WHAT FILE PATTERN: a line of the file matches the extended regular expression.
check_has() {
    grep -Eq -- "$3" "$2" || fail "$1" "a line of $2 matching \"$3\"" "$(head -c 2000 "$2")"
}

# check_lacks WHAT FILE... TEXT: no line of the files holds the text.
check_lacks() {
    local what=$1 text=${*: -1} found
    found=$(grep -F -- "$text" "${@:2:$#-2}") && fail "$what" "no line holding \"$text\"" "$found"
    return 0
}

# check_none WHAT PATTERN: no path matches the glob pattern (given quoted).
check_none() {
    local found
    found=$(compgen -G "$2") && fail "$1" "nothing matching $2" "$found"
    return 0
}

# check_some WHAT PATTERN: some path matches the glob pattern (given quoted).
check_some() {
    compgen -G "$2" > /dev/null || fail "$1" "a path matching $2" "none"
}

# check_absent WHAT PATH: nothing is at the path.
check_absent() {
    [[ ! -e "$2" && ! -L "$2" ]] || fail "$1" "no $2" "$(ls -ld "$2")"
}
