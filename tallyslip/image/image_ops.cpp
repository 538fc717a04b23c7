#include "tallyslip/image/image_ops.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tallyslip {

namespace {

struct NamedColour {
    std::string_view name;
    Rgb value;
};

// The CSS names most likely to be typed into a setting or an option.
constexpr std::array<NamedColour, 20> kNamedColours{{
    {"black", {0, 0, 0}},        {"white", {255, 255, 255}}, {"red", {255, 0, 0}},       {"green", {0, 128, 0}},
    {"blue", {0, 0, 255}},       {"yellow", {255, 255, 0}},  {"gray", {128, 128, 128}},  {"grey", {128, 128, 128}},
    {"silver", {192, 192, 192}}, {"maroon", {128, 0, 0}},    {"navy", {0, 0, 128}},      {"purple", {128, 0, 128}},
    {"teal", {0, 128, 128}},     {"olive", {128, 128, 0}},   {"lime", {0, 255, 0}},      {"aqua", {0, 255, 255}},
    {"cyan", {0, 255, 255}},     {"fuchsia", {255, 0, 255}}, {"magenta", {255, 0, 255}}, {"orange", {255, 165, 0}},
}};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void bad_colour(const std::string& text) {
    throw std::invalid_argument("unknown colour \"" + text +
                                "\" (use #rrggbb or a colour name such as white or black)");
}

// Keys' cubic convolution kernel with a = -0.5 (Catmull-Rom).
double cubic(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// Resampling scratch left for the next call: 32 MB; a rare huge resize does
// not pin its memory.
constexpr size_t kKeptScratchDoubles = size_t{4} << 20;

struct ResizeScratch {
    std::vector<double> mid;
    std::vector<size_t> mid_of_row;
    std::vector<double> samples;
    std::vector<const double*> rows;
    std::vector<const double*> group_rows;
    std::vector<double> group_weights;
};

struct Taps {
    int first = 0;
    std::vector<double> weights;
};

// For each output index, the input range and normalised weights, sampling at
// pixel centres.
std::vector<Taps> make_taps(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = 2.0 * filter_scale;
    std::vector<Taps> taps(static_cast<size_t>(out_size));
    for (int i = 0; i < out_size; ++i) {
        const double centre = (i + 0.5) * scale;
        int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        int hi = std::min(in_size, static_cast<int>(std::ceil(centre + support)));
        Taps& t = taps[static_cast<size_t>(i)];
        t.first = lo;
        t.weights.reserve(static_cast<size_t>(std::max(0, hi - lo)));
        double sum = 0.0;
        for (int k = lo; k < hi; ++k) {
            double w = cubic((k + 0.5 - centre) / filter_scale);
            t.weights.push_back(w);
            sum += w;
        }
        if (sum != 0.0) {
            for (double& w : t.weights) w /= sum;
        }
    }
    return taps;
}

// The tables of the last few sizes resampled on this thread: a QR band
// comes in a handful of sizes, resampled to the same 300 pixels each time.
std::shared_ptr<const std::vector<Taps>> cached_taps(int in_size, int out_size) {
    struct Entry {
        int in_size, out_size;
        std::shared_ptr<const std::vector<Taps>> taps;
    };
    constexpr size_t kKept = 8;
    thread_local std::vector<Entry> entries;
    std::vector<Entry>& cache = entries;
    for (const Entry& e : cache) {
        if (e.in_size == in_size && e.out_size == out_size) return e.taps;
    }
    if (cache.size() >= kKept) cache.erase(cache.begin());
    cache.push_back(Entry{in_size, out_size, std::make_shared<const std::vector<Taps>>(make_taps(in_size, out_size))});
    return cache.back().taps;
}

std::uint8_t clamp_byte(double v) {
    if (v <= 0.0) return 0;
    if (v >= 255.0) return 255;
    return static_cast<std::uint8_t>(v + 0.5);
}

// The byte that clamp_byte gives every value within 1e-6 of `v`, or -1 when
// `v` lies that close to a rounding boundary (k + 0.5).
int settled_byte(double v) {
    if (v <= 0.0) return 0;
    if (v >= 255.0) return 255;
    const double t = v + 0.5;
    const int whole = static_cast<int>(t);
    const double fraction = t - whole;
    if (fraction < 1e-6 || fraction > 1.0 - 1e-6) return -1;
    return whole;
}

}  // namespace

Rgb parse_colour(const std::string& text) {
    if (!text.empty() && text[0] == '#') {
        if (text.size() == 7) {
            int d[6];
            for (int i = 0; i < 6; ++i) {
                d[i] = hex_digit(text[static_cast<size_t>(i) + 1]);
                if (d[i] < 0) bad_colour(text);
            }
            return Rgb{static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
                       static_cast<std::uint8_t>(d[4] * 16 + d[5])};
        }
        if (text.size() == 4) {
            int d[3];
            for (int i = 0; i < 3; ++i) {
                d[i] = hex_digit(text[static_cast<size_t>(i) + 1]);
                if (d[i] < 0) bad_colour(text);
            }
            return Rgb{static_cast<std::uint8_t>(d[0] * 17), static_cast<std::uint8_t>(d[1] * 17),
                       static_cast<std::uint8_t>(d[2] * 17)};
        }
        bad_colour(text);
    }
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& named : kNamedColours) {
        if (named.name == lower) return named.value;
    }
    bad_colour(text);
}

