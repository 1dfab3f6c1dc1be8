// The stream copy done in this process with libavformat, where the packets must be edited on
// the way (user-data SEI out of H.264 and HEVC): the same streams, tags and container as the
// ffmpeg command line writes, in one pass.
#include "metadata/video.h"

#include "metadata/registry.h"
#include "support/fd.h"
#include "support/stop.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvello::metadata {
namespace {

// libav, opened when the first such copy is made rather than linked: linking it loads a
// hundred codec libraries at every start of the program (90 ms), for what only some videos
// need.
#define KORVELLO_LIBAV(X)                                                                          \
    X(av_buffer_alloc)                                                                             \
    X(av_buffer_unref)                                                                             \
    X(av_codec_get_id)                                                                             \
    X(av_codec_get_tag2)                                                                           \
    X(av_dict_free)                                                                                \
    X(av_dict_set)                                                                                 \
    X(av_free)                                                                                     \
    X(av_freep)                                                                                    \
    X(av_interleaved_write_frame)                                                                  \
    X(av_log_set_level)                                                                            \
    X(av_malloc)                                                                                   \
    X(av_mallocz)                                                                                  \
    X(av_packet_alloc)                                                                             \
    X(av_packet_free)                                                                              \
    X(av_packet_get_side_data)                                                                     \
    X(av_packet_new_side_data)                                                                     \
    X(av_packet_rescale_ts)                                                                        \
    X(av_packet_unref)                                                                             \
    X(av_read_frame)                                                                               \
    X(av_rescale_q)                                                                                \
    X(av_strdup)                                                                                   \
    X(av_stream_new_side_data)                                                                     \
    X(av_write_trailer)                                                                            \
    X(avcodec_parameters_copy)                                                                     \
    X(avformat_alloc_context)                                                                      \
    X(avformat_alloc_output_context2)                                                              \
    X(avformat_close_input)                                                                        \
    X(avformat_find_stream_info)                                                                   \
    X(avformat_free_context)                                                                       \
    X(avformat_new_stream)                                                                         \
    X(avformat_open_input)                                                                         \
    X(avformat_write_header)                                                                       \
    X(avio_alloc_context)                                                                          \
    X(avio_context_free)                                                                           \
    X(avio_flush)

// One function pointer per name in KORVELLO_LIBAV, each typed from the declaration in the libav
// headers, so every call through it is checked against the compiled headers. All stay null until
// load_libav fills them.
struct Libav {
#define KORVELLO_LIBAV_FIELD(name) decltype(&::name) name = nullptr;
    KORVELLO_LIBAV(KORVELLO_LIBAV_FIELD)
#undef KORVELLO_LIBAV_FIELD
};

// Builds the versioned file name, for example library "avcodec" with major N gives
// "libavcodec.so.N". The major comes from the headers this file is compiled against, so only the
// matching ABI is loaded.
std::string soname(char const* library, unsigned major)
{
    return std::string{"lib"} + library + ".so." + std::to_string(major);
}

// RTLD_NOW resolves every symbol at open, so a broken library fails here and not mid-copy.
// RTLD_LOCAL keeps these symbols out of other libraries' lookups. A library that fails to open
// leaves a null handle, which find skips.
Libav load_libav()
{
    void* const handles[] = {
        ::dlopen(soname("avformat", LIBAVFORMAT_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL),
        ::dlopen(soname("avcodec", LIBAVCODEC_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL),
        ::dlopen(soname("avutil", LIBAVUTIL_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL),
    };
    // Looks the name up in avformat, avcodec, then avutil, and returns the first hit. A name found
    // in none throws, so load_libav either returns a Libav with every pointer set or returns
    // nothing.
    auto const find = [&](char const* name) -> void* {
        for (void* handle : handles) {
            if (void* symbol = handle ? ::dlsym(handle, name) : nullptr) {
                return symbol;
            }
        }
        throw ProcessingError("Video processing is unavailable on this server.");
    };
    Libav av;
// Stringizes the name for dlsym and casts the void* back to that field's function-pointer type.
#define KORVELLO_LIBAV_FIND(name) av.name = reinterpret_cast<decltype(av.name)>(find(#name));
    KORVELLO_LIBAV(KORVELLO_LIBAV_FIND)
#undef KORVELLO_LIBAV_FIND
    return av;  // the libraries stay loaded for the life of the process
}

// Every libav call in this file goes through here, so the first copy or scan pays for the dlopen.
// Initialising the local static is thread-safe by the language's rules.
Libav const& libav()
{
    static Libav const av = load_libav();  // tried again at the next copy if it threw
    return av;
}

using Clock = std::chrono::steady_clock;
// Size of the buffer each AVIOContext gets; libav reads and writes through the callbacks below in
// pieces of at most this many bytes.
constexpr int IO_BUFFER = 256 * 1024;

// State shared between one AVIOContext's callbacks and the code that drives it, passed to them as
// `opaque`. `pos` is the next offset for pread or pwrite, because the callbacks use positioned I/O
// and never move the descriptor's own offset.
struct Io {
    int fd = -1;
    std::int64_t pos = 0;
    std::int64_t size = 0;      // the input's
    std::int64_t furthest = 0;  // read so far, for the progress
    int error = 0;              // errno of a failed write
    Clock::time_point deadline;
    bool timed_out = false;
};

// libav polls this during blocking work and aborts on a nonzero return. Once the deadline passes,
// timed_out stays set, so later polls and _remux's failed() still see it.
int interrupted(void* opaque)
{
    auto* io = static_cast<Io*>(opaque);
    if (Clock::now() > io->deadline) {
        io->timed_out = true;
    }
    return io->timed_out || support::should_stop() ? 1 : 0;
}

// Reads up to `size` bytes at `pos`: a negative result becomes EIO and zero becomes end of file.
// `furthest` never falls when libav seeks back, so the reported percentage never shrinks.
int read_packet(void* opaque, std::uint8_t* buf, int size)
{
    auto* io = static_cast<Io*>(opaque);
    auto const n = support::pread_full(io->fd, buf, static_cast<std::size_t>(size),
                                       static_cast<std::uint64_t>(io->pos));
    if (n < 0) {
        return AVERROR(EIO);
    }
    if (n == 0) {
        return AVERROR_EOF;
    }
    io->pos += n;
    io->furthest = std::max(io->furthest, io->pos);
    return static_cast<int>(n);
}

// Loops until the whole buffer is written and retries on EINTR. For example, for size 262144,
// writes of 100000 then 162144 bytes end the loop with done 262144. A write of zero bytes counts
// as EIO, so the loop cannot spin forever. errno is kept in `error` so the caller can report
// ENOSPC as NoRoom.
int write_packet(void* opaque, std::uint8_t* buf, int size)
{
    auto* io = static_cast<Io*>(opaque);
    std::int64_t done = 0;
    while (done < size) {
        auto const n =
            ::pwrite(io->fd, buf + done, static_cast<std::size_t>(size - done), io->pos + done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            io->error = n < 0 ? errno : EIO;
            return AVERROR(EIO);
        }
        done += n;
    }
    io->pos += size;
    return size;
}

// AVSEEK_SIZE asks for the total size, which fstat gives fresh each time. AVSEEK_FORCE is only a
// flag and is dropped before choosing the base. An unknown whence, or a target before 0, gives
// EINVAL: with pos 1000, SEEK_CUR and offset -2000, the target -1000 is refused.
std::int64_t seek(void* opaque, std::int64_t offset, int whence)
{
    auto* io = static_cast<Io*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(io->fd, &st) == 0 ? st.st_size : AVERROR(EIO);
    }
    whence &= ~AVSEEK_FORCE;
    std::int64_t const base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? io->pos
                              : whence == SEEK_END ? io->size
                                                   : -1;
    if (base < 0 || base + offset < 0) {
        return AVERROR(EINVAL);
    }
    io->pos = base + offset;
    return io->pos;
}

// Frees the buffer the context holds at the end, through pb->buffer, and then the context itself.
struct IoFree {
    void operator()(AVIOContext* pb) const
    {
        libav().av_freep(&pb->buffer);
        libav().avio_context_free(&pb);
    }
};
using IoPtr = std::unique_ptr<AVIOContext, IoFree>;

// A reading context gets only read_packet and a writing one only write_packet; both get seek. When
// the context cannot be made, nothing owns the buffer yet, so it is freed here before throwing.
IoPtr make_io(Io& io, bool write)
{
    auto* buffer = static_cast<unsigned char*>(libav().av_malloc(IO_BUFFER));
    if (!buffer) {
        throw std::bad_alloc();
    }
    auto* pb = libav().avio_alloc_context(buffer, IO_BUFFER, write ? 1 : 0, &io,
                                          write ? nullptr : read_packet,
                                          write ? write_packet : nullptr, seek);
    if (!pb) {
        libav().av_free(buffer);
        throw std::bad_alloc();
    }
    return IoPtr{pb};
}

// Deleters that let unique_ptr release libav objects through libav's own functions; this one
// closes the demuxer and frees the input context together.
struct InputFree {
    void operator()(AVFormatContext* ic) const { libav().avformat_close_input(&ic); }
};
struct OutputFree {
    void operator()(AVFormatContext* oc) const { libav().avformat_free_context(oc); }
};
struct PacketFree {
    void operator()(AVPacket* pkt) const { libav().av_packet_free(&pkt); }
};
// Holds the muxer option dictionary, which avformat_write_header may replace with its unused
// entries.
struct DictFree {
    void operator()(AVDictionary* d) const { libav().av_dict_free(&d); }
};

// Silences libav's logging once per process; call_once makes concurrent first copies set it only
// one time.
void quiet_logs()
{
    static std::once_flag once;
    std::call_once(once, [] { libav().av_log_set_level(AV_LOG_QUIET); });
}

// An open input: the descriptor read through no protocol, by our containers' demuxers only.
struct Source {
    // pb and ic hold the address of io, so io must outlive both. Members are destroyed in reverse
    // order, ic first, then pb, then io, so this declaration order matters.
    Io io;
    IoPtr pb;
    std::unique_ptr<AVFormatContext, InputFree> ic;
};

// Returns false when no allowed demuxer opens the file or its stream info cannot be read. If fstat
// fails, size is 0, which turns off _remux's progress and makes SEEK_END relative to 0. The
// deadline set here is also the one _remux's output uses.
bool open_input(Source& in, int fd, std::string const& demuxers, std::chrono::milliseconds limit)
{
    quiet_logs();
    struct stat st {};
    in.io.fd = fd;
    in.io.size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    in.io.deadline = Clock::now() + limit;
    in.pb = make_io(in.io, false);
    auto* ic = libav().avformat_alloc_context();
    if (!ic) {
        throw std::bad_alloc();
    }
    ic->pb = in.pb.get();
    // AVFMT_FLAG_CUSTOM_IO marks pb as ours, so closing the input leaves it for IoPtr to free.
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    ic->interrupt_callback = {interrupted, &in.io};
    ic->format_whitelist = libav().av_strdup(demuxers.c_str());
    ic->protocol_whitelist =
        libav().av_strdup("none");  // a reference to another file opens nothing
    // The empty URL is never opened: every read goes through pb.
    if (libav().avformat_open_input(&ic, "", nullptr, nullptr) < 0) {
        return false;  // ic is freed
    }
    // Source takes ownership only after a successful open. Finding stream info may read packets,
    // bounded by the same deadline through `interrupted`.
    in.ic.reset(ic);
    return libav().avformat_find_stream_info(ic, nullptr) >= 0;
}

// Only these two codec ids get their SEI edited; packets of every other codec pass through
// unchanged.
std::optional<NalCodec> nal_codec(AVCodecParameters const* par)
{
    if (par->codec_id == AV_CODEC_ID_H264) {
        return NalCodec::H264;
    }
    if (par->codec_id == AV_CODEC_ID_HEVC) {
        return NalCodec::Hevc;
    }
    return std::nullopt;
}

// A null extradata gives an empty span whatever extradata_size says.
std::span<std::uint8_t const> extradata_of(AVCodecParameters const* par)
{
    return {par->extradata, par->extradata ? static_cast<std::size_t>(par->extradata_size) : 0};
}

// The packet with `data` in place of its payload; false when memory ran out.
bool replace_data(AVPacket* pkt, std::vector<std::uint8_t> const& data)
{
    // The new buffer is padded with zeroed AV_INPUT_BUFFER_PADDING_SIZE bytes, which pkt->size
    // leaves out: 1000 bytes of data become a buffer of 1000 plus the padding, and size 1000. The
    // old buffer is released only once the new one exists, so on failure the packet is unchanged.
    auto* buf = libav().av_buffer_alloc(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!buf) {
        return false;
    }
    std::memcpy(buf->data, data.data(), data.size());
    std::memset(buf->data + data.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    libav().av_buffer_unref(&pkt->buf);
    pkt->buf = buf;
    pkt->data = buf->data;
    pkt->size = static_cast<int>(data.size());
    return true;
}

// Edits the extradata a packet brings along (a new avcC or hvcC mid-stream).
void strip_new_extradata(AVPacket* pkt, NalCodec codec, SeiUserData& found)
{
    // When the packet carries new extradata and editing changed it, the edited copy is written
    // into freshly allocated side data of the edited size.
    std::size_t size = 0;
    auto* side = libav().av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &size);
    std::vector<std::uint8_t> edited;
    if (side && strip_user_data_extradata(codec, {side, size}, edited, found)) {
        auto* fresh =
            libav().av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, edited.size());
        if (fresh) {
            std::memcpy(fresh, edited.data(), edited.size());
        }
    }
}

// "-name value" pairs as the muxer's options.
AVDictionary* muxer_dictionary(std::string_view options)
{
    // Takes the words in pairs and drops a leading '-' from each name. For example "-a 1 -b" gives
    // {a: "1"}: the lone "-b" has no value and is ignored.
    AVDictionary* dict = nullptr;
    auto const words = split_words(options);
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
        auto name = std::string{words[i]};
        if (name.starts_with('-')) {
            name.erase(0, 1);
        }
        libav().av_dict_set(&dict, name.c_str(), std::string{words[i + 1]}.c_str(), 0);
    }
    return dict;
}

// What the command line's stream copy sets on each copied stream besides its parameters.
bool copy_stream(AVFormatContext* oc, AVStream const* ist, CopiedStream const& chosen)
{
    // Copies the source's codec parameters into a new output stream. The source's codec tag is
    // kept when the muxer has no tag table, when its table maps that tag back to the same codec,
    // or when the table has no tag for the codec. Otherwise the tag is cleared to 0 so the muxer
    // chooses its own.
    auto* ost = libav().avformat_new_stream(oc, nullptr);
    if (!ost || libav().avcodec_parameters_copy(ost->codecpar, ist->codecpar) < 0) {
        return false;
    }
    auto* par = ost->codecpar;
    // The source's tag (hvc1 or hev1, a FourCC) where the container takes it for the codec.
    unsigned int tag = 0;
    auto const* const tags = oc->oformat->codec_tag;
    if (!(!tags ||
          libav().av_codec_get_id(tags, ist->codecpar->codec_tag) == ist->codecpar->codec_id ||
          !libav().av_codec_get_tag2(tags, ist->codecpar->codec_id, &tag))) {
        par->codec_tag = 0;
    }
    // This time base is only a start: the muxer may change it when the header is written, which is
    // why each packet is rescaled to ost->time_base.
    ost->time_base = ist->time_base;
    if (ist->duration > 0) {
        ost->duration = ist->duration;
    }
    ost->disposition = ist->disposition;
    // Stream side data is copied byte for byte; if one allocation fails, the whole stream fails.
    for (int i = 0; i < ist->nb_side_data; ++i) {  // display matrix, HDR, Dolby Vision
        auto const& sd = ist->side_data[i];
        auto* copy = libav().av_stream_new_side_data(ost, sd.type, sd.size);
        if (!copy) {
            return false;
        }
        std::memcpy(copy, sd.data, sd.size);
    }
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        // Uses the stream's aspect ratio when its numerator is set, else the codec's, and writes
        // it to both places so they agree.
        auto const sar = ist->sample_aspect_ratio.num ? ist->sample_aspect_ratio
                                                      : ist->codecpar->sample_aspect_ratio;
        ost->sample_aspect_ratio = par->sample_aspect_ratio = sar;
        ost->avg_frame_rate = ist->avg_frame_rate;
        ost->r_frame_rate = ist->r_frame_rate;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        // Clears block_align for MP3 with 1, 1152 or 576 and for every AC-3 stream.
        if ((par->codec_id == AV_CODEC_ID_MP3 &&
             (par->block_align == 1 || par->block_align == 1152 || par->block_align == 576)) ||
            par->codec_id == AV_CODEC_ID_AC3) {
            par->block_align = 0;
        }
    }
    // The output stream gets only these tags: language, plus filename and mimetype for a font. The
    // source stream's own metadata is never read.
    if (!chosen.language.empty()) {
        libav().av_dict_set(&ost->metadata, "language", chosen.language.c_str(), 0);
    }
    if (chosen.kind == KeptStream::Kind::Font) {
        libav().av_dict_set(&ost->metadata, "filename", chosen.filename.c_str(), 0);
        libav().av_dict_set(&ost->metadata, "mimetype", chosen.mimetype.c_str(), 0);
    }
    return true;
}

