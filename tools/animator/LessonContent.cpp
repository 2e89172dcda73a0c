/*
 * Paints synthetic lesson screens of four kinds into a 0xRRGGBB pixel buffer, one picture per
 * `change` number. Photo and text lessons draw a fresh procedural photograph or textbook page on
 * every call, seeded by `change`; scroll and video lessons render their material once in the
 * constructor and then cut frames out of it. `Material` holds that pre-rendered material, the
 * `Typesetter` with its glyph cache, and the scroll position, so successive scroll frames depend
 * on the calls before them. `paint` also reports how far a scroll frame moved and finally hands
 * the buffer to `paintProbe`.
 */
#include "animator/LessonContent.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "common/GlassChange.hpp"
#include "node/GlassPattern.hpp"

namespace kalvora::tools {

namespace {

// Photo and text slides change every 250 ms, four a second.
constexpr int slideIntervalUs = 250'000;
// About 33 333 µs, thirty frames a second.
constexpr int motionIntervalUs = 1'000'000 / 30;
constexpr int toolbarHeight = 40;
constexpr int lineHeight = 22;
constexpr int textPixels = 14;
// Scrolling moves the page two lines a frame and turns at either end of a page five screens long.
constexpr int scrollStep = 2 * lineHeight;
constexpr int scrollScreens = 5;
// A moving picture pans across a photograph this much larger than the screen, and cuts to the
// next scene every five seconds.
constexpr int panMarginX = 480;
constexpr int panMarginY = 270;
constexpr std::uint32_t sceneFrames = 150;

// A small xorshift generator, so pictures depend only on their seed and repeat exactly for the
// same seed.
struct Random {
    std::uint32_t state;
    // The seed is mixed by a multiply and an add; a zero state would stay zero under xorshift
    // forever, so it is replaced by 1.
    explicit Random(std::uint32_t seed) : state(seed * 2654435761u + 0x9e3779b9u) {
        if (state == 0)
            state = 1;
    }
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // `n` must be positive; the result lies in 0 .. n-1.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
    // The top 24 bits over 2^24, giving a value in [0, 1).
    double unit() { return (next() >> 8) / 16777216.0; }
    template <typename Pool>
    auto pick(const Pool& pool) {
        // Works for any indexable pool with `size()`, arrays and string views alike.
        return pool[next() % pool.size()];
    }
};

// A view onto pixels it does not own; `stride` lets a sub-canvas (such as a figure inside a page)
// point into a wider buffer.
struct Canvas {
    std::uint32_t* pixels;
    int width;
    int height;
    int stride;  // in pixels
    std::uint32_t* row(int y) const { return pixels + static_cast<std::size_t>(y) * stride; }
    void fill(int x, int y, int w, int h, std::uint32_t colour) const {
        // Clips the rectangle to the canvas; `std::max(x0, x1)` keeps the range empty, not
        // reversed, when the rectangle lies wholly beside the canvas.
        const int x0 = std::max(x, 0), x1 = std::min(x + w, width);
        for (int yy = std::max(y, 0); yy < std::min(y + h, height); ++yy)
            std::fill(row(yy) + x0, row(yy) + std::max(x0, x1), colour);
    }
};

// Shift 16 gives red, 8 green and 0 blue.
int channel(std::uint32_t colour, int shift) {
    return static_cast<int>(colour >> shift & 0xff);
}

// `alpha` runs 0..255; the +127 rounds to nearest, e.g. black under white at alpha 128 gives
// (255·128 + 127) / 255 = 128.
std::uint32_t blend(std::uint32_t under, std::uint32_t over, int alpha) {
    const auto mix = [&](int shift) {
        return (channel(under, shift) * (255 - alpha) + channel(over, shift) * alpha + 127) / 255;
    };
    return rgb(mix(16), mix(8), mix(0));
}

// A photograph: light that changes smoothly (a few broad waves per colour over a sky-to-ground
// gradient), objects with hard edges and their own shading, and sensor grain everywhere.
void paintPhoto(const Canvas& canvas, std::uint32_t seed) {
    Random random(seed);
    const int w = canvas.width, h = canvas.height;
    // Each term sin(kx·x + phase)·cos(ky·y) + cos(kx·x + phase)·sin(ky·y) equals sin(kx·x + ky·y +
    // phase), so per-column and per-row tables replace a sine call per pixel with two
    // multiplications.
    struct Wave {
        std::vector<float> columnSin, columnCos, rowSin, rowCos;
        float amplitude;
    };
    std::array<std::vector<Wave>, 3> waves;
    for (auto& channelWaves : waves) {
        for (int i = 0; i < 3; ++i) {
            Wave wave;
            // Between 0.5 and 4.5 cycles across the width, and 0.5 to 3.5 down the height.
            const double kx = (0.5 + random.unit() * 4.0) * 2 * M_PI / w;
            const double ky = (0.5 + random.unit() * 3.0) * 2 * M_PI / h;
            const double phase = random.unit() * 2 * M_PI;
            // Each wave swings the channel by 15 to 45 levels.
            wave.amplitude = static_cast<float>(15 + random.unit() * 30);
            for (int x = 0; x < w; ++x) {
                wave.columnSin.push_back(static_cast<float>(std::sin(kx * x + phase)));
                wave.columnCos.push_back(static_cast<float>(std::cos(kx * x + phase)));
            }
            for (int y = 0; y < h; ++y) {
                wave.rowSin.push_back(static_cast<float>(std::sin(ky * y)));
                wave.rowCos.push_back(static_cast<float>(std::cos(ky * y)));
            }
            channelWaves.push_back(std::move(wave));
        }
    }
    const std::uint32_t sky =
        rgb(90 + random.below(120), 120 + random.below(100), 160 + random.below(90));
    const std::uint32_t ground =
        rgb(40 + random.below(100), 50 + random.below(90), 20 + random.below(60));
    // The horizon falls somewhere between a third and two thirds of the height.
    const int horizon = h / 3 + random.below(h / 3);
    // A separate generator for grain, so the per-pixel draws do not use up the sequence the
    // objects are placed from.
    Random grain(seed ^ 0x5bd1e995u);
    for (int y = 0; y < h; ++y) {
        std::uint32_t* row = canvas.row(y);
        // The sky fades into the ground over 40 rows around the horizon: t is 0 from 20 rows above
        // it and 1 from 20 rows below.
        const double t = std::clamp((y - horizon) / 40.0 + 0.5, 0.0, 1.0);
        std::array<float, 3> base;
        for (int c = 0; c < 3; ++c)
            base[c] = static_cast<float>(channel(sky, 16 - 8 * c) * (1 - t) +
                                         channel(ground, 16 - 8 * c) * t);
        for (int x = 0; x < w; ++x) {
            std::array<int, 3> value;
            for (int c = 0; c < 3; ++c) {
                float v = base[c];
                for (const Wave& wave : waves[c])
                    v += wave.amplitude *
                         (wave.columnSin[x] * wave.rowCos[y] + wave.columnCos[x] * wave.rowSin[y]);
                value[c] = static_cast<int>(v);
            }
            // Grain runs from -8 to +7.
            const int noise = static_cast<int>(grain.next() & 15) - 8;
            row[x] = rgb(value[0] + noise, value[1] + noise, value[2] + noise);
        }
    }
    // Things in the picture: discs and boxes with a lit side and a dark outline.
    const int objects = 6 + random.below(6);
    for (int i = 0; i < objects; ++i) {
        const int cx = random.below(w), cy = random.below(h);
        // `std::max(1, …)` keeps the argument to `below` positive on very short canvases.
        const int radius = 30 + random.below(std::max(1, h / 6));
        const std::uint32_t colour = rgb(random.below(256), random.below(256), random.below(256));
        const bool disc = random.below(2) == 0;
        for (int y = std::max(0, cy - radius); y < std::min(h, cy + radius); ++y) {
            std::uint32_t* row = canvas.row(y);
            const int dy = y - cy;
            // A disc's half-width on this row follows from the circle equation; a box keeps the
            // full radius on every row.
            const int half =
                disc ? static_cast<int>(std::sqrt(double(radius) * radius - dy * dy)) : radius;
            for (int x = std::max(0, cx - half); x < std::min(w, cx + half); ++x) {
                // The light falls from 1.0 at the left edge to about 0.55 at the right.
                const double light = 1.0 - 0.45 * (x - cx + half) / (2.0 * half + 1);
                // Two pixels on each side form the outline, and on boxes also the top and bottom
                // two rows.
                const bool edge = x - (cx - half) < 2 || cx + half - x <= 2 ||
                                  (!disc && (dy + radius < 2 || radius - dy <= 2));
                const int noise = static_cast<int>(grain.next() & 7) - 4;
                row[x] = edge ? rgb(25, 22, 20)
                              : rgb(static_cast<int>(channel(colour, 16) * light) + noise,
                                    static_cast<int>(channel(colour, 8) * light) + noise,
                                    static_cast<int>(channel(colour, 0) * light) + noise);
            }
        }
    }
}

// Words a lesson's page is made of: common characters of Traditional Chinese, and the Latin
// terms, formulas and numbers that appear among them.
constexpr std::u32string_view chinese =
    U"的一是不了人我在有他這中大來上國個到說們為子和你地出道也時年得就那要下以生會自著去之過家學對"
    U"可"
    U"她裡後小麼心多天而能好都然沒日於起還發成事只作當想看文無開手十用主行方又如前所本見經頭面公同"
    U"三"
    U"已老從動兩長知民樣現分將外但身些與高意進把法此實回二理美點月明其種聲全工己話兒者向情部正名定"
    U"女"
    U"問力機給等幾很業最間新什打便位因重被走電四第門相次東政海口使教西再平真聽世氣信北少關並內加化"
    U"由"
    U"卻代產入先山五太水萬市眼體別處總才場師書比住員九笑性通目華報立馬命張活難神數件安表原車白應路"
    U"期"
    U"叫常提感金何更反合放做系計或司利受光王果親界及今京務制解各任至清物台象記邊共風干接它許八特覺"
    U"望"
    U"直服毛林題建南度統色字請交愛讓認算論百吃義科怎元社術結六功指思非流每青管夫連遠資隊跟帶花快條"
    U"院";
constexpr std::array<std::u32string_view, 16> latin = {
    U"photosynthesis",   U"CO₂",           U"H₂O",     U"x² + y² = r²",
    U"Newton",           U"f(x) = ax + b", U"DNA",     U"Python",
    U"print(\"hello\")", U"3.14159",       U"2026",    U"km/h",
    U"pH 7.0",           U"E = mc²",       U"Table 3", U"p. 42"};
constexpr std::u32string_view punctuation = U"，。、；：「」";

// Text in Noto Sans CJK (Latin in DejaVu Sans) through FreeType, glyphs kept once rendered; with
// neither font installed, blocks of ink where the glyphs would be, which cost the encoder less.
class Typesetter {
  public:
    // If FreeType cannot start, the library stays null, `open` returns null for both faces and
    // every glyph becomes an ink block.
    Typesetter() {
        if (FT_Init_FreeType(&library_) != 0) {
            library_ = nullptr;
            return;
        }
        chinese_ = open("Noto Sans CJK TC");
        latin_ = open("DejaVu Sans");
        // Latin falls back to the CJK face.
        if (latin_ == nullptr)
            latin_ = chinese_;
    }
    ~Typesetter() {
        // The two faces may be one and the same, so the shared face is released only once.
        for (FT_Face face : {chinese_, latin_ == chinese_ ? nullptr : latin_})
            if (face != nullptr)
                FT_Done_Face(face);
        if (library_ != nullptr)
            FT_Done_FreeType(library_);
    }
    // Owns FreeType handles that may be released only once, so copies are not allowed.
    Typesetter(const Typesetter&) = delete;
    Typesetter& operator=(const Typesetter&) = delete;

