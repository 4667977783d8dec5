#include "webrtc/gst/gst_video_frame.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cstring>

namespace pellory::webrtc::gst {

QVideoFrame toQtFrame(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return {};
    const int w = GST_VIDEO_INFO_WIDTH(&info);
    const int h = GST_VIDEO_INFO_HEIGHT(&info);
    // Qt cannot map a 4:2:0 frame without a whole chroma row (it divides by
    // the chroma planes' height), and a picture one pixel high shows nothing
    // anyway.
    if (h < 2) return {};
    GstVideoFrame vf;
    if (!gst_video_frame_map(&vf, &info, buffer, GST_MAP_READ)) return {};
    QVideoFrame frame(QVideoFrameFormat(QSize(w, h), QVideoFrameFormat::Format_YUV420P));
    if (frame.map(QVideoFrame::WriteOnly)) {
        for (int p = 0; p < 3; ++p) {
            const auto* src = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, p));
            const int srcStride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, p);
            uchar* dst = frame.bits(p);
            const int dstStride = frame.bytesPerLine(p);
            // Qt's planes of an odd-sized frame hold fewer chroma rows than
            // GStreamer's (a VP8 peer may send any size): copy what fits.
            const int rows = std::min(p == 0 ? h : (h + 1) / 2,
                                      dstStride > 0 ? frame.mappedBytes(p) / dstStride : 0);
            const int bytes = std::min(p == 0 ? w : (w + 1) / 2, dstStride);
            for (int r = 0; r < rows; ++r)
                std::memcpy(dst + r * dstStride, src + r * srcStride, size_t(bytes));
        }
        frame.unmap();
    }
    gst_video_frame_unmap(&vf);
    if (GST_BUFFER_PTS_IS_VALID(buffer)) frame.setStartTime(qint64(GST_BUFFER_PTS(buffer) / 1000));
    return frame;
}

}  // namespace pellory::webrtc::gst
