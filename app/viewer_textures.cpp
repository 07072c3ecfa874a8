// The plates as OpenGL textures: one RGBA texture per frame (tiles where a frame is larger than
// the driver's largest texture), kept at full resolution, rendered by engine_render and
// uploaded again only when the stretch or the frames change.
#include <SDL_opengl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "app_state.h"
#include "orvane_engine.h"
#include "seams.h"
#include "viewer.h"

namespace orvane_app {

namespace {

// Pixels of the frame being rendered; released once no texture waits.
std::vector<uint8_t> g_rgba;

// Queried once from the driver and cached in the static, so the first call must come with a GL
// context current; every later call returns the cached value.
int max_texture_edge() {
    static GLint edge = 0;
    if (edge <= 0) {
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &edge);
        // A driver that reports nothing usable gets this floor rather than a zero edge, which
        // would make no tile grid possible.
        if (edge <= 0) edge = 1024;  // the least OpenGL 3.0 promises
    }
    return edge;
}

// Measures CPU time of the calling thread only, in milliseconds, so the render figure leaves out
// time the thread spent waiting for a core.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Zeroing width, height and tile as well as the names means the next render_texture can never see
// a size match, so it always makes fresh tiles.
void delete_tiles(PlateTexture& t) {
    if (!t.tiles.empty()) glDeleteTextures(static_cast<GLsizei>(t.tiles.size()), t.tiles.data());
    t.tiles.clear();
    t.width = t.height = t.tile = 0;
}

// Counts four bytes per pixel over the whole frame, whatever the tiling. For example, a 6000 x
// 4000 frame adds 96 000 000 bytes, about 91.6 MB. Entries with no tiles count nothing.
double texture_megabytes(const std::vector<PlateTexture>& textures) {
    double bytes = 0;
    for (const PlateTexture& t : textures)
        if (!t.tiles.empty()) bytes += 4.0 * t.width * t.height;
    return bytes / (1024.0 * 1024.0);
}

// Renders frame k with the viewer's stretch and uploads it into its texture: the existing
// tiles are refilled when the frame's size is unchanged, else made anew.
void render_texture(int k, const ViewerState& v, PlateTexture& t) {
    // k must index an existing frame; update_viewer_textures only passes indices below
    // engine_frame_count.
    const orvane::Frame& f = g_app.session->frames[static_cast<size_t>(k)];
    // Cleared before the size check, so a frame with no pixels is not tried again on every call.
    t.stale = false;
    // An empty frame keeps no tiles, and draw_plate then returns false for it.
    if (f.width <= 0 || f.height <= 0) {
        delete_tiles(t);
        return;
    }
    const TileGrid grid = tile_grid(f.width, f.height, max_texture_edge());
    // All four must match, because glTexSubImage2D can only overwrite a texture of the size it
    // already has.
    const bool reuse = t.width == f.width && t.height == f.height && t.tile == grid.tile &&
                       t.tiles.size() == static_cast<size_t>(grid.cols * grid.rows);
    if (!reuse) {
        delete_tiles(t);
        // Filled with zeros first so glGenTextures has room to write one name per tile.
        t.tiles.assign(static_cast<size_t>(grid.cols * grid.rows), 0);
        glGenTextures(static_cast<GLsizei>(t.tiles.size()), t.tiles.data());
        t.width = f.width;
        t.height = f.height;
        t.tile = grid.tile;
    }

    // One RGBA buffer for the whole frame, 4 bytes per pixel. Because the vector is reused between
    // calls, assign only reallocates when a larger frame arrives.
    g_rgba.assign(static_cast<size_t>(f.width) * static_cast<size_t>(f.height) * 4, 0);
    const double cpu0 = thread_cpu_ms();
    engine_render(g_app.session, k, v.black_pct, v.white_pct, v.stretch, v.invert ? 1 : 0,
                  g_rgba.data());
    const double render_ms = thread_cpu_ms() - cpu0;

    const auto t0 = std::chrono::steady_clock::now();
    GLint bound = 0;
    // The binding in place before the upload is saved and put back at the end, so the drawing code
    // finds the texture it had bound.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // A row length of the full frame width lets each tile read its own rectangle from the
    // whole-frame buffer, with the skip values moving the start. For example, with a tile edge of
    // 4096, the tile at column 1 of a 6000 x 4000 frame starts at x0 = 4096 and is min(4096, 1904)
    // = 1904 wide and 4000 high.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, f.width);
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.cols; ++c) {
            const int x0 = c * grid.tile, y0 = r * grid.tile;
            const int w = std::min(grid.tile, f.width - x0), h = std::min(grid.tile, f.height - y0);
            // Tiles are stored row by row, the order draw_plate uses to place them.
            glBindTexture(GL_TEXTURE_2D, t.tiles[static_cast<size_t>(r * grid.cols + c)]);
            glPixelStorei(GL_UNPACK_SKIP_PIXELS, x0);
            glPixelStorei(GL_UNPACK_SKIP_ROWS, y0);
            if (reuse) {
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, g_rgba.data());
            } else {
                // Linear filtering smooths the plate when it is shown smaller. Nearest filtering
                // keeps pixels as sharp blocks when it is zoomed in. Clamping stops linear
                // sampling at a tile's edge from blending in the opposite edge.
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                             g_rgba.data());
            }
        }
    }
    // These unpack settings are global GL state, so they go back to their defaults and later
    // uploads elsewhere are not offset or strided.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    const double upload_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    // One JSON trace line per texture, recording its size, tile count, render CPU time, upload
    // wall time and whether the tiles were reused.
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"texture\":%d,\"w\":%d,\"h\":%d,\"tiles\":%zu,\"render_cpu_ms\":%.1f,"
                  "\"upload_ms\":%.1f,\"reused\":%s}",
                  k, f.width, f.height, t.tiles.size(), render_ms, upload_ms,
                  reuse ? "true" : "false");
    trace_line(buf);
}

}  // namespace

