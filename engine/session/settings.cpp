/*
 * Holds the engine's settings as text and reads numbers from them independently of the process
 * locale. A Settings map can be filled from a fixed default table and overlaid with key = value
 * lines from a file. setting_text, setting_number and setting_flag each read one key, turning a
 * missing or empty value into the caller's default and unparsable text into 0. A static list of
 * groups, settings and enum choices is rendered once into a JSON schema. The schema gives each
 * setting English and Portuguese labels and hints, its type, its default text and, for numbers, a
 * range.
 */
#include "session/settings.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "session/json_text.h"

namespace orvane {

namespace {

// These are the six characters isspace accepts in the classic locale, listed here so the process
// locale cannot change the result.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Same reading as strtod in the classic locale, independent of the process locale:
// leading white space, an optional sign, then the longest decimal (or 0x hexadecimal)
// prefix. Nothing numeric, or a value outside the double range, is no number.
bool try_parse_number(const std::string& text, double& value) {
    // Examples: "  -12.5e3" gives -12500, "3.5 m" gives 3.5 because trailing text is ignored, and
    // "+-3" and the empty text give no number.
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && is_c_space(*p)) ++p;
    bool negative = false;
    // The sign is taken here because from_chars accepts a leading minus but never a plus; it is
    // applied to the magnitude at the end.
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Nothing after the sign, or a second sign, means no number.
    if (p >= end || *p == '+' || *p == '-') return false;
    double v = 0.0;
    std::from_chars_result r{};
    // The hex branch needs a character after "0x"; a bare "0x" goes to the general branch, which
    // reads the 0 and stops at the x.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        // from_chars would take a sign after "0x"; strtod stops at the "x" there, having
        // read the number 0 (also when no hexadecimal digit follows).
        if (p[2] == '+' || p[2] == '-') {
            value = 0.0;
            return true;
        }
        // from_chars' hex format takes no prefix itself, so reading starts after "0x": "0x1A"
        // gives 26 and "-0x10" gives -16.
        r = std::from_chars(p + 2, end, v, std::chars_format::hex);
        // No hex digit after the prefix, as in "0xg", reads as the number 0.
        if (r.ec == std::errc::invalid_argument) {
            value = 0.0;
            return true;
        }
    } else {
        r = std::from_chars(p, end, v, std::chars_format::general);
    }
    // A value too large for double comes back as result_out_of_range and is rejected. from_chars
    // also reads "inf" and "nan", which the isfinite test turns away.
    if (r.ec != std::errc() || !std::isfinite(v)) return false;
    value = negative ? -v : v;
    return true;
}

// Unparsable text reads as 0.0, so callers cannot tell "abc" from "0"; only try_parse_number
// reports failure.
double parse_number(const std::string& text) {
    double v = 0.0;
    return try_parse_number(text, v) ? v : 0.0;
}

// A missing key and a key set to empty text read the same.
std::string setting_text(const Settings& s, const std::string& key) {
    auto it = s.find(key);
    return it == s.end() ? std::string() : it->second;
}

double setting_number(const Settings& s, const std::string& key) {
    return setting_number(s, key, 0.0);
}

// Only a missing or empty value gives def; text that does not parse gives 0. With def 1.4, an
// empty value gives 1.4 and "x" gives 0.
double setting_number(const Settings& s, const std::string& key, double def) {
    auto it = s.find(key);
    if (it == s.end() || it->second.empty()) return def;
    return parse_number(it->second);
}

// Any value that parses to non-zero is true: "1" and "0.5" are true, while "0", "no" and "abc" are
// false.
bool setting_flag(const Settings& s, const std::string& key, bool def) {
    return setting_number(s, key, def ? 1.0 : 0.0) != 0.0;
}