// With several streams of a kind and none marked default, the first becomes the default, as
// the command line makes it.
void set_default_streams(AVFormatContext* oc)
{
    // Two passes: the first counts streams and defaults per media type, the second marks the first
    // eligible stream of each type that has at least two streams and no default. With two audio
    // streams and no default, the first audio becomes default; a lone video stream is left alone.
    // Cover art is skipped, so the next stream of that type gets the mark.
    int count[AVMEDIA_TYPE_NB] = {};
    bool has_default[AVMEDIA_TYPE_NB] = {};
    for (unsigned i = 0; i < oc->nb_streams; ++i) {
        auto const type = oc->streams[i]->codecpar->codec_type;
        if (type >= 0 && type < AVMEDIA_TYPE_NB) {
            ++count[type];
            has_default[type] |= (oc->streams[i]->disposition & AV_DISPOSITION_DEFAULT) != 0;
        }
    }
    for (unsigned i = 0; i < oc->nb_streams; ++i) {
        auto* st = oc->streams[i];
        auto const type = st->codecpar->codec_type;
        if (type < 0 || type >= AVMEDIA_TYPE_NB || count[type] < 2 || has_default[type] ||
            (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            continue;
        }
        st->disposition |= AV_DISPOSITION_DEFAULT;
        has_default[type] = true;
    }
}

// One per input stream, indexed by input stream number. `out` is the output stream, or -1 when the
// stream is not copied; _scan_user_data reuses it as the count of packets still to look at.
struct Track {
    int out = -1;
    std::optional<NalCodec> codec;
    int length_size = 0;
    bool started = false;  // a video's first key frame was copied
};

}  // namespace