void paste(RgbImage& canvas, const RgbImage& band, int x, int y) {
    const int x0 = std::max(0, x);
    const int x1 = std::min(canvas.width, x + band.width);
    const int y0 = std::max(0, y);
    const int y1 = std::min(canvas.height, y + band.height);
    if (x0 >= x1 || y0 >= y1) return;
    const size_t bytes = static_cast<size_t>(x1 - x0) * 3;
    for (int row = y0; row < y1; ++row) {
        std::memcpy(canvas.row(row) + static_cast<size_t>(x0) * 3, band.row(row - y) + static_cast<size_t>(x0 - x) * 3,
                    bytes);
    }
}

namespace {

// The horizontal pass of resize_bicubic: every distinct source row resampled
// into a row of doubles in `scratch.mid`, and `scratch.mid_of_row` giving
// each source row its row there.
void resample_rows(const std::vector<std::uint8_t>& source, int width, int height, size_t ch, int out_width,
                   ResizeScratch& scratch) {
    const auto htaps_table = cached_taps(width, out_width);
    const std::vector<Taps>& htaps = *htaps_table;
    const size_t mid_row = static_cast<size_t>(out_width) * ch;
    const size_t in_row = static_cast<size_t>(width) * ch;
    std::vector<double>& mid = scratch.mid;
    std::vector<size_t>& mid_of_row = scratch.mid_of_row;  // source row -> its row in `mid`
    std::vector<double>& samples = scratch.samples;
    mid_of_row.resize(static_cast<size_t>(height));
    size_t distinct = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = source.data() + static_cast<size_t>(y) * in_row;
        // Drawn pictures such as a QR code repeat each row many times over;
        // a repeated row resamples to the row already computed.
        if (y > 0 && std::memcmp(in, in - in_row, in_row) == 0) {
            mid_of_row[static_cast<size_t>(y)] = mid_of_row[static_cast<size_t>(y) - 1];
            continue;
        }
        mid_of_row[static_cast<size_t>(y)] = distinct;
        if (mid.size() < (distinct + 1) * mid_row) mid.resize((distinct + 1) * mid_row);
        double* out = mid.data() + distinct * mid_row;
        ++distinct;
        // Each sample converted once, not once for every tap that reads it.
        samples.assign(in, in + in_row);
        for (int x = 0; x < out_width; ++x) {
            const Taps& t = htaps[static_cast<size_t>(x)];
            const double* p = samples.data() + static_cast<size_t>(t.first) * ch;
            const double* w = t.weights.data();
            const size_t n = t.weights.size();
            for (size_t c = 0; c < ch; ++c) {
                double acc = 0.0;
                for (size_t k = 0; k < n; ++k) acc += p[k * ch + c] * w[k];
                out[static_cast<size_t>(x) * ch + c] = acc;
            }
        }
    }
}