// A function-local static whose entries point at string literals, so the reference stays valid for
// the whole run. Some keys here, such as match_star_count and submitter, have no schema row.
const std::vector<std::pair<const char*, const char*>>& default_settings_table() {
    static const std::vector<std::pair<const char*, const char*>> table = {
        {"aperture_radius", "4"},
        {"detect_sigma", "4.0"},
        {"plate_max_rms", "0.20"},
        {"catalog_radius", "0.75"},
        {"background_mode", "1"},
        {"catalog", "7"},
        {"catalog_faint_mag", "18.0"},
        {"catalog_bright_mag", "10.0"},
        {"max_position_residual", "0.50"},
        {"max_mag_residual", "0.50"},
        {"plate_order", "0"},
        {"match_star_count", "50"},
        {"match_radius", "2.00"},
        {"align_star_count", "30"},
        {"pixel_width_mm", "0.0038"},
        {"pixel_height_mm", "0.0038"},
        {"saturation", "60000"},
        {"report_band", "R"},
        {"focal_length_mm", "1000.0"},
        {"focal_length_tolerance", "1.0"},
        {"position_angle", "0.0"},
        {"position_angle_tolerance", "10.0"},
        {"pointing_tolerance", "5.0"},
        {"flip_horizontal", "0"},
        {"flip_vertical", "0"},
        {"time_reference", "0"},
        {"min_fwhm", "0.70"},
        {"report_mags", "1"},
        {"extra_time_digit", "0"},
        {"mpc_code", "XXX"},
        {"ades_six_digit_positions", "0"},
        {"ades_two_digit_mags", "0"},
        {"telescope_aperture_m", "0.0"},
        {"telescope_design", ""},
        {"telescope_detector", "CCD"},
        {"observer", ""},
        {"measurer", ""},
        {"submitter", ""},
        {"telescope", ""},
    };
    return table;
}

// Assigns every table key and replaces any value already in s; other keys are kept. Calling this
// after load_config_file would overwrite the loaded values for these keys.
void fill_default_settings(Settings& s) {
    for (const auto& [key, value] : default_settings_table()) s[key] = value;
}

