// The answers of the web services as the window program reads them: SkyBoT's text answer, a
// VizieR tab-separated table, a TAP CSV answer and Sesame's position; and the e-mail check of
// the submission dialog.
#include <cmath>

#include "fuzz_target.h"
#include "online_services.h"
#include "submission.h"

namespace {

// Seeds: a SkyBoT answer whose first name holds "|" and "||", the separator of its fields; a
// VizieR table with a units line, a dashes line and an empty last cell; a CSV answer with quoted
// fields and doubled quotes; a Sesame answer; and one e-mail address.
orvane_fuzz::Seeds seeds() {
    return {
        {"skybot.txt",
         "# Flag: 1\n# Ticket: 1\n# Num | Name | RA(h) | DE(deg) | Class | Mv | Err(arcsec) | d(arcsec) | "
         "dRA(arcsec/h) | dDEC(arcsec/h) | Dg(ua) | Dh(ua)\n229762 | G!kun||'homdima | 05 25 12.7657 | "
         "+04 29 25.081 | KBO>Detached | 19.6 | 0.025 | 71.942 | -2.9183 | 0.419 | 39.58 | 40.45\n"
         "- | 2019 RB21 | 05 24 50.9495 | +04 37 58.166 | MB>Middle | 22.1 | 0.077 | 564.902 | -28.38 | "
         "8.157 | 1.59 | 2.50\n"},
        {"vizier.tsv",
         "#\n#Name: B/vsx\n\nName\tType\tmax\tmin\tPeriod\n\t\tmag\tmag\td\n----\t----\t---\t---\t---\n"
         "V1229 Ori\tINSA\t12.30\t13.50\t\n"},
        {"simbad.csv", "main_id,otype,d\n\"M  42\",HII,1.23\n\"a \"\"b\"\" c\",OpC,5.4\n"},
        {"sesame.txt", "# M42\n%I.0 M  42\n%J 083.82208 -05.39111 = 05:35:17.30 -05:23:28.0\n"},
        {"email.txt", "first.last+mpc@obs-site.example.org"},
    };
}

// Every reader gets the same bytes, so each one also meets the other services' formats; none may
// throw, and each answer must keep its own rule.
void run(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto objects = orvane_app::parse_skybot_answer(text);
    for (size_t i = 0; i < objects.size(); ++i) {
        ORVANE_FUZZ_CHECK(std::isfinite(objects[i].vmag) && std::isfinite(objects[i].separation));
        // The objects must come nearest first: each separation is no smaller than the one before
        // it.
        if (i > 0) ORVANE_FUZZ_CHECK(objects[i - 1].separation <= objects[i].separation);
    }
    // Neither table reader may give back an empty row.
    for (const auto& row : orvane_app::parse_vizier_rows(text)) ORVANE_FUZZ_CHECK(!row.empty());
    for (const auto& row : orvane_app::parse_csv_rows(text, "main_id")) ORVANE_FUZZ_CHECK(!row.empty());
    double ra = 0, dec = 0;
    // The position is checked only when the reader reports success: right ascension in 0 up to but
    // not including 360 and declination in -90 to 90.
    if (orvane_app::parse_sesame_answer(text, ra, dec))
        ORVANE_FUZZ_CHECK(ra >= 0 && ra < 360 && dec >= -90 && dec <= 90);
    // An address accepted by the dialog's check must be at most 254 bytes, contain an '@' and have
    // no blanks, quotes, angle brackets, semicolons, ampersands or pipes.
    if (orvane_app::email_valid(text)) {
        ORVANE_FUZZ_CHECK(text.size() <= 254 && text.find('@') != std::string::npos);
        ORVANE_FUZZ_CHECK(text.find_first_of(" \t\r\n\"'<>;&|") == std::string::npos);
    }
}

}  // namespace

ORVANE_FUZZ_TARGET(service_answers, run, seeds)
