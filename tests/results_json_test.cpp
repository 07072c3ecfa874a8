// The results document, the detections list, the preview, and the text forms and
// uncertainties they use.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "orvane_engine.h"
#include "reports/designations.h"
#include "reports/formats.h"
#include "reports/uncertainty.h"
#include "session/constants.h"
#include "session/results_json.h"
#include "session/session.h"

using namespace orvane;

namespace {

// Sets only the fields passed in; every other Measurement field keeps its default, and the
// document's null and zero entries below come from those defaults.
Measurement meas(int frame, double x, double y, double ra, double dec, double mag, double jd) {
    Measurement m;
    m.frame = frame;
    m.x = x;
    m.y = y;
    m.ra = ra;
    m.dec = dec;
    m.mag = mag;
    m.jd = jd;
    return m;
}

// Sets only the position; flux, width, trail length and the rest keep their defaults.
Detection det(double x, double y) {
    Detection d;
    d.x = x;
    d.y = y;
    return d;
}

// Two frames (one unsolved, one stacked with fit statistics), two automatic movers (the
// first wholly excluded) and one manual mover.
Session sample_session() {
    Session s;
    // Two catalogue stars give the document's leading "catalog":2; only the count is written.
    s.catalog.ra = {1, 2};
    s.catalog.dec = {1, 2};
    s.catalog.mag = {10, 11};

    Frame f0;
    // The document's name is what follows the last backslash, "img 1.fits", with its space kept.
    f0.path = "C:\\data\\img 1.fits";
    f0.jd = 2451544.5;
    f0.width = 64;
    f0.height = 48;
    f0.detections = {det(10.5, 20.25), det(30, 40)};
    // Each pair (matched_detections[k], match_used[k]) becomes a ref entry [x, y, used] of that
    // detection: detection 1 gives [30,40,1], detection 0 gives [10.5,20.25,0], and index 7, past
    // the two detections, gives [null,null,1]. matched_stars does not appear in the entry.
    f0.plate.matched_detections = {1, 0, 7};
    f0.plate.matched_stars = {0, 1, 1};
    f0.plate.match_used = {true, false, true};

    Frame f1;
    // The quote in the file name comes out escaped as \" in the name field.
    f1.path = "/tmp/a\"b.fits";
    f1.jd = 2451545.0;
    f1.width = 64;
    f1.height = 48;
    f1.stacked = true;
    f1.seeing = 2.5;
    PlateSolution& p = f1.plate;
    // The chained assignments set the fit rms and the reported rms to the same values; the frame
    // entry shows dra 0.3 and dde 0.4.
    p.fit_rms_xi = p.rms_ra = 0.3;
    p.fit_rms_eta = p.rms_dec = 0.4;
    p.zero_point = 21.5;
    p.nref = 12;
    p.nmatch = 15;
    p.nphot = 10;
    // Frame 1 has no detections and no matches, so its dets and refs lists are empty.
    p.xi_terms = {0, 1.5, 0};
    p.eta_terms = {0, 0, 2.0};
    s.frames = {f0, f1};

    Mover a;
    a.designation = "A\x1f";
    // Detection index -1 for frame 1 means no detection there.
    a.detections = {1, -1};
    // With ra, dec and mag NaN the entry shows empty ra/dec strings, mag 0 and null rad/decd.
    a.measurements = {meas(0, 1, 2, kNaN, kNaN, kNaN, 2451544.5)};

    Mover b;
    b.designation = "B";
    b.rate = 1.25;
    b.position_angle = 270;
    // Its sig_ra 0.316227766 is hypot(0.3, 0.1), where 0.1 = fwhm / (snr * 2.355) = 2.355 / 23.55;
    // sig_dec is hypot(0.4, 0.1) = 0.4123105626.
    Measurement b1 = meas(1, 5, 6, 187.5, -0.5, kNaN, 2451545.0);
    b1.note = "K";
    b1.remarks = "r\"1";
    b1.fwhm = 2.355;
    b1.snr = 10;
    b1.trail_length = 4;
    // One minute after b1. Its jd is printed to ten significant digits, so 2451545.0006944 becomes
    // 2451545.001, and its time is 12:01:00. With no fwhm or snr set, sig_ra, sig_dec and
    // trail_len are null.
    Measurement b2 = meas(5, 7, 8, 187.5, -0.5, 15.25, 2451545.0 + 1.0 / 1440);
    b.measurements = {b1, b2};

    Mover c;
    Measurement c1 = meas(0, 1, 1, 0.0, -0.0, 14, 2451544.5);
    Measurement c2 = meas(1, 3, 4, 10.0, 20.5, 13.5, 2451546.0);
    c2.fwhm = 1.0;
    c2.snr = 0;
    // An snr of 0 makes the width term use peak_snr: 1 / (5 * 2.355) = 0.0849, so sig_ra =
    // sqrt(0.09 + 0.0072) = 0.3117889877.
    c2.peak_snr = 5;
    c.measurements = {c1, c2};

    // Manual movers follow the automatic ones in the combined index, so c is mover 2 in the
    // exclusion and note keys below.
    s.movers = {a, b};
    s.manual_movers = {c};
    // Keys are (combined mover index, frame). Excluding frame 0 of mover a removes its only
    // measurement, so a gets no trksub and b becomes the first reported mover, P00K000. Its
    // earliest kept time is 720 minutes after JD 2451544.5, which is "00K0" in base 36, followed
    // by index "00".
    s.exclusions[{0, 0}] = true;
    // With c's frame 0 excluded, its earliest kept time is JD 2451546.0, which is 2160 minutes or
    // "01O0". As the second reported mover, c gets P01O001.
    s.exclusions[{2, 0}] = true;
    // An explicit false entry leaves b's frame-1 measurement reported.
    s.exclusions[{1, 1}] = false;
    // Replaces the note of c's frame-1 measurement in the document.
    s.note_overrides[{2, 1}] = "override";
    return s;
}

TEST(ResultsDocument, WholeDocumentByteForByte) {
    const Session s = sample_session();
    const std::string expected =
        R"({"catalog":2,"frames":[)"
        R"({"name":"img 1.fits","time":"2000-01-01T00:00:00","jd":2451544.5,"ndet":2,"nref":0,)"
        R"("nmatch":0,"dra":null,"dde":null,"zp":null,"nphot":0,"seeing":null,"w":64,"h":48,)"
        R"("stacked":false,"dets":[[10.5,20.25],[30,40]],"refs":[[30,40,1],[10.5,20.25,0],)"
        R"([null,null,1]]},)"
        R"({"name":"a\"b.fits","time":"2000-01-01T12:00:00","jd":2451545,"ndet":0,"nref":12,)"
        R"("nmatch":15,"dra":0.3,"dde":0.4,"zp":21.5,"nphot":10,"seeing":2.5,"w":64,"h":48,)"
        R"("stacked":true,"dets":[],"refs":[]}],"movers":[)"
        R"({"desig":"A\u001f","trksub":"","manual":false,"rate":0,"pa":0,"meas":[)"
        R"({"frame":0,"x":1,"y":2,"ra":"","dec":"","mag":0,"rad":null,"decd":null,)"
        R"("jd":2451544.5,"time":"2000-01-01T00:00:00","note":"","excluded":true,"trksub":"",)"
        R"("sig_ra":null,"sig_dec":null,"trail_len":0,"remarks":""}]},)"
        R"({"desig":"B","trksub":"P00K000","manual":false,"rate":1.25,"pa":270,"meas":[)"
        R"({"frame":1,"x":5,"y":6,"ra":"12 30 00.00","dec":"-00 30 00.0","mag":0,"rad":187.5,)"
        R"("decd":-0.5,"jd":2451545,"time":"2000-01-01T12:00:00","note":"K","excluded":false,)"
        R"("trksub":"P00K000","sig_ra":0.316227766,"sig_dec":0.4123105626,"trail_len":7,)"
        R"("remarks":"r\"1"},)"
        R"({"frame":5,"x":7,"y":8,"ra":"12 30 00.00","dec":"-00 30 00.0","mag":15.25,)"
        R"("rad":187.5,"decd":-0.5,"jd":2451545.001,"time":"2000-01-01T12:01:00","note":"",)"
        R"("excluded":false,"trksub":"P00K000","sig_ra":null,"sig_dec":null,"trail_len":null,)"
        R"("remarks":""}]},)"
        R"({"desig":"","trksub":"P01O001","manual":true,"rate":0,"pa":0,"meas":[)"
        R"({"frame":0,"x":1,"y":1,"ra":"00 00 00.00","dec":"+00 00 00.0","mag":14,"rad":0,)"
        R"("decd":-0,"jd":2451544.5,"time":"2000-01-01T00:00:00","note":"","excluded":true,)"
        R"("trksub":"P01O001","sig_ra":null,"sig_dec":null,"trail_len":0,"remarks":""},)"
        R"({"frame":1,"x":3,"y":4,"ra":"00 40 00.00","dec":"+20 30 00.0","mag":13.5,"rad":10,)"
        R"("decd":20.5,"jd":2451546,"time":"2000-01-02T12:00:00","note":"override",)"
        R"("excluded":false,"trksub":"P01O001","sig_ra":0.3117889877,"sig_dec":0.4089160951,)"
        R"("trail_len":0,"remarks":""}]}]})";
    // The whole string is compared, so field order, number formatting and escaping all count.
    EXPECT_EQ(results_json(s), expected);
}

