// libnice pulls in GIO, whose headers use "signals" as a name: include it
// before anything from Qt defines that word.
#include <nice/agent.h>

#include "link/nice_ice_control.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace pellory::webrtc::link {

namespace {
// libnice numbers streams from 1; webrtcbin makes one per transport.
constexpr unsigned kMaxStreams = 16;
// Selected pairs and candidates are read only for component 1.
constexpr unsigned kRtpComponent = 1;
}  // namespace

// Follows webrtcbin's "ice-agent" object to its "agent" property and keeps that object only if it
// is a NiceAgent. The reference returned by g_object_get becomes agent_, and every other reference
// taken here is dropped.
std::unique_ptr<NiceIceControl> NiceIceControl::fromWebrtcbin(GstElement* webrtcbin) {
    if (!webrtcbin) return nullptr;
    GObject* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    if (!ice) return nullptr;
    NiceAgent* agent = nullptr;
    // The property is looked up first because g_object_get on an unknown property only warns and
    // leaves the output unset.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* object = nullptr;
        g_object_get(ice, "agent", &object, nullptr);
        if (object && NICE_IS_AGENT(object)) {
            agent = NICE_AGENT(object);
        } else if (object) {
            g_object_unref(object);
        }
    }
    g_object_unref(ice);
    if (!agent) return nullptr;
    return std::unique_ptr<NiceIceControl>(new NiceIceControl(agent));
}

// Releases the reference that fromWebrtcbin kept.
NiceIceControl::~NiceIceControl() { g_object_unref(agent_); }

// Probes ids 1 to 16 and treats an id without local credentials as no stream. If streams 1 and 2
// exist and only 2 has a selected pair, the result is 2. With no selected pair it is 1, and with
// no streams it is 0.
unsigned NiceIceControl::streamInUse() const {
    unsigned first = 0;
    for (unsigned id = 1; id <= kMaxStreams; ++id) {
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        if (!nice_agent_get_local_credentials(agent_, id, &ufrag, &pwd)) continue;
        g_free(ufrag);
        g_free(pwd);
        if (!first) first = id;
        NiceCandidate* local = nullptr;
        NiceCandidate* remote = nullptr;
        if (nice_agent_get_selected_pair(agent_, id, kRtpComponent, &local, &remote)) return id;
    }
    return first;
}

bool NiceIceControl::restartIce() {
    const unsigned stream = streamInUse();
    if (!stream) return false;
    const bool ok = nice_agent_restart_stream(agent_, stream);
    qCInfo(lcLink) << "libnice stream" << stream << (ok ? "restarted" : "not restarted");
    return ok;
}

bool NiceIceControl::recheck(const IceCredentials& remote) {
    const unsigned stream = streamInUse();
    if (!stream) return false;
    // A stream restart forgets the remote side and renews our credentials;
    // putting back what was there leaves only a fresh check list.
    GSList* candidates = nice_agent_get_remote_candidates(agent_, stream, kRtpComponent);
    // With no remote candidates there is nothing to put back, so the stream is left untouched.
    if (!candidates) return false;
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    // Read before the restart, so that the same ufrag and pwd can be set again after it.
    bool ok = nice_agent_get_local_credentials(agent_, stream, &ufrag, &pwd);
    const QByteArray remoteUfrag = remote.ufrag.toUtf8();
    const QByteArray remotePwd = remote.pwd.toUtf8();
    // Each step runs only if every step before it succeeded. set_remote_candidates returns the
    // number of candidates added, so zero counts as failure.
    ok = ok && nice_agent_restart_stream(agent_, stream) &&
         nice_agent_set_local_credentials(agent_, stream, ufrag, pwd) &&
         nice_agent_set_remote_credentials(agent_, stream, remoteUfrag.constData(),
                                           remotePwd.constData()) &&
         nice_agent_set_remote_candidates(agent_, stream, kRtpComponent, candidates) > 0;
    // Freed on every path. If the credentials were never read these are null, and g_free ignores
    // null.
    g_free(ufrag);
    g_free(pwd);
    // The returned list owns its candidates, so both the candidates and the list are freed.
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    qCDebug(lcLink) << "libnice stream" << stream << (ok ? "checks again" : "not checked again");
    return ok;
}

// Returns one SDP attribute value per local candidate of the stream in use. The result is empty
// when no stream is found.
std::vector<QString> NiceIceControl::localCandidates() {
    std::vector<QString> out;
    const unsigned stream = streamInUse();
    if (!stream) return out;
    GSList* candidates = nice_agent_get_local_candidates(agent_, stream, kRtpComponent);
    for (GSList* it = candidates; it; it = it->next) {
        auto* candidate = static_cast<NiceCandidate*>(it->data);
        gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, candidate);
        if (sdp) {
            QString line = QString::fromUtf8(sdp).trimmed();
            // Stripping the "a=" prefix leaves the bare candidate attribute.
            if (line.startsWith(QLatin1String("a="))) line = line.mid(2);
            out.push_back(line);
            g_free(sdp);
        }
        // Each candidate is freed even when no SDP was generated. The list cells are freed after
        // the loop.
        nice_candidate_free(candidate);
    }
    g_slist_free(candidates);
    return out;
}

}  // namespace pellory::webrtc::link
