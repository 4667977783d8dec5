#include "features/register_screens.h"

#include <QtQml>

#include "features/dashboard/dashboard_view_model.h"
#include "features/session/session_screen_model.h"
#include "features/session/video_frame_item.h"
#include "services/session/webrtc_session_manager.h"

namespace pellory {

void registerScreenTypes() {
    qmlRegisterType<VideoFrameItem>("Pellory", 1, 0, "VideoFrameItem");
    qmlRegisterType<SessionScreenModel>("Pellory", 1, 0, "SessionScreenModel");
    qmlRegisterUncreatableType<DashboardViewModel>("Pellory", 1, 0, "DashboardViewModel",
                                                   QStringLiteral("made by the program"));
    qmlRegisterUncreatableType<WebRtcSessionManager>("Pellory", 1, 0, "SessionEngine",
                                                     QStringLiteral("made by the program"));
}

}  // namespace pellory