namespace {

// Strips only space, tab, CR and LF from both ends, a narrower set than is_c_space.
std::string trim_line(const std::string& text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

}  // namespace

// Returns false only when the file cannot be opened or reading fails. A file with no usable line
// still returns true and leaves s unchanged.
bool load_config_file(Settings& s, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // The file is read whole in binary mode so CR bytes reach the line splitting unchanged.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    // A byte-order mark written by some editors is not part of the first key.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);

    // Lines end at LF, CR LF or a lone CR.
    size_t pos = 0;
    // The <= bound lets a last line without a line end be read. For "a=1\n" the second pass reads
    // the empty text after the LF and skips it.
    while (pos <= content.size()) {
        // A CR LF pair ends the line at the CR and leaves an empty line before the LF, which the
        // empty check drops.
        size_t next = content.find_first_of("\r\n", pos);
        if (next == std::string::npos) next = content.size();
        std::string line = trim_line(content.substr(pos, next - pos));
        pos = next + 1;
        if (line.empty()) continue;
        // Comment lines and section headers are skipped, so keys from every section land in one
        // flat map.
        if (line[0] == ';' || line[0] == '[' || line[0] == '#') continue;
        // The split is at the first '=', so a value may contain '=': "url = a=b" stores "a=b"
        // under "url".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Key and value are trimmed again around the '='. A key repeated later in the file
        // replaces the earlier value.
        s[trim_line(line.substr(0, eq))] = trim_line(line.substr(eq + 1));
    }
    return true;
}

namespace {

// In these records, en holds the English text and pt the Portuguese text for the same item, as the
// tables below show.
struct SchemaGroup {
    const char* id;
    const char* en;
    const char* pt;
};

struct SchemaOption {
    const char* value;
    const char* en;
    const char* pt;
};

// In kSettings the type is "number", "bool", "enum" or "text". min and max reach the schema only
// for number rows, so the 0, 0 on other rows is never written.
struct SchemaSetting {
    const char* key;
    const char* group;
    const char* type;
    const char* en;
    const char* pt;
    const char* hint_en;
    const char* hint_pt;
    const char* default_text;  // nullptr: the default table's value
    double min;
    double max;
};

// Written in this order; each setting's group field names one of these ids.
const SchemaGroup kGroups[] = {
    {"camera", "Camera & telescope", "Câmera e telescópio"},
    {"detection", "Detection", "Detecção"},
    {"plate", "Plate solution", "Solução de placa"},
    {"motion", "Motion", "Movimento"},
    {"reports", "Reports", "Relatórios"},
    {"advanced", "Advanced", "Avançado"},
};

// Rows are written in this order. A nullptr default_text takes its value from
// default_settings_table, and every key given nullptr here appears there. Keys such as gain,
// trail_detect and motion_sigma are missing from that table and carry their own default text.
const SchemaSetting kSettings[] = {
    {"focal_length_mm", "camera", "number", "Focal length (mm)", "Distância focal (mm)",
     "Effective focal length, including reducers.",
     "Focal efetiva, com redutores.", nullptr, 10, 100000},
    {"pixel_width_mm", "camera", "number", "Pixel width (mm)", "Largura do pixel (mm)",
     "Pixel size with binning (9 µm = 0.009).",
     "Tamanho do pixel com binning (9 µm = 0,009).", nullptr, 0.0005, 0.2},
    {"pixel_height_mm", "camera", "number", "Pixel height (mm)", "Altura do pixel (mm)",
     "Usually the same as the width.",
     "Normalmente igual à largura.", nullptr, 0.0005, 0.2},
    {"flip_horizontal", "camera", "bool", "Mirror horizontally", "Espelhar na horizontal",
     "Image is mirrored left–right.",
     "A imagem está espelhada esquerda–direita.", nullptr, 0, 0},
    {"flip_vertical", "camera", "bool", "Mirror vertically", "Espelhar na vertical",
     "Image is mirrored top–bottom.",
     "A imagem está espelhada em cima–embaixo.", nullptr, 0, 0},
    {"gain", "camera", "number", "Gain (e-/ADU)", "Ganho (e-/ADU)",
     "0 = read from the FITS header (GAIN/EGAIN).",
     "0 = lê do cabeçalho FITS (GAIN/EGAIN).", "0", 0, 1000},
    {"saturation", "camera", "number", "Saturation (ADU)", "Saturação (ADU)",
     "Pixels above this level are ignored.",
     "Pixels acima deste nível são ignorados.", nullptr, 100, 10000000},
    {"time_reference", "camera", "enum", "Time stamp", "Horário do cabeçalho",
     "Which instant of the exposure the header time marks.",
     "Qual instante da exposição o horário do cabeçalho marca.", nullptr, 0, 0},
    {"time_offset_s", "camera", "number", "Clock correction (s)", "Correção do relógio (s)",
     "Added to every image time.",
     "Somada ao horário de cada imagem.", "0", -86400, 86400},
    {"detect_sigma", "detection", "number", "Detection limit (σ)", "Limite de detecção (σ)",
     "Lower finds fainter objects and more noise.",
     "Menor acha objetos mais fracos e mais ruído.", nullptr, 1.5, 50},
    {"aperture_radius", "detection", "number", "Aperture radius (px)", "Raio da abertura (px)",
     "Photometry aperture; ~1.5× FWHM.",
     "Abertura da fotometria; ~1,5× FWHM.", nullptr, 1, 50},
    {"min_fwhm", "detection", "number", "Minimum FWHM (px)", "FWHM mínima (px)",
     "Sources sharper than this are rejected (hot pixels).",
     "Fontes mais finas que isto são rejeitadas (pixels quentes).", nullptr, 0, 20},
    {"trail_detect", "detection", "bool", "Detect trails", "Detectar rastros",
     "Search for elongated (fast-moving) objects.",
     "Busca objetos alongados (rápidos).", "1", 0, 0},
    {"trail_fit", "detection", "enum", "Trail fit", "Ajuste de rastro",
     "PSF model used for moving objects.",
     "Modelo de PSF usado nos objetos em movimento.", "-1", 0, 0},
    {"stack_search", "detection", "bool", "Stack search", "Busca por empilhamento",
     "Shift-and-stack search for faint movers.",
     "Busca por deslocar e empilhar para objetos fracos.", "1", 0, 0},
    {"catalog", "plate", "enum", "Reference catalog", "Catálogo de referência",
     "Gaia DR3 is recommended.",
     "Gaia DR3 é o recomendado.", nullptr, 0, 0},
    {"catalog_bright_mag", "plate", "number", "Brightest reference (mag)", "Referência mais brilhante (mag)",
     "Brighter stars are saturated; skipped.",
     "Estrelas mais brilhantes saturam; ignoradas.", nullptr, -2, 25},
    {"catalog_faint_mag", "plate", "number", "Faintest reference (mag)", "Referência mais fraca (mag)",
     "Catalog stars fainter than this are dropped.",
     "Estrelas do catálogo mais fracas que isto são descartadas.", nullptr, 5, 25},
    {"plate_order", "plate", "enum", "Plate model order", "Ordem do modelo da placa",
     "Automatic chooses by cross-validation.",
     "Automática escolhe por validação cruzada.", nullptr, 0, 0},
    {"match_radius", "plate", "number", "Match radius (px)", "Raio de casamento (px)",
     "Max. distance star ↔ catalog when matching.",
     "Distância máx. estrela ↔ catálogo no casamento.", nullptr, 0.2, 50},
    {"plate_weights", "plate", "bool", "Weighted plate fit", "Ajuste de placa ponderado",
     "Weights stars by 1/σ² (centroid + catalog).",
     "Pesa as estrelas por 1/σ² (centróide + catálogo).", "1", 0, 0},
    {"plate_color", "plate", "bool", "Color term", "Termo de cor",
     "Corrects differential color refraction with BP−RP.",
     "Corrige a refração diferencial de cor com BP−RP.", "1", 0, 0},
    {"plate_ruwe", "plate", "number", "Max. Gaia RUWE", "RUWE máximo do Gaia",
     "Drops stars with poor astrometry (binaries).",
     "Descarta estrelas com astrometria ruim (binárias).", "1.4", 0, 100},
    {"motion_sigma", "motion", "number", "Motion threshold (σ)", "Limiar de movimento (σ)",
     "How many σ a source must move to count.",
     "Quantos σ uma fonte precisa se mover para contar.", "5", 1, 50},
    {"mpc_code", "reports", "text", "MPC observatory code", "Código MPC do observatório",
     "Three characters; XXX = none yet.",
     "Três caracteres; XXX = ainda sem código.", nullptr, 0, 0},
    {"observer", "reports", "text", "Observer(s)", "Observador(es)",
     "Names as in the ADES header (J. Doe).",
     "Nomes como no cabeçalho ADES (J. Silva).", nullptr, 0, 0},
    {"measurer", "reports", "text", "Measurer(s)", "Medidor(es)",
     "Who measured the images.",
     "Quem mediu as imagens.", nullptr, 0, 0},
    {"telescope_aperture_m", "reports", "number", "Telescope aperture (m)", "Abertura do telescópio (m)",
     "For the ADES telescope line.",
     "Para a linha do telescópio no ADES.", nullptr, 0, 20},
    {"telescope_design", "reports", "text", "Telescope design", "Tipo do telescópio",
     "e.g. Reflector, Schmidt-Cassegrain.",
     "ex.: Reflector, Schmidt-Cassegrain.", nullptr, 0, 0},
    {"report_band", "reports", "enum", "Magnitude band", "Banda da magnitude",
     "Band written in the reports.",
     "Banda escrita nos relatórios.", nullptr, 0, 0},
    {"report_mags", "reports", "bool", "Include magnitudes", "Incluir magnitudes",
     "Write magnitudes in the MPC report.",
     "Escreve magnitudes no relatório MPC.", nullptr, 0, 0},
    {"longitude", "reports", "number", "Longitude (°, negative = East)", "Longitude (°, negativo = Leste)",
     "Only for offline identification.",
     "Só para a identificação offline.", "0", -360, 360},
    {"latitude", "reports", "number", "Latitude (°)", "Latitude (°)",
     "Only for offline identification.",
     "Só para a identificação offline.", "0", -90, 90},
    {"altitude_m", "reports", "number", "Altitude (m)", "Altitude (m)",
     "Only for offline identification.",
     "Só para a identificação offline.", "0", -500, 9000},
    {"plate_max_rms", "advanced", "number", "PSF fit RMS limit", "Limite do RMS do ajuste de PSF",
     "Rejects poorly fitting sources.",
     "Rejeita fontes mal ajustadas.", nullptr, 0, 5},
    {"background_mode", "advanced", "bool", "Fit local background", "Ajustar fundo local",
     "Fits a background plane under each source.",
     "Ajusta um plano de fundo sob cada fonte.", nullptr, 0, 0},
    {"catalog_radius", "advanced", "number", "Search radius (px)", "Raio de busca (px)",
     "Tolerance when linking detections.",
     "Tolerância ao ligar detecções.", nullptr, 0.1, 50},
    {"pointing_tolerance", "advanced", "number", "Pointing margin (′)", "Margem de apontamento (′)",
     "Extra catalog box around the image.",
     "Caixa extra de catálogo ao redor da imagem.", nullptr, 0, 120},
    {"max_position_residual", "advanced", "number", "Max. position residual (″)", "Resíduo máx. de posição (″)",
     "Reference stars above this are rejected.",
     "Estrelas de referência acima disto são rejeitadas.", nullptr, 0.01, 10},
    {"extra_time_digit", "advanced", "bool", "Extra digit (MPC)", "Dígito extra (MPC)",
     "One more decimal in the 80-column report.",
     "Uma casa decimal a mais no relatório de 80 colunas.", nullptr, 0, 0},
    {"ades_six_digit_positions", "advanced", "bool", "6 decimals (ADES)", "6 casas (ADES)",
     "Positions with 6 decimals in ADES.",
     "Posições com 6 casas no ADES.", nullptr, 0, 0},
};

struct SchemaOptions {
    const char* key;
    std::vector<SchemaOption> options;
};

// Values are the text a setting holds: option "7" is labelled Gaia DR3 and matches the catalog
// key's default.
const std::vector<SchemaOptions>& schema_options() {
    static const std::vector<SchemaOptions> table = {
        {"time_reference", {{"0", "Start", "Início"}, {"1", "Middle", "Meio"}, {"2", "End", "Fim"}}},
        {"trail_fit",
         {{"-1", "Automatic", "Automático"},
          {"0", "Off", "Desligado"},
          {"1", "Always trail", "Sempre rastro"},
          {"2", "Star PSF", "PSF de estrela"}}},
        {"catalog",
         {{"4", "UCAC4", "UCAC4"},
          {"5", "CMC-15", "CMC-15"},
          {"6", "PPMXL", "PPMXL"},
          {"7", "Gaia DR3", "Gaia DR3"},
          {"8", "ATLAS-RefCat2", "ATLAS-RefCat2"}}},
        {"plate_order",
         {{"0", "Automatic", "Automática"},
          {"1", "1 (linear)", "1 (linear)"},
          {"2", "2 (quadratic)", "2 (quadrática)"},
          {"3", "3 (cubic)", "3 (cúbica)"}}},
        {"report_band",
         {{"R", "R", "R"},
          {"V", "V", "V"},
          {"B", "B", "B"},
          {"G", "G", "G"},
          {"C", "C (clear)", "C (sem filtro)"}}},
    };
    return table;
}

// A linear search by key; nullptr for a key without a list, which then gets no "options" array.
const std::vector<SchemaOption>* options_of(const std::string& key) {
    for (const auto& o : schema_options())
        if (key == o.key) return &o.options;
    return nullptr;
}

// Builds {"groups":[...],"settings":[...]} by hand; the defaults map is filled only to supply
// default text.
std::string build_schema() {
    Settings defaults;
    fill_default_settings(defaults);
    std::string out = "{\"groups\":[";
    bool first = true;
    for (const auto& g : kGroups) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        json_append_string(out, g.id);
        out += ",\"en\":";
        json_append_string(out, g.en);
        out += ",\"pt\":";
        json_append_string(out, g.pt);
        out += ",\"collapsed\":";
        // Only the advanced group starts collapsed.
        out += std::string(g.id) == "advanced" ? "true" : "false";
        out += '}';
    }
    out += "],\"settings\":[";
    first = true;
    for (const auto& d : kSettings) {
        if (!first) out += ',';
        first = false;
        out += "{\"key\":";
        json_append_string(out, d.key);
        out += ",\"group\":";
        json_append_string(out, d.group);
        out += ",\"type\":";
        json_append_string(out, d.type);
        out += ",\"en\":";
        json_append_string(out, d.en);
        out += ",\"pt\":";
        json_append_string(out, d.pt);
        out += ",\"hint_en\":";
        json_append_string(out, d.hint_en);
        out += ",\"hint_pt\":";
        json_append_string(out, d.hint_pt);
        out += ",\"default\":";
        // A key found in neither place would get an empty default, since setting_text returns
        // empty text for it.
        json_append_string(out, d.default_text ? std::string(d.default_text)
                                               : setting_text(defaults, d.key));
        const std::string type = d.type;
        if (type == "number" || type == "int") {
            out += ",\"min\":";
            json_append_number(out, d.min);
            out += ",\"max\":";
            json_append_number(out, d.max);
        }
        // Options are looked up by setting key, not by type, so any row whose key has a list gets
        // one.
        if (const auto* opts = options_of(d.key)) {
            out += ",\"options\":[";
            bool first_opt = true;
            for (const auto& o : *opts) {
                if (!first_opt) out += ',';
                first_opt = false;
                out += "{\"value\":";
                json_append_string(out, o.value);
                out += ",\"en\":";
                json_append_string(out, o.en);
                out += ",\"pt\":";
                json_append_string(out, o.pt);
                out += '}';
            }
            out += ']';
        }
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace

// Built once and kept for the process lifetime, so the returned reference never dangles.
const std::string& settings_schema_json() {
    // One-time static initialisation: safe when several threads ask first at once.
    static const std::string doc = [] {
        // If building throws, the empty-lists document is cached instead and returned on every
        // later call.
        try {
            return build_schema();
        } catch (...) {
            return std::string("{\"groups\":[],\"settings\":[]}");
        }
    }();
    return doc;
}

}  // namespace orvane
