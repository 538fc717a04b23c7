#pragma once

// What the PNG writer, the band stacker and the reader of remembered images
// share: the pieces of an encoded file, the per-thread row compressor, the
// atomic write of a file's pieces and the images kept after writing. Only
// png_*.cpp include this.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "tallyslip/image/png_io.hpp"

namespace tallyslip::png_encoding {

// Receipts are mostly white with black text, and deflate dominates what a
// receipt costs. Rows go unfiltered (filters cost more on both sides and gain
// little on such pictures) through ISA-L at level 1, which compresses these
// rows several times faster than zlib at its fastest level, to a similar size.
//
// The zlib stream of a file is built from pieces: each piece is raw deflate
// data ending on a byte boundary in a block that is not the last, so pieces
// made separately can follow one another; an empty final block and the
// Adler-32 of all rows close the stream. A receipt stacked from bands this
// process has just written reuses the bands' pieces instead of compressing
// the same rows a second time.
inline constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
inline constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};       // deflate, 32 KiB window, fastest
inline constexpr std::uint8_t kFinalEmptyBlock[2] = {0x03, 0x00};  // last block, fixed codes, end of block
inline constexpr int kDeflateLevel = 1;
inline constexpr size_t kMaxChunkData = 0x7fffffff;        // a PNG chunk length is 31 bits
inline constexpr size_t kMaxPieceInput = size_t{1} << 30;  // ISA-L counts input in 32 bits
// Scratch memory that one encoding leaves for the next; a rare huge image
// does not pin its buffers for the rest of the process.
inline constexpr size_t kKeptScratch = size_t{32} << 20;

// Clears the vector registers' upper halves on the way out of a writer (see
// png_write.cpp).
struct VectorStateGuard {
    VectorStateGuard() = default;
    VectorStateGuard(const VectorStateGuard&) = delete;
    VectorStateGuard& operator=(const VectorStateGuard&) = delete;
    ~VectorStateGuard();
};

inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The Adler-32 of two byte strings one after the other, from theirs.
inline std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
    constexpr std::uint64_t base = 65521;
    const std::uint64_t rem = second_length % base;
    std::uint64_t sum1 = first & 0xffff;
    std::uint64_t sum2 = (rem * sum1) % base;
    sum1 += (second & 0xffff) + base - 1;
    sum2 += ((first >> 16) & 0xffff) + ((second >> 16) & 0xffff) + base - rem;
    if (sum1 >= base) sum1 -= base;
    if (sum1 >= base) sum1 -= base;
    if (sum2 >= (base << 1)) sum2 -= (base << 1);
    if (sum2 >= base) sum2 -= base;
    return static_cast<std::uint32_t>(sum1 | (sum2 << 16));
}

// Compressed rows: raw deflate data, byte aligned, no final block; and the
// Adler-32 and length of the rows (filter bytes included) it holds.
struct CompressedRows {
    const std::uint8_t* data = nullptr;
    size_t size = 0;
    std::uint32_t adler = 1;
    std::uint64_t length = 0;
    size_t offset = 0;  // where the compressor's output buffer holds them
};

// A PNG file as a list of memory pieces for writev: the pieces of the zlib
// stream are not copied, only framed into IDAT chunks.
class PngPieces {
public:
    PngPieces(int width, int height) {
        std::uint8_t* head = small(8 + 8 + 13 + 4);
        std::memcpy(head, kSignature, 8);
        put_be32(head + 8, 13);
        std::memcpy(head + 12, "IHDR", 4);
        put_be32(head + 16, static_cast<std::uint32_t>(width));
        put_be32(head + 20, static_cast<std::uint32_t>(height));
        head[24] = 8;  // bits per sample
        head[25] = 2;  // colour type RGB
        head[26] = 0;  // deflate
        head[27] = 0;  // adaptive filtering
        head[28] = 0;  // not interlaced
        put_be32(head + 29, crc32_gzip_refl(0, head + 12, 17));
        push(head, 33);
        open_chunk();
        add(kZlibHeader, sizeof kZlibHeader);
    }

    void add_rows(const CompressedRows& rows) {
        add(rows.data, rows.size);
        adler_ = adler32_combine(adler_, rows.adler, rows.length);
    }

    // The end of the zlib stream, the last IDAT chunk and IEND.
    const std::vector<iovec>& finish() {
        std::uint8_t* tail = small(sizeof kFinalEmptyBlock + 4);
        std::memcpy(tail, kFinalEmptyBlock, sizeof kFinalEmptyBlock);
        put_be32(tail + sizeof kFinalEmptyBlock, adler_);
        add(tail, sizeof kFinalEmptyBlock + 4);
        close_chunk();
        std::uint8_t* end = small(12);
        put_be32(end, 0);
        std::memcpy(end + 4, "IEND", 4);
        put_be32(end + 8, crc32_gzip_refl(0, end + 4, 4));
        push(end, 12);
        return pieces_;
    }

private:
    std::uint8_t* small(size_t n) {
        smalls_.emplace_back(n);
        return smalls_.back().data();
    }
    void push(const std::uint8_t* p, size_t n) { pieces_.push_back(iovec{const_cast<std::uint8_t*>(p), n}); }

