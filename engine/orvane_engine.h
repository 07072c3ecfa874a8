/* Orvane measuring engine: the flat C interface over one session handle.
 *
 * Conventions of every function below:
 *
 * - The first argument is the session (but for engine_create, engine_version and
 *   engine_settings_schema). A null session is accepted and gives the function's failure
 *   value: 0, -1, "" or "[]" (or nothing for a function without a result).
 * - No function lets an exception escape; failure is reported by the return value only.
 *   engine_run alone also writes an error document.
 * - Units: sky positions are right ascension and declination in degrees (J2000/ICRS, as
 *   the reference catalogue gives them); pixel positions are zero-based columns x and rows
 *   y of the image as loaded (after any mirroring), with pixel centres at whole numbers;
 *   times are Julian Dates in UTC; angles on the sky are arcseconds unless a name says
 *   otherwise.
 * - Indices: an image index counts the image paths in the order added (from 0); a frame
 *   index counts the frames of the last run (same order as the image paths, then any
 *   stacked frames); a mover index counts the automatic movers of the last run first and
 *   then the manual movers (with nauto automatic movers, index k >= nauto names manual
 *   mover k - nauto).
 * - Returned text is owned by the engine: either a static string or a buffer of the
 *   session that stays valid until the next call that rewrites the same buffer, or until
 *   engine_destroy. Copy what you keep. The session's buffers are: the JSON buffer
 *   (results or error document), the report buffer, the setting buffer, the header
 *   buffer, the query buffer (shared by engine_catalog_plan and engine_gaia_url), the
 *   frame-identification buffer, and one buffer shared by engine_identify_position and
 *   engine_detections_json (a call of either invalidates the text the other returned).
 * - The results-valid flag gates every function that reads the results of a run. It is
 *   cleared when a run starts, when a run fails and by engine_clear_images, and set at the
 *   end of a successful run.
 * - Threads: the engine starts none and takes no locks. One session must not be used by
 *   two threads at once.
 *
 * Calling order of a typical program: engine_create; settings (engine_set_setting,
 * engine_load_config); inputs (engine_clear_images, engine_add_image, engine_set_dark,
 * engine_set_flat); engine_run; reading and editing the results; engine_report;
 * engine_destroy. */
#ifndef ORVANE_ENGINE_H
#define ORVANE_ENGINE_H

#if defined(_WIN32)
#define ORVANE_API __declspec(dllexport)
#else
#define ORVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Session Session;

/* Out record of engine_measure_at: twelve doubles in this order. */
typedef struct PointMeasurement {
    double ra;          /* degrees, through the frame's plate solution */
    double dec;         /* degrees */
    double mag;         /* zero point - 2.5 log10(flux); NaN when flux <= 0 */
    double peak_snr;    /* peak amplitude over the background noise */
    double fwhm_arcsec; /* FWHM in pixels times the square root of the plate's pixel area */
    double x;           /* measured centre, pixels */
    double y;
    double fit_rms;     /* PSF fit rms relative to its amplitude; 1.0 when not fitted */
    double flux;        /* background-subtracted aperture flux, ADU */
    double snr;         /* signal-to-noise ratio of the flux */
    double dxi;         /* measured minus catalogue position of the matched reference star,
                           arcsec towards east; the frame's fit rms in xi when no matched
                           reference lies within 0.5 px of the measured centre */
    double deta;        /* the same towards north (or the fit rms in eta) */
} PointMeasurement;

/* ---- Lifecycle, settings and inputs ------------------------------------------------- */

/* Creates a session with the default settings, no images and no results.
 * Returns the new handle, owned by the caller until engine_destroy; null when it cannot
 * be created. */
ORVANE_API Session* engine_create(void);

/* Frees the session and everything it owns; every text it returned becomes invalid.
 * A null session is ignored. */
ORVANE_API void engine_destroy(Session* s);

/* The engine's version, "0.2.1": a static string. */
ORVANE_API const char* engine_version(void);

/* Sets the setting `key` to the text `value` (inserted or replaced; every value is text,
 * numbers are read from it when a stage runs). A null session, key or value changes
 * nothing. */
ORVANE_API void engine_set_setting(Session* s, const char* key, const char* value);

