#include "core/compression.hpp"

#include <fcntl.h>
#include <zstd.h>

#include <array>
#include <memory>

namespace kestrove::compression {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 8 * 1024;
constexpr std::size_t kOutBuffer = 32 * 1024;

struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Error zstd_error(std::size_t code) { return Error(ZSTD_getErrorName(code)); }

// One context of each kind per thread, made on first use and reset before
// every use: a capture's or restore's worker threads go through thousands
// of files without setting up zstd's tables again for each. A context that
// grew large for one big file at a high level is let go after that call
// (see `Lease`), so a long-lived thread never keeps such memory between
// operations.
constexpr std::size_t kKeptContextBytes = 16u << 20;

std::unique_ptr<ZSTD_CCtx, CctxFree>& thread_compressor() {
    thread_local std::unique_ptr<ZSTD_CCtx, CctxFree> cctx;
    if (!cctx) {
        cctx.reset(ZSTD_createCCtx());
    }
    return cctx;
}

std::unique_ptr<ZSTD_DCtx, DctxFree>& thread_decompressor() {
    thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> dctx;
    if (!dctx) {
        dctx.reset(ZSTD_createDCtx());
    }
    return dctx;
}

std::size_t context_size(const ZSTD_CCtx* c) { return ZSTD_sizeof_CCtx(c); }
std::size_t context_size(const ZSTD_DCtx* d) { return ZSTD_sizeof_DCtx(d); }

// The thread's context for one call; frees it at the end of the call when
// it holds more than kKeptContextBytes.
template <class Holder>
class Lease {
public:
    explicit Lease(Holder& holder) : holder_(holder) {}
    ~Lease() {
        if (holder_ && context_size(holder_.get()) > kKeptContextBytes) {
            holder_.reset();
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    auto* get() const { return holder_.get(); }

private:
    Holder& holder_;
};

}  // namespace

namespace {

// Starts a new frame on the thread's compressor. Whatever an earlier call
// left behind, above all after a failure, is dropped: each call starts a
// new frame with only its own parameters.
Status start_frame(ZSTD_CCtx* cctx, int level, std::uint64_t size) {
    if (auto rc = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters); ZSTD_isError(rc)) {
        return fail(zstd_error(rc));
    }
    if (auto rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level); ZSTD_isError(rc)) {
        return fail(zstd_error(rc));
    }
    if (size != kUnknownSize) {
        if (auto rc = ZSTD_CCtx_setPledgedSrcSize(cctx, size); ZSTD_isError(rc)) {
            return fail(zstd_error(rc));
        }
    }
    return {};
}

// Runs the compressor over one input piece (or the frame's end) and writes
// what it produces to the destination.
class FrameWriter {
public:
    FrameWriter(ZSTD_CCtx* cctx, const os::File& destination, const fs::path& destination_path)
        : cctx_(cctx), destination_(destination), destination_path_(destination_path) {}

    Status pump(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
        for (;;) {
            ZSTD_outBuffer out{out_buffer_.data(), out_buffer_.size(), 0};
            std::size_t remaining = ZSTD_compressStream2(cctx_, &out, &in, mode);
            if (ZSTD_isError(remaining)) {
                return fail(zstd_error(remaining));
            }
            if (out.pos > 0) {
                if (auto written =
                        os::write_all(destination_.fd(), std::span(out_buffer_.data(), out.pos), destination_path_);
                    !written) {
                    return written;
                }
            }
            const bool done = mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
            if (done) {
                return {};
            }
        }
    }

    Status finish() {
        ZSTD_inBuffer empty{nullptr, 0, 0};
        return pump(empty, ZSTD_e_end);
    }

private:
    ZSTD_CCtx* cctx_;
    const os::File& destination_;
    const fs::path& destination_path_;
    std::array<std::byte, kOutBuffer> out_buffer_;
};

// Feeds the whole source through the frame, holding it to the size the
// frame announced (when one was given).
Status feed_source(const os::File& input, FrameWriter& frame, std::uint64_t size) {
    const bool sized = size != kUnknownSize;
    std::array<std::byte, kPiece> in_buffer;
    std::uint64_t total = 0;
    for (;;) {
        auto n = os::read_full(input.fd(), in_buffer, /*retry_interrupted=*/true);
        if (!n) {
            return fail(os::to_error(n.error()));
        }
        if (*n == 0) {
            break;
        }
        // The frame announces the size it was given; a source that grew
        // since it was measured is caught here, before zstd refuses it.
        if (sized && *n > size - total) {
            return fail(kSourceGrew);
        }
        total += *n;
        ZSTD_inBuffer in{in_buffer.data(), *n, 0};
        if (auto fed = frame.pump(in, ZSTD_e_continue); !fed) {
            return fed;
        }
        if (*n < in_buffer.size()) {
            break;  // end of file
        }
    }
    if (sized && total < size) {
        return fail(kSourceShrank);
    }
    return {};
}

Status flush_destination(const os::File& destination, Flush flush, const fs::path& destination_path) {
    const auto destination_error = [&](const std::error_code& code) {
        return destination_path.empty() ? os::to_error(code) : os::to_error(code, destination_path);
    };
    if (flush == Flush::start_writeback) {
        // Only a hint: the caller's full flush is what makes the bytes
        // durable, and it comes before anyone renames them.
        if (auto started = os::sys().start_writeback(destination.fd()); !started) {
            return fail(destination_error(started.error()));
        }
        return {};
    }
    // The compressed bytes are on the device before anyone renames them.
    if (auto synced = os::sys().sync(destination.fd()); !synced) {
        return fail(destination_error(synced.error()));
    }
    return {};
}

}  // namespace

