#include "link/send_scheduler.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace pellory::webrtc::link {
namespace {

// What reached the transport, in order, as "<channel>:<text>".
struct Wire {
    std::vector<std::string> log;
    SendScheduler::Transmit tap(const std::string& channel) {
        return [this, channel](const OutgoingMessage& m) {
            log.push_back(channel + ":" +
                          (m.binary ? m.data.toStdString() : m.text().toStdString()));
        };
    }
};

OutgoingMessage text(const std::string& name, std::size_t size) {
    // The name first, padded to the wanted wire size.
    std::string body = name;
    if (body.size() < size) body.append(size - body.size(), '.');
    return OutgoingMessage::fromText(QString::fromStdString(body));
}

std::string name(const std::string& logged) {
    auto colon = logged.find(':');
    auto dot = logged.find('.', colon);
    return logged.substr(0, dot);
}

std::vector<std::string> names(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& l : log) out.push_back(name(l));
    return out;
}

constexpr std::uint64_t kWindow = 100'000;
constexpr std::size_t kChunk = 32'000;

class SendSchedulerTest : public ::testing::Test {
protected:
    SendScheduler scheduler{SchedulerOptions{kWindow, 1024}};
    Wire wire;
    SendScheduler::ChannelId control = scheduler.addChannel(true, wire.tap("control"));
    SendScheduler::ChannelId input = scheduler.addChannel(false, wire.tap("input"));
};

TEST_F(SendSchedulerTest, WithoutWindowEverythingGoesAtOnceInOrder) {
    for (int i = 0; i < 50; ++i) scheduler.send(control, text("c" + std::to_string(i), kChunk));
    EXPECT_EQ(wire.log.size(), 50u);
    EXPECT_EQ(name(wire.log.front()), "control:c0");
    EXPECT_EQ(name(wire.log.back()), "control:c49");
    EXPECT_EQ(scheduler.queuedBytes(control), 0u);
    // Sent messages are still counted, so a window that switches on later is exact.
    EXPECT_EQ(scheduler.sentBytes(control), 50u * kChunk);
    EXPECT_EQ(scheduler.sentMessages(control), 50u);
    EXPECT_EQ(scheduler.inFlight(), 50u * kChunk);
    scheduler.acknowledge(control, 50);
    EXPECT_EQ(scheduler.inFlight(), 0u);
}

TEST_F(SendSchedulerTest, BulkWaitsForCreditAndInputOvertakesIt) {
    scheduler.setWindowed(true);
    for (int i = 0; i < 10; ++i) scheduler.send(control, text("c" + std::to_string(i), kChunk));
    // 3 chunks fit in 100000 bytes; the rest waits here.
    EXPECT_EQ(names(wire.log),
              (std::vector<std::string>{"control:c0", "control:c1", "control:c2"}));
    EXPECT_EQ(scheduler.queuedMessages(control), 7u);
    EXPECT_EQ(scheduler.queuedBytes(control), 7u * kChunk);
    EXPECT_EQ(scheduler.inFlight(), 3u * kChunk);

    scheduler.send(input, text("mouse", 60));
    EXPECT_EQ(name(wire.log.back()), "input:mouse");

    // Acknowledging two chunks lets exactly two more go.
    scheduler.acknowledge(control, 2);
    EXPECT_EQ(wire.log.size(), 6u);
    EXPECT_EQ(name(wire.log[4]), "control:c3");
    EXPECT_EQ(name(wire.log[5]), "control:c4");
    EXPECT_LE(scheduler.inFlight(), kWindow);
}

TEST_F(SendSchedulerTest, SmallControlMessageSkipsCreditButNotTheQueueOfItsChannel) {
    scheduler.setWindowed(true);
    for (int i = 0; i < 3; ++i) scheduler.send(control, text("c" + std::to_string(i), kChunk));
    ASSERT_EQ(scheduler.queuedMessages(control), 0u);  // window full, nothing queued
    // Nothing queued ahead: a small message goes although the window is full.
    scheduler.send(control, text("ping", 20));
    EXPECT_EQ(name(wire.log.back()), "control:ping");

    // With bulk queued ahead, order on the channel wins: "done" must not
    // arrive before the chunks it follows.
    scheduler.send(control, text("c3", kChunk));
    scheduler.send(control, text("done", 20));
    EXPECT_EQ(name(wire.log.back()), "control:ping");
    scheduler.acknowledge(control, 4);
    EXPECT_EQ(names(std::vector<std::string>(wire.log.end() - 2, wire.log.end())),
              (std::vector<std::string>{"control:c3", "control:done"}));
}

TEST_F(SendSchedulerTest, MessageLargerThanWindowGoesWhenNothingIsInFlight) {
    scheduler.setWindowed(true);
    scheduler.send(control, text("small", 2000));
    scheduler.send(control, text("huge", kWindow + 5000));
    EXPECT_EQ(names(wire.log), (std::vector<std::string>{"control:small"}));
    scheduler.acknowledge(control, 1);
    EXPECT_EQ(name(wire.log.back()), "control:huge");
}

