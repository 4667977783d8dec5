/*
 * Probes OpenGL once with a throwaway context and offscreen surface. When the renderer string
 * names a CPU rasterizer, is empty, or cannot be read, it switches Qt Quick to the software
 * backend before any window exists.
 */
#include "software_rendering.h"

#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace pellory {

namespace {

bool openGlIsSoftware() {
    QOpenGLContext context;
    // Failing to create or make current a context is treated like missing OpenGL, which picks the
    // software backend.
    if (!context.create()) return true;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!context.makeCurrent(&surface)) return true;
    const auto* renderer =
        reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    // Lowercasing makes the match ignore case, so "LLVMpipe" still matches "llvmpipe".
    const QByteArray name = QByteArray(renderer ? renderer : "").toLower();
    context.doneCurrent();
    return name.isEmpty() || name.contains("llvmpipe") || name.contains("softpipe") ||
           name.contains("swiftshader") || name.contains("software");
}

}  // namespace

void chooseSceneGraphBackend() {
    if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) return;
    if (openGlIsSoftware()) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace pellory