    // Draws `text` with its baseline at `baseline`; returns the x after it.
    int draw(const Canvas& canvas, int x, int baseline, std::u32string_view text, int pixels,
             std::uint32_t ink) {
        // Each glyph's coverage is blended with `ink` pixel by pixel, clipped to the canvas; the
        // pen then moves by the glyph's advance, and the final pen position is returned.
        for (char32_t c : text) {
            const Glyph& glyph = glyphOf(c, pixels);
            const int left = x + glyph.left, top = baseline - glyph.top;
            for (int gy = 0; gy < glyph.height; ++gy) {
                const int y = top + gy;
                if (y < 0 || y >= canvas.height)
                    continue;
                std::uint32_t* row = canvas.row(y);
                for (int gx = 0; gx < glyph.width; ++gx) {
                    const int px = left + gx;
                    const int alpha =
                        glyph.coverage[static_cast<std::size_t>(gy) * glyph.width + gx];
                    if (alpha != 0 && px >= 0 && px < canvas.width)
                        row[px] = blend(row[px], ink, alpha);
                }
            }
            x += glyph.advance;
        }
        return x;
    }

  private:
    struct Glyph {
        int left = 0, top = 0, width = 0, height = 0, advance = 0;
        std::vector<std::uint8_t> coverage;
    };

