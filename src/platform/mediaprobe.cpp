/*
 * Reads size and duration, or one scaled preview picture, from a media file through FFmpeg. Both
 * entry points open the file with openInput() and pick the stream with videoStreamIndex(); probe()
 * then only reads header values, while videoFrame() goes on to open a decoder, seek, decode one
 * frame and convert it. One deadline, created by the entry point, is polled by FFmpeg's I/O and by
 * the decoding loop. Failures come back as zeros or a null image, and the smart pointers release
 * whatever had been opened.
 */
#include "platform/mediaprobe.h"

#include "platform/platformlogging.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTransform>

#include <cmath>
#include <cstdarg>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

namespace {

// Demuxers of the file classes we serve. Anything else (hls, concat, image2, ...) could
// pull in other files or URLs named inside the file.
constexpr char AllowedFormats[] = "mov,mp4,m4a,matroska,webm,avi,asf,flv,mpegts,mp3,wav,flac,aac,ogg";
constexpr qint64 MaxSeekUs = 30LL * AV_TIME_BASE;
// Bounds the area, which MaxFrameSide alone does not: a 16384 by 8192 frame is within the side
// limit but has twice this many pixels.
constexpr int MaxPixels = 8192 * 8192;

void logFromFfmpeg(void *context, int level, const char *format, va_list args)
{
    // FFmpeg leaves level filtering to the callback, so without this test a custom callback would
    // receive every message.
    if (level > av_log_get_level())
        return;
    char line[1024];
    int printPrefix = 1;
    av_log_format_line2(context, level, format, args, line, sizeof line, &printPrefix);
    qCDebug(lcPlatform).noquote() << "[MediaProbe] ffmpeg:" << QString::fromUtf8(line).trimmed();
}

// FFmpeg writes to stderr by default; damaged files are routine here, so its errors go
// to the debug log instead.
void routeFfmpegLog()
{
    // The log level and callback are global to the process, so they are set once even when several
    // threads open their first file together.
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(logFromFfmpeg);
    });
}

// FFmpeg calls this during blocking I/O; a non-zero result makes the operation stop with an error.
int deadlinePassed(void *opaque)
{
    return static_cast<const QDeadlineTimer *>(opaque)->hasExpired() ? 1 : 0;
}

// FFmpeg's closing function takes the address of the pointer in order to null it. Here that is the
// address of the parameter, a local copy, which is enough because unique_ptr drops its own
// pointer.
struct InputCloser
{
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct CodecFreer
{
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFreer
{
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFreer
{
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct ScalerFreer
{
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Decoder = std::unique_ptr<AVCodecContext, CodecFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Scaler = std::unique_ptr<SwsContext, ScalerFreer>;

// The deadline must outlive the returned context.
Input openInput(const QString &path, const MediaProbe::Limits &limits, QDeadlineTimer *deadline)
{
    routeFfmpegLog();
    AVFormatContext *context = avformat_alloc_context();
    if (!context)
        return Input();
    // Must be set before the open call below, which already reads from the file.
    context->interrupt_callback.callback = deadlinePassed;
    context->interrupt_callback.opaque = deadline;
    // 32 is the lowest value FFmpeg accepts for its probesize option, so smaller limits are raised
    // to it.
    context->probesize = qMax<qint64>(limits.probeBytes, 32);
    context->max_analyze_duration = qMax<qint64>(limits.analyzeUs, 0);

    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", AllowedFormats, 0);
    // The "file:" prefix keeps a name such as "concat:a|b" a plain file name.
    const QByteArray url = QByteArrayLiteral("file:") + QFile::encodeName(path);
    const int opened = avformat_open_input(&context, url.constData(), nullptr, &options);
    // The open call leaves the options it did not use in the dictionary, so it is freed on success
    // and on failure alike.
    av_dict_free(&options);
    if (opened < 0)
        return Input(); // avformat_open_input freed the context
    // From here on the smart pointer owns the context, so the early return below closes the file.
    Input input(context);
    if (avformat_find_stream_info(context, nullptr) < 0)
        return Input();
    return input;
}

// The first video stream that is not cover art and has a size.
int videoStreamIndex(const AVFormatContext *context)
{
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        const AVCodecParameters *par = stream->codecpar;
        // Cover art is stored as a video stream with the attached-picture flag; without this test
        // a song with a cover would be reported as a video.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
            && par->width > 0 && par->height > 0)
            return int(i);
    }
    return -1;
}

qint64 durationMs(const AVFormatContext *context)
{
    // The container's duration is in units of 1/AV_TIME_BASE second, that is microseconds:
    // 5,500,000 / 1000 gives 5500 ms.
    if (context->duration != AV_NOPTS_VALUE && context->duration > 0)
        return context->duration / (AV_TIME_BASE / 1000);
    // Without a container duration, the first stream with a usable one decides. Stream durations
    // count in the stream's own time base: 450000 ticks of 1/90000 s become 5000 ms.
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0 || stream->time_base.num <= 0
            || stream->time_base.den <= 0)
            continue;
        // av_rescale_q gives INT64_MIN when the result does not fit.
        const qint64 ms = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
        if (ms > 0)
            return ms;
    }
    return 0;
}

// Clockwise degrees (0, 90, 180, 270) that turn the stored picture upright.
int uprightRotation(const AVStream *stream)
{
    const int32_t *matrix = nullptr;
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    const AVPacketSideData *side = av_packet_side_data_get(stream->codecpar->coded_side_data,
                                                           stream->codecpar->nb_coded_side_data,
                                                           AV_PKT_DATA_DISPLAYMATRIX);
    if (side && side->size >= 9 * sizeof(int32_t))
        matrix = reinterpret_cast<const int32_t *>(side->data);
#else
    size_t size = 0;
    const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data && size >= 9 * sizeof(int32_t))
        matrix = reinterpret_cast<const int32_t *>(data);
#endif
    if (!matrix)
        return 0;
    // The result is NaN when the matrix is degenerate, and rounding NaN to an integer would give
    // no meaningful value.
    const double counterClockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterClockwise))
        return 0;
    // FFmpeg reports counter-clockwise degrees, so the sign is flipped, and odd angles snap to the
    // nearest quarter. The double modulo brings negative turns into 0 to 3: an angle of 90 gives
    // -1, then 3, so 270 clockwise; an angle of -90 gives 1, so 90.
    const int quarterTurns = int(std::lround(-counterClockwise / 90.0));
    return ((quarterTurns % 4) + 4) % 4 * 90;
}

