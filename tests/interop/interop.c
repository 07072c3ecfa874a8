/* Drives the engine's flat interface from C through the shared library. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "orvane_engine.h"

/* Each failed CHECK adds one here, so the run goes on and reports every failure; main returns 1
   when any check failed. */
static int failures = 0;

/* The do/while(0) wrapper lets CHECK act as a single statement, even after an unbraced if. */
#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                 \
        }                                                               \
    } while (0)

/* Writes one 80-byte FITS header card. The text is padded with spaces, and anything past 80
   characters is dropped. */
static void put_card(FILE* f, const char* text) {
    char card[80];
    size_t n = strlen(text);
    memset(card, ' ', sizeof card);
    memcpy(card, text, n < 80 ? n : 80);
    fwrite(card, 1, sizeof card, f);
}

/* A 2 x 2 16-bit image taken 2024-03-05 21:10:30.5 UTC with a 60 s exposure. */
static int write_fits(const char* path) {
    FILE* f = fopen(path, "wb");
    int i;
    /* Big-endian 16-bit pixels with the values 10, 20, 30 and 40. */
    static const unsigned char data[8] = {0, 10, 0, 20, 0, 30, 0, 40};
    if (!f) return 0;
    put_card(f, "SIMPLE  = T");
    put_card(f, "BITPIX  = 16");
    put_card(f, "NAXIS   = 2");
    put_card(f, "NAXIS1  = 2");
    put_card(f, "NAXIS2  = 2");
    put_card(f, "DATE-OBS= '2024-03-05T21:10:30.5'");
    put_card(f, "EXPTIME = 60");
    put_card(f, "END");
    /* Eight cards plus 28 blank ones make 36 cards of 80 bytes: one 2880-byte FITS block. */
    for (i = 8; i < 36; ++i) put_card(f, "");
    fwrite(data, 1, sizeof data, f);
    /* Pads the 8 data bytes with zeros to a full 2880-byte block. */
    for (i = (int)sizeof data; i < 2880; ++i) fputc(0, f);
    return fclose(f) == 0;
}

int main(int argc, char** argv) {
    char dir[4096];
    char path[4200];
    Session* s;
    const char* text;
    double jd;

    /* A folder of this process only, under the given one (or the current folder). */
    snprintf(dir, sizeof dir, "%s/interop_c_XXXXXX", argc > 1 ? argv[1] : ".");
    /* mkdtemp replaces XXXXXX with unique characters and creates the folder. */
    if (!mkdtemp(dir)) {
        fprintf(stderr, "cannot make a folder from %s\n", dir);
        return 1;
    }
    snprintf(path, sizeof path, "%s/image.fits", dir);
    if (!write_fits(path)) {
        fprintf(stderr, "cannot write %s\n", path);
        /* rmdir works here because the folder is still empty. */
        rmdir(dir);
        return 1;
    }

    CHECK(strcmp(engine_version(), "0.2.1") == 0);
    text = engine_settings_schema();
    {
        static const char prefix[] = "{\"groups\":[{\"id\":\"camera\"";
        /* Only the start of the schema JSON is compared. */
        CHECK(text && strncmp(text, prefix, strlen(prefix)) == 0);
    }

    s = engine_create();
    CHECK(s != NULL);
    /* The checks that follow need a real session. */
    if (!s) return 1;
    CHECK(strcmp(engine_get_setting(s, "mpc_code"), "XXX") == 0);
    CHECK(strcmp(engine_get_setting(s, "plate_max_rms"), "0.20") == 0);
    engine_set_setting(s, "observer", "J. Doe");
    CHECK(strcmp(engine_get_setting(s, "observer"), "J. Doe") == 0);
    engine_load_config(s, "/nonexistent/file.cfg");
    /* Loading a missing configuration file leaves earlier settings unchanged. */
    CHECK(strcmp(engine_get_setting(s, "observer"), "J. Doe") == 0);

    CHECK(engine_image_count(s) == 0);
    CHECK(engine_add_image(s, path) == 1);
    CHECK(engine_image_count(s) == 1);
    text = engine_image_header(s, 0);
    CHECK(strstr(text, "EXPTIME = 60\n") != NULL);
    /* An index past the last image gives an empty header. */
    CHECK(strcmp(engine_image_header(s, 1), "") == 0);

    /* Start of exposure (the default): mid-exposure is 21:11:00.5, MJD 60374 + 76260.5 s. */
    jd = engine_image_time(s, 0);
    /* By default the result is DATE-OBS plus half the 60 s exposure. DATE-OBS is 21:10:30.5, which
       is 75600 + 600 + 30.5 = 76230.5 s, plus 30 s gives 76260.5 s. That is added to JD 2460374.5,
       midnight of 2024-03-05. */
    CHECK(fabs(jd - (2460374.5 + 76260.5 / 86400.0)) < 1e-8);
    engine_set_setting(s, "time_reference", "1");
    /* With time_reference "1" the result is DATE-OBS itself, 76230.5 s after midnight. */
    CHECK(fabs(engine_image_time(s, 0) - (2460374.5 + 76230.5 / 86400.0)) < 1e-8);
    engine_set_image_time(s, 0, 2451545.0);
    CHECK(engine_image_time(s, 0) == 2451545.0);
    /* Setting 0.0 removes the override, and the time comes from the header again. */
    engine_set_image_time(s, 0, 0.0);
    CHECK(fabs(engine_image_time(s, 0) - (2460374.5 + 76230.5 / 86400.0)) < 1e-8);

    CHECK(engine_set_dark(s, path) == 1);
    CHECK(engine_set_dark(s, "/nonexistent.fits") == 0);
    /* An empty or null path is accepted and returns 1, while a missing file returns 0. */
    CHECK(engine_set_dark(s, "") == 1);
    CHECK(engine_set_flat(s, NULL) == 1);

    /* Null handles and null strings give the failure values. */
    CHECK(engine_add_image(s, NULL) == 0);
    CHECK(engine_add_image(NULL, path) == 0);
    CHECK(engine_image_count(NULL) == 0);
    CHECK(strcmp(engine_get_setting(NULL, "mpc_code"), "") == 0);
    CHECK(strcmp(engine_get_setting(s, NULL), "") == 0);
    CHECK(strcmp(engine_image_header(NULL, 0), "") == 0);
    CHECK(engine_image_time(NULL, 0) == 0.0);
    CHECK(engine_set_dark(NULL, path) == 0);
    CHECK(engine_set_flat(NULL, path) == 0);
    CHECK(engine_run(NULL, "", "", "", "") == -1);
    CHECK(strcmp(engine_last_json(NULL), "") == 0);
    CHECK(strcmp(engine_detections_json(NULL, 0), "[]") == 0);
    /* Void calls given null arguments must just return. */
    engine_set_setting(NULL, "a", "b");
    engine_set_setting(s, NULL, "b");
    engine_set_setting(s, "a", NULL);
    engine_load_config(NULL, path);
    engine_load_config(s, NULL);
    engine_set_image_time(NULL, 0, 1.0);
    engine_clear_images(NULL);
    engine_destroy(NULL);

    engine_clear_images(s);
    CHECK(engine_image_count(s) == 0);
    engine_destroy(s);
    /* The image file is removed first, since rmdir only removes an empty folder. */
    remove(path);
    rmdir(dir);

    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("interop_c: all checks passed\n");
    return failures ? 1 : 0;
}