TEST_F(SendSchedulerTest, AcknowledgementsAreCumulativeClampedAndMonotonic) {
    scheduler.setWindowed(true);
    for (int i = 0; i < 6; ++i) scheduler.send(control, text("c" + std::to_string(i), kChunk));
    ASSERT_EQ(wire.log.size(), 3u);
    // A peer claiming more than was sent acknowledges only what was sent: the
    // chunks that go next are not pre-paid.
    scheduler.acknowledge(control, 1'000'000'000);
    EXPECT_EQ(wire.log.size(), 6u);
    EXPECT_EQ(scheduler.inFlight(), 3u * kChunk);
    scheduler.send(control, text("c6", kChunk));
    EXPECT_EQ(wire.log.size(), 6u);
    // An older (reordered) total changes nothing.
    scheduler.acknowledge(control, 1);
    EXPECT_EQ(wire.log.size(), 6u);
    EXPECT_EQ(scheduler.inFlight(), 3u * kChunk);
    scheduler.acknowledge(control, 4);
    EXPECT_EQ(wire.log.size(), 7u);
}

TEST_F(SendSchedulerTest, LosingTheWindowFlushesTheQueueInOrder) {
    scheduler.setWindowed(true);
    for (int i = 0; i < 8; ++i) scheduler.send(control, text("c" + std::to_string(i), kChunk));
    ASSERT_EQ(wire.log.size(), 3u);
    scheduler.setWindowed(false);
    ASSERT_EQ(wire.log.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(name(wire.log[i]), "control:c" + std::to_string(i));
    EXPECT_EQ(scheduler.queuedBytes(control), 0u);
}

TEST_F(SendSchedulerTest, RemovedChannelDropsItsQueueAndFreesCreditForOthers) {
    auto events = scheduler.addChannel(true, wire.tap("events"));
    scheduler.setWindowed(true);
    for (int i = 0; i < 4; ++i) scheduler.send(control, text("c" + std::to_string(i), kChunk));
    scheduler.send(events, text("e0", kChunk));
    EXPECT_EQ(scheduler.queuedMessages(events), 1u);
    scheduler.removeChannel(control);
    EXPECT_EQ(name(wire.log.back()), "events:e0");
    EXPECT_EQ(scheduler.queuedBytes(control), 0u);
    scheduler.send(control, text("late", 10));  // unknown channel: ignored
    EXPECT_EQ(name(wire.log.back()), "events:e0");
}

TEST_F(SendSchedulerTest, DequeuedCallbackReportsChannelsThatShrank) {
    std::vector<SendScheduler::ChannelId> dequeued;
    scheduler.setDequeuedCallback([&](SendScheduler::ChannelId id) { dequeued.push_back(id); });
    scheduler.setWindowed(true);
    for (int i = 0; i < 6; ++i) scheduler.send(control, text("c" + std::to_string(i), kChunk));
    EXPECT_TRUE(dequeued.empty());
    scheduler.acknowledge(control, 1);
    EXPECT_EQ(dequeued, std::vector<SendScheduler::ChannelId>{control});
}

TEST_F(SendSchedulerTest, TwoMeteredChannelsShareTheWindowInTurn) {
    auto events = scheduler.addChannel(true, wire.tap("events"));
    scheduler.setWindowed(true);
    scheduler.send(control, text("c0", kChunk));
    scheduler.send(control, text("c1", kChunk));
    scheduler.send(control, text("c2", kChunk));
    for (int i = 3; i < 6; ++i) scheduler.send(control, text("c" + std::to_string(i), kChunk));
    for (int i = 0; i < 3; ++i) scheduler.send(events, text("e" + std::to_string(i), kChunk));
    wire.log.clear();
    scheduler.acknowledge(control, 3);
    EXPECT_EQ(names(wire.log), (std::vector<std::string>{"control:c3", "events:e0", "control:c4"}));
}

// A whole transfer against a receiver that consumes with a delay: every
// message arrives exactly once and in order, and what is in flight never
// exceeds the window.
TEST_F(SendSchedulerTest, TransferThroughSlowReceiverKeepsWindowAndOrder) {
    std::deque<OutgoingMessage> network;
    std::uint64_t consumed = 0;  // messages
    std::vector<std::string> received;
    SendScheduler sched(SchedulerOptions{kWindow, 1024});
    auto ch = sched.addChannel(true, [&](const OutgoingMessage& m) { network.push_back(m); });
    sched.setWindowed(true);
    std::uint64_t maxFlight = 0;
    int next = 0;
    const int total = 200;
    while (received.size() < static_cast<std::size_t>(total)) {
        // The engine feeds while less than 4 chunks wait in the layer.
        while (next < total && sched.queuedBytes(ch) < 4 * kChunk) {
            const std::size_t size = next % 7 == 0 ? 40 : kChunk;  // some small messages
            sched.send(ch, text("m" + std::to_string(next++), size));
        }
        maxFlight = std::max(maxFlight, sched.inFlight());
        // The receiver takes one message per step and acknowledges every other one.
        ASSERT_FALSE(network.empty());
        OutgoingMessage m = network.front();
        network.pop_front();
        ++consumed;
        received.push_back(m.text().toStdString().substr(0, m.text().indexOf('.')));
        if (received.size() % 2 == 0 || network.empty()) sched.acknowledge(ch, consumed);
    }
    for (int i = 0; i < total; ++i) ASSERT_EQ(received[i], "m" + std::to_string(i));
    EXPECT_LE(maxFlight, kWindow + 1024);
    EXPECT_TRUE(network.empty());
}

}  // namespace
}  // namespace pellory::webrtc::link
