#!/usr/bin/env bash
# One orvane-cli case: cli_test.sh CASE CLI SIM WORKDIR
set -u
case_name=$1 cli=$2 sim=$3 work=$4
data=$work/data
out=$work/out_$case_name
rm -rf "$out"

fail() { echo "FAIL ($case_name): $*"; echo "--- stdout"; cat "$out.stdout" 2>/dev/null; echo "--- stderr"; cat "$out.stderr" 2>/dev/null; exit 1; }

# Runs the program, keeping stdout, stderr and the exit status.
run() {
  "$cli" "$@" >"$out.stdout" 2>"$out.stderr"
  status=$?
}
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
expect_err() { grep -qF -- "$1" "$out.stderr" || fail "stderr lacks: $1"; }
expect_out() { grep -qF -- "$1" "$out.stdout" || fail "stdout lacks: $1"; }
expect_file() { [ -s "$1" ] || fail "missing or empty file $1"; }

images=("$data"/frame_01.fits "$data"/frame_02.fits "$data"/frame_03.fits)
centre=(--ra "12 00 00" --dec "+02 00 00")

case $case_name in
simulate)
  rm -rf "$work"; mkdir -p "$work"
  cat >"$work/cli.scn" <<'SCN'
name = cli
seed = 11
width = 640
height = 480
ra = 180
dec = +2
frames = 3
star_density = 1.5
mover = name C1 mag 15.5 rate 1.0 pa 120 x 0.4 y 0.5
SCN
  "$sim" "$work/cli.scn" "$data" || { echo "orvane-sim failed"; exit 1; }
  [ -f "$data/frame_01.fits" ] && [ -f "$data/catalog.tsv" ] && [ -f "$data/cli.cfg" ] || { ls -l "$data"; echo "data set incomplete"; exit 1; }
  ;;
help)
  run --help; expect_status 0; expect_out "Usage: orvane-cli"; expect_out "--example" ;;
usage)
  run --frobnicate; expect_status 2; expect_err "unknown option --frobnicate"
  run "${images[@]}" --catalog; expect_status 2; expect_err "missing file after --catalog" ;;
no_images)
  run --catalog "$data/catalog.tsv" "${centre[@]}" --out "$out"; expect_status 2
  expect_err "No images — add at least two exposures of the same field" ;;
missing_image)
  run "$data/cli.cfg" "$data/nothing_here.fits" "$data/catalog.tsv" "${centre[@]}" --out "$out"
  expect_status 2; expect_err "Image unreadable: $data/nothing_here.fits" ;;
unreadable_image)
  mkdir -p "$work/junk"; printf 'not an image at all' >"$work/junk/bad.fits"
  run "$data/cli.cfg" "${images[0]}" "$work/junk/bad.fits" "$data/catalog.tsv" "${centre[@]}" --out "$out"
  expect_status 1; expect_err "Image unreadable: $work/junk/bad.fits — use FITS or SBIG files"
  [ -e "$out/results.json" ] && fail "results written after a failed run"
  true ;;
no_catalog)
  run "$data/cli.cfg" "${images[@]}" "${centre[@]}" --out "$out"
  expect_status 2; expect_err "does not download" ;;
empty_catalog)
  mkdir -p "$work/junk"; : >"$work/junk/empty.tsv"
  run "$data/cli.cfg" "${images[@]}" "$work/junk/empty.tsv" "${centre[@]}" --out "$out"
  expect_status 1; expect_err "Catalog empty or unreadable" ;;
bad_field_centre)
  # A text without a number would otherwise be read as 0 and point the run elsewhere.
  run "$data/cli.cfg" "${images[@]}" "$data/catalog.tsv" --ra "twelve" --dec "+02 00 00" --out "$out"
  expect_status 2; expect_err "Field centre not understood: right ascension 'twelve'"
  run "$data/cli.cfg" "${images[@]}" "$data/catalog.tsv" --ra "12 00 00" --dec "95" --out "$out"
  expect_status 2; expect_err "Field centre not understood: declination '95'"
  [ -e "$out/results.json" ] && fail "results written for a bad field centre"
  true ;;
