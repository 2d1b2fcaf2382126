#!/usr/bin/env bash
# The Debian packages as a user meets them. scripts/package makes them from this build (lintian
# included); the packages' dependencies name the package of every media library the programs open
# with dlopen; `apt-get install ./*.deb` installs them with their dependencies from the archive;
# then, from /usr/bin with a bare environment and nothing of the tree around:
#   - ffbatch prints the packages' version and converts generated pictures and sound;
#   - ffconverter starts on the offscreen platform, takes a file and loads the media libraries;
#   - bash-completion, man, systemd and the desktop's and AppStream's tools find and accept what
#     was installed;
#   - examples/convert_one, built against libffcomponents-dev with CMake (find_package) and with
#     pkg-config, converts a file, and reports a missing input and a failed run with their reasons;
#     a program of the Qt side builds with find_package's Qt component and runs;
# and `apt-get purge` leaves none of the packages' files behind.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR [SANITIZE] [SECONDS]
# SECONDS (default 840) bounds the whole run, so that it fails and removes the packages by itself
# before CTest's time-out would kill it. Root only: without root, in a sanitizer build, or when the
# packages are installed already (then they are someone's own, and left alone) it exits with 77,
# which CTest reports as skipped.
set -euo pipefail
export LC_ALL=C.UTF-8

build=$(realpath "$1")
src=$(realpath "$2")
sanitize=${3:-}
deadline=$((SECONDS + ${4:-840}))
packages=(ffbatch ffconverter libffcomponents-dev)
# Present while the packages this test installed may be on the system: a run killed before it
# could remove them has the next run remove them.
marker=/var/lib/ffcomponents-package-test

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Whether dpkg knows anything of the package beyond "never installed".
present() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || return 1
  [ -n "$status" ] && [ "$status" != not-installed ]
}

