#!/usr/bin/env bash
# The README's first command, both ways: through the study command, and the text-only run
# a machine without the study's packages gets. Each must end with the before/after summary.
set -euo pipefail
root=$1
export SAMPLE_RUN_BUILD_DIR=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(SAMPLE_RUN_PYTHON=/bin/false "$root/tools/sample-run" 2>&1) || { echo "$out"; fail "text-only run"; }
[[ $out == *"The study command needs: python3-matplotlib python3-nibabel python3-numpy snakemake"* ]] || { echo "$out"; fail "no package named"; }
[[ $out == *"share of its variance removed"* ]] || { echo "$out"; fail "no summary in the text-only run"; }

if /usr/bin/python3 -c "import snakemake, matplotlib, numpy, nibabel" 2> /dev/null; then
  out=$("$root/tools/sample-run" 2>&1) || { echo "$out"; fail "study run"; }
  figure=sample/derivatives/sub-01/figures/sub-01_task-rest_desc-physio_bold.png
  [[ $out == *"share of its variance removed"* ]] || { echo "$out"; fail "no summary after the study"; }
  [[ $out == *"Figure to check by eye: $figure"* && -f $root/$figure ]] || { echo "$out"; fail "no figure"; }
  # The engine runs quiet, yet its kept log says what the run did; no line names the log
  # the engine left in the work folder, which is gone.
  log=$(sed -n 's/^engine log: //p' <<< "$out")
  [[ -n $log && -s $log ]] && grep -q "sub-01_task-rest: figure done in " "$log" || { echo "$out"; fail "engine log $log empty"; }
  [[ $out != *".snakemake/log"* ]] || { echo "$out"; fail "a line names the removed work folder"; }
fi
echo "sample run: ok"