/* The text of the setting `key`, "" when the key is not set. The text lives in the
 * setting buffer. A null session or key returns the static "". */
ORVANE_API const char* engine_get_setting(Session* s, const char* key);

/* Reads a configuration file of key=value lines into the settings (lines starting with
 * ";", "#" or "[" are skipped). A file that cannot be opened, a null session or a null
 * path changes nothing. */
ORVANE_API void engine_load_config(Session* s, const char* path);

/* The settings schema document (JSON): the groups and every setting with its group, type,
 * labels and default. Built once per process and cached; the text lives until the process
 * ends. */
ORVANE_API const char* engine_settings_schema(void);

/* Appends `path` to the image list; the file is neither opened nor checked here.
 * Returns the new number of images; 0 for a null session or path. */
ORVANE_API int engine_add_image(Session* s, const char* path);

/* Empties the image list and clears the results-valid flag: the frames, movers and
 * document of an earlier run stay in memory but no gated function reaches them until the
 * next successful run. */
ORVANE_API void engine_clear_images(Session* s);

/* Number of images added; 0 for a null session. */
ORVANE_API int engine_image_count(Session* s);

/* Chooses the dark frame subtracted from every image of the next runs. A null or empty
 * path forgets the dark frame and returns 1. Otherwise the file is read (without
 * mirroring): when it reads with a width of at least 1 its path is kept and 1 returned;
 * when it does not, 0 is returned and the previous dark frame stays. 0 for a null
 * session. */
ORVANE_API int engine_set_dark(Session* s, const char* path);

/* The same for the flat field. */
ORVANE_API int engine_set_flat(Session* s, const char* path);

/* The header of image `image`: FITS cards or SBIG header lines, one per line. The text
 * lives in the header buffer. An index out of range (or a file that cannot be read)
 * empties the buffer and returns ""; a null session returns the static "". */
ORVANE_API const char* engine_image_header(Session* s, int image);

/* Mid-exposure Julian Date (UTC) of image `image`, with every time setting and the
 * image's time override applied; the file is read, without the dark and flat frames.
 * 0 for a null session, an index out of range or a file that cannot be read. */
ORVANE_API double engine_image_time(Session* s, int image);

/* Overrides the time of image `image` (by its path) with the Julian Date `jd`, from the
 * next run on; `jd` 0 removes the override, a value that is not finite is ignored. A null
 * session or an index out of range changes nothing. */
ORVANE_API void engine_set_image_time(Session* s, int image, double jd);

/* ---- Run and results ---------------------------------------------------------------- */

/* Reduces the images: loads and times every image, reads the catalogue file at the
 * epoch of the images, detects and measures the sources, solves the plates and searches
 * for movers.
 *   catalog_path  reference catalogue file (VizieR tab-separated or fixed-width table);
 *                 null reads as ""
 *   field_ra      field centre right ascension: "h m s" (hours) or decimal degrees
 *   field_dec     field centre declination: "d m s" or decimal degrees (a null or
 *                 numberless text reads as 0)
 *   designation   designation every automatic mover starts with (null reads as "")
 * Every run first drops the previous manual movers, notes and exclusions.
 * Returns the number of automatic movers (0 or more) on success, with the results
 * document in the JSON buffer and the results valid. Returns -1 on failure with the
 * error document in the JSON buffer: one compact JSON object {"error","code"[,"detail"]}
 * whose code is "no_images" (the image list is empty), "image_unreadable" (detail: the
 * first image, in list order, that cannot be read), "catalog_empty" (fewer than 3
 * catalogue stars), "cancelled" (stopped by engine_set_cancel) or "internal" (detail:
 * the message of a standard exception raised by the run). An exception that is not a
 * standard one returns -1 and leaves the JSON buffer empty. A null session returns -1 and writes no document. */
ORVANE_API int engine_run(Session* s, const char* catalog_path, const char* field_ra,
                          const char* field_dec, const char* designation);

/* Asks a run to stop (stop non-zero) or clears that request (0). The one function that may
 * be called from another thread while engine_run runs: the run checks the request between
 * images and inside its long loops, and then returns -1 with the error document
 * {"error":"Run cancelled","code":"cancelled"}, nothing of it installed and the results
 * not valid (as after any failed run). The request stays until it is cleared: a run
 * started while it is set stops at once. */
