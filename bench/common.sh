# Shared by the benchmark scripts (sourced): a scratch directory in $work,
# and the processes started into $pids, all ended and removed on exit.
#
#   bench_scratch NAME
bench_scratch() {
  work=$(mktemp -d "/tmp/qz-$1.XXXXXX")
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
