/*
 * Checks the text form of path shapes and stages. formatStages output must parse back to stages
 * equal in both directions and duration for every profile in kProfiles. parseShape must read a
 * typed key=value list with unit suffixes and defaults, and must refuse malformed or out-of-range
 * input with a non-empty error message.
 */
#include "path_text.h"

#include <gtest/gtest.h>

namespace pellory::test::path {
namespace {

using namespace std::chrono_literals;

// What the harness writes is what the emulator reads, for every profile.
TEST(PathText, EveryProfileOfTheTableSurvivesItsTextForm) {
    for (const Profile& profile : kProfiles) {
        SCOPED_TRACE(profile.name);
        std::string error;
        const auto stages = parseStages(formatStages(profile.stages), &error);
        ASSERT_TRUE(stages) << error;
        ASSERT_EQ(stages->size(), profile.stages.size());
        for (std::size_t i = 0; i < stages->size(); ++i) {
            EXPECT_EQ((*stages)[i].down, profile.stages[i].down);
            EXPECT_EQ((*stages)[i].up, profile.stages[i].up);
            EXPECT_EQ((*stages)[i].duration, profile.stages[i].duration);
        }
    }
}

TEST(PathText, ReadsWhatAPersonTypes) {
    std::string error;
    // M multiplies the rate by a million, ms and us set the unit of a duration, a percent sign
    // divides by 100, and reorder=1 sets the flag.
    const auto shape =
        parseShape("rate=2.5M delay=15ms jitter=500us loss=1% queue_bytes=30000 reorder=1", &error);
    ASSERT_TRUE(shape) << error;
    EXPECT_EQ(shape->rate, 2'500'000u);
    EXPECT_EQ(shape->delay, 15ms);
    EXPECT_EQ(shape->jitter, 500us);
    EXPECT_DOUBLE_EQ(shape->loss, 0.01);
    EXPECT_EQ(shape->queueBytes, 30000u);
    EXPECT_TRUE(shape->reorder);
    // Keys left out keep the defaults.
    EXPECT_EQ(parseShape("delay=2", &error)->delay, 2ms);
    // A delay with no unit is read as milliseconds, and rate keeps its default of 0.
    EXPECT_EQ(parseShape("delay=2", &error)->rate, 0u);
}

TEST(PathText, RefusesWhatItCannotCarryOut) {
    // Refused inputs include a word for a number, loss outside 0 to 1, an unknown unit, an unknown
    // key, a key with no value, a negative queue time, and burst lists that do not parse.
    for (const char* text : {"rate=fast", "loss=1.5", "loss=-0.1", "burst=0.1,0.2", "delay=5h",
                             "colour=red", "rate", "queue_ms=-3", "burst=0.1,0,0,1"}) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseShape(text, &error));
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    EXPECT_FALSE(parseStages("1000 rate=1M", &error));
    EXPECT_FALSE(parseStages("soon rate=1M | rate=1M", &error));
}

}  // namespace
}  // namespace pellory::test::path