ORVANE_API void engine_set_cancel(Session* s, int stop);

/* The JSON buffer: the results document after a successful run or an edit, the error
 * document after a failed run, "" before any run. A null session returns the static "". */
ORVANE_API const char* engine_last_json(Session* s);

/* Number of frames of the last run (stacked frames included); 0 unless results are
 * valid. */
ORVANE_API int engine_frame_count(Session* s);

/* Writes the frame's width and height in pixels. Returns 1, or 0 (writing nothing) when
 * results are not valid, the index is out of range or an out pointer is null. */
ORVANE_API int engine_frame_size(Session* s, int frame, int* width, int* height);

/* Fills `rgba` (width x height x 4 bytes, row after row) with an 8-bit grey preview of
 * the frame: black a little below the median, white at the 99.5th percentile, square-root
 * curve, alpha 255. Does nothing when results are not valid, the index is out of range,
 * the buffer is null or the frame has no pixels. */
ORVANE_API void engine_frame_rgba(Session* s, int frame, unsigned char* rgba);

/* Sky position (degrees) of pixel (x, y) through the frame's plate solution.
 * Returns 1, or 0 (writing nothing) unless results are valid, the index is in range, the
 * frame is solved and both out pointers are given. */
ORVANE_API int engine_pixel_to_sky(Session* s, int frame, double x, double y, double* ra,
                                   double* dec);

/* Pixel of the sky position (ra, dec) on a solved frame: the inverse of the plate
 * solution, refined by Newton steps. Same preconditions as engine_pixel_to_sky; 0 also
 * when the linear part of the solution is singular, the position lies 90 degrees or more
 * from the plate's tangent point, or the result is not finite. */
ORVANE_API int engine_sky_to_pixel(Session* s, int frame, double ra, double dec, double* x,
                                   double* y);

/* engine_pixel_to_sky at (width / 2, height / 2). Same preconditions. */
ORVANE_API int engine_frame_center(Session* s, int frame, double* ra, double* dec);

/* The detection list of one frame as a JSON array. The text lives in the buffer shared
 * with engine_identify_position. "[]" when results are not valid, the index is out of
 * range or the list cannot be built; a null session returns the static "[]". */
ORVANE_API const char* engine_detections_json(Session* s, int frame);

/* An observation report of the report movers (every mover with its excluded
 * measurements dropped and its note overrides applied): kind 0 the ADES PSV report,
 * kind 1 the photometric report, any other kind the MPC 80-column report. The text lives
 * in the report buffer. "" when results are not valid, the session is null or the report
 * cannot be built. */
ORVANE_API const char* engine_report(Session* s, int kind);

/* ---- Edits after a run: each that changes something rebuilds the results document ---- */

/* Sets the designation of mover `mover` (automatic or manual; null text reads as "").
 * Needs valid results; an index out of range sets nothing but the document is still
 * rebuilt. */
ORVANE_API void engine_set_designation(Session* s, int mover, const char* text);

/* Stores `text` (null as "") as the note of mover `mover` on frame `frame`; its first
 * character is the MPC note of the 80-column report. The mover index must name an
 * existing mover, else nothing happens; results need not be valid (the document is
 * rebuilt only when they are). Notes are dropped by the next run. */
ORVANE_API void engine_set_note(Session* s, int mover, int frame, const char* text);

/* Stores flag != 0 as the exclusion of mover `mover` on frame `frame`: an excluded
 * measurement is left out of the reports. Same index rule as engine_set_note. */
ORVANE_API void engine_set_excluded(Session* s, int mover, int frame, int flag);

/* Measures the source nearest to pixel (x, y) on a solved frame (the nearest local
 * maximum within the aperture radius that reaches a tenth of the brightest one around it)
 * and fills *out. Returns 1, or 0 (leaving *out
 * alone) unless results are valid, the index is in range, the frame is solved, `out` is
 * given and a source is measured there. */
ORVANE_API int engine_measure_at(Session* s, int frame, double x, double y,
                                 PointMeasurement* out);