# apt-get runs to its end, never under a time limit: a dpkg run cut short leaves the system for
# `dpkg --configure -a` to mend. It waits for another apt-get or dpkg to finish first.
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"
}
# Removes the packages this test installed; the marker goes only once they are gone.
purge_ours() {
  local left=()
  for package in "${packages[@]}"; do
    present "$package" && left+=("$package")
  done
  if ((${#left[@]} > 0)) && ! apt_get purge "${left[@]}" >/dev/null 2>&1; then
    echo "the packages ${left[*]} could not be removed; the next run tries again" >&2
    return 1
  fi
  rm -f "$marker"
}

[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
[ -z "$sanitize" ] || skip "packages are made from a build without sanitizers"
if [ -e "$marker" ]; then
  echo "removing the packages a killed run of this test left installed"
  purge_ours || exit 1
fi
for package in "${packages[@]}"; do
  ! present "$package" || skip "$package is installed already; the test leaves it alone"
done
for program in apt-get dpkg-deb ffprobe pkg-config cmake ninja g++ man appstreamcli \
  desktop-file-validate file systemd-analyze systemd-escape; do
  command -v "$program" >/dev/null || fail "$program is missing: run scripts/setup"
done

tmp=$(mktemp -d /tmp/ffcomponents-package.XXXXXX)
chmod 755 "$tmp"
cleanup() {
  local status=$?
  set +e
  if [ -e "$marker" ]; then
    purge_ours || status=1
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# within COMMAND...: runs it in the time left.
within() {
  local remaining=$((deadline - SECONDS)) status=0
  ((remaining > 0)) || fail "out of time before: $*"
  timeout -k 5 "$remaining" "$@" || status=$?
  [ "$status" -ne 124 ] || echo "out of time: $*" >&2
  return "$status"
}
step_name=""
step_started=$SECONDS
step() { # NAME: the step that starts; the one before took so long
  [ -z "$step_name" ] || echo "--- $step_name: $((SECONDS - step_started)) s"
  step_name=$*
  step_started=$SECONDS
}

step "making the packages"
within "$src/scripts/package" --build "$build" --out "$tmp/dist"
debs=("$tmp"/dist/*.deb)
names=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done | sort | tr '\n' ' ')
[ "$names" = "ffbatch ffconverter libffcomponents-dev " ] || fail "packages made: $names"
version=$(dpkg-deb -f "${debs[0]}" Version)

# The media libraries are opened by name at run time; each name the programs carry must be a
# dependency, as the package that holds that library here.
step "dependencies of what the programs open with dlopen"
for program in ffbatch ffconverter; do
  deb=$(ls "$tmp"/dist/"$program"_*.deb)
  dpkg-deb -x "$deb" "$tmp/x-$program"
  sonames=$(grep -aoE 'lib(av[a-z]+|sw[a-z]+)\.so\.[0-9]+' "$tmp/x-$program/usr/bin/$program" | sort -u)
  [ "$(wc -l <<<"$sonames")" -eq 7 ] || fail "$program: the media libraries it opens: $sonames"
  depends=$(dpkg-deb -f "$deb" Depends)
  for soname in $sonames; do
    owner=$(dpkg-query -S "*/$soname" | head -n 1 | cut -d: -f1)
    grep -qE "(^|, )$owner( |,|$)" <<<"$depends" ||
      fail "$program opens $soname of $owner, which it does not depend on: $depends"
  done
done

step "installing"
touch "$marker"
apt_get install "${debs[@]}" >"$tmp/apt.log" 2>&1 || fail "apt-get install: $(tail -n 20 "$tmp/apt.log")"
for package in "${packages[@]}"; do
  dpkg -L "$package" >>"$tmp/files"
done

# A bare environment in a folder of its own: nothing of the build or the tree is reachable.
mkdir -p "$tmp/home" "$tmp/work"
cd "$tmp/work"
user() { within env -i PATH=/usr/bin:/bin HOME="$tmp/home" LC_ALL=C.UTF-8 "$@"; }
frames() { # the pictures of the file's video stream
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1"
}

step "ffbatch"
[ "$(user sh -c 'command -v ffbatch')" = /usr/bin/ffbatch ] || fail "ffbatch is not /usr/bin/ffbatch"
first=$(user ffbatch --version | head -n 1)
[ "$first" = "ffbatch $version" ] || fail "ffbatch --version says '$first', the packages are $version"
user ffbatch --progress none -f lavfi -i testsrc=size=160x120:rate=25:duration=2 \
  -f lavfi -i sine=frequency=440:duration=2 -c:v mpeg4 -c:a aac -y source.mkv ||
  fail "ffbatch could not convert"
[ "$(frames source.mkv)" = 50 ] || fail "ffbatch wrote $(frames source.mkv) pictures, not 50"

step "what the system's tools find"
[ "$(user man -w ffbatch)" = /usr/share/man/man1/ffbatch.1.gz ] || fail "man does not find ffbatch(1)"
user man -w ffconverter >/dev/null || fail "man does not find ffconverter(1)"
# bash-completion loads a command's completion by the command's name when it is first completed.
user bash -c 'source /usr/share/bash-completion/bash_completion
  __load_completion ffbatch && complete -p ffbatch' | grep -q _ffbatch ||
  fail "bash-completion does not load a completion for ffbatch"
appstreamcli validate --no-net /usr/share/metainfo/example.ffcomponents.ffconverter.metainfo.xml >"$tmp/as.log" 2>&1 ||
  fail "the installed metainfo: $(cat "$tmp/as.log")"
desktop-file-validate /usr/share/applications/ffconverter.desktop ||
  fail "the installed desktop entry does not validate"
for size in 16 22 24 32 48 64 128 256; do
  file -b "/usr/share/icons/hicolor/${size}x$size/apps/ffconverter.png" |
    grep -q "PNG image data, $size x $size" || fail "no ${size}x$size icon"
done
# The watch's user unit, as the user manager would load it for a folder.
grep -q '^ExecStart=/usr/bin/ffbatch --watch %f ' /usr/lib/systemd/user/ffbatch-watch@.service ||
  fail "the unit does not run /usr/bin/ffbatch"
mkdir -m 700 "$tmp/runtime"
instance="ffbatch-watch@$(systemd-escape --path "$tmp/inbox").service"
XDG_RUNTIME_DIR=$tmp/runtime HOME=$tmp/home systemd-analyze --user verify --man=no "$instance" ||
  fail "systemd-analyze does not accept $instance"

step "ffconverter"
# It loads the media libraries when the file named is added; that shows in its mappings.
env -i PATH=/usr/bin:/bin HOME="$tmp/home" LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen \
  ffconverter source.mkv >"$tmp/ffconverter.log" 2>&1 &
pid=$!
loaded=0
for ((i = 0; i < 300; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  if grep -q 'libavformat\.so' "/proc/$pid/maps" 2>/dev/null; then
    loaded=1
    break
  fi
  sleep 0.1
done
sleep 1 # it goes on running with the libraries loaded
kill -TERM "$pid" 2>/dev/null || true
set +e
wait "$pid"
status=$?
set -e
[ "$status" -eq 143 ] ||
  fail "ffconverter ended by itself with status $status: $(tail -n 20 "$tmp/ffconverter.log")"
[ "$loaded" -eq 1 ] || fail "ffconverter did not load the media libraries within 30 s"

step "the example against libffcomponents-dev"
cp -r "$src/examples/convert_one" "$tmp/example"
user cmake -S "$tmp/example" -B "$tmp/example/build" -G Ninja >"$tmp/example.log" 2>&1 ||
  fail "configuring the example: $(cat "$tmp/example.log")"
user cmake --build "$tmp/example/build" >>"$tmp/example.log" 2>&1 ||
  fail "building the example: $(tail -n 30 "$tmp/example.log")"
# shellcheck disable=SC2046 # pkg-config's flags are words of their own
user g++ -O1 -o convert_one_pc "$tmp/example/convert_one.cpp" \
  $(user pkg-config --cflags --libs ffcomponents) >"$tmp/pc.log" 2>&1 ||
  fail "building the example with pkg-config: $(tail -n 30 "$tmp/pc.log")"
for program in "$tmp/example/build/convert_one" ./convert_one_pc; do
  user "$program" source.mkv small.mkv "-c:v mpeg4 -s 80x60 -c:a mp2" >/dev/null ||
    fail "$program could not convert"
  [ "$(frames small.mkv)" = 50 ] || fail "$program wrote $(frames small.mkv) pictures, not 50"
  rm small.mkv
done
example=$tmp/example/build/convert_one
# Refused when added, with the reason; failed while running, from the task's record.
if user "$example" missing.mkv out.mkv >/dev/null 2>"$tmp/err"; then
  fail "a missing input was reported as converted"
fi
grep -q 'No such file or directory' "$tmp/err" || fail "a missing input: $(cat "$tmp/err")"
if user "$example" source.mkv /dev/full "-f matroska -c:v mpeg4" >/dev/null 2>"$tmp/err"; then
  fail "a conversion onto a full device was reported as finished"
fi
grep -q 'source.mkv failed: .*No space left on device' "$tmp/err" ||
  fail "a full device: $(cat "$tmp/err")"

# The Qt side: its own component of the CMake package, and its pkg-config file.
mkdir -p "$tmp/qt"
cat >"$tmp/qt/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(qt_side LANGUAGES CXX)
find_package(ffcomponents REQUIRED COMPONENTS Qt)
add_executable(qt_side main.cpp)
target_link_libraries(qt_side PRIVATE ffcomponents::ffcomponents_qt)
EOF
cat >"$tmp/qt/main.cpp" <<'EOF'
#include <QtBitmap.h>
#include <QtMainThread.h>
#include <QCoreApplication>
#include <cstdio>
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  InstallQtMainThreadPump();
  TBitmap bitmap;
  bitmap.SetSize(4, 2);
  const QImage image = BitmapAsImage(bitmap);
  std::printf("%dx%d\n", image.width(), image.height());
  UninstallQtMainThreadPump();
}
EOF
user cmake -S "$tmp/qt" -B "$tmp/qt/build" -G Ninja >"$tmp/qt.log" 2>&1 &&
  user cmake --build "$tmp/qt/build" >>"$tmp/qt.log" 2>&1 ||
  fail "building against ffcomponents::ffcomponents_qt: $(tail -n 30 "$tmp/qt.log")"
[ "$(user "$tmp/qt/build/qt_side")" = 4x2 ] || fail "the Qt side's program did not run"
user pkg-config --exists --print-errors ffcomponents-qt || fail "pkg-config ffcomponents-qt"

step "purging"
cd /
apt_get purge "${packages[@]}" >"$tmp/apt.log" 2>&1 || fail "apt-get purge: $(tail -n 20 "$tmp/apt.log")"
rm -f "$marker"
for package in "${packages[@]}"; do
  ! present "$package" || fail "$package is still known to dpkg after the purge"
done
# Every file is gone; a folder may stay only when another package holds it.
while read -r path; do
  if [ "$path" = /. ]; then
    continue
  elif [ -L "$path" ] || [ -f "$path" ]; then
    fail "$path is left after the purge"
  elif [ -d "$path" ] && ! dpkg-query -S "$path" >/dev/null 2>&1; then
    fail "the folder $path is left after the purge: $(ls -A "$path" | head -n 5)"
  fi
done <"$tmp/files"
step ""
