#!/usr/bin/env bash
# Prepares a machine for building and testing tonvik: the Debian packages the
# C++ tests need, a CPython 3.12 virtual environment in .venv and the PyPI
# packages of requirements-dev.txt. Safe to run again; it only does what is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
venv="$here/.venv"
apt_packages=(libgtest-dev libboost-context-dev libdlpack-dev)

missing_debs=()
for pkg in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing_debs+=("$pkg")
done
if ((${#missing_debs[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "bootstrap: missing Debian packages: ${missing_debs[*]}; install them as root (apt-get install ${missing_debs[*]})" >&2
        exit 1
    fi
    echo "bootstrap: installing ${missing_debs[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing_debs[@]}" >/dev/null
fi

works_as_312() {
    [[ -x "$1" ]] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null
}

find_python312() {
    local candidate
    candidate=$(command -v python3.12 2>/dev/null || true)
    if [[ -n $candidate ]] && works_as_312 "$candidate"; then
        echo "$candidate"; return 0
    fi
    local root=${PYENV_ROOT:-}
    [[ -z $root ]] && command -v pyenv >/dev/null 2>&1 && root=$(pyenv root)
    [[ -z $root ]] && root="$HOME/.pyenv"
    for candidate in $(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do
        if works_as_312 "$candidate"; then
            echo "$candidate"; return 0
        fi
    done
    return 1
}

if ! works_as_312 "$venv/bin/python"; then
    py=$(find_python312) || {
        echo "bootstrap: no CPython 3.12 found (neither python3.12 on PATH nor \$(pyenv root)/versions/3.12.*); install CPython 3.12 first" >&2
        exit 1
    }
    echo "bootstrap: creating .venv with $py"
    rm -rf "$venv"
    "$py" -m venv "$venv"
fi

stamp="$venv/.requirements-installed"
if [[ ! -f $stamp || "$here/requirements-dev.txt" -nt $stamp ]]; then
    echo "bootstrap: installing Python packages"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q -r "$here/requirements-dev.txt"
    touch "$stamp"
fi