Status compress(const fs::path& source, const os::File& destination, int level, std::uint64_t size,
                Flush flush, const fs::path& destination_path) {
    auto input = os::open_file(source, O_RDONLY);
    if (!input) {
        return fail(os::to_error(input.error(), source));
    }
    Lease lease(thread_compressor());
    ZSTD_CCtx* cctx = lease.get();
    if (cctx == nullptr) {
        return fail("Cannot allocate zstd compressor");
    }
    if (auto started = start_frame(cctx, level, size); !started) {
        return started;
    }
    FrameWriter frame(cctx, destination, destination_path);
    if (auto fed = feed_source(*input, frame, size); !fed) {
        return fed;
    }
    if (auto finished = frame.finish(); !finished) {
        return finished;
    }
    return flush_destination(destination, flush, destination_path);
}

Result<std::uint64_t> decompress(const fs::path& blob, std::uint64_t limit,
                                 const std::function<Status(std::span<const std::byte>)>& sink) {
    auto input = os::open_file(blob, O_RDONLY);
    if (!input) {
        return fail(os::to_error(input.error(), blob));
    }
    return decompress(*input, limit, sink);
}

Result<std::uint64_t> decompress(const os::File& input, std::uint64_t limit,
                                 const std::function<Status(std::span<const std::byte>)>& sink) {
    Lease lease(thread_decompressor());
    ZSTD_DCtx* dctx = lease.get();
    if (dctx == nullptr) {
        return fail("Cannot allocate zstd decompressor");
    }
    if (auto rc = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters); ZSTD_isError(rc)) {
        return fail(zstd_error(rc));
    }

    std::array<std::byte, kPiece> in_buffer;
    std::array<std::byte, kPiece> out_buffer;
    ZSTD_inBuffer in{in_buffer.data(), 0, 0};
    std::uint64_t produced = 0;
    bool input_ended = false;
    bool any_input = false;
    // zstd's answer to the last call: 0 once a frame is complete and fully
    // flushed.
    std::size_t hint = 0;
    // The last call filled the output buffer, so more output may be held.
    bool may_hold_output = false;

    while (produced < limit) {
        if (in.pos == in.size && !input_ended) {
            auto n = os::read_full(input.fd(), in_buffer, /*retry_interrupted=*/true);
            if (!n) {
                return fail(os::to_error(n.error()));
            }
            in = ZSTD_inBuffer{in_buffer.data(), *n, 0};
            input_ended = *n < in_buffer.size();
            any_input = any_input || *n > 0;
        }
        if (in.pos == in.size && input_ended && !may_hold_output) {
            break;
        }
        const std::uint64_t room = limit - produced;
        ZSTD_outBuffer out{out_buffer.data(),
                           room < out_buffer.size() ? static_cast<std::size_t>(room) : out_buffer.size(), 0};
        hint = ZSTD_decompressStream(dctx, &out, &in);
        if (ZSTD_isError(hint)) {
            return fail(zstd_error(hint));
        }
        // A call that ends a frame (answer 0) has flushed all of it, even when
        // its output filled the buffer exactly; only a full buffer inside a
        // frame may leave output held back.
        may_hold_output = out.pos == out.size && hint != 0;
        if (out.pos > 0) {
            produced += out.pos;
            if (auto taken = sink(std::span<const std::byte>(out_buffer.data(), out.pos)); !taken) {
                return std::unexpected(taken.error());
            }
        }
    }
    // The input ended inside a frame, or held no frame at all (an empty
    // file is no zstd stream).
    if (produced < limit && (hint != 0 || !any_input)) {
        return fail("Incomplete zstd frame");
    }
    return produced;
}

}  // namespace kestrove::compression