// Exact match on ffprobe's names, the same two codecs nal_codec recognises by id.
bool _has_sei(std::string_view codec) { return codec == "h264" || codec == "hevc"; }

// Steps in order: open the input, empty the output, set up the muxer, add the chosen streams in
// their given order, write the header, copy packets, write the trailer, flush. failed() reports
// TimedOut in place of any other status once the input's deadline has passed, and throws Stopped
// instead of returning when a stop was requested.
RemuxResult _remux(int in_fd, int out_fd, std::string const& demuxers, std::string const& muxer,
                   std::string_view muxer_options, std::vector<CopiedStream> const& streams,
                   std::chrono::milliseconds limit, Progress const& progress)
{
    RemuxResult result;
    using Status = RemuxResult::Status;
    Source in;
    bool const opened = open_input(in, in_fd, demuxers, limit);
    auto const failed = [&](Status status) {
        result.status = in.io.timed_out ? Status::TimedOut : status;
        if (support::stop_requested()) {
            throw support::Stopped();
        }
        return result;
    };
    if (!opened) {
        return failed(Status::Unsupported);
    }
    auto* ic = in.ic.get();

    Io out_io;
    out_io.fd = out_fd;
    // The output shares the input's deadline, so `limit` bounds the whole copy once, not each side
    // separately.
    out_io.deadline = in.io.deadline;
    // Empties an output that may already hold data. EINVAL is tolerated, which ftruncate gives for
    // a descriptor it cannot truncate, such as a non-regular file.
    if (::ftruncate(out_fd, 0) != 0 && errno != EINVAL) {
        return failed(Status::Unsupported);
    }
    auto out_pb = make_io(out_io, true);
    AVFormatContext* raw = nullptr;
    if (libav().avformat_alloc_output_context2(&raw, nullptr, muxer.c_str(), nullptr) < 0) {
        return failed(Status::Unsupported);
    }
    std::unique_ptr<AVFormatContext, OutputFree> oc{raw};
    oc->pb = out_pb.get();
    // Keeps version strings and other varying data out of the output, so the same input gives the
    // same bytes.
    oc->flags |= AVFMT_FLAG_BITEXACT;
    oc->flush_packets = 0;  // whole buffers, not a write for every packet
    oc->interrupt_callback = {interrupted, &out_io};

    std::vector<Track> tracks(ic->nb_streams);
    for (auto const& chosen : streams) {
        // Any chosen stream that is out of range or not written as "copy" makes the whole copy
        // Unsupported: this path converts nothing.
        if (chosen.index < 0 || static_cast<unsigned>(chosen.index) >= ic->nb_streams ||
            chosen.written_as != "copy") {
            return failed(Status::Unsupported);
        }
        auto const* ist = ic->streams[chosen.index];
        auto& track = tracks[static_cast<std::size_t>(chosen.index)];
        if (!copy_stream(oc.get(), ist, chosen)) {
            return failed(Status::Unsupported);
        }
        // The stream copy_stream just added is the last one, so its output index is the count
        // minus one.
        track.out = static_cast<int>(oc->nb_streams) - 1;
        track.codec = nal_codec(ist->codecpar);
        if (track.codec) {
            auto* par = oc->streams[track.out]->codecpar;
            // The NAL length size is read from the extradata as copied, before any edit.
            track.length_size = nal_length_size(*track.codec, extradata_of(par));
            std::vector<std::uint8_t> edited;
            // When the edit changes the extradata, it is replaced by a zero-padded libav
            // allocation, since the output context later frees it with libav's allocator.
            if (strip_user_data_extradata(*track.codec, extradata_of(par), edited,
                                          result.user_data)) {
                libav().av_freep(&par->extradata);
                par->extradata = static_cast<std::uint8_t*>(
                    libav().av_mallocz(edited.size() + AV_INPUT_BUFFER_PADDING_SIZE));
                if (!par->extradata) {
                    throw std::bad_alloc();
                }
                std::memcpy(par->extradata, edited.data(), edited.size());
                par->extradata_size = static_cast<int>(edited.size());
            }
            if (result.user_data.damaged) {
                return failed(Status::Unsupported);  // it may hide what we cannot see
            }
        }
    }
    // Runs only after every stream is added, because it counts streams per type.
    set_default_streams(oc.get());

    // Ownership is released only for the call, which takes the dictionary's address and may swap
    // in the unused entries; it is taken back so those are freed.
    std::unique_ptr<AVDictionary, DictFree> options{muxer_dictionary(muxer_options)};
    auto* opts = options.release();
    int const header = libav().avformat_write_header(oc.get(), &opts);
    options.reset(opts);
    if (header < 0) {
        return failed(out_io.error == ENOSPC ? Status::NoRoom : Status::Unsupported);
    }

    // Timestamps start where the file starts, as the command line's copy makes them.
    auto const offset = ic->start_time != AV_NOPTS_VALUE ? -ic->start_time : 0;
    std::unique_ptr<AVPacket, PacketFree> pkt{libav().av_packet_alloc()};
    if (!pkt) {
        throw std::bad_alloc();
    }
    auto const started = Clock::now();
    int told = -1;
    std::size_t written = 0;
    std::vector<std::uint8_t> edited;
    // A failed read ends the loop. It means TimedOut only when the deadline passed or a stop was
    // asked; otherwise it is taken as the end.
    while (true) {
        int const read = libav().av_read_frame(ic, pkt.get());
        if (read < 0) {
            if (in.io.timed_out || support::should_stop()) {
                return failed(Status::TimedOut);
            }
            break;  // the end, or damage past which nothing more can be read
        }
        // Indexes tracks, which is sized to the streams known when the input opened.
        auto const index = static_cast<std::size_t>(pkt->stream_index);
        auto const* ist = ic->streams[pkt->stream_index];
        // A stream that appeared after the header is none of the chosen; a video starts at
        // its first key frame.
        if (index >= tracks.size() || tracks[index].out < 0 ||
            (ist->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !tracks[index].started &&
             !(pkt->flags & AV_PKT_FLAG_KEY))) {
            libav().av_packet_unref(pkt.get());
            continue;
        }
        auto& track = tracks[index];
        // Set for every stream, but only a video stream waits for it.
        track.started = true;
        if (track.codec) {
            // New extradata is edited before the payload. A payload that was nothing but user data
            // edits to empty, and the whole packet is dropped.
            strip_new_extradata(pkt.get(), *track.codec, result.user_data);
            if (strip_user_data(*track.codec, track.length_size,
                                {pkt->data, static_cast<std::size_t>(pkt->size)}, edited,
                                result.user_data)) {
                if (edited.empty()) {
                    libav().av_packet_unref(pkt.get());
                    continue;
                }
                if (!replace_data(pkt.get(), edited)) {
                    throw std::bad_alloc();
                }
            }
        }
        // `offset` is in AV_TIME_BASE units. For example, a start of 1.5 s gives offset -1500000,
        // which on a 1/90000 stream is a shift of -135000, so a pts of 135000 becomes 0.
        auto const shift = libav().av_rescale_q(offset, AV_TIME_BASE_Q, ist->time_base);
        if (pkt->pts != AV_NOPTS_VALUE) {
            pkt->pts += shift;
        }
        if (pkt->dts != AV_NOPTS_VALUE) {
            pkt->dts += shift;
        }
        auto* ost = oc->streams[track.out];
        // Rescaling comes after the shift, because the shift is in the input's time base.
        libav().av_packet_rescale_ts(pkt.get(), ist->time_base, ost->time_base);
        pkt->stream_index = track.out;
        // The input's byte position means nothing in the output.
        pkt->pos = -1;
        if (libav().av_interleaved_write_frame(oc.get(), pkt.get()) < 0) {
            return failed(out_io.error == ENOSPC ? Status::NoRoom : Status::Unsupported);
        }
        ++written;
        // Progress is bytes read over the input size, capped at 99 so 100 comes only after the
        // trailer. For example, 50000000 of 200000000 read gives 25; a percentage is told only
        // after PROGRESS_AFTER and only when it grows.
        if (progress && in.io.size > 0) {
            auto const percent =
                static_cast<int>(std::min<std::int64_t>(in.io.furthest * 100 / in.io.size, 99));
            if (percent > told && Clock::now() - started >= PROGRESS_AFTER) {
                told = percent;
                progress(told);
            }
        }
    }
    if (written == 0) {
        return failed(Status::Unsupported);  // no packets copied is a failure, not a result
    }
    if (libav().av_write_trailer(oc.get()) < 0) {
        return failed(out_io.error == ENOSPC ? Status::NoRoom : Status::Unsupported);
    }
    // Pushes the buffered bytes through write_packet; a failure there shows only in out_io.error,
    // hence the check after.
    libav().avio_flush(oc->pb);
    if (out_io.error != 0) {
        return failed(out_io.error == ENOSPC ? Status::NoRoom : Status::Unsupported);
    }
    // 100 is told only when an earlier percentage was told.
    if (progress && told >= 0) {
        progress(100);
    }
    return result;
}

