/*
 * Writes a frame as a single FITS primary unit. fits_header assembles 80-character cards from
 * fits_value_card and fits_text_card, appends the cards of wcs_cards when the plate converts to
 * TAN or TAN-SIP, and pads the header to whole 2880-byte blocks. save_fits checks the frame's
 * size, builds that header first, and then streams the pixels through write_replacing as signed
 * 16-bit big-endian values. Any short write makes the callback return false.
 */
#include "image/fits_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "astrometry/plate.h"
#include "astrometry/tan_sip.h"
#include "image/obs_time.h"
#include "reports/formats.h"
#include "session/c_numbers.h"
#include "session/replacing_file.h"

namespace orvane {

namespace {

constexpr size_t kCard = 80;
constexpr size_t kBlock = 2880;
// 80 less 8 for the keyword, 2 for "= " and 2 for the quotes leaves 68.
constexpr size_t kMaxQuoted = 68;  // characters between the quotes of a one-card string

std::string card_of(std::string text) {
    // Shorter text is padded with blanks and longer text is cut, so every card is exactly 80
    // characters.
    text.resize(kCard, ' ');
    return text;
}

// "YYYY-MM-DDThh:mm:ss.sss" of a Julian Date, the milliseconds capped at the day's last.
std::string date_obs_text(double jd) {
    const CalendarDate c = jd_to_calendar(jd);
    long ms = static_cast<long>(std::llround(c.fraction * 86400000.0));
    // Rounding can reach 86400000, which would print as 24:00:00.000 on the same date. The cap
    // turns it into 23:59:59.999.
    if (ms > 86399999) ms = 86399999;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ldT%02ld:%02ld:%02ld.%03ld",
                  static_cast<long>(c.year), static_cast<long>(c.month), static_cast<long>(c.day),
                  ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return buf;
}

// The file name after the last '/' or '\', cut to 60 characters.
std::string original_file_name(const std::string& path) {
    const size_t p = path.find_last_of("/\\");
    std::string name = p == std::string::npos ? path : path.substr(p + 1);
    if (name.size() > 60) name.resize(60);
    return name;
}

// The world coordinate system cards of a solved plate; "" when it has none.
std::string wcs_cards(const Frame& frame) {
    const PlateSolution& plate = frame.plate;
    TanSip wcs;
    if (!frame.solved || plate.xi_terms.size() < 3 || !plate_to_tan_sip(plate, wcs)) return "";
    // The SIP type names and the A_ and B_ cards appear only for order 2 or more. A linear plate
    // is written as plain TAN.
    const bool sip = wcs.sip_order >= 2;
    std::string h;
    h += fits_text_card("CTYPE1", sip ? "RA---TAN-SIP" : "RA---TAN");
    h += fits_text_card("CTYPE2", sip ? "DEC--TAN-SIP" : "DEC--TAN");
    h += fits_value_card("CRVAL1", format_fits_real(wcs.crval1));
    h += fits_value_card("CRVAL2", format_fits_real(wcs.crval2));
    h += fits_value_card("CRPIX1", format_fits_real(wcs.crpix1));
    h += fits_value_card("CRPIX2", format_fits_real(wcs.crpix2));
    h += fits_value_card("CD1_1", format_fits_real(wcs.cd[0][0]));
    h += fits_value_card("CD1_2", format_fits_real(wcs.cd[0][1]));
    h += fits_value_card("CD2_1", format_fits_real(wcs.cd[1][0]));
    h += fits_value_card("CD2_2", format_fits_real(wcs.cd[1][1]));
    h += fits_text_card("CUNIT1", "deg");
    h += fits_text_card("CUNIT2", "deg");
    h += fits_value_card("EQUINOX", format_fits_real(2000.0));
    h += fits_text_card("RADESYS", "ICRS");
    if (sip) {
        h += fits_value_card("A_ORDER", std::to_string(wcs.sip_order));
        h += fits_value_card("B_ORDER", std::to_string(wcs.sip_order));
        const std::pair<const char*, const std::vector<SipTerm>*> sets[] = {{"A_", &wcs.a},
                                                                            {"B_", &wcs.b}};
        for (const auto& [prefix, terms] : sets)
            for (const SipTerm& t : *terms)
                h += fits_value_card(prefix + std::to_string(t.p) + "_" + std::to_string(t.q),
                                     format_fits_real(t.value));
    }
    // OBJCTRA and OBJCTDEC are written only when both sexagesimal texts could be formed.
    const SkyCoord centre = pixel_to_sky(plate, frame.width * 0.5, frame.height * 0.5);
    const std::string ra = format_ra(centre.ra, false);
    const std::string dec = format_dec(centre.dec, false);
    if (!ra.empty() && !dec.empty()) {
        h += fits_text_card("OBJCTRA", ra);
        h += fits_text_card("OBJCTDEC", dec);
    }
    return h;
}

}  // namespace

std::string format_fits_real(double value) {
    char buf[64];
    snprintf_c(buf, sizeof buf, "%.15G", value);
    std::string s = buf;
    // "%.15G" prints 1E+20 with an 'E', so only integral values without an exponent get the ".0".
    if (s.find_first_of(".E") == std::string::npos) s += ".0";
    return s;
}

std::string fits_value_card(const std::string& keyword, const std::string& value,
                            const std::string& comment) {
    char buf[256];
    // The value is right-justified in 20 columns after "= ". Anything longer than 80 is cut by
    // card_of.
    std::snprintf(buf, sizeof buf, "%-8s= %20s%s%s", keyword.c_str(), value.c_str(),
                  comment.empty() ? "" : " / ", comment.c_str());
    return card_of(buf);
}

std::string fits_text_card(const std::string& keyword, const std::string& text,
                           const std::string& comment) {
    // Only printable ASCII may stand in a header; an inner quote is written twice, and the
    // text is cut where it would no longer close within the card.
    std::string quoted;
    for (char c : text) {
        const bool printable = c >= 32 && c <= 126;
        const std::string piece = c == '\'' ? "''" : std::string(1, printable ? c : '?');
        // A doubled quote is added whole or not at all, so the cut never leaves a lone quote that
        // would swallow the closing one.
        if (quoted.size() + piece.size() > kMaxQuoted) break;
        quoted += piece;
    }
    if (quoted.size() < 8) quoted.resize(8, ' ');
    std::string c = keyword;
    c.resize(8, ' ');
    c += "= '" + quoted + "'";
    if (!comment.empty()) c += " / " + comment;
    // A long comment is cut here, so the quoted text stays intact.
    if (c.size() > kCard) c.resize(kCard);
    return card_of(c);
}

std::string fits_header(const Frame& frame) {
    std::string h;
    h += fits_value_card("SIMPLE", "T");
    h += fits_value_card("BITPIX", "16");
    h += fits_value_card("NAXIS", "2");
    h += fits_value_card("NAXIS1", std::to_string(frame.width));
    h += fits_value_card("NAXIS2", std::to_string(frame.height));
    // With BITPIX 16, a stored value s reads back as s + 32768, so pixels 0..65535 are stored as
    // -32768..32767.
    h += fits_value_card("BZERO", "32768");
    h += fits_value_card("BSCALE", "1");
    // A time or an exposure that is not a number has no FITS form: its card is left out.
    if (std::isfinite(frame.jd) && std::fabs(frame.jd) < 1e9)
        h += fits_text_card("DATE-OBS", date_obs_text(frame.jd), "UT mid-exposure");
    if (std::isfinite(frame.exposure))
        h += fits_value_card("EXPTIME", format_fits_real(frame.exposure), "s");
    h += fits_text_card("ORIGFILE", original_file_name(frame.path));
    h += wcs_cards(frame);
    h += card_of("HISTORY Orvane");
    h += card_of("END");
    // Rounds up to the block size: 12 cards (960 bytes) become 2880 bytes.
    h.resize((h.size() + kBlock - 1) / kBlock * kBlock, ' ');
    return h;
}

bool save_fits(const Frame& frame, const std::string& path) {
    // These checks run before write_replacing, so a rejected frame never touches the file system.
    if (path.empty() || frame.width <= 0 || frame.height <= 0) return false;
    const size_t count = static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height);
    if (frame.pixels.size() != count) return false;
    const std::string header = fits_header(frame);
    return write_replacing(path, [&](std::FILE* f) {
        if (std::fwrite(header.data(), 1, header.size(), f) != header.size()) return false;
        // Big-endian (pixel - 32768): the unsigned value with its top bit inverted.
        std::vector<unsigned char> buf;
        // Chunks hold memory to 64 KiB of output at a time, whatever the image size.
        constexpr size_t kChunk = 32768;
        for (size_t i = 0; i < count; i += kChunk) {
            const size_t n = std::min(kChunk, count - i);
            buf.resize(2 * n);
            for (size_t k = 0; k < n; ++k) {
                // XOR with 0x8000 equals subtracting 32768 modulo 65536: pixel 0 becomes 0x8000
                // and pixel 65535 becomes 0x7FFF.
                const uint16_t v = frame.pixels[i + k] ^ 0x8000u;
                buf[2 * k] = static_cast<unsigned char>(v >> 8);
                buf[2 * k + 1] = static_cast<unsigned char>(v & 0xFF);
            }
            if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) return false;
        }
        // For example, 100 x 100 pixels take 20000 bytes. 20000 % 2880 = 2720, so 160 zero bytes
        // complete 7 blocks.
        const size_t pad = (kBlock - (2 * count) % kBlock) % kBlock;
        const std::vector<unsigned char> zeros(pad, 0);
        return pad == 0 || std::fwrite(zeros.data(), 1, pad, f) == pad;
    });
}

}  // namespace orvane