    FT_Face open(const char* family) {
        if (library_ == nullptr)
            return nullptr;
        // Fontconfig applies its substitutions and returns the closest installed font, which need
        // not be the family asked for.
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(nullptr, pattern, &result);
        FcPatternDestroy(pattern);
        FT_Face face = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        // Opens the matched file at its face index, returning null when there is no match or
        // FreeType cannot open it.
        if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            if (FT_New_Face(library_, reinterpret_cast<const char*>(file), index, &face) != 0)
                face = nullptr;
        }
        if (match != nullptr)
            FcPatternDestroy(match);
        return face;
    }

    // Glyphs are cached per character and size; the returned reference stays valid because
    // std::map nodes do not move when others are inserted.
    const Glyph& glyphOf(char32_t c, int pixels) {
        const auto key = std::make_pair(c, pixels);
        if (auto found = glyphs_.find(key); found != glyphs_.end())
            return found->second;
        Glyph glyph;
        // Code points below U+2E80 try the Latin face first and switch to the CJK face when it has
        // no glyph (index 0).
        FT_Face face = c < 0x2e80 ? latin_ : chinese_;
        if (face != nullptr && FT_Get_Char_Index(face, c) == 0 && chinese_ != nullptr)
            face = chinese_;
        if (face != nullptr && FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels)) == 0 &&
            FT_Load_Char(face, c, FT_LOAD_RENDER) == 0) {
            const FT_GlyphSlot slot = face->glyph;
            glyph.left = slot->bitmap_left;
            glyph.top = slot->bitmap_top;
            glyph.width = static_cast<int>(slot->bitmap.width);
            glyph.height = static_cast<int>(slot->bitmap.rows);
            // The advance is in 26.6 fixed point; shifting by 6 gives whole pixels.
            glyph.advance = static_cast<int>(slot->advance.x >> 6);
            for (int y = 0; y < glyph.height; ++y)
                for (int x = 0; x < glyph.width; ++x)
                    glyph.coverage.push_back(slot->bitmap.buffer[y * slot->bitmap.pitch + x]);
        } else {
            // A block for a missing glyph: half width for Latin and full width for CJK, e.g. at 14
            // pixels a CJK block is 12 × 10 at coverage 200 with an advance of 14, and a Latin one
            // is 5 wide with an advance of 7.
            const int wide = c < 0x2e80 ? pixels / 2 : pixels;
            glyph = Glyph{1, pixels - 3, wide - 2, pixels - 4, wide, {}};
            glyph.coverage.assign(static_cast<std::size_t>(glyph.width) * glyph.height, 200);
        }
        return glyphs_.emplace(key, std::move(glyph)).first->second;
    }

    FT_Library library_ = nullptr;
    FT_Face chinese_ = nullptr;
    FT_Face latin_ = nullptr;
    std::map<std::pair<char32_t, int>, Glyph> glyphs_;
};

}  // namespace