// Opens the input like _remux but writes nothing. It looks at the extradata and up to PACKETS
// packets of each H.264 or HEVC stream that is not cover art. Reading stops when every stream's
// budget is used or a read fails; timeouts and damage end it quietly with what was found so far,
// and only a stop request throws.
SeiUserData _scan_user_data(int fd, std::string const& demuxers, std::chrono::milliseconds limit)
{
    // Encoders write their settings into the first key frame, cameras into every frame.
    constexpr int PACKETS = 64;
    SeiUserData found;
    Source in;
    if (!open_input(in, fd, demuxers, limit)) {
        return found;
    }
    auto* ic = in.ic.get();
    std::vector<Track> tracks(ic->nb_streams);
    int wanted = 0;
    std::vector<std::uint8_t> ignored;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        auto* par = ic->streams[i]->codecpar;
        auto& track = tracks[i];
        track.codec = nal_codec(par);
        if (track.codec && !(ic->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            track.length_size = nal_length_size(*track.codec, extradata_of(par));
            // With two such streams, `wanted` is 128. A stream with only 10 packets never uses its
            // budget, so the loop then reads to the end of the file.
            track.out = PACKETS;  // packets still to look at
            wanted += PACKETS;
            strip_user_data_extradata(*track.codec, extradata_of(par), ignored, found);
            // Damaged extradata also sets `other`.
            found.other = found.other || found.damaged;
        }
    }
    std::unique_ptr<AVPacket, PacketFree> pkt{libav().av_packet_alloc()};
    if (!pkt) {
        throw std::bad_alloc();
    }
    // Packets of streams past the table land here; its codec is empty, so they are skipped.
    Track late;  // a stream that appeared after the header: not looked at
    while (wanted > 0 && libav().av_read_frame(ic, pkt.get()) >= 0) {
        auto const index = static_cast<std::size_t>(pkt->stream_index);
        auto& track = index < tracks.size() ? tracks[index] : late;
        if (track.codec && track.out > 0) {
            --track.out;
            --wanted;
            strip_user_data(*track.codec, track.length_size,
                            {pkt->data, static_cast<std::size_t>(pkt->size)}, ignored, found);
        }
        libav().av_packet_unref(pkt.get());
    }
    if (support::stop_requested()) {
        throw support::Stopped();
    }
    return found;
}

}  // namespace korvello::metadata