missing_orbits)
  run "$data/cli.cfg" "${images[@]}" "$data/catalog.tsv" "${centre[@]}" "$work/nowhere/MPCORB.DAT" --out "$out"
  expect_status 2; expect_err "Orbit file unreadable: $work/nowhere/MPCORB.DAT" ;;
no_field_centre)
  # The simulated headers carry OBJCTRA/OBJCTDEC; without them nothing gives the centre.
  mkdir -p "$work/plain"
  cat >"$work/plain.scn" <<'SCN'
name = plain
width = 200
height = 150
frames = 2
pointing_hint = none
SCN
  "$sim" "$work/plain.scn" "$work/plain" >/dev/null || fail "orvane-sim failed"
  run "$work/plain/frame_01.fits" "$work/plain/frame_02.fits" "$work/plain/catalog.tsv" --out "$out"
  expect_status 2; expect_err "Enter the field centre" ;;
reduce)
  run -c "$data/cli.cfg" "${images[@]}" --catalog "$data/catalog.tsv" "${centre[@]}" --out "$out" --designation CLI1
  expect_status 0
  expect_file "$out/results.json"; expect_file "$out/run.log"
  for i in 01 02 03; do expect_file "$out/detections_$i.json"; done
  grep -q '"frames":\[' "$out/results.json" || fail "results document without frames"
  grep -q '"type":"R"' "$out/detections_01.json" || fail "no reference star in the detections list"
  [ "$(grep -c ' references, rms ' "$out/run.log")" -eq 3 ] || fail "run log lacks a plate line per image"
  expect_out "image 1: "; expect_out "image 3: "; expect_out "solved"
  expect_err "Reducing the plates"
  # The data set's asteroid, on all three images.
  grep -qE '^  [0-9]+  .*"/min  PA [0-9]+  mag [0-9.]+  images 1 2 3$' "$out.stdout" || fail "mover C1 not listed"
  grep -q '"meas":\[{' "$out/results.json" || fail "results document without mover measurements" ;;
header_hints)
  # Field centre, focal length and pixel size from the headers only (the catalogue depth
  # and the aperture of the data set's configuration given as single settings).
  run "${images[@]}" "$data/catalog.tsv" -s catalog_faint_mag=19.5 -s aperture_radius=7 --out "$out"
  expect_status 0; expect_err "OBJCTRA/OBJCTDEC"; expect_err "focal length"
  [ "$(grep -c ' references, rms ' "$out/run.log")" -eq 3 ] || fail "plates not solved from header hints" ;;
wrong_centre)
  run "$data/cli.cfg" "${images[@]}" "$data/catalog.tsv" --ra "6 00 00" --dec "-30 00 00" --out "$out"
  expect_status 1; expect_err "No plate solved"
  [ -e "$out/run.log" ] || fail "no run log"; expect_file "$out/detections_01.json"
  grep -q ' references, rms ' "$out/run.log" && fail "a plate was reported solved"
  true ;;
example)
  example_cfg=$(dirname "$cli")/assets/example/example.cfg
  if [ ! -f "$example_cfg" ]; then
    run --example --out "$out"; expect_status 2; expect_err "Example files not found: "
  else
    run --example --out "$out"; expect_status 0; expect_file "$out/results.json"
    expect_out "solved"
    # The example's asteroid A1 on all four images.
    grep -qE '^  [0-9]+  .*  0\.5[0-9]"/min  PA 25[0-9]  mag 1[67]\.[0-9]  images 1 2 3 4$' "$out.stdout" ||
      fail "asteroid A1 not found on all four images"
  fi ;;
*) echo "unknown case $case_name"; exit 1 ;;
esac
echo "ok ($case_name)"