// The material one lesson keeps between frames: the typesetter with its glyph cache, the
// pre-rendered document, and the scroll position.
struct LessonContent::Material {
    Typesetter type;
    std::vector<std::uint32_t> document;  // scroll: the whole page; video: two scenes
    int documentHeight = 0;
    // Top row of the visible window within `document`.
    int offset = 0;
    // +1 while scrolling down, -1 on the way back.
    int direction = 1;

    // A line of running text from `x` up to `right`: Chinese with Latin terms in it.
    void writeLine(const Canvas& canvas, Random& random, int x, int right, int baseline) {
        // Adds pieces until less than two characters' width is left: one piece in nine is a Latin
        // term with a trailing space, the rest are 2 to 13 Chinese characters closed by a
        // punctuation mark.
        while (x < right - 2 * textPixels) {
            std::u32string piece;
            if (random.below(9) == 0) {
                piece = std::u32string(random.pick(latin));
                piece += U' ';
            } else {
                const int length = 2 + random.below(12);
                for (int i = 0; i < length; ++i)
                    piece += random.pick(chinese);
                piece += random.pick(punctuation);
            }
            x = type.draw(canvas, x, baseline, piece, textPixels, 0x202124);
        }
    }

    // A table of figures: a shaded header, thin rules, numbers and short words in the cells.
    int writeTable(const Canvas& canvas, Random& random, int left, int right, int top, int rows) {
        constexpr int rowHeight = 26;
        const int columns = 7;
        // Seven equal columns; any leftover width from the division stays on the right.
        const int cell = (right - left) / columns;
        canvas.fill(left, top, right - left, rowHeight, 0xdde6f0);
        for (int r = 0; r <= rows; ++r)
            canvas.fill(left, top + r * rowHeight, right - left, 1, 0x9aa0a6);
        for (int c = 0; c <= columns; ++c)
            canvas.fill(left + c * cell, top, 1, rows * rowHeight, 0x9aa0a6);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                std::u32string text;
                // Header row and first column hold three to five characters, the bound being
                // redrawn on every pass; the other cells hold a number such as "4821.7".
                if (r == 0 || c == 0) {
                    for (int i = 0; i < 3 + random.below(3); ++i)
                        text += random.pick(chinese);
                } else {
                    const std::string number = std::to_string(random.below(100000)) + "." +
                                               std::to_string(random.below(10));
                    text.assign(number.begin(), number.end());
                }
                type.draw(canvas, left + c * cell + 8, top + r * rowHeight + 18, text, 13,
                          r == 0 ? 0x1a3a5a : 0x202124);
            }
        }
        // Returns the y just below the table.
        return top + rows * rowHeight;
    }

    // A page of a textbook or a PDF: grey surround, white paper, a heading, dense paragraphs,
    // a table, and (on a long page) photographs as figures.
    void writePage(const Canvas& canvas, std::uint32_t seed) {
        Random random(seed);
        canvas.fill(0, 0, canvas.width, canvas.height, 0xe8eaed);
        const int paperLeft = canvas.width / 8, paperRight = canvas.width - canvas.width / 8;
        canvas.fill(paperLeft, 0, paperRight - paperLeft, canvas.height, 0xffffff);
        const int left = paperLeft + 56, right = paperRight - 56;
        int y = 40;
        int block = 0;
        // Block by block until three lines no longer fit: a heading every third block, 4 to 11
        // lines of text with the first indented by two characters, then a table on every fourth
        // block or a photograph on the one after it.
        while (y + 3 * lineHeight < canvas.height) {
            if (block % 3 == 0) {
                // The chapter character comes from the first forty characters of the pool.
                std::u32string heading =
                    U"第" + std::u32string(1, chinese[static_cast<std::size_t>(random.below(40))]) +
                    U"章 ";
                for (int i = 0; i < 8; ++i)
                    heading += random.pick(chinese);
                type.draw(canvas, left, y + 24, heading, 24, 0x1a3a5a);
                y += 44;
            }
            const int lines = 4 + random.below(8);
            for (int i = 0; i < lines && y + lineHeight < canvas.height; ++i, y += lineHeight)
                writeLine(canvas, random, left + (i == 0 ? 2 * textPixels : 0), right, y + 16);
            y += lineHeight / 2;
            // Needs room for twelve 26-pixel rows, the most a table can take (8 + 4 rows).
            if (block % 4 == 2 && y + 12 * 26 < canvas.height) {
                y = writeTable(canvas, random, left, right, y, 8 + random.below(5)) + lineHeight;
            } else if (block % 4 == 3 && canvas.height > 2 * 1080 && y + 480 < canvas.height) {
                const int figureWidth = (right - left) * 2 / 3;
                // A 2/3-wide, 440-pixel figure centred between the margins, drawn in place through
                // the page's stride.
                Canvas figure{canvas.row(y) + left + (right - left - figureWidth) / 2, figureWidth,
                              440, canvas.stride};
                // Each block gets its own photograph seed.
                paintPhoto(figure, seed * 31 + static_cast<std::uint32_t>(block));
                y += 440 + lineHeight;
            }
            ++block;
        }
    }

    // A viewer's title bar above the page.
    void writeToolbar(const Canvas& canvas, std::uint32_t change) {
        canvas.fill(0, 0, canvas.width, toolbarHeight, 0x323639);
        for (int i = 0; i < 6; ++i)
            canvas.fill(canvas.width - 40 - i * 36, 10, 20, 20, 0x9aa0a6);
        // The page number wraps over 300 pages: change 0 shows 1, change 300 shows 1 again.
        const std::string page = "Lesson notes.pdf  " + std::to_string(change % 300 + 1) + " / 300";
        type.draw(canvas, canvas.width / 2 - 120, 26, std::u32string(page.begin(), page.end()), 14,
                  0xf1f3f4);
    }
};