// The vertical pass of resize_bicubic, over the rows resample_rows left in
// `scratch`, `mid_row` doubles each. The taps of one output row read only a
// few distinct rows (source rows repeat), so each sample is first estimated
// as the sum over those rows of their value times their taps' total weight.
// That estimate and the exact tap-by-tap sum differ by rounding errors below
// 1e-9 of a level, so wherever the estimate lies further than 1e-6 from a
// rounding boundary its byte is the exact sum's byte. Only the others are
// added up exactly as always, from 0.0 in tap order.
std::vector<std::uint8_t> resample_columns(int height, size_t mid_row, int out_height, ResizeScratch& scratch) {
    const auto vtaps_table = cached_taps(height, out_height);
    const std::vector<Taps>& vtaps = *vtaps_table;
    std::vector<std::uint8_t> result(mid_row * out_height);
    const std::vector<double>& mid = scratch.mid;
    const std::vector<size_t>& mid_of_row = scratch.mid_of_row;
    std::vector<const double*>& rows = scratch.rows;  // the row each tap reads
    std::vector<const double*>& group_rows = scratch.group_rows;
    std::vector<double>& group_weights = scratch.group_weights;
    for (int y = 0; y < out_height; ++y) {
        const Taps& t = vtaps[static_cast<size_t>(y)];
        const size_t n = t.weights.size();
        const double* w = t.weights.data();
        rows.clear();
        group_rows.clear();
        group_weights.clear();
        for (size_t k = 0; k < n; ++k) {
            const double* row = mid.data() + mid_of_row[static_cast<size_t>(t.first) + k] * mid_row;
            rows.push_back(row);
            if (group_rows.empty() || group_rows.back() != row) {
                group_rows.push_back(row);
                group_weights.push_back(0.0);
            }
            group_weights.back() += w[k];
        }
        const double* const* tap_rows = rows.data();
        const double* const* groups = group_rows.data();
        const double* group_weight = group_weights.data();
        const size_t group_count = group_rows.size();
        std::uint8_t* out = result.data() + static_cast<size_t>(y) * mid_row;
        for (size_t i = 0; i < mid_row; ++i) {
            double estimate = 0.0;
            for (size_t g = 0; g < group_count; ++g) estimate += groups[g][i] * group_weight[g];
            const int settled = settled_byte(estimate);
            if (settled >= 0) {
                out[i] = static_cast<std::uint8_t>(settled);
                continue;
            }
            double acc = 0.0;
            for (size_t k = 0; k < n; ++k) acc += tap_rows[k][i] * w[k];
            out[i] = clamp_byte(acc);
        }
    }
    return result;
}

// The taps of one output sample of a picture made of cells fall into a few
// cells in each direction: per cell, the total weight of its taps.
struct CellGroup {
    int cell;
    double weight;
};

std::vector<CellGroup> group_by_cell(const Taps& t, int cell) {
    std::vector<CellGroup> groups;
    for (size_t k = 0; k < t.weights.size(); ++k) {
        const int c = (t.first + static_cast<int>(k)) / cell;
        if (groups.empty() || groups.back().cell != c) groups.push_back(CellGroup{c, 0.0});
        groups.back().weight += t.weights[k];
    }
    return groups;
}

// The groups of a sample that falls into at most two cells; with one cell,
// the second is the first again with no weight.
struct CellPair {
    int first_cell = 0, second_cell = 0;
    double first_weight = 0.0, second_weight = 0.0;
};

bool as_pair(const std::vector<CellGroup>& groups, CellPair& pair) {
    if (groups.empty() || groups.size() > 2) return false;
    pair.first_cell = pair.second_cell = groups[0].cell;
    pair.first_weight = groups[0].weight;
    if (groups.size() == 2) {
        pair.second_cell = groups[1].cell;
        pair.second_weight = groups[1].weight;
    }
    return true;
}

// What resize_bicubic_cells needs of each output column's taps.
struct CellColumns {
    std::vector<std::vector<CellGroup>> groups;
    std::vector<CellPair> pairs;  // valid while `paired`
    std::vector<bool> sums_to_one;
    bool paired = true;  // every column falls into at most two cells
};

CellColumns cell_columns(const std::vector<Taps>& htaps, int cell, int out_width) {
    CellColumns columns;
    columns.groups.resize(static_cast<size_t>(out_width));
    for (int x = 0; x < out_width; ++x) {
        columns.groups[static_cast<size_t>(x)] = group_by_cell(htaps[static_cast<size_t>(x)], cell);
    }
    columns.pairs.resize(static_cast<size_t>(out_width));
    columns.sums_to_one.resize(static_cast<size_t>(out_width));
    for (int x = 0; x < out_width; ++x) {
        CellPair& pair = columns.pairs[static_cast<size_t>(x)];
        columns.paired = columns.paired && as_pair(columns.groups[static_cast<size_t>(x)], pair);
        columns.sums_to_one[static_cast<size_t>(x)] = std::fabs(pair.first_weight + pair.second_weight - 1.0) < 1e-9;
    }
    return columns;
}