Decoder openDecoder(const AVStream *stream)
{
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return Decoder();
    Decoder decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0)
        return Decoder();
    decoder->thread_count = 1; // the caller is already one of many pool threads
    // Set before avcodec_open2() so that the limit is in force for everything the decoder does.
    decoder->max_pixels = MaxPixels;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return Decoder();
    return decoder;
}

// Start a tenth in: the first frames of many videos are black.
void seekIntoVideo(AVFormatContext *context)
{
    if (context->duration == AV_NOPTS_VALUE || context->duration <= 0)
        return;
    // A 60 s video is entered at 6 s; a 10 minute one would be at 60 s and is held to 30 s.
    qint64 target = qMin<qint64>(context->duration / 10, MaxSeekUs);
    // Timestamps need not begin at zero, so the offset is counted from the start time. The last
    // comparison keeps the addition from overflowing.
    if (context->start_time != AV_NOPTS_VALUE && context->start_time > 0 && context->start_time < INT64_MAX - target)
        target += context->start_time;
    // With stream index -1 the target is read in AV_TIME_BASE units. The backward flag picks a
    // keyframe at or before it, where decoding can begin.
    av_seek_frame(context, -1, target, AVSEEK_FLAG_BACKWARD); // on failure we decode from where we are
}

Frame decodeFrame(AVFormatContext *context, AVCodecContext *decoder, int streamIndex, int maxPackets,
                  const QDeadlineTimer &deadline)
{
    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    if (!packet || !frame)
        return Frame();
    bool draining = false;
    // Packets of other streams count against maxPackets too, because continue still advances n.
    // This bounds the search in a file whose video packets are rare or absent.
    for (int n = 0; n < maxPackets && !deadline.hasExpired(); ++n) {
        if (!draining) {
            if (av_read_frame(context, packet.get()) < 0) {
                // Any read failure, including end of file and a passed deadline, is treated as the
                // end of input. The null packet then tells the decoder to release frames it has
                // held back, which is how very short videos still yield one.
                draining = true;
                avcodec_send_packet(decoder, nullptr);
            } else {
                const bool ours = packet->stream_index == streamIndex;
                if (ours)
                    avcodec_send_packet(decoder, packet.get()); // a damaged packet is passed over
                // The packet is reused by the next read, so its data is released first; the
                // decoder keeps its own reference if it needs one.
                av_packet_unref(packet.get());
                if (!ours)
                    continue;
            }
        }
        const int received = avcodec_receive_frame(decoder, frame.get());
        if (received == 0)
            return frame;
        // EAGAIN means the decoder wants more input, so the loop goes on. Other codes, such as the
        // end of draining, cannot lead to a frame.
        if (received != AVERROR(EAGAIN))
            return Frame();
    }
    return Frame();
}

