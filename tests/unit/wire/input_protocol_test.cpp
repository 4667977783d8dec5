/*
 * Tests the JSON wire protocol for remote input and control. Encoders must emit compact objects
 * whose short members follow a fixed order, with pointer coordinates clamped to 0..1 and rounded
 * to five decimals, and with non-finite numbers or non-UTF-8 text replaced rather than failing.
 * tryDecode gates incoming text, accepting only objects within size and nesting limits.
 * readHostInput and readControlMessage then map a decoded object to a typed message by its "t"
 * member, fill absent members with defaults and return nothing for a type they do not handle. Many
 * wrongly typed members throw ProtocolError, while a few, such as q, ch, dn and mode, fall back to
 * a default instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "services/wire/input_protocol.h"
#include "services/wire/json_members.h"

using pellory::InputProtocol;
using pellory::KeyEventArgs;
using pellory::RemoteMonitorInfo;
using Json = nlohmann::ordered_json;

// One encoder check: actual is computed when the table is built, and name labels a failure.
struct EncodeCase {
    const char* name;
    std::string actual;
    std::string expected;
};

TEST(InputProtocol, EncodersWriteCompactMembersInOrder) {
    KeyEventArgs shiftA;
    shiftA.key = "a";
    // 0x70004 is 458756 in decimal, the "h" value expected below.
    shiftA.code = 0x70004;
    shiftA.character = "a";
    shiftA.down = true;
    shiftA.shift = true;
    // aUp leaves down, the character and every modifier at their defaults, so only "dn":false
    // follows the code.
    KeyEventArgs aUp;
    aUp.key = "a";
    aUp.code = 0x70004;
    // allMods leaves code at zero and sets an empty character, and the expected text has neither
    // "h" nor "ch", so those members appear only when set. The modifiers then follow in the order
    // s, c, a, m.
    KeyEventArgs allMods;
    allMods.key = "f5";
    allMods.character = "";
    allMods.down = allMods.shift = allMods.ctrl = allMods.alt = allMods.meta = true;
    // Rows of note: y = 1.0000004 is written as 1.0, and 0.000005 rounds up to 1e-05. A sequence
    // of 123456789012 passes whole, beyond 32 bits. Scroll deltas are neither clamped nor rounded.
    // Resolution adapt drops a zero height, and drops both sizes when disabled. A file size of
    // 2147483648 exceeds a 32-bit int. File messages put "id" right after "t". Backslashes in a
    // monitor id are doubled by JSON escaping.
    const EncodeCase cases[] = {
        {"move", InputProtocol::encodeMouseMove(0, 7, 0.5, 1.0000004),
         R"({"t":"mm","x":0.5,"y":1.0,"d":0,"q":7})"},
        {"move clamps", InputProtocol::encodeMouseMove(2, 1, -0.2, 1.7),
         R"({"t":"mm","x":0.0,"y":1.0,"d":2,"q":1})"},
        {"move rounds", InputProtocol::encodeMouseMove(1, 123456789012, 0.123456, 0.000005),
         R"({"t":"mm","x":0.12346,"y":1e-05,"d":1,"q":123456789012})"},
        {"down", InputProtocol::encodeMouseDown(1, 3, 0.25, 0.75),
         R"({"t":"md","x":0.25,"y":0.75,"b":1,"d":3})"},
        {"up", InputProtocol::encodeMouseUp(2, 0, 1.2, -1.0),
         R"({"t":"mu","x":1.0,"y":0.0,"b":2,"d":0})"},
        {"scroll is not rounded", InputProtocol::encodeMouseScroll(-3.1234567, 120.0),
         R"({"t":"ms","dx":-3.1234567,"dy":120.0})"},
        {"key down with shift", InputProtocol::encodeKeyEvent(shiftA),
         R"({"t":"ke","k":"a","h":458756,"ch":"a","dn":true,"s":true})"},
        {"key up bare", InputProtocol::encodeKeyEvent(aUp),
         R"({"t":"ke","k":"a","h":458756,"dn":false})"},
        {"code 0, empty char, all modifiers in order", InputProtocol::encodeKeyEvent(allMods),
         R"({"t":"ke","k":"f5","dn":true,"s":true,"c":true,"a":true,"m":true})"},
        {"type text escapes", InputProtocol::encodeTypeText("h\u00e9 \"q\"\n"),
         "{\"t\":\"tt\",\"text\":\"h\u00e9 \\\"q\\\"\\n\"}"},
        {"clipboard", InputProtocol::encodeClipboard("x"), R"({"t":"cb","text":"x"})"},
        {"quality", InputProtocol::encodeQualityMode("speed"), R"({"t":"qm","mode":"speed"})"},
        {"cursor", InputProtocol::encodeCursorOption(false), R"({"t":"cur","show":false})"},
        {"mute", InputProtocol::encodeAudioMute(true), R"({"t":"am","mute":true})"},
        {"switch", InputProtocol::encodeSwitchMonitor(2), R"({"t":"sm","index":2})"},
        {"adapt width only", InputProtocol::encodeResolutionAdapt(true, 1080, 0),
         R"({"t":"ra","en":true,"w":1080})"},
        {"adapt both", InputProtocol::encodeResolutionAdapt(true, 1080, 2340),
         R"({"t":"ra","en":true,"w":1080,"h":2340})"},
        {"adapt disabled ignores sizes", InputProtocol::encodeResolutionAdapt(false, 1080, 2340),
         R"({"t":"ra","en":false})"},
        {"monitor list",
         InputProtocol::encodeMonitorList({{0, "\\\\.\\DISPLAY1", "Main"}, {1, "B", "Side"}}, 1),
         R"({"t":"ml","monitors":[{"index":0,"id":"\\\\.\\DISPLAY1","name":"Main"},{"index":1,"id":"B","name":"Side"}],"active":1})"},
        {"empty monitor list", InputProtocol::encodeMonitorList({}, 0),
         R"({"t":"ml","monitors":[],"active":0})"},
        {"permissions", InputProtocol::encodeHostPermissions(true, false),
         R"({"t":"hp","ctl":true,"ft":false,"plat":"windows"})"},
        {"file meta", InputProtocol::encodeFileMeta("r.pdf", "ab12", 2147483648LL, "id1"),
         R"({"t":"fm","id":"id1","name":"r.pdf","size":2147483648,"sha":"ab12"})"},
        {"file chunk", InputProtocol::encodeFileChunk("AAEC", 3, "id1"),
         R"({"t":"fc","id":"id1","seq":3,"data":"AAEC"})"},
    };
    // The name is streamed on failure so the failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(InputProtocol, RoundCoordClampsAndRoundsHalvesAwayFromZero) {
    const std::pair<double, double> cases[] = {
        {0.123456, 0.12346}, {-0.2, 0.0},     {1.7, 1.0}, {0.000015, 0.00002}, {0.5, 0.5},
        {1.0, 1.0},          {0.999996, 1.0}, {NAN, 0.0}, {INFINITY, 1.0},     {-INFINITY, 0.0},
    };
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so the results need not be
    // bit-identical to the literals.
    for (const auto& [in, out] : cases) EXPECT_DOUBLE_EQ(InputProtocol::roundCoord(in), out) << in;
}

TEST(InputProtocol, EncodersNeverEmitNullForNonFiniteNumbers) {
    // JSON has no NaN or infinity, so non-finite deltas are written as 0.0 rather than as null.
    EXPECT_EQ(InputProtocol::encodeMouseScroll(NAN, INFINITY), R"({"t":"ms","dx":0.0,"dy":0.0})");
    // Text that is not UTF-8 is replaced, not thrown on.
    EXPECT_EQ(InputProtocol::encodeTypeText("a\xff"), "{\"t\":\"tt\",\"text\":\"a\xef\xbf\xbd\"}");
}

TEST(InputProtocol, EncodedCoordinatesReadBackToTheRoundedValue) {
    for (int i = 0; i <= 1000; ++i) {
        // The offset 0.0000049 is just under half of a 0.00001 step, so each x rounds down to
        // i/1000 across 1001 values from 0 to 1.
        const double x = i / 1000.0 + 0.0000049;
        const auto decoded = InputProtocol::tryDecode(InputProtocol::encodeMouseMove(0, i, x, x));
        ASSERT_TRUE(decoded);
        // Exact equality shows that the printed decimal reads back as the same double roundCoord
        // produced.
        EXPECT_EQ((*decoded)["x"].get<double>(), InputProtocol::roundCoord(x));
        // Even whole values such as 0.0 and 1.0 must decode as floats, which is why encoders write
        // 1.0 and not 1; the sequence stays an integer.
        EXPECT_TRUE((*decoded)["x"].is_number_float());
        EXPECT_TRUE((*decoded)["q"].is_number_integer());
    }
}

TEST(InputProtocol, TryDecodeAcceptsOnlyObjectsWithinLimits) {
    // Only a JSON object with nothing after it is accepted. The outer object plus 31 arrays (32
    // levels) passes, and one more array fails. A string holding 1000 '[' and an escaped quote
    // passes, so the depth count skips string contents, escapes included. The last row exceeds
    // kMaxMessageBytes by the length of its wrapper.
    const std::pair<std::string, bool> cases[] = {
        {R"({"t":"mm"})", true},
        {"{}", true},
        {"[1,2]", false},
        {"null", false},
        {"42", false},
        {R"("text")", false},
        {"{", false},
        {R"({"t":"mm"} x)", false},
        {"", false},
        {R"({"a":"\ud800"})", false},  // lone surrogate
        {"{\"a\":\"\xff\"}", false},   // not UTF-8
        {std::string(R"({"a":)") + std::string(31, '[') + std::string(31, ']') + "}", true},
        {std::string(R"({"a":)") + std::string(32, '[') + std::string(32, ']') + "}", false},
        // Brackets inside strings do not count as nesting.
        {R"({"a":")" + std::string(1000, '[') + R"(\"["})", true},
        {R"({"a":")" + std::string(InputProtocol::kMaxMessageBytes, 'x') + R"("})", false},
    };
    for (const auto& [text, ok] : cases) {
        // Only the first 80 characters are printed, since some rows are very long.
        EXPECT_EQ(InputProtocol::tryDecode(text).has_value(), ok) << text.substr(0, 80);
    }
}

TEST(InputProtocol, DeeplyNestedInputIsRejectedWithoutBuildingIt) {
    // Would overflow the stack in nlohmann's dump() and destructor if built.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_FALSE(InputProtocol::tryDecode(deep));
    // The same depth is rejected when nested inside an object member.
    EXPECT_FALSE(InputProtocol::tryDecode(R"({"a":)" + deep + "}"));
}

// Decodes text, reads it as host input and returns the alternative of type T, checking each step
// with EXPECT.
template <typename T>
T readInput(const std::string& text) {
    const auto json = InputProtocol::tryDecode(text);
    EXPECT_TRUE(json) << text;
    const auto message = InputProtocol::readHostInput(*json);
    EXPECT_TRUE(message) << text;
    EXPECT_TRUE(std::holds_alternative<T>(*message)) << text;
    return std::get<T>(*message);
}

TEST(InputProtocol, HostReadsInputMembersWithDefaults) {
    // d = 2.9 reads as 2, with the fraction truncated; the integer y = 1 reads as 1.0.
    auto move = readInput<pellory::MouseMoveMessage>(R"({"t":"mm","x":0.25,"y":1,"d":2.9,"q":7})");
    EXPECT_EQ(move.x, 0.25);
    EXPECT_EQ(move.y, 1.0);
    EXPECT_EQ(move.display, 2);
    EXPECT_EQ(move.sequence, 7.0);

    // A "q" given as a string does not throw, unlike a string "x". An absent x reads as 0 and an
    // absent d leaves display empty.
    move = readInput<pellory::MouseMoveMessage>(R"({"t":"mm","q":"7"})");
    EXPECT_EQ(move.x, 0.0);
    EXPECT_FALSE(move.display);
    EXPECT_FALSE(move.sequence) << "a \"q\" that is not a number is not a sequence";

    // An "md" message always sets down, and an absent b reads as button 0.
    const auto down = readInput<pellory::MouseButtonMessage>(R"({"t":"md","d":1e30})");
    EXPECT_TRUE(down.down);
    EXPECT_EQ(down.button, 0);
    EXPECT_EQ(down.display, 2147483647) << "huge numbers saturate instead of overflowing";

    // dn = 1 is not true; h = 458756.9 truncates to 458756, and c = "true" reads as false. Unlike
    // "k" and "h", which throw on a wrong type, "ch" tolerates one.
    const auto key = readInput<pellory::KeyEventMessage>(
        R"({"t":"ke","dn":1,"h":458756.9,"ch":5,"s":true,"c":"true","a":false})");
    EXPECT_EQ(key.key, "");
    EXPECT_FALSE(key.down) << "only the value true counts";
    EXPECT_EQ(key.hid, 458756);
    EXPECT_EQ(key.character, "") << "a \"ch\" that is not a text is ignored";
    EXPECT_TRUE(key.shift);
    EXPECT_FALSE(key.ctrl);
    EXPECT_FALSE(key.alt);
    EXPECT_FALSE(key.meta);

    // Absent text reads as empty, and an absent dx reads as 0.
    EXPECT_EQ(readInput<pellory::TypeTextMessage>(R"({"t":"tt"})").text, "");
    const auto scroll = readInput<pellory::MouseScrollMessage>(R"({"t":"ms","dy":-2.5})");
    EXPECT_EQ(scroll.dx, 0.0);
    EXPECT_EQ(scroll.dy, -2.5);
}

TEST(InputProtocol, HostRejectsWronglyTypedMembersAndIgnoresUnknownTypes) {
    // Each row gives one member of the wrong JSON type, and each must throw.
    const char* failing[] = {
        R"({"t":"mm","x":"0.5"})", R"({"t":"mm","d":true})", R"({"t":"md","b":[0]})",
        R"({"t":"ms","dx":{}})",   R"({"t":"ke","k":1})",    R"({"t":"ke","h":"x"})",
        R"({"t":"tt","text":7})",
    };
    for (const char* text : failing) {
        const auto json = InputProtocol::tryDecode(text);
        ASSERT_TRUE(json);
        EXPECT_THROW(InputProtocol::readHostInput(*json), pellory::ProtocolError) << text;
    }
    // An unknown "t", a non-string "t", a missing "t" and "cb", which this reader does not handle,
    // all return empty without throwing.
    for (const char* text : {R"({"t":"zz"})", R"({"t":1})", "{}", R"({"t":"cb"})"}) {
        EXPECT_FALSE(InputProtocol::readHostInput(*InputProtocol::tryDecode(text))) << text;
    }
}

TEST(InputProtocol, ControlMessagesReadAsTyped) {
    auto read = [](const std::string& text) {
        return InputProtocol::readControlMessage(*InputProtocol::tryDecode(text));
    };
    // The entries 3 and "x" are not objects and are skipped, leaving two. Index 1.8 truncates to
    // 1; a missing name reads as "Display", a missing index as 0 and a missing id as "".
    const auto ml =
        read(R"({"t":"ml","monitors":[{"index":1.8,"id":"a"},3,"x",{"name":"N"}],"active":1})");
    ASSERT_TRUE(ml);
    const auto& list = std::get<pellory::MonitorListMessage>(*ml);
    ASSERT_EQ(list.monitors.size(), 2u);
    EXPECT_EQ(list.monitors[0], (RemoteMonitorInfo{1, "a", "Display"}));
    EXPECT_EQ(list.monitors[1], (RemoteMonitorInfo{0, "", "N"}));
    EXPECT_EQ(list.active, 1);
    // A "monitors" member that is an object rather than an array reads as an empty list, while a
    // wrongly typed id inside an entry throws.
    EXPECT_TRUE(std::get<pellory::MonitorListMessage>(*read(R"({"t":"ml","monitors":{}})"))
                    .monitors.empty());
    EXPECT_THROW(read(R"({"t":"ml","monitors":[{"id":3}]})"), pellory::ProtocolError);

    // low maps to speed, and high and quality map to quality; medium, a number and an absent mode
    // all give balanced.
    const std::pair<const char*, pellory::QualityPreset> modes[] = {
        {R"({"t":"qm","mode":"low"})", pellory::QualityPreset::speed},
        {R"({"t":"qm","mode":"high"})", pellory::QualityPreset::quality},
        {R"({"t":"qm","mode":"quality"})", pellory::QualityPreset::quality},
        {R"({"t":"qm","mode":"medium"})", pellory::QualityPreset::balanced},
        {R"({"t":"qm","mode":3})", pellory::QualityPreset::balanced},
        {R"({"t":"qm"})", pellory::QualityPreset::balanced},
    };
    for (const auto& [text, preset] : modes) {
        EXPECT_EQ(std::get<pellory::QualityModeMessage>(*read(text)).preset, preset) << text;
    }

    // Enabled without sizes, the request defaults to 1280 x 720.
    const auto ra = std::get<pellory::ResolutionAdaptMessage>(*read(R"({"t":"ra","en":true})"));
    EXPECT_TRUE(ra.enable);
    EXPECT_EQ(ra.width, 1280);
    EXPECT_EQ(ra.height, 720);
    // Sizes of a disabled request are not read, so their type does not matter.
    EXPECT_NO_THROW(read(R"({"t":"ra","en":false,"w":"x"})"));
    EXPECT_THROW(read(R"({"t":"ra","en":true,"w":"x"})"), pellory::ProtocolError);

    // An empty "plat" reads as no platform.
    const auto hp = std::get<pellory::HostPermissionsMessage>(*read(R"({"t":"hp","plat":""})"));
    EXPECT_FALSE(hp.platform);
    EXPECT_EQ(
        std::get<pellory::HostPermissionsMessage>(*read(R"({"t":"hp","plat":"windows"})")).platform,
        "windows");
    // Index 2.7 truncates to 2.
    EXPECT_EQ(std::get<pellory::SwitchMonitorMessage>(*read(R"({"t":"sm","index":2.7})")).index, 2);
    // The kPing text is itself a complete message.
    EXPECT_TRUE(
        std::holds_alternative<pellory::PingMessage>(*read(std::string(InputProtocol::kPing))));
    // An "fd" message keeps its raw JSON body, so its members are read through body.
    EXPECT_EQ(std::get<pellory::FileTransferMessage>(*read(R"({"t":"fd","id":"x"})")).body["id"],
              "x");
    // "mm" is input, not control, so this reader returns empty.
    EXPECT_FALSE(read(R"({"t":"mm"})"));
}

TEST(InputProtocol, BandwidthReportEncodesOnlyReportableFigures) {
    using pellory::BandwidthReportMessage;
    // Negative figures and figures above kMaxReportedKbps are omitted, and so are absent ones. A
    // sent figure exactly at the maximum, 100000000 as the expected text shows, is kept.
    const EncodeCase cases[] = {
        {"all figures, limited",
         InputProtocol::encodeBandwidthReport(BandwidthReportMessage{1800, 1500, 1420, true}),
         R"({"t":"bw","est":1800,"tgt":1500,"sent":1420,"lim":true})"},
        {"only the rate sent",
         InputProtocol::encodeBandwidthReport(
             BandwidthReportMessage{std::nullopt, std::nullopt, 0, false}),
         R"({"t":"bw","sent":0,"lim":false})"},
        {"negative and oversized figures are left out",
         InputProtocol::encodeBandwidthReport(BandwidthReportMessage{
             -1, InputProtocol::kMaxReportedKbps + 1, InputProtocol::kMaxReportedKbps, false}),
         R"({"t":"bw","sent":100000000,"lim":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(InputProtocol, BandwidthReportReadsBoundedWholeRates) {
    using pellory::BandwidthReportMessage;
    // none marks a figure that was absent or not accepted.
    const std::optional<int> none;
    struct Case {
        const char* text;
        BandwidthReportMessage expected;
    };
    // est = 1500.5 is not whole and reads as absent, while tgt = 2000.0 reads as 2000. sent =
    // 100000000 sits at the bound and is kept, so the bound is inclusive. A null figure reads like
    // an absent one.
    const Case cases[] = {
        {R"({"t":"bw","est":1800,"tgt":1500,"sent":1420,"lim":true})", {1800, 1500, 1420, true}},
        // Unknown members are ignored; absent figures stay absent.
        {R"({"t":"bw","sent":12,"x":[1],"v":2})", {none, none, 12, false}},
        {R"({"t":"bw"})", {none, none, none, false}},
        {R"({"t":"bw","est":null,"lim":null})", {none, none, none, false}},
        // Figures no host measures read as not measured, not as a clamped rate.
        {R"({"t":"bw","est":-5,"tgt":100000001,"sent":1e300})", {none, none, none, false}},
        {R"({"t":"bw","est":1500.5,"tgt":2000.0,"sent":100000000})",
         {none, 2000, 100'000'000, false}},
        // Only the JSON value true says limited.
        {R"({"t":"bw","lim":1})", {none, none, none, false}},
        {R"({"t":"bw","lim":"true"})", {none, none, none, false}},
    };
    for (const auto& c : cases) {
        const auto read = InputProtocol::readControlMessage(*InputProtocol::tryDecode(c.text));
        ASSERT_TRUE(read) << c.text;
        const auto* report = std::get_if<BandwidthReportMessage>(&*read);
        ASSERT_TRUE(report) << c.text;
        EXPECT_EQ(*report, c.expected) << c.text;
    }
    // A figure of the wrong JSON type throws instead of reading as absent.
    for (const char* text :
         {R"({"t":"bw","est":"1800"})", R"({"t":"bw","sent":[1]})", R"({"t":"bw","tgt":true})"}) {
        EXPECT_THROW(InputProtocol::readControlMessage(*InputProtocol::tryDecode(text)),
                     pellory::ProtocolError)
            << text;
    }
    // Round trip of what a host sends.
    const BandwidthReportMessage sent{2500, 2400, 2300, true};
    EXPECT_EQ(std::get<BandwidthReportMessage>(*InputProtocol::readControlMessage(
                  *InputProtocol::tryDecode(InputProtocol::encodeBandwidthReport(sent)))),
              sent);
}

TEST(RemoteMonitorInfo, JsonRoundTripAndDefaults) {
    const RemoteMonitorInfo info{3, "id-3", "Right \u00e9cran"};
    // toJson writes index, id and name in that order, and dump leaves the non-ASCII name as raw
    // UTF-8.
    EXPECT_EQ(info.toJson().dump(), "{\"index\":3,\"id\":\"id-3\",\"name\":\"Right \u00e9cran\"}");
    EXPECT_EQ(RemoteMonitorInfo::fromJson(info.toJson()), info);
    // An empty object reads as index 0, an empty id and the name "Display".
    EXPECT_EQ(RemoteMonitorInfo::fromJson(Json::object()), (RemoteMonitorInfo{0, "", "Display"}));
    // -1.9 reads as -1: the fraction is truncated toward zero, not floored.
    EXPECT_EQ(RemoteMonitorInfo::fromJson(Json::parse(R"({"index":-1.9})")).index, -1);
    // withName and withIndex return changed copies that can be chained, and the id carries over.
    EXPECT_EQ(info.withName("L").withIndex(0), (RemoteMonitorInfo{0, "id-3", "L"}));
}
