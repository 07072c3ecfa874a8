#!/usr/bin/env bash
# One orvane-cli case: cli_test.sh CASE CLI SIM WORKDIR
# The case "simulate" writes the shared data set into WORKDIR/data and "cleanup" removes
# WORKDIR; every other case reads the data set and writes only into its own folder
# WORKDIR/case_CASE, which is removed when the case ends.
set -u
case_name=$1 cli=$2 sim=$3 work=$4
data=$work/data
own=$work/case_$case_name
out=$own/out
case $case_name in
simulate|cleanup) ;;
*)
  rm -rf "$own"; mkdir -p "$own"
  trap 'rm -rf "$own"' EXIT ;;
esac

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
  # Bad input: exit status 2, and the reader's own reason.
  printf 'not an image at all' >"$own/bad.fits"
  run "$data/cli.cfg" "${images[0]}" "$own/bad.fits" "$data/catalog.tsv" "${centre[@]}" --out "$out"
  expect_status 2; expect_err "Image unreadable: $own/bad.fits — FITS: no END"
  [ -e "$out/results.json" ] && fail "results written after a failed run"
  printf 'SIMPLE' >"$own/bad.st7"
  run "$data/cli.cfg" "$own/bad.st7" "${images[0]}" "$data/catalog.tsv" "${centre[@]}" --out "$out"
  expect_status 2; expect_err "Image unreadable: $own/bad.st7 — SBIG: short file"
  true ;;
save_fits)
  run -c "$data/cli.cfg" "${images[@]}" --catalog "$data/catalog.tsv" "${centre[@]}" --out "$out" --save-fits
  expect_status 0
  for i in 01 02 03; do
    expect_file "$out/frame_${i}_wcs.fits"; expect_err "FITS saved to $out/frame_${i}_wcs.fits"
    fitsverify "$out/frame_${i}_wcs.fits" 2>&1 | grep -qF "0 warning(s) and 0 error(s)" || fail "fitsverify: frame_${i}_wcs.fits"
  done
  head -c 2880 "$out/frame_01_wcs.fits" | grep -q "CTYPE1  = 'RA---TAN" || fail "no world coordinate system"
  ls -A "$out" | grep -q '\.tmp$' && fail "temporary file left behind"
  true ;;
no_catalog)
  run "$data/cli.cfg" "${images[@]}" "${centre[@]}" --out "$out"
  expect_status 2; expect_err "does not download" ;;
empty_catalog)
  : >"$own/empty.tsv"
  run "$data/cli.cfg" "${images[@]}" "$own/empty.tsv" "${centre[@]}" --out "$out"
  expect_status 1; expect_err "Catalogue empty or unreadable: $own/empty.tsv"
  grep -qi "internet" "$out.stderr" && fail "an empty catalogue blamed on the internet"
  true ;;
bad_field_centre)
  # A text without a number would otherwise be read as 0 and point the run elsewhere.
  run "$data/cli.cfg" "${images[@]}" "$data/catalog.tsv" --ra "twelve" --dec "+02 00 00" --out "$out"
  expect_status 2; expect_err "Field centre not understood: right ascension 'twelve'"
  run "$data/cli.cfg" "${images[@]}" "$data/catalog.tsv" --ra "12 00 00" --dec "95" --out "$out"
  expect_status 2; expect_err "Field centre not understood: declination '95'"
  [ -e "$out/results.json" ] && fail "results written for a bad field centre"
  true ;;
missing_orbits)
  run "$data/cli.cfg" "${images[@]}" "$data/catalog.tsv" "${centre[@]}" "$own/nowhere/MPCORB.DAT" --out "$out"
  expect_status 2; expect_err "Orbit file unreadable: $own/nowhere/MPCORB.DAT" ;;
wrong_orbits)
  # A file that holds no orbit (here a catalogue) is refused with the count of its lines.
  cp "$data/catalog.tsv" "$own/MPCORB.DAT"
  run "$data/cli.cfg" "${images[@]}" "$data/catalog.tsv" "${centre[@]}" "$own/MPCORB.DAT" --out "$out"
  expect_status 2; expect_err "lines skipped"; expect_err "No orbit read from $own/MPCORB.DAT" ;;
no_field_centre)
  # The simulated headers carry OBJCTRA/OBJCTDEC; without them nothing gives the centre.
  cat >"$own/plain.scn" <<'SCN'