// Unknown names give no lesson.
std::optional<Lesson> lessonNamed(std::string_view name) {
    if (name == "photo")
        return Lesson::photo;
    if (name == "text")
        return Lesson::text;
    if (name == "scroll")
        return Lesson::scroll;
    if (name == "video")
        return Lesson::video;
    return std::nullopt;
}

LessonContent::LessonContent(Lesson lesson, int width, int height)
    : lesson_(lesson), width_(width), height_(height), material_(std::make_unique<Material>()) {
    Material& m = *material_;
    if (lesson == Lesson::scroll) {
        // A page five screens tall drawn once from seed 7.
        m.documentHeight = height * scrollScreens;
        m.document.resize(static_cast<std::size_t>(width) * m.documentHeight);
        m.writePage(Canvas{m.document.data(), width, m.documentHeight, width}, 7);
    } else if (lesson == Lesson::video) {
        // Two scenes, each larger than the screen by the pan margins, stacked one above the other
        // and painted from seeds 11 and 12.
        const int w = width + panMarginX, h = height + panMarginY;
        m.documentHeight = 2 * h;
        m.document.resize(static_cast<std::size_t>(w) * m.documentHeight);
        paintPhoto(Canvas{m.document.data(), w, h, w}, 11);
        paintPhoto(Canvas{m.document.data() + static_cast<std::size_t>(w) * h, w, h, w}, 12);
    }
}

