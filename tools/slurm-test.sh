#!/usr/bin/env bash
# A study of several samples on a real scheduler: starts a one-node SLURM
# cluster on this machine (munged, slurmctld and slurmd on this host, as
# root), runs tools/slurm-study.R, which sends the samples to SLURM jobs
# through BiocParallel's BatchtoolsParam and batchtools' SLURM template and
# checks that the results equal the serial run's, then stops what it started.
#
# Needs root and Debian's slurm-wlm, munge, r-cran-batchtools,
# r-bioc-biocparallel and r-bioc-hdf5array (installed when missing).
# PAIRSIEVE_LIB: a library where pairsieve is installed already; without it
# the package is installed into a temporary one.
# Exits non-zero when the cluster does not start or the results differ.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "slurm-test: needs root to start the cluster's daemons" >&2
  exit 2
fi
missing=()
command -v slurmctld >/dev/null || missing+=(slurm-wlm)
command -v munged >/dev/null || missing+=(munge)
for pkg in batchtools BiocParallel HDF5Array; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" 2>/dev/null || missing+=("r-cran-$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  debs=$(printf '%s\n' "${missing[@]}" | sed 's/r-cran-BiocParallel/r-bioc-biocparallel/; s/r-cran-HDF5Array/r-bioc-hdf5array/')
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=900 \
    --no-install-recommends $debs >/dev/null
fi

work=$(mktemp -d /tmp/pairsieve-slurm.XXXXXX)
chmod 755 "$work"
started=()
cleanup() {
  for pidfile in "${started[@]}"; do
    [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

lib=${PAIRSIEVE_LIB:-}
if [ -z "$lib" ]; then
  lib=$work/lib
  mkdir -p "$lib"
  R CMD INSTALL --library="$lib" . >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
fi

# munge: the scheduler's authentication. One already running is used as it
# is; else one is started with this machine's key (made if missing).
if ! munge -n </dev/null >/dev/null 2>&1; then
  mkdir -p /run/munge /var/log/munge /var/lib/munge
  chown munge:munge /run/munge /var/log/munge /var/lib/munge
  if [ ! -s /etc/munge/munge.key ]; then
    dd if=/dev/urandom bs=1 count=1024 of=/etc/munge/munge.key 2>/dev/null
    chown munge:munge /etc/munge/munge.key
    chmod 400 /etc/munge/munge.key
  fi
  runuser -u munge -- /usr/sbin/munged --pid-file=/run/munge/munged.pid
  started+=(/run/munge/munged.pid)
  sleep 1
  munge -n </dev/null | unmunge >/dev/null
fi

host=$(hostname -s)
cpus=$(nproc)
memory=$(awk '/MemTotal/ { print int($2 / 1024 / 2) }' /proc/meminfo)
mkdir -p "$work/state" "$work/spool"
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=pairsieve
SlurmctldHost=$host
SlurmUser=root
SlurmctldPort=6917
SlurmdPort=6918
AuthType=auth/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
MpiDefault=none
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
MinJobAge=600
NodeName=$host CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
/usr/sbin/slurmctld -f "$SLURM_CONF"
started+=("$work/slurmctld.pid")
/usr/sbin/slurmd -f "$SLURM_CONF"
started+=("$work/slurmd.pid")
for _ in $(seq 60); do
  state=$(sinfo -h -N -o '%t' 2>/dev/null | head -n 1)
  [ "$state" = idle ] && break
  sleep 1
done
if [ "$state" != idle ]; then
  echo "slurm-test: the node did not come up (state '$state')" >&2
  tail -n 20 "$work/slurmctld.log" "$work/slurmd.log" >&2 || true
  exit 1
fi
echo "SLURM cluster up: node $host, $cpus CPUs, $(sinfo --version)"

status=0
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" PAIRSIEVE_SLURM_WORK="$work" Rscript tools/slurm-study.R || status=$?
echo "SLURM jobs run: $(scontrol show job -o 2>/dev/null | grep -c 'JobState=COMPLETED') completed, $(scontrol show job -o 2>/dev/null | grep -vc 'JobState=COMPLETED') not"
exit $status
