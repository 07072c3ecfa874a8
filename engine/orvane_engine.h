/* Orvane measuring engine: the flat C interface over one session handle.
 *
 * Every function (but engine_create, engine_version and engine_settings_schema)
 * takes the session as its first argument, accepts a null handle, never lets an
 * exception escape and reports failure through its return value.
 * Returned text is owned by the engine: a static string or a session buffer
 * that stays valid until the next call that rewrites the same buffer. */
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
    double ra;          /* degrees */
    double dec;         /* degrees */
    double mag;         /* zero point - 2.5 log10(flux); NaN when flux <= 0 */
    double peak_snr;
    double fwhm_arcsec;
    double x;
    double y;
    double fit_rms;
    double flux;
    double snr;
    double dxi;         /* measured minus catalogue, arcsec (or fit rms xi) */
    double deta;        /* measured minus catalogue, arcsec (or fit rms eta) */
} PointMeasurement;

/* Lifecycle, settings and inputs */
ORVANE_API Session* engine_create(void);
ORVANE_API void engine_destroy(Session* s);
ORVANE_API const char* engine_version(void);
ORVANE_API void engine_set_setting(Session* s, const char* key, const char* value);
ORVANE_API const char* engine_get_setting(Session* s, const char* key);
ORVANE_API void engine_load_config(Session* s, const char* path);
ORVANE_API const char* engine_settings_schema(void);
ORVANE_API int engine_add_image(Session* s, const char* path);
ORVANE_API void engine_clear_images(Session* s);
ORVANE_API int engine_image_count(Session* s);
ORVANE_API int engine_set_dark(Session* s, const char* path);
ORVANE_API int engine_set_flat(Session* s, const char* path);
ORVANE_API const char* engine_image_header(Session* s, int image);
ORVANE_API double engine_image_time(Session* s, int image);
ORVANE_API void engine_set_image_time(Session* s, int image, double jd);

/* Run and results */
ORVANE_API int engine_run(Session* s, const char* catalog_path, const char* field_ra,
                          const char* field_dec, const char* designation);
ORVANE_API const char* engine_last_json(Session* s);
ORVANE_API int engine_frame_count(Session* s);
ORVANE_API int engine_frame_size(Session* s, int frame, int* width, int* height);
ORVANE_API void engine_frame_rgba(Session* s, int frame, unsigned char* rgba);
ORVANE_API int engine_pixel_to_sky(Session* s, int frame, double x, double y, double* ra,
                                   double* dec);
ORVANE_API int engine_sky_to_pixel(Session* s, int frame, double ra, double dec, double* x,
                                   double* y);
ORVANE_API int engine_frame_center(Session* s, int frame, double* ra, double* dec);
ORVANE_API const char* engine_detections_json(Session* s, int frame);
ORVANE_API const char* engine_report(Session* s, int kind);

/* Edits after a run */
ORVANE_API void engine_set_designation(Session* s, int mover, const char* text);
ORVANE_API void engine_set_note(Session* s, int mover, int frame, const char* text);
ORVANE_API void engine_set_excluded(Session* s, int mover, int frame, int flag);
ORVANE_API int engine_measure_at(Session* s, int frame, double x, double y,
                                 PointMeasurement* out);
ORVANE_API int engine_add_manual(Session* s, int mover, int frame, double x, double y);

/* Catalogue queries, display, plates, stacking and identification */
ORVANE_API const char* engine_gaia_url(Session* s, const char* field_ra, const char* field_dec);
ORVANE_API const char* engine_catalog_plan(Session* s, int kind, const char* field_ra,
                                           const char* field_dec);
ORVANE_API void engine_render(Session* s, int frame, double low_pct, double high_pct,
                              int stretch, int invert, unsigned char* rgba);
ORVANE_API int engine_histogram(Session* s, int frame, int bins, double* counts,
                                double* range);
ORVANE_API int engine_save_fits(Session* s, int frame, const char* path);
ORVANE_API int engine_track_stack(Session* s, double rate, double pa, int mode);
ORVANE_API const char* engine_identify_position(Session* s, double jd, double ra, double dec,
                                                double radius);
ORVANE_API const char* engine_identify_frame(Session* s, int frame, double vmag_limit);
ORVANE_API int engine_load_orbits(Session* s, const char* mpcorb_path, const char* comet_path);

#ifdef __cplusplus
}
#endif

#endif
