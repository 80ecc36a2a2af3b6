#!/usr/bin/env bash
# Copies programs and modules of the build, with the shared libraries they load from outside the
# system's folders, into FOLDER, which it makes (mode 0755) and which the caller removes, so that
# another user may run them from there: a clone in a folder only its owner may enter (root's home, a
# 0700 "mktemp -d") keeps the build itself from that user.
# copy_for_other_user.sh FOLDER FILE...
#
# A copied program finds its libraries there through LD_LIBRARY_PATH=FOLDER: the paths linked into it
# name the build's folders, which that user cannot enter. zp_host loads the session library from its
# own folder, so both are given. The image codecs' module, which a program loads by name when it first
# reads or writes an image (synth/image_codecs.h), goes with a file whose run path finds it. Files keep
# their names; two files of one name are refused.
set -euo pipefail
if (($# < 2)); then
    echo "usage: copy_for_other_user.sh FOLDER FILE..." >&2
    exit 2
fi
folder=$1
shift
mkdir -p "$folder"
chmod 0755 "$folder"

# The libraries a file loads, as the loader finds them for root, outside the system's folders.
libraries() {
    ldd "$1" | sed -n 's/^.* => \(\/[^ ]*\) (0x[0-9a-f]*)$/\1/p' | grep -Ev '^/(usr|lib|lib32|lib64|libx32)/' || true
}

# The image codecs' module as the loader finds it for a file: in a folder of the file's run path.
codecs_module() {
    local runpath origin folder folders
    runpath=$(readelf -d "$1" 2> /dev/null | sed -n 's/^.*(RUNPATH).*\[\(.*\)\]$/\1/p' || true)
    origin=$(dirname "$(realpath "$1")")
    IFS=: read -ra folders <<< "$runpath"
    for folder in "${folders[@]}"; do
        folder=${folder//\$ORIGIN/$origin}
        if [[ -f "$folder/libzp_image_codecs.so" ]]; then
            echo "$folder/libzp_image_codecs.so"
            return
        fi
    done
}

declare -A copied=()
copy() {
    local file=$1 name
    name=$(basename "$file")
    if [[ -n "${copied[$name]:-}" ]]; then
        [[ "${copied[$name]}" == "$(realpath "$file")" ]] && return 0
        echo "copy_for_other_user.sh: two files named $name: ${copied[$name]} and $file" >&2
        exit 1
    fi
    copied[$name]=$(realpath "$file")
    cp "$file" "$folder/$name"
    chmod a+rX "$folder/$name"
}

for file in "$@"; do
    if [[ ! -f "$file" ]]; then
        echo "copy_for_other_user.sh: no file $file" >&2
        exit 1
    fi
    module=$(codecs_module "$file")
    for item in "$file" ${module:+"$module"}; do
        copy "$item"
        while IFS= read -r library; do
            copy "$library"
        done < <(libraries "$item")
    done
done