TEST(ResultsDocument, EditsRebuildTheDocument) {
    Session* s = engine_create();
    // Overwrites the created session's contents with the sample while keeping the engine's object.
    static_cast<Session&>(*s) = sample_session();
    // Marks the results as current, so the edit calls below rebuild the document.
    s->results_valid = true;
    engine_set_excluded(s, 0, 0, 0);  // mover 0 now reported: it takes P..00
    std::string doc = engine_last_json(s);
    EXPECT_NE(doc.find(R"("desig":"A\u001f","trksub":"P000000")"), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("desig":"B","trksub":"P00K001")"), std::string::npos);
    // A null note sets b's frame-1 note to empty text, replacing its "K".
    engine_set_note(s, 1, 1, nullptr);
    doc = engine_last_json(s);
    EXPECT_NE(doc.find(R"("note":"","excluded":false,"trksub":"P00K001")"), std::string::npos);
    // Index 2 is the manual mover; with a now reported it is third, so its index part is 02.
    engine_set_designation(s, 2, "2024 AB");
    EXPECT_NE(std::string(engine_last_json(s)).find(R"("desig":"2024 AB","trksub":"P01O002")"),
              std::string::npos);
    // Out of range: nothing set, the document is still rebuilt.
    s->json_text.clear();
    // The buffer was cleared first, so a non-empty document afterwards shows that this call
    // rebuilt it.
    engine_set_designation(s, 3, "X");
    EXPECT_EQ(std::string(engine_last_json(s)).find("\"X\""), std::string::npos);
    EXPECT_FALSE(std::string(engine_last_json(s)).empty());
    // Notes and exclusions need an existing mover.
    engine_set_note(s, 3, 0, "x");
    engine_set_excluded(s, -1, 0, 1);
    // The override and exclusion maps gain no entry for an out-of-range or negative mover.
    EXPECT_EQ(s->note_overrides.count({3, 0}), 0u);
    EXPECT_EQ(s->exclusions.count({-1, 0}), 0u);
    engine_destroy(s);
}

TEST(DetectionsList, TypeLettersInOrder) {
    Session s;
    Frame f;
    f.width = f.height = 10;
    // Six detections at (i, i); only their indices matter here.
    for (int i = 0; i < 6; ++i) f.detections.push_back(det(i, i));
    f.detection_status = {0, 1, 2, 3, 0};  // the sixth detection has no entry
    f.detections[4].trail_length = 3;
    f.detections[3].trail_length = 2;  // a trail that is also a rejected reference
    // Index 9 is past the detections and -1 is none, so neither marks anything. Detection 2 is a
    // used reference (R) and detection 3 an unused one (r); that letter wins over detection 3's
    // trail.
    f.plate.matched_detections = {2, 3, 9, -1};
    f.plate.match_used = {true, false, true, true};
    s.frames = {f, f};
    s.frames[1].stacked = true;
    Mover m1;
    // A mover's detections list holds one detection index per frame: detection 0 in frame 0 and
    // detection 5 in frame 1.
    m1.detections = {0, 5};
    Mover m2;
    // -1 stands for no detection in frame 0, so this mover marks nothing.
    m2.detections = {-1};
    s.movers = {m1, m2};
    // Frame 0, one letter per detection: 0 is m1's, 1 has status 1, 2 and 3 are references, 4 is a
    // trail, and 5 has no status entry and no mover in this frame.
    EXPECT_EQ(std::string(detection_types(s, 0).data(), 6), "MSRrL?");
    EXPECT_EQ(std::string(detection_types(s, 1).data(), 6), "?SRrL?");  // stacked: no M
}

TEST(DetectionsList, UnsolvedAndSolvedFrames) {
    Session s;
    Frame f;
    f.width = f.height = 8;
    Detection d = det(0, 0);
    d.flux = 100;
    d.fwhm = 3;
    d.peak_snr = 12.5;
    d.fit_rms = 0.05;
    Detection e = det(1.5, 2);
    e.flux = 0;
    e.fwhm = 2;
    f.detections = {d, e};
    s.frames = {f};
    // The frame is unsolved, so ra, dec, mag and fwhm are 0, while position, snr, fit and flux are
    // passed through. e leaves peak_snr and fit_rms unset and shows snr null and fit 1.
    EXPECT_EQ(detections_json(s, 0),
              R"([{"x":0,"y":0,"ra":0,"dec":0,"mag":0,"snr":12.5,"fwhm":0,"fit":0.05,"flux":100,)"
              R"("type":"?"},{"x":1.5,"y":2,"ra":0,"dec":0,"mag":0,"snr":null,"fwhm":0,"fit":1,)"
              R"("flux":0,"type":"?"}])");

    Frame& g = s.frames[0];
    // Solving with 1.5"/px on both axes about (180, 0) and a zero point of 25 fills in sky
    // positions, magnitudes and widths in arcseconds.
    g.solved = true;
    g.plate.ra0 = 180;
    g.plate.dec0 = 0;
    g.plate.xi_terms = {0, 1.5, 0};
    g.plate.eta_terms = {0, 0, 1.5};
    g.plate.zero_point = 25;
    const std::string doc = detections_json(s, 0);
    // Pixel (0, 0) is the tangent point; 25 - 2.5 log10(100) = 20; 3 px x 1.5"/px.
    EXPECT_EQ(doc.rfind(R"([{"x":0,"y":0,"ra":180,"dec":0,"mag":20,"snr":12.5,"fwhm":4.5,"fit":0.05,)"
                        R"("flux":100,"type":"?"},)",
                        0),
              0u)
        << doc;
    // Zero flux gives mag 0 instead of a logarithm of zero; the 2 px width becomes 3".
    EXPECT_NE(doc.find(R"("mag":0,"snr":null,"fwhm":3,)"), std::string::npos) << doc;
}

TEST(Preview, LevelsFromMedianAndHighPercentile) {
    Frame f;
    f.width = f.height = 10;
    // Pixel i holds 99 - i, so each value from 0 to 99 appears exactly once.
    for (int i = 0; i < 100; ++i) f.pixels.push_back(static_cast<uint16_t>(99 - i));
    // The output is RGBA with four bytes per pixel, pre-filled with 1 so that written bytes stand
    // out.
    std::vector<unsigned char> out(400, 1);
    frame_preview_rgba(f, out.data());
    // Median 50, 99.5th percentile 99: black 46.08, white 99; level = int(sqrt(v) * 255).
    const int expected[][2] = {{0, 0}, {46, 0}, {47, 33}, {50, 69}, {60, 130}, {98, 252}, {99, 255}};
    for (const auto& e : expected) {
        // Value v sits at index 99 - v; all three colour bytes are equal and alpha is opaque.
        const size_t i = static_cast<size_t>(99 - e[0]);
        EXPECT_EQ(out[4 * i], e[1]) << "value " << e[0];
        EXPECT_EQ(out[4 * i + 1], e[1]);
        EXPECT_EQ(out[4 * i + 2], e[1]);
        EXPECT_EQ(out[4 * i + 3], 255);
    }
    // A flat frame: white = black + 1, everything black.
    f.pixels.assign(100, 500);
    frame_preview_rgba(f, out.data());
    EXPECT_EQ(out[0], 0);
    // out[399] is the last pixel's alpha.
    EXPECT_EQ(out[399], 255);
}

TEST(TextForms, SexagesimalAndTemporaryDesignation) {
    // Rounding to hundredths of a second carries up to 24h, which wraps to 00.
    EXPECT_EQ(format_ra(359.9999999, false), "00 00 00.00");
    // 01 59 59.996 rounds its seconds to 60, which carries into both minutes and hours.
    EXPECT_EQ(format_ra(15.0 * (1 + 59.0 / 60 + 59.996 / 3600), false), "02 00 00.00");
    // true adds one decimal place: three for RA and two for Dec.
    EXPECT_EQ(format_ra(187.5, true), "12 30 00.000");
    EXPECT_EQ(format_ra(10.0 + 0.5 / 240.0, false), "00 40 00.50");
    EXPECT_EQ(format_dec(-0.5, false), "-00 30 00.0");
    EXPECT_EQ(format_dec(0.0, false), "+00 00 00.0");
    // Negative zero is printed with a plus sign.
    EXPECT_EQ(format_dec(-0.0, false), "+00 00 00.0");
    EXPECT_EQ(format_dec(-(12 + 34.0 / 60 + 56.78 / 3600), true), "-12 34 56.78");
    // Rounding carries the value up to 90 degrees.
    EXPECT_EQ(format_dec(89.99999999, false), "+90 00 00.0");
    // Non-finite input gives empty text.
    EXPECT_EQ(format_ra(kNaN, false), "");
    EXPECT_EQ(format_dec(INFINITY, false), "");
    // Pipe, tab and the DEL byte each become a space; bytes at or above 0x80 are kept as they are.
    EXPECT_EQ(psv_clean("a|b\tc\x7f" "d\xc3\xa9"), "a b c d\xc3\xa9");

    ReportMover m;
    m.measurements = {meas(0, 0, 0, 0, 0, 0, 2451545.0), meas(1, 0, 0, 0, 0, 0, 2451544.5)};
    // The earliest time, JD 2451544.5, is minute 0, giving "0000", whichever measurement holds it;
    // index 37 = 1*36 + 1 gives "11".
    EXPECT_EQ(temporary_designation(m, 37), "P000011");
    // Index 1332 wraps modulo 36^2 = 1296 to 36, which gives "10".
    EXPECT_EQ(temporary_designation(m, 1296 + 36), "P000010");
    // A mover with no measurements counts as minute 0.
    EXPECT_EQ(temporary_designation(ReportMover{}, 0), "P000000");
    // Before the origin the minute count wraps to a non-negative remainder:
    // -1 minute -> 36^4 - 1 = ZZZZ.
    ReportMover early;
    early.measurements = {meas(0, 0, 0, 0, 0, 0, 2451544.5 - 0.5 / 1440)};
    EXPECT_EQ(temporary_designation(early, 0), "PZZZZ00");
}

TEST(TextForms, PackedDesignations) {
    // Each pair is an input and its expected packed form; inputs that cannot be packed come back
    // unchanged or cut to the form shown.
    const std::pair<const char*, const char*> cases[] = {
        {"433", "00433"},         {"(433)", "00433"},       {"0000", "00000"},
        {"123456", "C3456"},      {"619999", "z9999"},      {"620000", "~0000"},
        {"1234567", "~2ZsN"},     {"16000000", "16000000"}, {"2024 AB", "K24A00B"},
        {"2024 AB12", "K24A12B"}, {"2024 AB123", "K24AC3B"}, {"2024 AB620", "2024 AB"},
        {"1998 ss", "J98S00S"},   {"1850 xa7", "I50X07A"},  {"C/2024 A1", "CK24A010"},
        {"1P/Halley", "0001P"},   {"Comet X", "Comet X"},   {"", ""},
        {" |\t ", ""},           {"2024 AB1x", "2024 AB"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(pack_designation(in), out) << in;
    EXPECT_EQ(unpack_provisional("00433"), "00433");
    EXPECT_EQ(unpack_provisional("K24AC3B"), "2024 AB123");
    EXPECT_EQ(unpack_provisional("K24A12B"), "2024 AB12");
    EXPECT_EQ(unpack_provisional("K24A00B"), "2024 AB");
    // In the cycle position, lowercase 'a' stands for 36 (following C = 12 and z = 61), so "a0" is
    // cycle 360.
    EXPECT_EQ(unpack_provisional("J98Sa0S"), "1998 SS360");
    // A five-character input that is not a provisional form is returned as given, as 00433 is.
    EXPECT_EQ(unpack_provisional("K24A1"), "K24A1");
}

// A frame whose plate is 1"/px about (180, 0) with coefficient covariances.
Frame plate_frame() {
    // A first-order plate at 1"/px with no rotation; cov_xi and cov_eta are nonzero only in their
    // first entry (0.01 and 0.04 in the sums below). The single detection at the origin has flux
    // 1000, sigma 1 px and no background noise, so its centroid variance is 1/1000.
    Frame f;
    f.width = f.height = 100;
    PlateSolution& p = f.plate;
    p.ra0 = 180;
    p.dec0 = 0;
    p.order = 1;
    p.xi_terms = {0, 1, 0};
    p.eta_terms = {0, 0, 1};
    p.fit_rms_xi = 0.3;
    p.fit_rms_eta = 0.4;
    p.systematic_ra = 0.05;
    p.systematic_dec = 0;
    p.cov_center_x = 0;
    p.cov_center_y = 0;
    p.cov_scale = 1;
    p.cov_xi = {0.01, 0, 0, 0, 0, 0, 0, 0, 0};
    p.cov_eta = {0.04, 0, 0, 0, 0, 0, 0, 0, 0};
    f.solved = true;
    f.seeing = kFwhmPerSigmaTo4Places;
    Detection d = det(0, 0);
    d.flux = 1000;
    d.fwhm = kFwhmPerSigma;  // PSF sigma 1 px
    d.background_sigma = 0;
    d.trail_length = 0;
    f.detections = {d};
    return f;
}

TEST(Uncertainty, EachBranchAgainstHandComputedValues) {
    Session s;
    // With a gain of 1, the flux enters sigma^2 / F directly.
    s.run_gain = 1;
    std::vector<Frame> frames = {plate_frame()};
    Mover mv;
    Measurement m = meas(0, 0, 0, 180, 0, 15, 2451545);
    m.fwhm = 2.355;
    m.snr = 10;

    // Measurement covariance (4, 1, 9) px^2 through an identity Jacobian.
    m.cov_xx = 4;
    m.cov_xy = 1;
    m.cov_yy = 9;
    // sig_ra^2 = systematic 0.05^2 + cov_xx 4 + coefficient variance 0.01. sig_dec has no
    // systematic term: 9 + 0.04. own_ra is the measurement part alone, sqrt(4) = 2.
    PositionUncertainty u = position_uncertainty(frames, mv, m, s);
    EXPECT_NEAR(u.sig_ra, std::sqrt(0.0025 + 4 + 0.01), 1e-6);
    EXPECT_NEAR(u.sig_dec, std::sqrt(9 + 0.04), 1e-6);
    EXPECT_NEAR(u.own_ra, 2.0, 1e-6);

    // Switched off: no covariance and no detection of that source (the frame's one lies
    // 0.6 px away) -> fwhm / (snr 2.355) with the fit rms.
    s.settings["trail_cov"] = "0";
    // At 0.6 px the frame's detection is too far away to be taken as this source.
    m.x = 0.6;
    u = position_uncertainty(frames, mv, m, s);
    // 0.1 = fwhm 2.355 / (snr 10 * 2.355); in this branch the systematic and coefficient terms are
    // absent.
    EXPECT_NEAR(u.sig_ra, std::hypot(0.3, 0.1), 1e-12);
    EXPECT_NEAR(u.sig_dec, std::hypot(0.4, 0.1), 1e-12);

    // With the detection: centroid error sqrt(sigma^2 / F) = sqrt(1/1000) arcsec. A mover
    // without detection indices (measured by hand) takes the frame's detection at its place.
    for (const std::vector<int32_t>& indices : {std::vector<int32_t>{0}, std::vector<int32_t>{}}) {
        mv.detections = indices;
        // With indices given, the mover's detection 0 is used even at 0.6 px. Without them, the
        // detection is found at 0.4 px, though not at 0.6 px as above.
        m.x = indices.empty() ? 0.4 : 0.6;
        u = position_uncertainty(frames, mv, m, s);
        EXPECT_NEAR(u.sig_ra, std::sqrt(0.0025 + 0.001 + 0.01), 1e-9);
        EXPECT_NEAR(u.sig_dec, std::sqrt(0.001 + 0.04), 1e-9);
    }
    // A detection narrower than the frame's seeing (a faint one's fit): the seeing's width.
    frames[0].detections[0].fwhm = 0.5 * kFwhmPerSigma;
    u = position_uncertainty(frames, mv, m, s);
    EXPECT_NEAR(u.sig_dec, std::sqrt(0.001 + 0.04), 1e-6);
    frames[0].detections[0].fwhm = kFwhmPerSigma;
    m.x = 0;
    mv.detections = {0};

    // A trail detection of 6 px along x: variance along (36/12 + 1)/1000, across 1/1000.
    s.settings["trail_cov"] = "";
    m.cov_xx = m.cov_xy = m.cov_yy = kNaN;
    frames[0].detections[0].trail_length = 6;
    u = position_uncertainty(frames, mv, m, s);
    // Along x the variance is (6^2/12 + 1)/1000 = 0.004, which goes to RA; Dec gets the
    // across-trail value 0.001.
    EXPECT_NEAR(u.sig_ra, std::sqrt(0.0025 + 0.004 + 0.01), 1e-6);
    EXPECT_NEAR(u.sig_dec, std::sqrt(0.001 + 0.04), 1e-6);

    // Cross-validated errors are preferred to the fit rms in the simple branch.
    frames[0].plate.cov_xi.clear();
    frames[0].plate.error_xi = 0.2;
    mv.detections.clear();
    u = position_uncertainty(frames, mv, m, s);
    EXPECT_NEAR(u.sig_ra, std::hypot(0.2, 0.1), 1e-12);
    EXPECT_NEAR(u.sig_dec, std::hypot(0.4, 0.1), 1e-12);
}

}  // namespace