// The exact two-pass sum of resize_bicubic for one sample of a picture made
// of cells: every source row of a cell reads the same, so its horizontal sum
// is that of the cell's row of cells.
std::uint8_t exact_cell_sample(const std::vector<std::uint8_t>& cells, int columns, int cell, const Taps& h,
                               const Taps& v) {
    double acc = 0.0;
    for (size_t k = 0; k < v.weights.size(); ++k) {
        const std::uint8_t* cell_row =
            cells.data() + static_cast<size_t>((v.first + static_cast<int>(k)) / cell) * columns;
        double sum = 0.0;
        for (size_t m = 0; m < h.weights.size(); ++m) {
            sum += cell_row[(h.first + static_cast<int>(m)) / cell] * h.weights[m];
        }
        acc += sum * v.weights[k];
    }
    return clamp_byte(acc);
}

// One output row of resize_bicubic_cells whose taps fall into at most two
// rows of cells (`row`), every column's into at most two columns of cells:
// each sample estimated from those four cells, the ones too near a rounding
// boundary left in `unsettled`.
void estimate_paired_row(const std::vector<std::uint8_t>& cells, const std::vector<double>& values, int columns,
                         const CellColumns& column_cells, const CellPair& row, int out_width, std::uint8_t* out,
                         std::vector<int>& unsettled) {
    const double* top = values.data() + static_cast<size_t>(row.first_cell) * columns;
    const double* bottom = values.data() + static_cast<size_t>(row.second_cell) * columns;
    const std::uint8_t* top_cells = cells.data() + static_cast<size_t>(row.first_cell) * columns;
    const std::uint8_t* bottom_cells = cells.data() + static_cast<size_t>(row.second_cell) * columns;
    const bool row_sums_to_one = std::fabs(row.first_weight + row.second_weight - 1.0) < 1e-9;
    const CellPair* col = column_cells.pairs.data();
    const std::vector<bool>& column_sums_to_one = column_cells.sums_to_one;
    for (int x = 0; x < out_width; ++x) {
        const CellPair& c = col[x];
        // Inside one colour, where the weights add up to one, the
        // sample is that colour: a whole level, far from rounding.
        const std::uint8_t v = top_cells[c.first_cell];
        if (row_sums_to_one && column_sums_to_one[static_cast<size_t>(x)] && top_cells[c.second_cell] == v &&
            bottom_cells[c.first_cell] == v && bottom_cells[c.second_cell] == v) {
            out[x] = v;
            continue;
        }
        const double upper = top[c.first_cell] * c.first_weight + top[c.second_cell] * c.second_weight;
        const double lower = bottom[c.first_cell] * c.first_weight + bottom[c.second_cell] * c.second_weight;
        const double estimate = upper * row.first_weight + lower * row.second_weight;
        // clamp_byte without branches (light and dark samples
        // alternate unpredictably): rounding boundaries lie where
        // t is a whole number from 1 to 255.
        const double t = estimate + 0.5;
        int whole = static_cast<int>(t);
        const double fraction = t - whole;
        whole = whole < 0 ? 0 : whole;
        whole = whole > 255 ? 255 : whole;
        out[x] = static_cast<std::uint8_t>(whole);
        const bool near_boundary = (fraction < 1e-6) | (fraction > 1.0 - 1e-6);
        if (near_boundary & (t > 0.5) & (t < 255.5)) unsettled.push_back(x);
    }
}

// The same for any other output row (filters wider than a cell), from every
// cell that its taps and each column's fall into.
void estimate_row(const std::vector<double>& values, int columns, const CellColumns& column_cells,
                  const std::vector<CellGroup>& row_groups, int out_width, std::uint8_t* out,
                  std::vector<int>& unsettled) {
    for (int x = 0; x < out_width; ++x) {
        double estimate = 0.0;
        for (const CellGroup& r : row_groups) {
            const double* cell_row = values.data() + static_cast<size_t>(r.cell) * columns;
            double across = 0.0;
            for (const CellGroup& c : column_cells.groups[static_cast<size_t>(x)]) {
                across += cell_row[c.cell] * c.weight;
            }
            estimate += across * r.weight;
        }
        const int settled = settled_byte(estimate);
        if (settled >= 0) {
            out[x] = static_cast<std::uint8_t>(settled);
        } else {
            unsettled.push_back(x);
        }
    }
}

}  // namespace