    void open_chunk() {
        chunk_head_ = small(8);
        std::memcpy(chunk_head_ + 4, "IDAT", 4);
        push(chunk_head_, 8);
        chunk_length_ = 0;
        chunk_crc_ = crc32_gzip_refl(0, chunk_head_ + 4, 4);
    }
    void close_chunk() {
        put_be32(chunk_head_, static_cast<std::uint32_t>(chunk_length_));
        std::uint8_t* crc = small(4);
        put_be32(crc, chunk_crc_);
        push(crc, 4);
    }
    void add(const std::uint8_t* p, size_t n) {
        while (n > 0) {
            if (chunk_length_ == kMaxChunkData) {
                close_chunk();
                open_chunk();
            }
            const size_t take = std::min(n, kMaxChunkData - chunk_length_);
            push(p, take);
            chunk_crc_ = crc32_gzip_refl(chunk_crc_, p, take);
            chunk_length_ += take;
            p += take;
            n -= take;
        }
    }

    std::vector<iovec> pieces_;
    std::deque<std::vector<std::uint8_t>> smalls_;  // frames and trailers; addresses stay put
    std::uint8_t* chunk_head_ = nullptr;
    size_t chunk_length_ = 0;
    std::uint32_t chunk_crc_ = 0;
    std::uint32_t adler_ = 1;
};

// Compresses rows for PNG files. One per thread, so that buffers and the
// compressor's tables are reused from image to image.
class RowCompressor {
public:
    RowCompressor() : stream_(std::make_unique<isal_zstream>()), level_buf_(ISAL_DEF_LVL1_DEFAULT) {}

    // Room for the rows of `rows` x `row_bytes` pixels bytes, each row led
    // by its filter byte (None); valid until the next call.
    std::uint8_t* raw_rows(size_t rows, size_t row_bytes) {
        const size_t size = rows * (row_bytes + 1);
        if (raw_.size() < size) raw_.resize(size);
        return raw_.data();
    }

    // Compresses raw[0, n) into the thread's output buffer, after what the
    // calls since reset_output() put there. The result's `offset` tells
    // where: the buffer may move with every call, so pointers into it are
    // taken from output() once all compressing is done.
    CompressedRows compress(const std::uint8_t* raw, size_t n) {
        CompressedRows total{nullptr, 0, 1, 0, used_};
        while (n > 0) {
            const size_t take = std::min(n, kMaxPieceInput);
            const CompressedRows piece = compress_piece(raw, take);
            total.adler = adler32_combine(total.adler, piece.adler, piece.length);
            total.length += piece.length;
            raw += take;
            n -= take;
        }
        total.size = used_ - total.offset;
        return total;
    }

    const std::uint8_t* output() const { return out_.data(); }

    void reset_output() { used_ = 0; }

    void release_if_large() {
        if (raw_.capacity() > kKeptScratch) std::vector<std::uint8_t>().swap(raw_);
        if (out_.capacity() > kKeptScratch) {
            std::vector<std::uint8_t>().swap(out_);
            used_ = 0;
        }
    }

private:
    CompressedRows compress_piece(const std::uint8_t* raw, size_t n) {
        // At worst deflate stores the rows, with a block header every 64 KiB.
        const size_t bound = n + 5 * (n / 65535 + 1) + 64;
        if (out_.size() < used_ + bound) out_.resize(std::max(used_ + bound, out_.size() + out_.size() / 2));
        isal_zstream& s = *stream_;
        isal_deflate_stateless_init(&s);
        s.level = kDeflateLevel;
        s.level_buf = level_buf_.data();
        s.level_buf_size = static_cast<std::uint32_t>(level_buf_.size());
        s.gzip_flag = IGZIP_DEFLATE;
        s.end_of_stream = 0;
        s.flush = FULL_FLUSH;  // byte aligned, and the last block is not final
        s.next_in = const_cast<std::uint8_t*>(raw);
        s.avail_in = static_cast<std::uint32_t>(n);
        s.next_out = out_.data() + used_;
        s.avail_out = static_cast<std::uint32_t>(std::min(out_.size() - used_, size_t{0xffffffff}));
        const int status = isal_deflate_stateless(&s);
        if (status != COMP_OK || s.avail_in != 0) {
            throw std::runtime_error("the compressor refused the image rows (ISA-L status " + std::to_string(status) +
                                     ")");
        }
        const size_t produced = static_cast<size_t>(s.next_out - (out_.data() + used_));
        used_ += produced;
        return CompressedRows{nullptr, produced, isal_adler32(1, raw, n), n, 0};
    }

