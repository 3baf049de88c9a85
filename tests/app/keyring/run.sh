#!/usr/bin/env bash
# The viewer's start-up against each state of the desktop's credential store, each case in a
# session of its own (tests/app/xvfb-session): an unlocked keyring; a locked one whose unlock
# prompt is answered after 8 s, or never (the user quits from the waiting window); gnome-keyring
# with no default collection; a bus where the Secret Service could be activated but is not running;
# no bus in the environment at all; VOSTEL_ALMACEN=archivo; a key file that differs from the
# keyring's entry; two windows started together. Prints the table of results (keyring.jsonl in
# $VOSTEL_OUT) and fails when a case failed.
#
#   tests/app/keyring/run.sh [CASE...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
session=$here/../xvfb-session
: "${VOSTEL_OUT:?}"
mkdir -p "$VOSTEL_OUT"
: >"$VOSTEL_OUT/keyring.jsonl"

declare -A flags=(
  [desbloqueado]="--keyring"
  [bloqueado-responde]="--keyring --prompter --answer-after=8"
  [bloqueado-sin-respuesta]="--keyring --prompter --never"
  [sin-llavero-predeterminado]="--keyring-empty"
  [servicio-detenido]=""
  [sin-bus]="--no-bus-env"
  [archivo]="--keyring"
  [archivo-distinto]="--keyring"
  [dos-a-la-vez]="--keyring"
)
order=(desbloqueado bloqueado-responde bloqueado-sin-respuesta sin-llavero-predeterminado servicio-detenido sin-bus archivo
  archivo-distinto dos-a-la-vez)
(($#)) && order=("$@")

failed=0
for c in "${order[@]}"; do
  echo "== $c"
  f=${flags[$c]}
  args=()
  if [[ $f == *--prompter* ]]; then
    args+=(${f%%--prompter*} --prompter "${f#*--prompter }")
  else
    # shellcheck disable=SC2206
    args+=($f)
  fi
  timeout 300 "$session" "${args[@]}" -- node "$here/case.mjs" "$c" || { echo "case $c failed"; failed=1; }
done

node -e '
const rows = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean).map(JSON.parse);
const cols = ["caso", "identidad", "prompts", "inicio_ms", "aceptar_imagen_ms", "avisos", "nota", "fallo"];
console.log("| " + cols.join(" | ") + " |");
console.log("|" + cols.map(() => "---").join("|") + "|");
for (const r of rows) console.log("| " + cols.map((c) => r[c] ?? "").join(" | ") + " |");
' "$VOSTEL_OUT/keyring.jsonl"
exit $failed
