# Sourced by scripts/test and scripts/run: how many jobs a build and a test
# run take at once.
#   jobs        VANTREL_JOBS, or the number of processors this process may use
#   link_jobs   the links at once: at most jobs, and one per
#               VANTREL_LINK_MB (1536 by default) of the memory available now,
#               at least one; mingw-w64's static links are the biggest
#   pool_flags  the CMake flags that hold Ninja's links to link_jobs
jobs=${VANTREL_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "VANTREL_JOBS=$jobs is not a number of jobs" >&2
  exit 2
fi
link_jobs=$jobs
if available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null) &&
   [[ $available_kb =~ ^[0-9]+$ ]]; then
  by_memory=$((available_kb / 1024 / ${VANTREL_LINK_MB:-1536}))
  ((by_memory < 1)) && by_memory=1
  ((by_memory < link_jobs)) && link_jobs=$by_memory
fi
pool_flags=("-DCMAKE_JOB_POOLS=link=$link_jobs" -DCMAKE_JOB_POOL_LINK=link)
