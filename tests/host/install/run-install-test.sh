#!/usr/bin/env bash
# `cmake --install` of a build, as a user and as a system package would run
# it: every deliverable's VST3 and LV2 bundle must land where Linux hosts
# look, whole and unchanged, and nothing else may be installed.
#
#   run-install-test.sh --build <build dir> --deliverables "<name> ..."
#
# A user prefix is the home folder (~/.vst3, ~/.lv2); any other prefix gets
# <prefix>/lib/vst3 and <prefix>/lib/lv2, here /usr under a DESTDIR.
set -uo pipefail

build="" deliverables=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --deliverables) deliverables=$2; shift 2 ;;
    *) echo "run-install-test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] && [ -n "$deliverables" ] || { echo "run-install-test.sh: --build and --deliverables are required" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
failed() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# check_layout <root> <vst3 folder> <lv2 folder>
check_layout() {
  local root=$1 vst3=$2 lv2=$3 d expected
  for d in $deliverables; do
    diff -r "$build/plugins/VST3/$d.vst3" "$vst3/$d.vst3" >/dev/null 2>&1 || failed "$d.vst3 is not in $vst3 as built"
    diff -r "$build/plugins/LV2/$d.lv2" "$lv2/$d.lv2" >/dev/null 2>&1 || failed "$d.lv2 is not in $lv2 as built"
  done
  expected=$(for d in $deliverables; do echo "$vst3/$d.vst3"; echo "$lv2/$d.lv2"; done | sort)
  [ "$(find "$vst3" "$lv2" -mindepth 1 -maxdepth 1 | sort)" = "$expected" ] || failed "other bundles than the deliverables' in $vst3 or $lv2"
  # Only the two folders, and what leads to them.
  local stray
  stray=$(find "$root" -type f | grep -v -e "^$vst3/" -e "^$lv2/")
  [ -z "$stray" ] || failed "files installed outside the plug-in folders: $(head -3 <<<"$stray")"
}

home="$work/home"
mkdir -p "$home"
if HOME="$home" cmake --install "$build" --prefix "$home" >"$work/user.log" 2>&1; then
  check_layout "$home" "$home/.vst3" "$home/.lv2"
else
  cat "$work/user.log"
  failed "cmake --install into the home folder"
fi

stage="$work/stage"
if HOME="$home" DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$work/system.log" 2>&1; then
  check_layout "$stage" "$stage/usr/lib/vst3" "$stage/usr/lib/lv2"
else
  cat "$work/system.log"
  failed "cmake --install into /usr under DESTDIR"
fi

if [ $failures -ne 0 ]; then
  echo "FAILED: $failures check(s) of the installed layout"
  exit 1
fi
echo "PASSED: the bundles install to ~/.vst3 and ~/.lv2 for the home prefix, lib/vst3 and lib/lv2 otherwise"