// Renders at most one stale texture per call, which spreads the work of many frames over
// successive calls. The shown frame goes first, then the lowest stale index.
void update_viewer_textures(int shown_frame) {
    Session* s = g_app.session;
    const int count = engine_frame_count(s);
    ViewerState& v = g_app.viewer;
    std::vector<PlateTexture>& textures = v.textures;
    // The flag is read and cleared in one locked step, so a setting made between the read and the
    // clear cannot be lost.
    bool dirty;
    {
        std::lock_guard<std::recursive_mutex> g(g_app.lock);
        dirty = v.textures_dirty;
        v.textures_dirty = false;
    }
    if (dirty) {
        for (PlateTexture& t : textures) t.stale = true;
        // Setting histogram_frame to -1 also makes frame_histogram drop its per-frame cache.
        v.histogram.clear();
        v.histogram_frame = -1;
    }
    // Entries past the frame count have their GL names deleted before they are dropped.
    while (static_cast<int>(textures.size()) > count) {
        delete_tiles(textures.back());
        textures.pop_back();
    }
    textures.resize(static_cast<size_t>(count));  // new frames start stale

    int next = -1;
    if (shown_frame >= 0 && shown_frame < count && textures[static_cast<size_t>(shown_frame)].stale)
        next = shown_frame;
    for (int k = 0; k < count && next < 0; ++k)
        if (textures[static_cast<size_t>(k)].stale) next = k;
    // Nothing stale means nothing to do this call.
    if (next < 0) return;
    render_texture(next, v, textures[static_cast<size_t>(next)]);

    bool waiting = false;
    for (const PlateTexture& t : textures) waiting = waiting || t.stale;
    if (!waiting) {
        // Swapping with an empty vector frees the buffer's capacity, which clear would keep.
        std::vector<uint8_t>().swap(g_rgba);
        char buf[96];
        std::snprintf(buf, sizeof buf, "{\"textures_ready\":%d,\"texture_mb\":%.1f}", count,
                      texture_megabytes(textures));
        trace_line(buf);
    }
}

// Only the stretch settings changed, so the histogram stays; the textures are redone one per call
// by update_viewer_textures.
void restretch_textures() {
    for (PlateTexture& t : g_app.viewer.textures) t.stale = true;
}

// Returns false when the frame is out of range or has no tiles yet, which lets the caller show
// something else. The column count is recomputed by rounding up. For example, a width of 6000 with
// tiles of 4096 gives 2 columns, so tile 3 sits at column 1, row 1, and spans x from 4096 to 6000
// before scaling.
bool draw_plate(ImDrawList* dl, int frame, ImVec2 origin, float scale) {
    const std::vector<PlateTexture>& textures = g_app.viewer.textures;
    if (frame < 0 || static_cast<size_t>(frame) >= textures.size()) return false;
    const PlateTexture& t = textures[static_cast<size_t>(frame)];
    if (t.tiles.empty() || t.tile <= 0) return false;
    const int cols = (t.width + t.tile - 1) / t.tile;
    for (size_t i = 0; i < t.tiles.size(); ++i) {
        const int c = static_cast<int>(i) % cols, r = static_cast<int>(i) / cols;
        const float x0 = static_cast<float>(c * t.tile), y0 = static_cast<float>(r * t.tile);
        const float x1 = static_cast<float>(std::min((c + 1) * t.tile, t.width));
        const float y1 = static_cast<float>(std::min((r + 1) * t.tile, t.height));
        // ImGui takes the GL texture name, widened to a pointer, as its texture id.
        dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(t.tiles[i])),
                     ImVec2(origin.x + x0 * scale, origin.y + y0 * scale),
                     ImVec2(origin.x + x1 * scale, origin.y + y1 * scale));
    }
    return true;
}

// Needs the GL context that made the tiles. It also frees the render buffer.
void delete_viewer_textures() {
    for (PlateTexture& t : g_app.viewer.textures) delete_tiles(t);
    g_app.viewer.textures.clear();
    std::vector<uint8_t>().swap(g_rgba);
}

}  // namespace orvane_app