QImage frameToImage(const AVFrame *frame, AVRational sampleAspect, int rotation, const QSize &box)
{
    const int w = frame->width;
    const int h = frame->height;
    // Checked again although videoFrame() tested the stream's header, since the decoded frame can
    // have another size.
    if (w < 1 || h < 1 || w > MediaProbe::MaxFrameSide || h > MediaProbe::MaxFrameSide)
        return QImage();
    double displayWidth = w;
    // Pixels need not be square: 1440 stored columns with an aspect of 4:3 are shown 1920 wide.
    // The bounds keep extreme ratios from giving a zero width or overflowing the int conversion.
    if (sampleAspect.num > 0 && sampleAspect.den > 0)
        displayWidth = qBound(1.0, w * double(sampleAspect.num) / sampleAspect.den, 4.0 * MediaProbe::MaxFrameSide);
    const bool quarterTurn = rotation == 90 || rotation == 270;
    // The box applies to the upright picture, so a quarter turn swaps the sides before fitting.
    // 1920x1080 turned by 90 is 1080x1920, fits a 320x320 box as 180x320, and is swapped back to
    // 320x180 for the scaler; the final rotation gives 180x320.
    QSize shown(int(std::lround(displayWidth)), h);
    if (quarterTurn)
        shown.transpose();
    // Very long strips would round to a zero side: 16000x10 in a 100x100 box gives 100x0, raised
    // here to 100x1. Frames smaller than the box are enlarged to fit it.
    QSize target = shown.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    if (quarterTurn)
        target.transpose(); // scaled in the stored orientation, turned afterwards

    // AV_PIX_FMT_RGB32 and QImage::Format_RGB32 have the same memory layout on either byte order,
    // so the scaler can write straight into the image.
    Scaler scaler(sws_getContext(w, h, AVPixelFormat(frame->format), target.width(), target.height(),
                                 AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler)
        return QImage();
    QImage image(target, QImage::Format_RGB32);
    if (image.isNull())
        return QImage();
    // The scaler's interface has room for four planes; packed RGB uses only the first.
    uint8_t *planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
    if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, h, planes, strides) <= 0)
        return QImage();
    // A positive angle turns clockwise in image coordinates, matching what uprightRotation()
    // returns.
    if (rotation != 0)
        image = image.transformed(QTransform().rotate(rotation));
    return image;
}

} // namespace

MediaInfo MediaProbe::probe(const QString &path)
{
    return probe(path, Limits());
}

MediaInfo MediaProbe::probe(const QString &path, const Limits &limits)
{
    MediaInfo info;
    // QDeadlineTimer reads -1 as "never expires", so negative limits become 0, which expires at
    // once. It is declared before the input so that it is destroyed after it.
    QDeadlineTimer deadline(qMax(limits.deadlineMs, 0));
    const Input input = openInput(path, limits, &deadline);
    if (!input)
        return info;
    const int index = videoStreamIndex(input.get());
    if (index >= 0) {
        info.width = input->streams[index]->codecpar->width;
        info.height = input->streams[index]->codecpar->height;
    }
    info.durationMs = durationMs(input.get());
    return info;
}

QImage MediaProbe::videoFrame(const QString &path, const QSize &box)
{
    return videoFrame(path, box, Limits());
}

QImage MediaProbe::videoFrame(const QString &path, const QSize &box, const Limits &limits)
{
    if (box.width() < 1 || box.height() < 1)
        return QImage();
    QDeadlineTimer deadline(qMax(limits.deadlineMs, 0));
    const Input input = openInput(path, limits, &deadline);
    if (!input)
        return QImage();
    const int index = videoStreamIndex(input.get());
    if (index < 0)
        return QImage();
    AVStream *stream = input->streams[index];
    // Tested on the header values, before a decoder is created for an oversized picture.
    if (stream->codecpar->width > MaxFrameSide || stream->codecpar->height > MaxFrameSide)
        return QImage();
    const Decoder decoder = openDecoder(stream);
    if (!decoder)
        return QImage();
    // Nothing has been sent to the decoder yet, so it needs no flush after the seek.
    seekIntoVideo(input.get());
    const Frame frame = decodeFrame(input.get(), decoder.get(), index, limits.maxPackets, deadline);
    if (!frame)
        return QImage();
    // Weighs the container's and the frame's aspect values, which is why it has to wait until a
    // frame is decoded.
    const AVRational aspect = av_guess_sample_aspect_ratio(input.get(), stream, frame.get());
    return frameToImage(frame.get(), aspect, uprightRotation(stream), box);
}
