// A flow that waits (for the keychain, for the signaling server) and wakes
// after the user ended the attempt or connected elsewhere must not act on
// the request it started with.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace pellory::test {
namespace {

const QString kElsewhere = QStringLiteral("333333333");

enum class Wait { keychainAfterRejection, serverBeforeRequest };
enum class UserAction { ends, connectsElsewhere };

struct StaleCase {
    const char* name;
    Wait wait;
    UserAction action;
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleFlow : public EngineTest, public ::testing::WithParamInterface<StaleCase> {
protected:
    // Connect requests sent to `target` from index `from` of the hub's record.
    int requestsTo(const QString& target, std::size_t from) const {
        int count = 0;
        for (std::size_t i = from; i < hub.relayed.size(); ++i) {
            const auto& m = hub.relayed[i].message;
            if (m.value("type", "") == "connect_request" &&
                m.value("targetId", "") == target.toStdString()) {
                ++count;
            }
        }
        return count;
    }
};

TEST_P(StaleFlow, TheWaitingFlowDoesNotActOnceTheUserMovedOn) {
    const StaleCase c = GetParam();
    auto& engine = *client.engine;

    if (c.wait == Wait::keychainAfterRejection) {
        // A saved password the host refuses: the rejection clears it in the
        // keychain, which does not answer until the test lets it.
        setHostPassword(QStringLiteral("right one"));
        runTask(client.settings->rememberDeskPassword(kHostId, QStringLiteral("old one"),
                                                      QStringLiteral("Office")));
        client.credentials->mode = FakeCredentialStore::Mode::hangs;
        connectClient(QStringLiteral("old one"));
        waitFor([&] { return !hub.relayedOfType("session_rejected").empty(); });
        ASSERT_FALSE(hub.relayedOfType("session_rejected").empty()) << describe();
        settle();
    } else {
        // The server is gone: the connect waits for the signaling link.
        hub.down = true;
        client.channels.back()->drop();
        settle();
        ASSERT_FALSE(client.signaling->isConnected());
        (void)engine.connectToDesk(std::nullopt, kHostId);
        settle();
        ASSERT_TRUE(hub.relayedOfType("connect_request").empty());
    }

    const std::size_t before = hub.relayed.size();
    if (c.action == UserAction::ends) {
        engine.end();
    } else {
        (void)engine.connectToDesk(std::nullopt, kElsewhere);
    }
    settle();

    // Let the wait end.
    if (c.wait == Wait::keychainAfterRejection) {
        client.credentials->mode = FakeCredentialStore::Mode::works;
        client.credentials->answerHeld();
    } else {
        hub.down = false;
        client.receive(OrderedJson{{"type", "registered"}, {"iceServers", OrderedJson::array()}});
    }
    settle();
    advance(Millis(2000));

    EXPECT_EQ(requestsTo(kHostId, before), 0) << "the old request was sent again\n" << describe();
    if (c.action == UserAction::connectsElsewhere) {
        EXPECT_EQ(requestsTo(kElsewhere, before), 1) << describe();
    } else {
        EXPECT_EQ(engine.phase(), SessionPhase::idle) << describe();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleFlow,
    ::testing::Values(StaleCase{"KeychainAfterRejection_UserEnds", Wait::keychainAfterRejection,
                                UserAction::ends},
                      StaleCase{"KeychainAfterRejection_UserConnectsElsewhere",
                                Wait::keychainAfterRejection, UserAction::connectsElsewhere},
                      StaleCase{"ServerBeforeRequest_UserEnds", Wait::serverBeforeRequest,
                                UserAction::ends},
                      StaleCase{"ServerBeforeRequest_UserConnectsElsewhere",
                                Wait::serverBeforeRequest, UserAction::connectsElsewhere}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellory::test
