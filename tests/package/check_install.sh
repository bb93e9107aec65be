#!/usr/bin/env bash
# The suite as a lab gets it: installed under a prefix chosen at install time, and as the
# Debian package unpacked into a scratch root. Each layout must answer from its own paths.
# Usage: check_install.sh build_dir scratch_dir version
set -euo pipefail
build=$1 scratch=$2 version=$3
rm -rf "$scratch"
mkdir -p "$scratch"

programs=(physregr-a physregr-b phasecorr-a phasecorr-b nifticonv spiralmerge onefsplit fmri-simulate fmri-stackstat)
# The converters, and the study command that runs them, ship only where they were built.
converters=0
if [[ -x $build/niistack/niistack && -x $build/physconv/physconv ]]; then
  converters=1
  programs+=(niistack physconv physregressors physcorr-study)
fi
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every command answers --version from bin/, and has its man page of the same version (or
# a page that sends the reader to the page of its sibling build).
check_tree() {
  local bin=$1 man=$2 said
  for p in "${programs[@]}"; do
    [[ -x $bin/$p ]] || fail "$bin/$p is not installed"
    said=$("$bin/$p" --version) || fail "$p --version failed"
    [[ $said == "$p $version" ]] || fail "$p --version printed '$said'"
    [[ -f $man/$p.1 ]] || fail "no man page $man/$p.1"
    grep -q -e '^\.so man1/' -e "^\.TH .* \"fMRI physio suite $version\"" "$man/$p.1" \
      || fail "$man/$p.1 is not the page of version $version"
  done
  if ((converters)); then
    "$bin/physcorr-study" --help > "$scratch/help.txt" || fail "physcorr-study --help failed"
    grep -q "participant" "$scratch/help.txt" || fail "physcorr-study --help says nothing of participant"
  else
    for p in niistack physconv physregressors physcorr-study; do
      [[ ! -e $bin/$p && ! -e $man/$p.1 ]] || fail "$p is installed from a build without the converters"
    done
  fi
}

# An install under a prefix given only now, started from elsewhere.
prefix="$scratch/prefix with space"
cmake --install "$build" --prefix "$prefix" > /dev/null
(cd / && check_tree "$prefix/bin" "$prefix/share/man/man1")

# The installed study command finds its workflow and the installed programs by itself.
if ((converters)) && /usr/bin/python3 -c "import snakemake, matplotlib, numpy" 2> /dev/null; then
  # 60 frames: the study skips a run with fewer than 5 fitted frames per fitted term.
  "$prefix/bin/fmri-simulate" -N 8 -s 3 -D "$scratch/bids" "$scratch/sim.img" "$scratch/sim.phys" 60 3 2.0 \
    > /dev/null
  (cd / && "$prefix/bin/physcorr-study" "$scratch/bids" "$scratch/out" participant -- --quiet all) \
    > "$scratch/study.log" 2>&1 || { cat "$scratch/study.log"; fail "the installed physcorr-study"; }
  [[ -f $scratch/out/sub-01/figures/sub-01_task-rest_desc-physio_bold.png ]] || fail "no figure from the installed study"
else
  echo "the study's packages are missing: the installed study was not run"
fi

# The Debian package, unpacked where nothing else lives.
(cd "$build" && cpack -G DEB -B "$scratch/package" > "$scratch/cpack.log") || { cat "$scratch/cpack.log"; fail "cpack"; }
deb=("$scratch"/package/*.deb)
[[ -f ${deb[0]} ]] || fail "cpack made no .deb"
depends=$(dpkg-deb -f "${deb[0]}" Depends)
needs=(libc6 libstdc++6)
((converters)) && needs+=(libnifti2-2 zlib1g libdeflate0 python3 snakemake python3-matplotlib python3-numpy python3-nibabel)
for need in "${needs[@]}"; do
  [[ ", $depends," == *", $need,"* ]] || fail "Depends lacks $need: $depends"
done
dpkg-deb -x "${deb[0]}" "$scratch/root"
(cd / && check_tree "$scratch/root/usr/bin" "$scratch/root/usr/share/man/man1")
echo "installed and packaged: ok"
