// The translation table and the language file.
#include "i18n.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "app_state.h"
#include "atomic_file.h"

namespace orvane_app {

// A named constant because the table below uses this same text as its key. Lookup compares text,
// not pointers, so tr on this constant always meets its entry, and rewording the English here
// changes the key with it.
const char* const kExampleDescription =
    "Simulated: asteroid A1 (mag 17) and the faint B2 (mag 19.5) in four 60 s plates. "
    "Runs offline.";
// Same arrangement as the description above: the table's key is this constant, so the English
// placeholder and the key it is translated by are one string.
const char* const kEmailPlaceholder = "observer@example.com";

namespace {

// Each pair maps the exact English text a caller passes to tr to its Portuguese text. Keys match
// byte for byte, leading and trailing spaces included, so " images" and "images" would be
// different entries. Where the English is a printf format, as in the field-centre refusal built
// with snprintf, the Portuguese must keep the same conversions in the same order (%s then %s
// there), because the translation itself becomes the format. If an English key appears twice, only
// its first pair takes effect.
const std::vector<std::pair<const char*, const char*>> kTable = {
    {"Images", "Imagens"},
    {"Reference catalog", "Catálogo de referência"},
    {"Astrometric plate", "Placa astrométrica"},
    {"Moving objects", "Objetos em movimento"},
    {"Identification", "Identificação"},
    {"local orbit", "órbita local"},
    {"%s · local orbit · %.0f\"", "%s · órbita local · %.0f\""},
    {"SkyBoT did not answer (no internet?) — using the local orbits.",
     "SkyBoT não respondeu (sem internet?) — usando as órbitas locais."},
    {"SkyBoT did not answer (no internet?) — no identification.",
     "SkyBoT não respondeu (sem internet?) — sem identificação."},
    {"No plate solved — SkyBoT not queried.", "Nenhuma placa resolvida — sem consulta ao SkyBoT."},
    {"No images — add at least two exposures of the same field",
     "Nenhuma imagem — acrescente ao menos duas exposições do mesmo campo"},
    {" images", " imagens"},
    {" image(s) — motion needs 3+", " imagem(ns) — movimento precisa de 3+"},
    {"Enter the field centre", "Informe o centro do campo"},
    {"Field centre not understood (RA \"%s\", Dec \"%s\"): type RA as h m s or degrees and Dec "
     "as d m s or degrees, from -90 to +90.",
     "Centro do campo não entendido (AR \"%s\", Dec \"%s\"): digite a AR em h m s ou graus e "
     "a Dec em g m s ou graus, de -90 a +90."},
    {"%d dropped file(s) wait: they open when you go back to the start.",
     "%d arquivo(s) solto(s) aguardam: serão abertos quando você voltar ao início."},
    {"Reducing the plates…", "Reduzindo as placas…"},
    {"%d refs per image · %.2f\" · %.2f s", "%d refs por imagem · %.2f\" · %.2f s"},
    {"none", "nenhum"},
    {" object(s)", " objeto(s)"},
    {"Identifying…", "Identificando…"},
    {" known asteroids in the field", " asteroides conhecidos no campo"},
    {"Error: ", "Erro: "},
    {"Unexpected error in the worker thread.", "Erro inesperado na thread de trabalho."},
    {"Your plates", "Suas placas"},
    {"Open my images", "Abrir minhas imagens"},
    {"FITS or SBIG from your telescope. Or drag the files onto the window.",
     "FITS ou SBIG do seu telescópio. Ou arraste os arquivos para a janela."},
    {"Choose the images (and, optionally, the .cfg and the catalog)",
     "Escolha as imagens (e, se quiser, o .cfg e o catálogo)"},
    {"Pocket observatory", "Observatório de bolso"},
    {"  ·  settings", "  ·  ajustes"},
    {"Measure the sky. Find what moves.", "Meça o céu. Encontre o que se move."},
    {"Step ", "Etapa "},
    {"Needs attention.", "Precisa de atenção."},
    {"Done.", "Pronto."},
    {"Observing log", "Diário de observação"},
    {"TRY AGAIN", "TENTAR DE NOVO"},
    {"BACK TO START", "VOLTAR AO INÍCIO"},
    {"CANCEL", "CANCELAR"},
    {"↑ up", "↑ acima"},
    {"Ctrl/⌘ + click selects several · double-click opens a folder",
     "Ctrl/⌘ + clique seleciona vários · clique duplo abre uma pasta"},
    {"double-click opens a folder", "clique duplo abre uma pasta"},
    {"Cancel", "Cancelar"},
    {"Use folder", "Usar pasta"},
    {"Open", "Abrir"},
    {"mode", "modo"},
    {"Stack", "Empilhar"},
    {"Stacked: plate ", "Empilhada: placa "},
    {"Measurements on the stacked plate get note K.",
     "Medidas na placa empilhada recebem a nota K."},
    {"black %", "preto %"},
    {"white %", "branco %"},
    {"stretch", "escala"},
    {"invert", "inverter"},
    {"R reference · S star · T trail fragment · L trail · ? loose",
     "R referência · S estrela · T fragmento de rastro · L rastro · ? solta"},
    {"header", "cabeçalho"},
    {"correct (s)", "corrigir (s)"},
    {"apply", "aplicar"},
    {"Time changed — reduce again to apply.", "Hora alterada — reduza de novo para aplicar."},
    {"Reduce again", "Reduzir de novo"},
    {"Save FITS with WCS (current plate)", "Salvar FITS com WCS (placa atual)"},
    {"image", "imagem"},
    {"FITS saved to ", "FITS salvo em "},
    {"Could not save the FITS.", "Não foi possível salvar o FITS."},
    {"Contrast", "Contraste"},
    {"Detection list (Image Catalog)", "Lista de detecções (Image Catalog)"},
    {"Header and time", "Cabeçalho e hora"},
    {"Save image", "Salvar imagem"},
    {"pause", "pausar"},
    {"blink", "piscar"},
    {"layers", "camadas"},
    {"Object track", "Trajetória do objeto"},
    {"Known asteroids", "Asteroides conhecidos"},
    {"Reference stars", "Estrelas de referência"},
    {"All detections", "Todas as detecções"},
    {"Plate ", "Placa "},
    {"new object?", "objeto novo?"},
    {"Reports saved to ", "Relatórios salvos em "},
    {"What is this?", "O que é isso?"},
    {"Querying SIMBAD, VSX, Gaia and SkyBoT…", "Consultando SIMBAD, VSX, Gaia e SkyBoT…"},
    {"Manual measurement · plate ", "Medida manual · placa "},
    {"RA / Dec", "AR / Dec"},
    {"SNR peak / total", "SNR pico / total"},
    {"CREATE OBJECT FROM THIS MEASUREMENT", "CRIAR OBJETO A PARTIR DESTA MEDIDA"},
    {"ADD TO THE MANUAL OBJECT", "ACRESCENTAR AO OBJETO MANUAL"},
    {"Measurement added to the manual object.", "Medida acrescentada ao objeto manual."},
    {"Object sheet · identified", "Ficha do objeto · identificado"},
    {"Object sheet · not identified", "Ficha do objeto · não identificado"},
    {"Possible new object", "Possível objeto novo"},
    {"object %zu", "objeto %zu"},
    {"Label", "Rótulo"},
    {"Class", "Classe"},
    {"Detail", "Detalhe"},
    {"Rate", "Velocidade"},
    {"Position angle", "Ângulo de posição"},
    {"Measurements · MPC note · exclude", "Medidas · nota MPC · excluir"},
    {"SUBMIT TO MPC", "ENVIAR AO MPC"},
    {"SAVE ADES · PHOTOMETRIC · MPC 80", "SALVAR ADES · FOTOMÉTRICO · MPC 80"},
    {"Plate quality", "Qualidade da placa"},
    {"few stars", "poucas estrelas"},
    {"excellent", "excelente"},
    {"good", "boa"},
    {"poor", "fraca"},
    {"Plate %zu%s", "Placa %zu%s"},
    {" (stacked)", " (empilhada)"},
    {"Result", "Resultado"},
    {"Nothing moved.", "Nada se moveu."},
    {"No object moved between the images above the threshold. %d known asteroid(s) in the field.",
     "Nenhum objeto se moveu entre as imagens acima do limiar. %d asteroide(s) conhecido(s) no "
     "campo."},
    {"Known asteroids in the field", "Asteroides conhecidos no campo"},
    {"NEW SESSION", "NOVA SESSÃO"},
    {"Downloading catalog from ", "Baixando catálogo de "},
    {"Catalog downloaded from ", "Catálogo baixado de "},
    {"No VizieR mirror answered (no internet?). Load a catalog file (Gaia DR3 TSV).",
     "Nenhum espelho do VizieR respondeu (sem internet?). Use um arquivo de catálogo."},
    {"Asteroid · ", "Asteroide · "},
    {"Variable star ", "Estrela variável "},
    {"Gaia DR3 star", "Estrela do Gaia DR3"},
    {"No network answer", "Sem resposta da rede"},
    {"SkyBoT, VizieR and SIMBAD did not answer (no internet?).",
     "SkyBoT, VizieR e SIMBAD não responderam (sem internet?)."},
    {"Nothing known here", "Nada conhecido aqui"},
    {"No catalogued object within 6\".", "Nenhum objeto catalogado num raio de 6\"."},
    {"Example", "Exemplo"},
    {"Open example", "Abrir exemplo"},
    {kExampleDescription,
     "Simulado: asteroide A1 (mag 17) e o fraco B2 (mag 19,5) em quatro placas de "
     "60 s. Funciona sem internet."},
    {"Example files not found: ", "Arquivos do exemplo não encontrados: "},
    {"Default", "Padrão"},
    {"Language", "Idioma"},
    {"Field centre", "Centro do campo"},
    {"Where was the telescope pointing?", "Para onde o telescópio apontava?"},
    {"No coordinates in the header. Search for the target by name or type RA and Dec.",
     "Sem coordenadas no cabeçalho. Busque o alvo pelo nome ou digite AR e Dec."},
    {"found", "encontrado"},
    {"not found", "não encontrado"},
    {"no answer from Sesame (no internet?)", "sem resposta do Sesame (sem internet?)"},
    {"Searching…", "Buscando…"},
    {"Search", "Buscar"},
    {"RA h m s", "AR h m s"},
    {"CONTINUE", "CONTINUAR"},
    {"Settings", "Ajustes"},
    {"Equipment", "Equipamento"},
    {"Profile name (e.g. C11 + ASI533)", "Nome do perfil (ex.: C11 + ASI533)"},
    {"Save current", "Salvar atual"},
    {"Invalid equipment parameters — profile not saved.",
     "Parâmetros de equipamento inválidos — perfil não salvo."},
    {"Parameters", "Parâmetros"},
    {"Restore defaults", "Restaurar padrões"},
    {"Restore default", "Restaurar padrão"},
    {"default", "padrão"},
    {"out of range", "fora do intervalo"},
    {"not a number", "não é um número"},
    {"Defaults restored.", "Padrões restaurados."},
    {"(none)", "(nenhum)"},
    {"choose", "escolher"},
    {"remove", "remover"},
    {"Wait for the session to finish before changing this file.",
     "Espere a sessão terminar antes de trocar este arquivo."},
    {"Loading orbits…", "Carregando órbitas…"},
    {" orbits loaded.", " órbitas carregadas."},
    {"Session running — settings are locked until it finishes.",
     "Sessão em andamento — os ajustes ficam bloqueados até ela terminar."},
    {"Calibration and orbits", "Calibração e órbitas"},
    {"%d orbits loaded (offline identification).", "%d órbitas carregadas (identificação offline)."},
    {"Output", "Saída"},
    {"choose folder", "escolher pasta"},
    {"Folder for reports and FITS", "Pasta para relatórios e FITS"},
    {"Rename current", "Renomear atual"},
    {"Delete current", "Excluir atual"},
    {"Delete the profile %s?", "Excluir o perfil %s?"},
    {"Delete", "Excluir"},
    {"A profile named %s already exists.", "Já existe um perfil chamado %s."},
    {"Invalid profile name — it cannot be “current” or hold tabs or control characters.",
     "Nome de perfil inválido — não pode ser “current” nem conter tabulações ou caracteres de "
     "controle."},
    {"Could not save %s — the previous file is kept.",
     "Não foi possível salvar %s — o arquivo anterior foi mantido."},
    {"%s had lines that could not be read; they were skipped and the file was kept as %s.",
     "%s tinha linhas ilegíveis; elas foram ignoradas e o arquivo foi guardado como %s."},
    {"This folder cannot be read: ", "Esta pasta não pode ser lida: "},
    {"Nothing was opened: %s is a folder — drop the files inside it.",
     "Nada foi aberto: %s é uma pasta — arraste os arquivos que estão nela."},
    {"Nothing was opened: %s is not a FITS or SBIG image, a .cfg, a catalog or an orbit file.",
     "Nada foi aberto: %s não é uma imagem FITS ou SBIG, um .cfg, um catálogo nem um arquivo de "
     "órbitas."},
    {"Nothing was opened: %s cannot be read.", "Nada foi aberto: %s não pode ser lido."},
    {"sum", "soma"},
    {"mean", "média"},
    {"median", "mediana"},
    {"square root", "raiz"},
    {"click: identify", "clique: identificar"},
    {"click: measure", "clique: medir"},
    {"Submission to the Minor Planet Center", "Envio ao Minor Planet Center"},
    {"Submit the ADES report?", "Enviar o relatório ADES?"},
    {"The file ADESReport.psv will be sent to the MPC through the submit_psv interface. Review the "
     "measurements first. In test mode the MPC only validates and answers, without recording.",
     "O arquivo ADESReport.psv será enviado ao MPC pela interface submit_psv. Revise as medidas "
     "antes. No modo de teste o MPC apenas valida e responde, sem registrar."},
    {"e-mail for confirmation", "e-mail para confirmação"},
    {kEmailPlaceholder, "observador@example.com"},
    {"invalid e-mail", "e-mail inválido"},
    {"Test mode (recommended the first time)", "Modo de teste (recomendado na primeira vez)"},
    {"Close", "Fechar"},
    {"SUBMIT (TEST)", "ENVIAR (TESTE)"},
    {"SUBMIT FOR REAL", "ENVIAR DE VERDADE"},
    {"MPC answer: ", "Resposta do MPC: "},
    {"Submission failed (no internet?).", "Falha no envio (sem internet?)."},
    {"Sending to the MPC…", "Enviando ao MPC…"},
    {"This report was already sent to the MPC; it is not sent twice (see mpc_submissions.txt).",
     "Este relatório já foi enviado ao MPC; não é enviado duas vezes (veja mpc_submissions.txt)."},
    {"Example data — not your observation", "Dados de exemplo — não é sua observação"},
    {"These measurements come from the bundled example, which is simulated, and must not be sent "
     "to the MPC. Open your own images to submit.",
     "Estas medidas vêm do exemplo incluído, que é simulado, e não devem ser enviadas ao MPC. "
     "Abra suas próprias imagens para enviar."},
    {"Image unreadable: ", "Imagem ilegível: "},
    {" — use FITS or SBIG files", " — use arquivos FITS ou SBIG"},
    {"Catalog empty or unreadable — check the internet connection or load a Gaia DR3 TSV",
     "Catálogo vazio ou ilegível — verifique a conexão com a internet ou carregue um TSV do Gaia "
     "DR3"},
    {"Internal error: ", "Erro interno: "},
    {"linear", "linear"},
    {"log", "log"},
    {"Magnitude", "Magnitude"},
    {"FWHM", "FWHM"},
    {"x, y", "x, y"},
    {"Fit RMS", "RMS do ajuste"},
    {"No plate to click on.", "Nenhuma placa para clicar."},
    {"Outside the plate — click on the image.", "Fora da placa — clique na imagem."},
    {"Plate %d is not solved: it has no sky positions.",
     "A placa %d não está resolvida: não tem posições no céu."},
    {"No source to measure there.", "Nenhuma fonte para medir ali."},
    {"Could not add the measurement — nothing changed.",
     "Não foi possível acrescentar a medida — nada mudou."},
    {"Could not stack the plates: no solved plate.",
     "Não foi possível empilhar as placas: nenhuma placa resolvida."},
    {"The time of this image cannot be read — nothing changed.",
     "A hora desta imagem não pode ser lida — nada mudou."},
    {"Reports not saved: %s in %s: %s. Earlier reports are unchanged.",
     "Relatórios não salvos: %s em %s: %s. Os relatórios anteriores não mudaram."},
    {"Report not saved: %s in %s: %s.", "Relatório não salvo: %s em %s: %s."},
};

// The switch between the two languages: true makes tr return Portuguese. It is atomic so that a
// write by set_language and a read by tr on different threads do not race. The table never
// changes, so this flag is the only mutable state here.
std::atomic<bool> g_portuguese{false};

const std::unordered_map<std::string_view, const char*>& lookup() {
    // Built once, on the first call, from kTable; a function-local static is initialised exactly
    // once even if two threads arrive together. Because tr returns early while English is chosen,
    // the map is first built by a Portuguese lookup.
    static const std::unordered_map<std::string_view, const char*> map = [] {
        std::unordered_map<std::string_view, const char*> m;
        // Reserves room for twice the entries, so inserting all of kTable never rehashes and the
        // buckets stay lightly filled.
        m.reserve(kTable.size() * 2);
        // The keys are string_views onto the table's literals, which live for the whole program,
        // so they never dangle. emplace leaves an existing key untouched, which is why the first
        // of two equal English texts wins.
        for (const auto& [en, pt] : kTable) m.emplace(en, pt);
        return m;
    }();
    return map;
}

}  // namespace

// Hands out the whole table, English and Portuguese pairs in their written order, for code that
// needs every pair rather than one lookup.
const std::vector<std::pair<const char*, const char*>>& translation_table() { return kTable; }

// Returns the Portuguese text for an English key, or the argument unchanged. A null pointer, any
// text while English is chosen, and any text missing from the table come back as given. The result
// is either the caller's own pointer or a table literal, so it lives at least as long as the
// argument. Example: with Portuguese on, tr("Cancel") gives "Cancelar", while tr("Cancel ") with a
// trailing space is no key and returns itself.
const char* tr(const char* text) {
    // A relaxed load is enough: it reads only the flag, and the data it selects is constant.
    if (!text || !g_portuguese.load(std::memory_order_relaxed)) return text;
    const auto& m = lookup();
    // The view spans the characters up to the terminating null, so the whole text is compared, not
    // the pointer.
    auto it = m.find(std::string_view(text));
    return it == m.end() ? text : it->second;
}

// Copies before returning. When the text is not in the table, tr(const char*) hands back
// text.c_str() itself. A caller passing a temporary string, as the file browser does, would
// otherwise point into a destroyed string.
std::string tr(const std::string& text) { return std::string(tr(text.c_str())); }

// Only two codes come out: "pt" when the flag is set and "en" otherwise, whatever code was asked
// for.
std::string language() { return g_portuguese ? "pt" : "en"; }

// Sets the language, optionally stores it, and announces it on the trace. The return value reports
// only the write: it is true when save is false, and a failed write still leaves the new language
// in force.
bool set_language(const std::string& code, bool save) {
    // Any code other than exactly "pt" selects English, so "PT", "pt-BR" or an empty string all
    // give English. The file then records "en" rather than what was asked.
    g_portuguese = code == "pt";
    // Written before it is announced: whoever follows the trace may read the file at once.
    const bool saved = !save || write_file_atomically(user_dir() + "lang.txt", language() + "\n");
    // Written whether or not saving succeeded, carrying the normalised code, e.g.
    // {"language":"pt"}.
    trace_line("{\"language\":\"" + language() + "\"}");
    return saved;
}

// Reads the stored choice at start-up; save = false means loading never rewrites the file it has
// just read.
void load_language() {
    // Opened in binary mode so nothing is translated on the way in; a missing file leaves the
    // stream failed.
    std::ifstream in(user_dir() + "lang.txt", std::ios::binary);
    std::string word;
    // Takes the first whitespace-delimited word, so the newline set_language writes after the code
    // is not part of it. An empty or missing file fails this read and English is chosen. Either
    // way set_language also emits the trace line.
    if (in >> word)
        set_language(word, false);
    else
        set_language("en", false);
}

}  // namespace orvane_app
