/*
 * Checks how Arguments reads typed values from a map-shaped EncodableValue. Each getter accepts
 * only certain variant types and converts some of them. It falls back to the caller's default for
 * a missing key, a wrong type or an argument that is not a map.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arguments.h"

namespace remote_input {
namespace {

using pellory::embedding::ByteList;
using pellory::embedding::EncodableList;
using pellory::embedding::EncodableMap;
using pellory::embedding::EncodableValue;

// One row of the integer table: the value stored under key "v" and what getInt must return when 42
// is the default.
struct IntCase {
    const char* name;
    EncodableValue value;
    std::int32_t expected;
};

TEST(Arguments, IntegersAcceptInt32Int64LowBitsAndTruncatedDoubles) {
    // An int64 keeps only its low 32 bits, so 0x1'0000'0005 reads as 5 and 0xFFFF'FFFF as -1.
    // Doubles truncate toward zero, and 1e12 saturates at the int32 maximum.
    const IntCase cases[] = {
        {"int32", std::int32_t{-7}, -7},
        {"int64 low bits", std::int64_t{0x1'0000'0005}, 5},
        {"int64 low bits negative", std::int64_t{0xFFFF'FFFF}, -1},
        {"double truncated", 1920.7, 1920},
        {"negative double toward zero", -2.9, -2},
        {"double beyond int32 saturates", 1e12, std::numeric_limits<std::int32_t>::max()},
        {"NaN gives the default", std::nan(""), 42},
        {"bool gives the default", true, 42},
        {"string gives the default", "12", 42},
        {"null gives the default", EncodableValue(), 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is wrapped in its own one-entry map, so only the stored value differs between
        // cases.
        const EncodableValue value = EncodableMap{{"v", c.value}};
        EXPECT_EQ(Arguments(value).getInt("v", 42), c.expected);
    }
    const EncodableValue empty = EncodableMap{};
    EXPECT_EQ(Arguments(empty).getInt("v", 42), 42);
}

double readX(EncodableValue x, double fallback) {
    const EncodableValue value = EncodableMap{{"x", std::move(x)}};
    return Arguments(value).getDouble("x", fallback);
}

TEST(Arguments, DoublesAcceptIntegers) {
    EXPECT_EQ(readX(std::int32_t{1}, 0), 1.0);
    // 2^40 fits a double exactly, so the int64 must convert without loss.
    EXPECT_EQ(readX(std::int64_t{1} << 40, 0), std::ldexp(1.0, 40));
    EXPECT_EQ(readX(0.25, 0), 0.25);
    EXPECT_EQ(readX("0.5", 0.75), 0.75);
    EXPECT_EQ(readX(false, 0.75), 0.75);
}

TEST(Arguments, BoolsStringsAndBytesTakeOnlyTheirOwnType) {
    const EncodableValue value = EncodableMap{
        {"b", std::int32_t{1}},  {"t", true},
        {"s", "é€漢"},           {"n", std::int32_t{3}},
        {"pcm", ByteList{1, 2}}, {"list", EncodableList{std::int32_t{1}, std::int32_t{2}}}};
    Arguments args(value);
    // The int32 under "b" is not a bool, so getBool returns whichever default it is passed.
    EXPECT_TRUE(args.getBool("b", true));
    EXPECT_FALSE(args.getBool("b", false));
    EXPECT_TRUE(args.getBool("t", false));
    EXPECT_EQ(args.getString("s"), "é€漢");
    EXPECT_EQ(args.getString("n"), "");
    ASSERT_NE(args.getBytes("pcm"), nullptr);
    EXPECT_EQ(*args.getBytes("pcm"), (ByteList{1, 2}));
    // getBytes yields a pointer, which is null for a list of integers as opposed to a byte list.
    EXPECT_EQ(args.getBytes("list"), nullptr);
}

// A null, a string and a list each stand where the map should be, and every getter then returns
// its default.
TEST(Arguments, NonMapArgumentsGiveEveryDefault) {
    for (const EncodableValue& v : {EncodableValue(), EncodableValue("x"),
                                    EncodableValue(EncodableList{EncodableValue("x")})}) {
        Arguments args(v);
        EXPECT_TRUE(args.getBool("down", true));
        EXPECT_EQ(args.getInt("displayIndex", 0), 0);
        EXPECT_EQ(args.getDouble("x", 0), 0);
        EXPECT_EQ(args.getString("key"), "");
    }
}

TEST(Arguments, KeysAreMatchedExactly) {
    // Neither the upper-case "X" nor the integer key 1 matches "x", so lookup is case-sensitive
    // and by string key only.
    const EncodableValue value = EncodableMap{{"X", 0.5}, {std::int32_t{1}, 0.5}};
    Arguments args(value);
    EXPECT_EQ(args.getDouble("x", 0), 0);
}

}  // namespace
}  // namespace remote_input