std::vector<std::uint8_t> resize_bicubic(const std::vector<std::uint8_t>& source, int width, int height, int channels,
                                         int out_width, int out_height) {
    if (out_width <= 0 || out_height <= 0) throw std::invalid_argument("resize target must be at least 1 x 1");
    if (width <= 0 || height <= 0) throw std::invalid_argument("cannot resize an empty image");
    if (channels < 1 || source.size() != static_cast<size_t>(width) * height * channels) {
        throw std::invalid_argument("image samples do not match its size");
    }
    const size_t ch = static_cast<size_t>(channels);

    // Horizontal pass into doubles, then vertical pass, so rounding happens
    // once. Scratch kept by the thread between calls (fresh memory every
    // time costs page faults), reached through one reference: every access
    // to a thread-local object of a shared library is a call.
    thread_local ResizeScratch thread_scratch;
    ResizeScratch& scratch = thread_scratch;
    resample_rows(source, width, height, ch, out_width, scratch);
    std::vector<std::uint8_t> result =
        resample_columns(height, static_cast<size_t>(out_width) * ch, out_height, scratch);
    if (scratch.mid.capacity() > kKeptScratchDoubles) std::vector<double>().swap(scratch.mid);
    if (scratch.mid_of_row.capacity() > kKeptScratchDoubles) std::vector<size_t>().swap(scratch.mid_of_row);
    return result;
}

std::vector<std::uint8_t> resize_bicubic_cells(const std::vector<std::uint8_t>& cells, int columns, int rows, int cell,
                                               int out_width, int out_height) {
    if (out_width <= 0 || out_height <= 0) throw std::invalid_argument("resize target must be at least 1 x 1");
    if (columns <= 0 || rows <= 0 || cell <= 0) throw std::invalid_argument("cannot resize an empty image");
    if (cells.size() != static_cast<size_t>(columns) * static_cast<size_t>(rows)) {
        throw std::invalid_argument("cells do not match the grid");
    }
    const long long width = static_cast<long long>(columns) * cell;
    const long long height = static_cast<long long>(rows) * cell;
    if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("picture too large to resize");
    }
    const auto htaps_table = cached_taps(static_cast<int>(width), out_width);
    const auto vtaps_table = cached_taps(static_cast<int>(height), out_height);
    const std::vector<Taps>& htaps = *htaps_table;
    const std::vector<Taps>& vtaps = *vtaps_table;
    const CellColumns column_cells = cell_columns(htaps, cell, out_width);

    // Each sample is first estimated from the cells' values and weights;
    // that estimate and the exact sum differ by rounding errors below 1e-9
    // of a level, so wherever the estimate lies further than 1e-6 from a
    // rounding boundary its byte is the exact sum's byte. Only the others
    // are summed exactly. The estimate takes two cells per direction, which
    // is all that a cell at least as wide as the filter ever needs; wider
    // filters take the general path.
    const std::vector<double> values(cells.begin(), cells.end());
    std::vector<std::uint8_t> result(static_cast<size_t>(out_width) * out_height);
    std::vector<int> unsettled;
    // An output row whose taps all lie in one row of cells, with weights
    // adding up to one, settles to the same bytes as any other such row of
    // the same cells; it is copied when every byte of that row settled.
    int settled_single_cell_row = -1;
    const std::uint8_t* settled_single_row = nullptr;
    for (int y = 0; y < out_height; ++y) {
        const std::vector<CellGroup> row_groups = group_by_cell(vtaps[static_cast<size_t>(y)], cell);
        std::uint8_t* out = result.data() + static_cast<size_t>(y) * out_width;
        CellPair row;
        unsettled.clear();
        const bool single_cell_row =
            column_cells.paired && row_groups.size() == 1 && std::fabs(row_groups[0].weight - 1.0) < 1e-9;
        if (single_cell_row && row_groups[0].cell == settled_single_cell_row) {
            std::memcpy(out, settled_single_row, static_cast<size_t>(out_width));
            continue;
        }
        if (column_cells.paired && as_pair(row_groups, row)) {
            estimate_paired_row(cells, values, columns, column_cells, row, out_width, out, unsettled);
        } else {
            estimate_row(values, columns, column_cells, row_groups, out_width, out, unsettled);
        }
        for (int x : unsettled) {
            out[x] =
                exact_cell_sample(cells, columns, cell, htaps[static_cast<size_t>(x)], vtaps[static_cast<size_t>(y)]);
        }
        if (single_cell_row && unsettled.empty()) {
            settled_single_cell_row = row_groups[0].cell;
            settled_single_row = out;
        }
    }
    return result;
}

RgbImage resize_bicubic(const RgbImage& source, int width, int height) {
    RgbImage result;
    result.pixels = resize_bicubic(source.pixels, source.width, source.height, 3, width, height);
    result.width = width;
    result.height = height;
    return result;
}

}  // namespace tallyslip
