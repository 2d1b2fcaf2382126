#!/usr/bin/env bash
# A one-host Slurm cluster, set up from Debian's packages the way an administrator would, runs the
# job array of README.md's "Many machines" over ffbatch. The job script and the jq line that merges
# the workers' progress are taken from the README at run time, so recipe and test cannot drift.
#   1. 24 conversions over 4 workers: every output once, whole, and one "finished" row per task;
#      the same list by one `ffbatch --jobs 2`, for the figures.
#   2. A worker pre-empted in the middle of a task, then its shard run again with --skip-existing:
#      what had finished is not converted again, the stopped task is, and no part file is left.
# Usage: slurm_test.sh FFBATCH README.md [SECONDS]
# SECONDS (default 270) bounds every wait, so that the test fails and tears the cluster down by
# itself before CTest's time-out would kill it without cleaning up.
# Runs as root only (slurmd starts jobs as their user, munged runs as the munge user); otherwise it
# exits with 77, which CTest reports as skipped.
set -euo pipefail
export LC_ALL=C # ls and sort agree on the order of names

ffbatch=$(realpath "$1")
readme=$(realpath "$2")
deadline=$((SECONDS + ${3:-270}))

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: a Slurm cluster needs root (slurmd starts each job as its user, munged runs as" \
    "the munge user)"
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# scripts/setup installs these; a missing one is a broken setup, not a reason to skip.
for program in munged mungekey slurmctld slurmd sbatch squeue scancel sinfo jq ffmpeg ffprobe \
  setpriv; do
  command -v "$program" >/dev/null || fail "$program is missing: run scripts/setup"
done
getent passwd munge >/dev/null || fail "there is no munge user: run scripts/setup"

