// Decoded samples handed to the UI as QVideoFrames, including the odd sizes a
// VP8 peer may send, whose chroma planes Qt lays out one row short.
#include <gtest/gtest.h>

#include <gst/video/video.h>

#include <cstring>

#include "webrtc/gst/gst_video_frame.h"

namespace pellory::webrtc::gst {
namespace {

uchar valueAt(int plane, int row) { return uchar(plane * 64 + row * 3 + 1); }

// An I420 sample of `size` whose row `r` of plane `p` holds valueAt(p, r), at 2 s.
GstSample* i420Sample(QSize size) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(size.width()),
                              guint(size.height()));
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, info.size, nullptr);
    GstVideoFrame vf;
    EXPECT_TRUE(gst_video_frame_map(&vf, &info, buffer, GST_MAP_WRITE));
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? size.height() : (size.height() + 1) / 2;
        const int bytes = p == 0 ? size.width() : (size.width() + 1) / 2;
        auto* data = static_cast<uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, p));
        for (int r = 0; r < rows; ++r)
            std::memset(data + r * GST_VIDEO_FRAME_PLANE_STRIDE(&vf, p), valueAt(p, r),
                        size_t(bytes));
    }
    gst_video_frame_unmap(&vf);
    GST_BUFFER_PTS(buffer) = 2 * GST_SECOND;
    GstCaps* caps = gst_video_info_to_caps(&info);
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    gst_caps_unref(caps);
    gst_buffer_unref(buffer);
    return sample;
}

TEST(GstVideoFrame, EverySizeIsCopiedIntoWhatQtsPlanesHold) {
    gst_init(nullptr, nullptr);
    for (const QSize size : {QSize(64, 32), QSize(99, 33), QSize(1, 8), QSize(2, 3), QSize(5, 5)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        GstSample* sample = i420Sample(size);
        QVideoFrame frame = toQtFrame(sample);
        gst_sample_unref(sample);
        ASSERT_TRUE(frame.isValid());
        EXPECT_EQ(frame.size(), size);
        EXPECT_EQ(frame.startTime(), 2'000'000);
        ASSERT_TRUE(frame.map(QVideoFrame::ReadOnly));
        for (int p = 0; p < 3; ++p) {
            const int stride = frame.bytesPerLine(p);
            const int wanted = p == 0 ? size.height() : (size.height() + 1) / 2;
            const int rows = std::min(wanted, frame.mappedBytes(p) / stride);
            // At most the last chroma row of an odd height is missing.
            EXPECT_GE(rows, wanted - (p == 0 ? 0 : 1)) << p;
            const int last = (p == 0 ? size.width() : (size.width() + 1) / 2) - 1;
            for (int r = 0; r < rows; ++r) {
                EXPECT_EQ(frame.bits(p)[r * stride], valueAt(p, r)) << p << " " << r;
                EXPECT_EQ(frame.bits(p)[r * stride + last], valueAt(p, r)) << p << " " << r;
            }
        }
        frame.unmap();
    }
}

TEST(GstVideoFrame, APictureOneRowHighIsNoFrame) {
    // Qt would divide by zero mapping it.
    gst_init(nullptr, nullptr);
    for (const QSize size : {QSize(1, 1), QSize(64, 1)}) {
        GstSample* sample = i420Sample(size);
        EXPECT_FALSE(toQtFrame(sample).isValid()) << size.width();
        gst_sample_unref(sample);
    }
}

}  // namespace
}  // namespace pellory::webrtc::gst