LessonContent::~LessonContent() = default;

int LessonContent::intervalUs() const {
    // Slides for photo and text, thirty frames a second for scroll and video.
    return lesson_ == Lesson::photo || lesson_ == Lesson::text ? slideIntervalUs : motionIntervalUs;
}

std::optional<Scrolled> LessonContent::paint(std::vector<std::uint32_t>& pixels,
                                             std::uint32_t change) {
    // Resizes the caller's buffer to the screen, so any vector can be passed in.
    pixels.resize(static_cast<std::size_t>(width_) * height_);
    const Canvas screen{pixels.data(), width_, height_, width_};
    Material& m = *material_;
    std::optional<Scrolled> scrolled;
    switch (lesson_) {
        case Lesson::photo:
            paintPhoto(screen, change);
            break;
        case Lesson::text:
            m.writePage(screen, change);
            m.writeToolbar(Canvas{pixels.data(), width_, toolbarHeight, width_}, change);
            break;
        case Lesson::scroll: {
            const int visible = height_ - toolbarHeight;
            // E.g. at 1080 rows the document has 5400, 1040 are visible, and the offset can run
            // from 0 to 4360.
            const int last = m.documentHeight - visible;
            const int before = m.offset;
            m.offset += m.direction * scrollStep;
            // Past either end the offset is clamped and the direction reversed, so the frame at a
            // turn moves less than 44 rows.
            if (m.offset <= 0 || m.offset >= last) {
                m.offset = std::clamp(m.offset, 0, last);
                m.direction = -m.direction;
            }
            // The first picture is all new: nothing on the screen yet to move.
            if (change > 1)
                scrolled = Scrolled{toolbarHeight, height_, m.offset - before};
            // The document's stride equals the screen width, so the visible rows are one
            // contiguous block.
            std::memcpy(screen.row(toolbarHeight),
                        m.document.data() + static_cast<std::size_t>(m.offset) * width_,
                        static_cast<std::size_t>(visible) * width_ * sizeof(std::uint32_t));
            // Drawn with change 0, so the toolbar is identical on every scroll frame and only the
            // page area changes.
            m.writeToolbar(Canvas{pixels.data(), width_, toolbarHeight, width_}, 0);
            break;
        }
        case Lesson::video: {
            const int w = width_ + panMarginX, h = height_ + panMarginY;
            // Seconds of video at thirty changes a second.
            const double t = change / 30.0;
            // 240 × (1 ± 1) keeps x0 within 0..480 and y0 within 0..270, so the window never
            // leaves the scene.
            const int x0 = static_cast<int>(panMarginX / 2 * (1 + std::sin(t * 0.7)));
            const int y0 = static_cast<int>(panMarginY / 2 * (1 + std::sin(t * 0.45 + 1)));
            const std::uint32_t* scene =
                m.document.data() + (change / sceneFrames % 2) * static_cast<std::size_t>(w) * h;
            // Seeded by `change`, so every frame has fresh grain yet the same change always paints
            // the same picture.
            Random noise(change);
            for (int y = 0; y < height_; ++y) {
                const std::uint32_t* source = scene + static_cast<std::size_t>(y + y0) * w + x0;
                std::uint32_t* row = screen.row(y);
                for (int x = 0; x < width_; ++x) {
                    const int n = static_cast<int>(noise.next() & 7) - 4;
                    const std::uint32_t s = source[x];
                    row[x] = rgb(channel(s, 16) + n, channel(s, 8) + n, channel(s, 0) + n);
                }
            }
            // Things moving through the scene at their own speeds.
            for (int i = 0; i < 3; ++i) {
                const int radius = 50 + 30 * i;
                const double phase = change * (0.013 + 0.007 * i);
                const int cx = static_cast<int>((0.5 + 0.45 * std::sin(phase * 3 + i)) * width_);
                const int cy =
                    static_cast<int>((0.5 + 0.4 * std::cos(phase * 2 + 2 * i)) * height_);
                const std::uint32_t colour = i == 0 ? 0xd84315 : i == 1 ? 0x2e7d32 : 0xf9a825;
                for (int y = std::max(0, cy - radius); y < std::min(height_, cy + radius); ++y) {
                    const int dy = y - cy;
                    const int half = static_cast<int>(std::sqrt(double(radius) * radius - dy * dy));
                    std::uint32_t* row = screen.row(y);
                    for (int x = std::max(0, cx - half); x < std::min(width_, cx + half); ++x) {
                        const double light = 1.0 - 0.5 * (x - cx + half) / (2.0 * half + 1);
                        row[x] = rgb(static_cast<int>(channel(colour, 16) * light),
                                     static_cast<int>(channel(colour, 8) * light),
                                     static_cast<int>(channel(colour, 0) * light));
                    }
                }
            }
            break;
        }
    }
    // Drawn last, after all the content.
    paintProbe(pixels, width_, change);
    return scrolled;
}

}  // namespace kalvora::tools
