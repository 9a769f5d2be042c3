# Sourced by the scripts that start a stand-in service: `work_dir NAME` makes a temporary folder
# in $work and, at exit, stops the service whose pid is in $service_pid and removes the folder.
work_dir() {
  work=$(mktemp -d "/tmp/ximora-$1.XXXXXX")
  service_pid=""
  trap work_dir_cleanup EXIT
}

work_dir_cleanup() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
