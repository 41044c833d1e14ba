# Sourced by the test command: one heading per stage, each stage's output in a log of its own
# (build-logs/), a progress line every 15 s while a step runs, and on failure the stage, the
# step and the log named, with the log's last lines.
#
#   stages_begin COUNT; stage NAME; step NAME COMMAND...; ...; stages_end
#
# Steps that run CTest add its counts to the closing line ("tests: N passed, N failed").

stage_log_dir=${TALVIXID_LOG_DIR:-$PWD/build-logs}
stage_count=0
stage_index=0
stage_name=""
stage_log=""
stage_started=0
stages_passed=0
stages_failed=0

stages_begin() {
  stage_count=$1
  mkdir -p "$stage_log_dir"
  SECONDS=0
  # What the figures below were measured on.
  printf '==> %d stages at commit %s on %s cores\n' "$stage_count" \
    "$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)" "$(nproc 2>/dev/null || echo '?')"
}

# Each stage's time, printed when it ends (the README's stage times are these lines).
_stage_close() {
  [ -z "$stage_name" ] || printf '    %s: stage done in %d s\n' "$stage_name" $((SECONDS - stage_started))
}

stage() {
  _stage_close
  stage_started=$SECONDS
  stage_index=$((stage_index + 1))
  stage_name=$1
  stage_log=$stage_log_dir/$(printf '%s' "$1" | tr -cs 'A-Za-z0-9' '-' | tr 'A-Z' 'a-z' | sed 's/-$//').log
  : >"$stage_log"
  printf '==> [%d/%d] %s (log: %s)\n' "$stage_index" "$stage_count" "$stage_name" "$stage_log"
}

# The last line a step wrote, short enough for one terminal line: its first 100 characters. cut
# counts bytes and may split a UTF-8 character; perl (essential in Debian, so there before the
# install step) reads bytes whatever the locale, and takes each lead byte with its continuation
# bytes.
_stage_last_line() {
  tail -n 1 "$stage_log" 2>/dev/null | tr -d '\r\n' |
    perl -C0 -ne 'print /\A((?:[\xc0-\xff][\x80-\xbf]{0,3}|[\x00-\xff]){0,100})/ ? $1 : ""'
}

step() {
  local name=$1
  shift
  local started=$SECONDS
  printf -- '--- %s: %s\n' "$stage_name" "$name" >>"$stage_log"
  local from
  from=$(wc -l <"$stage_log")
  # The progress line: a separate process, so the step itself runs in the foreground.
  (
    while sleep 15 >/dev/null 2>&1; do
      printf '    ... %s: %s, %d s (%s)\n' "$stage_name" "$name" $((SECONDS - started)) \
        "$(_stage_last_line)"
    done
  ) &
  local ticker=$!
  local status=0
  "$@" >>"$stage_log" 2>&1 </dev/null || status=$?
  kill "$ticker" 2>/dev/null
  wait "$ticker" 2>/dev/null || true
  _stage_count_tests "$from"
  if ((status != 0)); then
    echo "---- last lines of $stage_log ----"
    tail -n 80 "$stage_log"
    echo "----"
    printf 'FAILED: stage "%s", step "%s" (exit %d after %d s); its log: %s\n' \
      "$stage_name" "$name" "$status" $((SECONDS - started)) "$stage_log"
    stages_summary
    exit 1
  fi
  printf '    %s: %s done (%d s)\n' "$stage_name" "$name" $((SECONDS - started))
}

# Shows the log's lines that match an extended regular expression (sizes, summaries).
stage_show() {
  grep -E "$1" "$stage_log" | sed 's/^/    /' || true
}

# CTest's closing lines among what the step wrote after line $1:
# "NN% tests passed, F tests failed out of T".
_stage_count_tests() {
  local line
  while read -r line; do
    [[ $line =~ tests\ passed,\ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]] || continue
    stages_passed=$((stages_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    stages_failed=$((stages_failed + BASH_REMATCH[1]))
    printf '    %s\n' "$line"
  done < <(tail -n "+$(($1 + 1))" "$stage_log")
}

stages_summary() {
  printf 'tests: %d passed, %d failed\n' "$stages_passed" "$stages_failed"
}

stages_end() {
  _stage_close
  printf '==> all %d stages passed in %d s\n' "$stage_count" "$SECONDS"
  stages_summary
}