# wait_for WHAT SECONDS COMMAND...: polls COMMAND until it succeeds, within SECONDS and the
# test's own deadline.
wait_for() {
  local what=$1 limit=$2
  shift 2
  local start=$SECONDS end=$((SECONDS + limit))
  ((end < deadline)) || end=$deadline
  until "$@"; do
    ((SECONDS < end)) || fail "$what: not within $((SECONDS - start)) s"
    sleep 0.2
  done
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Everything lives in one temporary folder. It must be reachable by every user: munged's socket is
# in it, and munged refuses a socket folder that clients cannot enter.
tmp=$(mktemp -d /tmp/ffbatch-slurm.XXXXXX)
chmod 755 "$tmp"
mkdir -p "$tmp/log" "$tmp/state" "$tmp/spool" "$tmp/src"
conf=$tmp/slurm.conf
host=$(hostname -s)

# The Slurm programs find this cluster through SLURM_CONF. It is given to each of them rather than
# exported, so that at the end the processes holding it in their environment are exactly the
# daemons, their job steps and the jobs (sbatch hands its environment on to the job).
slurm() { SLURM_CONF=$conf "$@"; }

munged_pid="" slurmctld_pid="" slurmd_pid=""
submitted=()

teardown() {
  local status=$?
  set +e
  if ((${#submitted[@]} > 0)); then
    slurm scancel "${submitted[@]}" 2>/dev/null
    local end=$((SECONDS + 20))
    while [ -n "$(slurm squeue -h -o %i 2>/dev/null)" ] && ((SECONDS < end)); do sleep 0.2; done
  fi
  if [ "$status" -ne 0 ]; then
    echo "--- logs (the test failed with status $status)"
    tail -n 30 "$tmp"/log/* "$tmp"/*/slurm-*.out 2>/dev/null
  fi
  local pid end
  for pid in $slurmd_pid $slurmctld_pid $munged_pid; do
    kill "$pid" 2>/dev/null || continue
    end=$((SECONDS + 10))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # A job step that outlived its slurmd (a cancel that did not get through) is still ours: it
  # carries this cluster's SLURM_CONF. Nothing else on the machine does.
  for pid in $(grep -lzx "SLURM_CONF=$conf" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do
    [ "$pid" != $$ ] && kill -KILL "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT TERM

# --- The cluster ----------------------------------------------------------------------------------

# A port nothing listens on, other than $1: the cluster must not meet a system-wide Slurm.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    if [ "$port" != "${1:-}" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}
ctld_port=$(free_port)
slurmd_port=$(free_port "$ctld_port")

# munged: its own key (made by munge's own tool, readable by its owner only, as munged demands), its
# own socket, pid, log and seed files; it runs as the munge user like the packaged service.
# (The daemons are started without a shell function between, so that $! is the daemon's own id.)
install -d -m 755 -o munge -g munge "$tmp/munge"
as_munge=(setpriv --reuid=munge --regid=munge --clear-groups)
"${as_munge[@]}" mungekey --create --keyfile="$tmp/munge/munge.key"
chmod 400 "$tmp/munge/munge.key"
"${as_munge[@]}" munged --foreground --socket="$tmp/munge/socket" \
  --key-file="$tmp/munge/munge.key" --pid-file="$tmp/munge/munged.pid" \
  --log-file="$tmp/munge/munged.log" --seed-file="$tmp/munge/munged.seed" \
  >"$tmp/log/munged.out" 2>&1 &
munged_pid=$!
wait_for "munged's socket" 20 test -S "$tmp/munge/socket"

# One node, this host with its CPUs, reached at 127.0.0.1 whatever its name resolves to. The
# daemons run as root; processes are tracked by their parents (proctrack/linuxproc) and not bound
# (task/none), so no cgroup set-up is needed. No accounting: the workers' JSON progress is the
# record. KillWait is the grace between a cancel's SIGTERM and its SIGKILL.
cat >"$conf" <<EOF
ClusterName=ffbatchtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
KillWait=5
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=batch Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
SLURM_CONF=$conf slurmctld -D -f "$conf" >"$tmp/log/slurmctld.out" 2>&1 &
slurmctld_pid=$!
SLURM_CONF=$conf slurmd -D -f "$conf" >"$tmp/log/slurmd.out" 2>&1 &
slurmd_pid=$!
node_idle() { [ "$(slurm sinfo -h -n "$host" -o %T 2>/dev/null)" = idle ]; }
wait_for "node $host idle" 60 node_idle
echo "cluster: node $host with $(nproc) CPUs, slurmctld on port $ctld_port, slurmd on $slurmd_port"

# --- The README's recipe --------------------------------------------------------------------------

# The job script: the ```sh block of the README that starts with "#!/bin/sh" and "#SBATCH --array".
recipe=$(awk '
  /^```/ {
    if (inside && block ~ /^#!\/bin\/sh\n#SBATCH --array=/) printf "%s", block
    inside = ($0 == "```sh"); block = ""; next
  }
  inside { block = block $0 "\n" }' "$readme")
[ -n "$recipe" ] || fail "README.md has no Slurm job script (#!/bin/sh, #SBATCH --array)"

# The merge: the command under the README's comment "One row per task, in list order", with the
# lines it continues onto.
merge=$(awk '
  /^# One row per task, in list order/ { taking = 1; next }
  taking { print; if ($0 !~ /[|\\]$/) exit }' "$readme")
[ -n "$merge" ] || fail "README.md has no \"One row per task\" jq line"

# job_script DIR: the recipe for a run in DIR (tasks.txt, progress/), with 4 workers instead of 8.
# Only the paths and the array's size are changed.
workers=4
job_script() {
  local dir=$1
  mkdir -p "$dir/progress"
  printf '%s' "$recipe" | sed -e "s|/opt/ffbatch/ffbatch|$ffbatch|g" \
    -e "s|/shared/tasks.txt|$dir/tasks.txt|g" -e "s|/shared/progress/|$dir/progress/|g" \
    -e "s|--array=0-7|--array=0-$((workers - 1))|" -e "s|/8 |/$workers |" >"$dir/convert.sh"
  grep -q -- "--array=0-$((workers - 1))\$" "$dir/convert.sh" &&
    grep -q -- "--shard .*/$workers " "$dir/convert.sh" &&
    grep -q "^exec $ffbatch --tasks $dir/tasks.txt" "$dir/convert.sh" &&
    grep -q "> $dir/progress/" "$dir/convert.sh" && ! grep -q '/shared\|/opt/' "$dir/convert.sh" ||
    fail "the README's job script no longer has the paths and array size this test replaces:
$recipe"
}

# rows DIR: the README's merge over DIR's progress files (task, shard, result, message).
rows() { sh -c "${merge//\/shared\/progress\//$1/progress/}"; }

# submit DIR [sbatch arguments]: submits DIR's job script from DIR; the job's id is in $job.
submit() {
  local dir=$1
  shift
  job=$(cd "$dir" && slurm sbatch --parsable "$@" convert.sh) || fail "sbatch refused the job"
  submitted+=("$job")
}
# gone JOB: Slurm has no worker of JOB (a whole array, or one of it as ID_INDEX) queued or running.
gone() { [ -z "$(slurm squeue -h -j "$1" -o %i 2>/dev/null)" ]; }
wait_job() { wait_for "the end of job $1" 240 gone "$1"; }

# --- Sources and checks ---------------------------------------------------------------------------

# make_source NAME SECONDS SIZE: a picture and sound source made with the ffmpeg program.
make_source() {
  ffmpeg -nostdin -v error -f lavfi -i "testsrc2=d=$2:s=$3:r=25" -f lavfi -i "sine=d=$2" \
    -c:v mpeg4 -q:v 3 -c:a aac "$tmp/src/$1" || fail "ffmpeg could not make $1"
}

# whole FILE SECONDS: FILE decodes without a message and lasts SECONDS (within a frame or two).
whole() {
  local errors duration
  errors=$(ffmpeg -nostdin -v error -i "$1" -f null - 2>&1) || errors="exit status $?: $errors"
  [ -z "$errors" ] || fail "$1 does not decode: $errors"
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1")
  awk -v d="$duration" -v want="$2" 'BEGIN { exit !(d >= want - 0.1) }' ||
    fail "$1 lasts $duration s, not $2 s"
}

# The output folder holds exactly the files named, each once, and nothing hidden.
only_files() {
  local dir=$1
  shift
  [ "$(ls -A "$dir")" = "$(printf '%s\n' "$@" | sort)" ] ||
    fail "$dir holds $(ls -A "$dir" | tr '\n' ' '), not $*"
}

# --- 1. 24 tasks over 4 workers -------------------------------------------------------------------

make_source short.mkv 3 1280x720
names=()
for i in $(seq -w 1 24); do
  ext=mkv
  ((10#$i % 2 == 0)) && ext=mp4
  names+=("clip$i.$ext")
done
tasks_into() {
  local out=$1 name
  for name in "${names[@]}"; do
    echo "-i $tmp/src/short.mkv -c:v mpeg4 -q:v 4 -c:a aac -b:a 96k $out/$name"
  done
}

run=$tmp/array
job_script "$run"
mkdir "$run/out"
tasks_into "$run/out" >"$run/tasks.txt"
start=$(now)
submit "$run"
wait_job "$job"
array_time=$(since "$start")

only_files "$run/out" "${names[@]}"
for name in "${names[@]}"; do whole "$run/out/$name" 3; done
rows "$run" >"$run/rows.tsv"
[ "$(cut -f1 "$run/rows.tsv")" = "$(seq 1 24)" ] &&
  [ "$(cut -f3 "$run/rows.tsv" | sort -u)" = finished ] ||
  fail "the merged progress is not one finished row per task:
$(cat "$run/rows.tsv")"

# The same list by one worker converting two tasks at a time, for the comparison.
mkdir -p "$tmp/jobs2/out"
tasks_into "$tmp/jobs2/out" >"$tmp/jobs2/tasks.txt"
start=$(now)
"$ffbatch" --jobs 2 --progress none --tasks "$tmp/jobs2/tasks.txt" 2>"$tmp/log/jobs2.log" ||
  fail "ffbatch --jobs 2 failed: $(cat "$tmp/log/jobs2.log")"
jobs2_time=$(since "$start")
only_files "$tmp/jobs2/out" "${names[@]}"

echo "24 tasks of 3 s: ${array_time} s over $workers Slurm workers (submission to the last" \
  "worker's end), ${jobs2_time} s by one ffbatch --jobs 2"

# --- 2. A pre-empted worker, and its shard run again ----------------------------------------------

# Tasks long enough to be caught converting. Worker 0 (shard 1/4) has tasks 1 and 5: it is
# pre-empted once task 1 has finished and task 5 is being written, so it leaves one whole output
# and one part file.
make_source long.mkv 10 960x540
run=$tmp/preempt
job_script "$run"
mkdir "$run/out"
long_names=()
for i in 1 2 3 4 5 6 7 8; do
  long_names+=("long$i.mkv")
  echo "-i $tmp/src/long.mkv -c:v libx264 -preset fast -c:a aac $run/out/long$i.mkv"
done >"$run/tasks.txt"
submit "$run"
wait_for "task 5's part file" 240 test -e "$run/out/.long5.ffbatch-part.mkv"

# Pre-emption as Slurm does it: SIGTERM, and SIGKILL after a grace time. A signal from scancel
# reaches the batch step (here the worker itself, as the script ends in exec) only with --full or
# --batch; without them Slurm answers "Job can not be altered now" and the worker never hears of it.
# With other workers of the array still pending, Slurm 22.05 signals the worker and yet answers so,
# and scancel asks again 5 s later: it runs beside the grace time, and the worker's own record
# below tells whether the signal arrived.
slurm scancel --full --signal=TERM "${job}_0" 2>/dev/null &
scancel_pid=$!
grace_end=$((SECONDS + 10))
until gone "${job}_0" || ((SECONDS >= grace_end)); do sleep 0.2; done
ended_by_itself=yes
gone "${job}_0" || {
  ended_by_itself=no
  slurm scancel "${job}_0"
}
wait "$scancel_pid" || true
wait_job "$job"

left=$(ls -A "$run/out" | tr '\n' ' ')
part_size=$(stat -c %s "$run/out/.long5.ffbatch-part.mkv" 2>/dev/null) ||
  fail "the stopped task left no part file: $left"
only_files "$run/out" .long5.ffbatch-part.mkv long1.mkv long2.mkv long3.mkv long4.mkv long6.mkv \
  long7.mkv long8.mkv
grep '"event":"end"' "$run/progress/0.jsonl" | jq -e -s 'length == 2 and
  (.[] | select(.task == 1) | .result == "finished") and
  (.[] | select(.task == 5) | .result != "finished" and .result != "skipped")' >/dev/null ||
  fail "worker 0's progress does not show task 1 finished and task 5 stopped:
$(cat "$run/progress/0.jsonl")"
before=$(rows "$run" | cut -f1,3 | tr '\t\n' ': ')
# What a re-run must not touch: a conversion would put a new file (inode) in place.
stat -c '%n %i %Y' "$run"/out/long*.mkv >"$run/finished.stat"

# The README: run the same shard again with --skip-existing, through sbatch as before.
submit "$run" --array=0
wait_job "$job"
only_files "$run/out" "${long_names[@]}"
for name in "${long_names[@]}"; do whole "$run/out/$name" 10; done
cmp -s "$run/finished.stat" <(stat -c '%n %i %Y' $(cut -d' ' -f1 "$run/finished.stat")) ||
  fail "the re-run replaced outputs that were whole"
jq -e -s '[.[] | select(.event == "end") | [.task, .shard, .result]] ==
  [[1, "1/4", "skipped"], [5, "1/4", "finished"]]' "$run/progress/0.jsonl" >/dev/null ||
  fail "the re-run of shard 1/4 did not skip task 1 and convert task 5:
$(cat "$run/progress/0.jsonl")"
after=$(rows "$run" | cut -f1,3 | tr '\t\n' ': ')
left_after=$(ls -A "$run/out" | tr '\n' ' ')

echo "pre-empted worker 0 (SIGTERM; ended within the grace time: $ended_by_itself) left:" \
  "$left(part file $part_size bytes)"
echo "  rows before the re-run: $before"
echo "  rows after shard 1/4 ran again: $after"
echo "  left after: $left_after(all whole, no part file; the 7 finished ones untouched)"
