// orvane_sim: a sky simulator with ground truth.
//
// Turns a small scenario (key = value text) into a deterministic data set: 16-bit exposures
// with FITS header cards, a reference catalogue in the VizieR tab-separated layout of Gaia DR3,
// the truth (exact pixel and sky position and flux of every star and mover at mid-exposure,
// and the plate mapping used) and an Orvane configuration file. Everything is made in memory
// by `simulate`; `write_dataset` puts it on disk. Standard library only.
//
// Typical use in a test:
//
//     orvane::sim::Scenario sc = orvane::sim::load_scenario(orvane::sim::scenario_path("ordinary"));
//     sc.noise = false;                          // or edit any field directly
//     orvane::sim::DataSet ds = orvane::sim::simulate(sc);
//     const auto& f = ds.frames[0];              // f.pixels, f.width, f.height, f.jd_mid
//     for (const auto& s : f.stars) { /* s.x, s.y, s.ra, s.dec, s.flux ... */ }
//     double x, y; f.plate.sky_to_pixel(ra, dec, x, y);
//     orvane::sim::write_dataset(ds, dir);       // frame_01.fits ..., catalog.tsv, truth.json, <name>.cfg
//
// Conventions (the engine's): pixel coordinates are zero-based with pixel centres at integer
// coordinates, x along a row, y the row index in file order (row 0 is the first row stored);
// sky positions in degrees; standard coordinates (xi, eta) in arcsec, xi towards east, eta
// towards north; times are Julian Dates (UTC); fluxes are total ADU above the background.
//
// ---------------------------------------------------------------------------------------------
// Scenario file: one "key = value" per line; blank lines and lines starting with '#' or ';'
// are ignored; text after " #" is a comment. Unknown keys and bad values are errors. Keys:
//
//  name                  data set name (file name of the .cfg: <name>.cfg)         "sim"
//  seed                  random seed (unsigned integer); same seed = same data set  1
//  title                 free text written to the headers (OBJECT card)             "Simulated field"
// Geometry and optics
//  width, height         image size in pixels                                       800, 600
//  ra, dec               nominal field centre: degrees, or sexagesimal "h m s" /
//                        "d m s" (blanks or colons; RA then in hours)               180, +2
//  focal_length_mm       effective focal length                                     2450
//  pixel_um              pixel width in micrometres (after binning)                 7.52
//  pixel_height_um       pixel height in micrometres (default: pixel_um)            = pixel_um
//  aperture_m            telescope aperture (only written to .cfg and headers)      0.35
//  telescope             telescope description for the headers                      "0.35 m f/7 reflector"
//  rotation_deg          position angle of the +y pixel axis, degrees east of north 0
//  mirror                0/1: 1 gives the mirror image (parity flipped in x)        0
//  distortion_k3         radial third-order distortion: displacement in pixels at
//                        the image corner (positive = pincushion)                   0
//  distortion_x,         seven coefficients (pixels) of the terms u², uv, v², u³,
//  distortion_y          u²v, uv², v³ added to x and y; u, v are the undistorted
//                        offsets from the image centre divided by the half diagonal all 0
//  pointing_jitter_arcsec  per-frame random pointing offset, sigma per axis (arcsec) 0
//  pointing_drift_arcsec   "dxi deta": pointing change per frame (arcsec)            0 0
// Time
//  date                  start of the first exposure, "YYYY-MM-DDThh:mm:ss[.sss]"  2026-03-18T01:00:00
//  frames                number of exposures                                        4
//  exposure_s            exposure time (s)                                          60
//  interval_s            start-to-start interval (s)                                240
//  header_time           instant DATE-OBS marks: start | middle | end               start
//  time_keywords         date-obs (DATE-OBS with T) | date-time-obs (DATE-OBS date
//                        + TIME-OBS) | mjd-obs (MJD-OBS only) | none                date-obs
// Detector and sky
//  psf                   gaussian | moffat                                          gaussian
//  fwhm_arcsec           seeing FWHM (arcsec)                                       2.8
//  moffat_beta           Moffat beta                                                2.5
//  sky_adu               sky level per pixel for the whole exposure (ADU)          300
//  sky_gradient_x,       change of the sky level across the full width / height
//  sky_gradient_y        (ADU, linear, zero at the centre)                          0, 0
//  bias_adu              pedestal added to every pixel (ADU)                        100
//  gain                  e-/ADU                                                     1.2
//  read_noise_e          read noise (electrons rms)                                 3
//  noise                 0/1: Poisson and read noise                                1
//  saturation_adu        pixel values are clipped here (ADU, at most 65535)         60000
//  zero_point            magnitude giving 1 ADU per second                          22.7
//  color_term            instrumental mag = RPmag + color_term × (BP−RP)            0
//  hot_pixels            number of hot pixels (same in every frame)                 0
//  cosmic_rays           cosmic-ray hits per frame                                  0
// Stars and catalogue
//  star_density          stars per arcmin² down to star_faint_mag (RP)             1.0
//  star_bright_mag       brightest star (RP)                                        10
//  star_faint_mag        faintest star (RP)                                         20
//  mag_slope             d log10 N / dm of the star counts                          0.32
//  bright_stars          extra stars of star_bright_mag ... +2.5 placed on the image
//                        (e.g. to have saturated stars in a small field)            0
//  catalog_faint_mag     faintest star written to the catalogue (RP)                19.5
//  catalog_margin_arcmin catalogue box extends this far beyond the image            2
//  catalog_error_scale   multiplies the stated and the actual catalogue errors      1
//  pm_sigma_mas          proper-motion dispersion (mas/yr per axis)                 6
//  high_pm_fraction      fraction of stars with 50–300 mas/yr                       0.01
//  ruwe_fraction         fraction of stars with RUWE 1.5–8 (true position off by
//                        a further 15 mas × (RUWE − 1) per axis)                    0.03
//  no_pm_fraction        fraction of stars fainter than 19 without pm/parallax       0
// Movers (repeat the line for each): tokens "key value" separated by blanks
//  mover = name A1 mag 17.0 rate 0.5 pa 250 x 0.45 y 0.55
//        rate in arcsec/min, pa in degrees east of north; the position at mid-exposure of
//        the first frame is given either as x, y (pixel fx·(width−1), fy·(height−1) on the
//        nominal plate) or as ra, dec (degrees). mag is on the catalogue's RP scale.
//        Defaults: name moverN, mag 17, rate 0.5, pa 270, x 0.5, y 0.5.
//        "orbit D" (AU): instead of moving straight, the mover follows the two-body orbit that
//        has this distance from the Earth's centre, this place and this motion at the first
//        frame (and no motion along the line of sight relative to the Sun); the orbit goes, in the MPCORB.DAT layout, to
//        "simulated_mpcorb.dat" with the readable name "<name> (simulated)", and the .cfg
//        names that file in `example_orbits`. The name must then fit in 7 characters.
// Output
//  bitpix                16 (with bzero) | 8 | 32 | -32 | -64                       16
//  bzero                 BZERO written with BITPIX 16                               32768
//  pointing_hint         objct (OBJCTRA/OBJCTDEC) | crval (CTYPE, CRVAL1/2) | none  objct
//  header_gain           0/1: write GAIN in the headers (else into the .cfg)        1
//  header_optics         0/1: write FOCALLEN, XPIXSZ, YPIXSZ                        1
//  file_prefix           image file names: <prefix>01.<file_extension> ...          frame_
//  file_extension        fits | fit | fts                                           fits
//  catalog_file          catalogue file name                                        catalog.tsv
//  keep_model            0/1: keep the noise-free model of each frame in memory     0
//
// Notes: BITPIX 8 is written with BSCALE 257 (coarse steps); BITPIX 16 with bzero 0 clips at
// 32767. The .cfg sets `saturation` one ADU below saturation_adu, so clipped pixels count as
// saturated. Pixel values are rounded to whole ADU, so with noise off the faint wings of a
// source (below half an ADU) vanish. The catalogue positions are those of epoch 2000.0, so the
// engine's reader carries them to the observation epoch with the catalogue proper motions.
// ---------------------------------------------------------------------------------------------
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orvane::sim {

// Two-body orbit of a mover (MPCORB.DAT fields at the precision of its columns): angles in
// degrees, ecliptic and equinox J2000; epoch a TT Julian date.
struct SimOrbit {
    double epoch = 0.0, M0 = 0.0, peri = 0.0, node = 0.0, incl = 0.0, e = 0.0, n = 0.0, a = 0.0;
    double H = 0.0;
};

struct MoverSpec {
    std::string name;
    double mag = 17.0;            // RP-scale magnitude
    double rate = 0.5;            // arcsec per minute
    double pa = 270.0;            // degrees east of north
    bool use_sky = false;         // true: ra/dec given, else fx/fy
    double fx = 0.5, fy = 0.5;    // fraction of width/height at mid-exposure of frame 1
    double ra = 0.0, dec = 0.0;   // degrees at mid-exposure of frame 1
    double orbit_distance = 0.0;  // AU from the Earth; > 0: follows a two-body orbit
    SimOrbit orbit;               // filled by simulate() when orbit_distance > 0
};

struct Scenario {
    std::string name = "sim";
    uint64_t seed = 1;
    std::string title = "Simulated field";
    int width = 800, height = 600;
    double ra = 180.0, dec = 2.0;
    double focal_length_mm = 2450.0;
    double pixel_um = 7.52;
    double pixel_height_um = 0.0;  // 0 = pixel_um
    double aperture_m = 0.35;
    std::string telescope = "0.35 m f/7 reflector";
    double rotation_deg = 0.0;
    bool mirror = false;
    double distortion_k3 = 0.0;
    std::array<double, 7> distortion_x{};
    std::array<double, 7> distortion_y{};
    double pointing_jitter_arcsec = 0.0;
    double pointing_drift_xi = 0.0, pointing_drift_eta = 0.0;

    std::string date = "2026-03-18T01:00:00";
    int frames = 4;
    double exposure_s = 60.0;
    double interval_s = 240.0;
    std::string header_time = "start";
    std::string time_keywords = "date-obs";

    std::string psf = "gaussian";
    double fwhm_arcsec = 2.8;
    double moffat_beta = 2.5;
    double sky_adu = 300.0;
    double sky_gradient_x = 0.0, sky_gradient_y = 0.0;
    double bias_adu = 100.0;
    double gain = 1.2;
    double read_noise_e = 3.0;
    bool noise = true;
    double saturation_adu = 60000.0;
    double zero_point = 22.7;
    double color_term = 0.0;
    int hot_pixels = 0;
    int cosmic_rays = 0;

    double star_density = 1.0;
    double star_bright_mag = 10.0;
    double star_faint_mag = 20.0;
    double mag_slope = 0.32;
    int bright_stars = 0;
    double catalog_faint_mag = 19.5;
    double catalog_margin_arcmin = 2.0;
    double catalog_error_scale = 1.0;
    double pm_sigma_mas = 6.0;
    double high_pm_fraction = 0.01;
    double ruwe_fraction = 0.03;
    double no_pm_fraction = 0.0;

    std::vector<MoverSpec> movers;

    int bitpix = 16;
    double bzero = 32768.0;
    std::string pointing_hint = "objct";
    bool header_gain = true;
    bool header_optics = true;
    std::string file_prefix = "frame_";
    std::string file_extension = "fits";
    std::string catalog_file = "catalog.tsv";
    bool keep_model = false;

    double scale_x() const;  // arcsec per pixel
    double scale_y() const;
    double fwhm_px() const;  // FWHM in pixels (mean of the two scales)
};

// Parses scenario text (starting from the defaults above); throws std::runtime_error
// naming the line for an unknown key or a bad value.
Scenario parse_scenario(const std::string& text);
// Reads and parses a scenario file; throws std::runtime_error when it cannot be read.
Scenario load_scenario(const std::string& path);
// Path of a named scenario shipped in tools/scenarios (e.g. "ordinary" -> .../ordinary.scn).
std::string scenario_path(const std::string& name);
// Names of the shipped CI scenarios (not the large benchmark one).
std::vector<std::string> ci_scenarios();

// Gnomonic projection about (ra0, dec0), degrees <-> arcsec. sky_to_standard returns false
// for points 90 degrees or more from the tangent point.
bool sky_to_standard(double ra0, double dec0, double ra, double dec, double& xi, double& eta);
void standard_to_sky(double ra0, double dec0, double xi, double eta, double& ra, double& dec);

// The true mapping between sky and pixel of one frame:
//   (ra, dec) -> (xi, eta) gnomonic about (ra0, dec0), arcsec
//   -> (p, q) = undistorted offsets from (cx, cy) in pixels:
//        p·scale_x = -xi·cos(rot) + eta·sin(rot)   (mirror: the sign of p flipped)
//        q·scale_y =  xi·sin(rot) + eta·cos(rot)
//   -> x = cx + p + dx(u, v), y = cy + q + dy(u, v) with u = p / norm_radius, v = q / norm_radius,
//      dx = k3·u·(u²+v²) + Σ distortion_x[i]·term_i, terms u², uv, v², u³, u²v, uv², v³ (dy alike).
struct PlateModel {
    double ra0 = 0.0, dec0 = 0.0;    // tangent point (degrees), projects onto (cx, cy)
    double scale_x = 1.0, scale_y = 1.0;  // arcsec per pixel
    double rotation_deg = 0.0;
    bool mirror = false;
    double cx = 0.0, cy = 0.0;       // pixel of the tangent point (the image centre)
    double norm_radius = 1.0;        // half diagonal (pixels)
    double k3 = 0.0;
    std::array<double, 7> dist_x{};
    std::array<double, 7> dist_y{};

    // Returns false when the point lies 90 degrees or more from the tangent point.
    bool sky_to_pixel(double ra, double dec, double& x, double& y) const;
    void pixel_to_sky(double x, double y, double& ra, double& dec) const;
    void standard_to_pixel(double xi, double eta, double& x, double& y) const;
    void pixel_to_standard(double x, double y, double& xi, double& eta) const;
};

// One catalogue star (one row of the catalogue file when in_catalog).
struct CatalogStar {
    int index = 0;                 // position in DataSet::stars
    int row = -1;                  // data row in the catalogue file (0-based), -1 when not written
    bool in_catalog = false;
    // As written (VizieR RAJ2000/DEJ2000: the catalogue position at epoch 2000.0).
    double ra2000 = 0.0, dec2000 = 0.0;
    double pmra = 0.0, pmdec = 0.0;   // mas/yr (pmRA includes cos dec); NaN when has_pm is false
    bool has_pm = true;
    double plx = 0.0;                 // mas
    double gmag = 0.0, bpmag = 0.0, rpmag = 0.0;
    double e_ra = 0.0, e_dec = 0.0;   // mas at epoch 2016.0
    double e_pmra = 0.0, e_pmdec = 0.0;  // mas/yr
    double ruwe = 1.0;
    // Truth: position at epoch 2016.0 and proper motion.
    double true_ra2016 = 0.0, true_dec2016 = 0.0;
    double true_pmra = 0.0, true_pmdec = 0.0;  // mas/yr
    // Catalogue position at epoch 2016.0 (before being carried back to 2000.0).
    double cat_ra2016 = 0.0, cat_dec2016 = 0.0;

    // True and catalogue positions (degrees) at an epoch in Julian years.
    void true_position(double epoch, double& ra, double& dec) const;
    void catalog_position(double epoch, double& ra, double& dec) const;
};

// A star or mover as it is in one frame, at mid-exposure.
struct SourceTruth {
    int index = 0;        // star: DataSet::stars index; mover: DataSet::movers index
    double x = 0.0, y = 0.0;
    double ra = 0.0, dec = 0.0;
    double mag = 0.0;     // RP-scale magnitude
    double flux = 0.0;    // total ADU above the background in this exposure
    double peak = 0.0;    // highest model pixel above the background (ADU)
    bool saturated = false;  // some model pixel reaches saturation_adu
    // Movers only: positions at the start and end of the exposure and the trail length.
    double x_start = 0.0, y_start = 0.0, x_end = 0.0, y_end = 0.0;
    double trail_px = 0.0;
    // Stars only: the catalogue position carried to this frame's epoch as the engine's reader
    // does; NaN when the star is not in the catalogue file (or for a mover).
    double cat_ra = std::numeric_limits<double>::quiet_NaN();
    double cat_dec = std::numeric_limits<double>::quiet_NaN();
};

struct CosmicRay {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;  // track ends (pixels)
    double electrons = 0.0;  // total charge deposited along the track
};

struct HotPixel {
    int x = 0, y = 0;
    double adu = 0.0;  // added to every frame
};

struct SimFrame {
    std::string file_name;              // e.g. frame_01.fits
    int width = 0, height = 0;
    std::vector<uint16_t> pixels;       // width*height, row after row
    std::vector<float> model;           // noise-free ADU: bias + sky + stars + movers, without
                                        // hot pixels and cosmic rays (keep_model only)
    std::vector<std::string> header;    // descriptive 80-character cards; the FITS writer puts
                                        // SIMPLE, BITPIX, NAXIS*, BZERO, BSCALE before them
                                        // and END after them
    double jd_start = 0.0, jd_mid = 0.0;  // jd_mid is what the engine derives from the header
    double exposure_s = 0.0;
    double epoch = 0.0;                 // Julian year at mid-exposure
    PlateModel plate;
    std::vector<SourceTruth> stars;     // stars whose true position is on the image
    std::vector<SourceTruth> movers;    // every mover (also when off the image)
    std::vector<CosmicRay> cosmic_rays;
    double sky_level(double x, double y) const;  // ADU above bias
    double sky_adu = 0.0, sky_gradient_x = 0.0, sky_gradient_y = 0.0;
};

struct DataSet {
    Scenario scenario;
    std::vector<CatalogStar> stars;     // every simulated star (catalogue or not)
    std::vector<MoverSpec> movers;      // as resolved (ra/dec filled in, use_sky true)
    std::vector<HotPixel> hot_pixels;
    std::vector<SimFrame> frames;
    int catalog_rows = 0;
};

// Builds the whole data set in memory. Deterministic for a given scenario (seed included).
DataSet simulate(const Scenario& sc);

// Writers. write_dataset creates dir (and parents) and writes the images, the catalogue,
// "truth.json" and "<name>.cfg"; throws std::runtime_error when a file cannot be written.
void write_dataset(const DataSet& ds, const std::string& dir);
std::vector<uint8_t> fits_bytes(const SimFrame& f, int bitpix, double bzero);
std::string catalog_tsv(const DataSet& ds);
std::string truth_json(const DataSet& ds);
std::string config_text(const DataSet& ds);

// Expected signal-to-noise ratio of a PSF-fitted point source (or of a trail of trail_px
// pixels) of RP magnitude mag in one exposure of the scenario: S / sqrt(S + n·(sky + rn²)),
// with the effective noise area n of the PSF (widened along the trail); electrons.
double expected_snr(const Scenario& sc, double mag, double trail_px = 0.0);

// Orbit movers: the orbit through the mover's place and motion (ra, dec, rate, pa resolved)
// at a UTC Julian date; its geocentric astrometric place (degrees) at a UTC Julian date; its
// MPCORB.DAT line. Throw std::runtime_error when no bound orbit fits.
SimOrbit fit_orbit(const MoverSpec& m, double jd_utc);
void orbit_sky(const SimOrbit& o, double jd_utc, double& ra, double& dec);
std::string mpcorb_line(const MoverSpec& m);
// The MPCORB.DAT text of every orbit mover ("" when there is none).
std::string orbits_text(const DataSet& ds);

// Julian Date of a calendar date and time of day in seconds (the engine's formula).
double julian_date(int year, int month, int day, double seconds);

}  // namespace orvane::sim