    std::unique_ptr<isal_zstream> stream_;
    std::vector<std::uint8_t> level_buf_;
    std::vector<std::uint8_t> raw_;  // filter byte + pixels of every row
    std::vector<std::uint8_t> out_;
    size_t used_ = 0;
};

RowCompressor& thread_compressor();

void check_writable(const std::string& path, const RgbImage& image);

// Which file a path named when it was written or looked at.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0;
    long mtime_nsec = 0;

    explicit FileIdentity(const struct stat& st)
        : device(st.st_dev),
          inode(st.st_ino),
          size(st.st_size),
          mtime_sec(st.st_mtim.tv_sec),
          mtime_nsec(st.st_mtim.tv_nsec) {}
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Writes the pieces of a PNG file atomically; returns the identity of the
// file that `path` then names.
FileIdentity write_pieces(const std::string& path, const std::vector<iovec>& pieces, bool likely_there);

// ---------------------------------------------------------------- remembered images

// An image written with write_png_remembered, and the compressed rows of its
// file, kept together.
struct KeptImage {
    RgbImage image;
    std::vector<std::uint8_t> deflate;
    std::uint32_t adler = 1;
    std::uint64_t length = 0;

    CompressedRows rows() const { return CompressedRows{deflate.data(), deflate.size(), adler, length}; }
    // False for a stacked picture, whose file was put together from pieces:
    // its pixels are kept, its compressed rows are not.
    bool has_rows() const { return !deflate.empty(); }
};

class RememberedImages {
public:
    void remember(const std::string& path, const FileIdentity& identity, std::shared_ptr<const KeptImage> kept) {
        std::lock_guard lock(mutex_);
        erase(path);
        const size_t bytes = size_of(*kept);
        if (bytes > kBudgetBytes) return;
        while (!entries_.empty() && (bytes_ + bytes > kBudgetBytes || entries_.size() >= kMaxEntries)) {
            auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.last_use < b.second.last_use;
            });
            erase(oldest->first);
        }
        bytes_ += bytes;
        entries_.emplace(path, Entry{identity, std::move(kept), ++clock_});
    }

    // Whether an image of `bytes` pixel bytes can be kept at all.
    static bool can_keep(size_t bytes) { return bytes <= kBudgetBytes; }

    bool has(const std::string& path) {
        std::lock_guard lock(mutex_);
        return entries_.count(path) != 0;
    }

    // What was last written to `path`, whatever has become of the file since.
    std::shared_ptr<const KeptImage> latest(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        return it == entries_.end() ? nullptr : it->second.kept;
    }

    // The image kept for `path` if the file is still the one written; a kept
    // image of a file that has changed since is dropped.
    std::shared_ptr<const KeptImage> find(const std::string& path, const FileIdentity& identity) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end()) return nullptr;
        if (!(it->second.identity == identity)) {
            erase(path);
            return nullptr;
        }
        it->second.last_use = ++clock_;
        return it->second.kept;
    }

    // The kept image whose pixels are `image`, however it was reached.
    std::shared_ptr<const KeptImage> find(const RgbImage* image) {
        std::lock_guard lock(mutex_);
        for (const auto& [path, entry] : entries_) {
            if (&entry.kept->image == image) return entry.kept->has_rows() ? entry.kept : nullptr;
        }
        return nullptr;
    }

    void forget(const std::string& path) {
        std::lock_guard lock(mutex_);
        erase(path);
    }

private:
    // A receipt's bands come to about one receipt's pixels (2 MB) and their
    // compressed rows to a tenth of that, and the stacked receipt is kept as
    // well; this keeps a few receipts' worth,
    // and stays the same however long a batch runs.
    static constexpr size_t kBudgetBytes = size_t{16} << 20;
    static constexpr size_t kMaxEntries = 64;

    struct Entry {
        FileIdentity identity;
        std::shared_ptr<const KeptImage> kept;
        std::uint64_t last_use;
    };

    static size_t size_of(const KeptImage& kept) { return kept.image.pixels.size() + kept.deflate.size(); }

    void erase(const std::string& path) {
        auto it = entries_.find(path);
        if (it == entries_.end()) return;
        bytes_ -= size_of(*it->second.kept);
        entries_.erase(it);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    size_t bytes_ = 0;
    std::uint64_t clock_ = 0;
};

RememberedImages& remembered_images();

// Waits for the writes that this thread has handed to the helper thread
// (DeferredPngWrites); throws the first failure among them.
void settle_deferred_writes();

}  // namespace tallyslip::png_encoding