name = plain
width = 200
height = 150
frames = 2
pointing_hint = none
SCN
  "$sim" "$own/plain.scn" "$own/plain" >/dev/null || fail "orvane-sim failed"
  run "$own/plain/frame_01.fits" "$own/plain/frame_02.fits" "$own/plain/catalog.tsv" --out "$out"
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
  expect_out "Reports written to $out: ADESReport.psv, MPCReport.txt, PhotReport.txt"
  head -1 "$out/ADESReport.psv" | grep -q '^# version=2022' || fail "ADES report without its version line"
  grep -q '^NET Gaia-DR3$' "$out/MPCReport.txt" || fail "80-column report without its NET line"
  tail -1 "$out/PhotReport.txt" | grep -q '^----- end -----' || fail "photometric report without its end line"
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
  # The build puts the example beside the program: every one of its images is solved.
  run --example --out "$out"; expect_status 0; expect_file "$out/results.json"
  [ "$(grep -c '  solved$' "$out.stdout")" -eq 4 ] || fail "not every example image solved"
  expect_out "Moving objects: "
  for f in ADESReport.psv MPCReport.txt PhotReport.txt; do expect_file "$out/$f"; done
  # The example carries the orbits of its simulated asteroids: both are on the plate.
  expect_err "simulated_mpcorb.dat: 2 orbits"
  expect_out "A1 (simulated)"; expect_out "B2 (simulated)"
  # Its asteroid A1 is found on all four images and named from the orbits.
  grep -qE '^  [0-9]+  .*  0\.5[0-9]"/min  PA [0-9]+  mag 1[67]\.[0-9]  images 1 2 3 4  A1 \(simulated\)' "$out.stdout" ||
    fail "asteroid A1 not found on all four images"
  # Its faint asteroid B2 (single-frame SNR about 6) is linked on the images themselves, so
  # the shift-and-stack search that runs after the linking has nothing left to report.
  grep -qE '^  [0-9]+  .*"/min  PA [0-9]+  mag (19|20)\.[0-9]  images( [1-4]){3,4}  B2 \(simulated\)' "$out.stdout" ||
    fail "faint asteroid B2 not found"
  grep -q 'found by stacking' "$out.stdout" && fail "a mover reported as found by stacking"
  grep -qE '^stack: 4 frames, .* 0 trilha\(s\), ' "$out/run.log" || fail "no stack summary line" ;;
faint_mover)
  # The example's field with B2 made fainter (single-frame SNR about 5): linking misses it,
  # the shift-and-stack search finds it, and its line says so.
  cat >"$own/faint.scn" <<'SCN'
name = faint
title = Faint mover field (SIMULATED)
seed = 20260318
width = 1600
height = 1200
ra = 11 42 37.5
dec = +02 47 12
focal_length_mm = 2450
pixel_um = 7.52
aperture_m = 0.35
telescope = 0.35 m f/7 reflector
rotation_deg = 0.7
distortion_k3 = 0.4
pointing_jitter_arcsec = 4
date = 2026-03-18T01:12:30.000
frames = 4
exposure_s = 60
interval_s = 240
psf = moffat
moffat_beta = 3.0
fwhm_arcsec = 2.8
sky_adu = 550
sky_gradient_x = 40
sky_gradient_y = 25
bias_adu = 100
gain = 1.2
read_noise_e = 3
zero_point = 22.7
saturation_adu = 60000
hot_pixels = 30
cosmic_rays = 4
star_density = 1.2
star_bright_mag = 9.5
bright_stars = 2
star_faint_mag = 20.5
catalog_faint_mag = 19.5
mover = name A1 mag 17.0 rate 0.55 pa 290 x 0.38 y 0.57 orbit 2.0
mover = name B2 mag 19.72 rate 0.42 pa 282 x 0.70 y 0.30 orbit 3.0
SCN
  "$sim" "$own/faint.scn" "$own/data" >/dev/null || fail "orvane-sim failed"
  run "$own/data/faint.cfg" "$own"/data/frame_0[1-4].fits "$own/data/catalog.tsv" --out "$out"; expect_status 0
  expect_out "Moving objects: 2"
  grep -qE '^  [0-9]+  .*  0\.5[0-9]"/min  PA [0-9]+  mag 1[67]\.[0-9]  images 1 2 3 4$' "$out.stdout" ||
    fail "asteroid A1 not linked on all four images"
  grep -qE '^  [0-9]+  .*"/min  PA 2[6-9][0-9]  mag (19|20)\.[0-9]  images( [1-4]){3,4}  found by stacking$' "$out.stdout" ||
    fail "faint asteroid not found by stacking"
  grep -qE '^stack: 4 frames, .* 1 trilha\(s\), ' "$out/run.log" || fail "no stack summary line" ;;
example_missing)
  # A copy of the program without the assets folder beside it.
  mkdir -p "$own/bin"; cp "$cli" "$own/bin/orvane-cli"
  cli=$own/bin/orvane-cli
  run --example --out "$out"; expect_status 2
  expect_err "Example files not found: $own/bin/assets/example/example.cfg"
  [ -e "$out" ] && fail "an output folder was made without the example"
  true ;;
cleanup)
  rm -rf "$work" ;;
*) echo "unknown case $case_name"; exit 1 ;;
esac
echo "ok ($case_name)"