/* Measures at (x, y) like engine_measure_at and adds the measurement to a mover: with
 * `mover` -1 (any negative value) to a new manual mover named after the last run's
 * designation; otherwise to mover `mover` (automatic or manual), replacing its
 * measurement on the same frame. A measurement on a stacked frame carries the note "K".
 * The measurements stay sorted by time; a manual mover's rate and position angle follow
 * from its first and last measurements.
 * Returns the mover index used (at least nauto for a manual mover), or -1 when the
 * session is null, the index names no mover or the measurement fails; nothing changes
 * then. */
ORVANE_API int engine_add_manual(Session* s, int mover, int frame, double x, double y);

/* ---- Catalogue queries, display, plates, stacking and identification ----------------- */

/* The Gaia DR3 request (an HTTPS address of the primary VizieR mirror) for the field
 * centre texts (read as by engine_run), a box from the first image's width and the
 * nominal plate scale plus the pointing margin (30 arcmin when unknown), and the
 * catalog_faint_mag limit. The text lives in the query buffer. "" for a null session. */
ORVANE_API const char* engine_gaia_url(Session* s, const char* field_ra, const char* field_dec);

/* The same request for catalogue kind `kind` (4 UCAC4, 5 CMC-15, 6 PPMXL, 7 Gaia DR3,
 * 8 ATLAS-RefCat2); "" for any other kind or a null session. Query buffer. */
ORVANE_API const char* engine_catalog_plan(Session* s, int kind, const char* field_ra,
                                           const char* field_dec);

/* Fills `rgba` (width x height x 4 bytes) with the frame in grey: the pixel values
 * between the `low_pct` and `high_pct` percentiles stretched linearly (stretch 0),
 * by square root (1) or logarithmically (2), inverted when `invert` is not 0. Does
 * nothing unless results are valid, the index is in range and the buffer is given. */
ORVANE_API void engine_render(Session* s, int frame, double low_pct, double high_pct,
                              int stretch, int invert, unsigned char* rgba);

/* Counts the frame's pixel values between its 0.1 and 99.9 percentiles into `bins`
 * bins of `counts`, and writes that (low, high) range into range[0], range[1] when
 * `range` is given. Returns 1, or 0 unless results are valid, the index is in range,
 * bins >= 1, `counts` is given and the frame has pixels. */
ORVANE_API int engine_histogram(Session* s, int frame, int bins, double* counts,
                                double* range);

/* Writes the frame as a 16-bit FITS file with its time, exposure and, for a solved plate,
 * a TAN (or TAN-SIP) world coordinate system. The file is created or truncated. Returns 1,
 * or 0 when results are not valid, the index is out of range, the path is null or the
 * file cannot be written. */
ORVANE_API int engine_save_fits(Session* s, int frame, const char* path);

/* Stacks the solved frames along a motion of `rate` arcsec per minute towards position
 * angle `pa` (degrees east of north), combined by `mode` (0 sum, 1 mean, 2 median), and
 * appends the result as a stacked frame named "stack(N)". Returns the new frame's index,
 * or -1 when the session is null, no run has completed or no frame is solved. */
ORVANE_API int engine_track_stack(Session* s, double rate, double pa, int mode);

/* Known objects of the loaded orbits within `radius` degrees of (ra, dec) at Julian Date
 * `jd` (UTC), as a JSON array sorted by separation. The text lives in the buffer shared
 * with engine_detections_json. "[]" for a null session. */
ORVANE_API const char* engine_identify_position(Session* s, double jd, double ra, double dec,
                                                double radius);

/* Known objects of the loaded orbits on a solved frame, down to V magnitude `vmag_limit`,
 * as a JSON array sorted by V magnitude (with their pixel positions). The text lives in
 * the frame-identification buffer. "[]" for a null session, before a successful run, for an
 * index out of range or an unsolved frame. */
ORVANE_API const char* engine_identify_frame(Session* s, int frame, double vmag_limit);

/* Replaces the orbit list by the orbits of an MPCORB.DAT file and a COMET.DAT file (an
 * empty or null path, or a file that cannot be opened, adds nothing). Returns the number
 * of orbits held afterwards; 0 for a null session or when loading fails. */
ORVANE_API int engine_load_orbits(Session* s, const char* mpcorb_path, const char* comet_path);

#ifdef __cplusplus
}
#endif

#endif
