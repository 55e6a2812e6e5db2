# step TEXT COMMAND...: runs one step of set-up with one line of its own; the command's output
# goes to $log (set by the caller) and is shown, with the log's name, only when it fails.
step() {
  local text=$1
  shift
  printf '%s: %s ... ' "${step_prefix:-setup}" "$text"
  if "$@" >>"$log" 2>&1; then
    echo done
  else
    echo "FAILED (full output in $log):"
    tail -20 "$log" | sed 's/^/  /'
    exit 1
  fi
}
