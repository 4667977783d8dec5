/*
 * Feeds a receiving FileTransferService bad, oversized or out-of-order control messages through a
 * test Desk. Each fault must end only the affected transfer, with the expected status and reason
 * and the expected "fx" answers, and leave on disk only completed files plus a running transfer's
 * ".part". Each table case is delivered twice: as JSON objects to handleControlMessage, and as
 * texts to deliverControlText. Further tests cover duplicate offers, offers with unusable ids and
 * the log lines they produce, the format of logExcerpt, and the caps on pending offers and kept
 * rows under a flood of offers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "run_task.h"
#include "transfer_desks.h"

using namespace pellory;
using namespace pellory::test;
using Json = OrderedJson;

namespace {

// SHA-256 of "hello" and "world" (sha256sum).
const std::string kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kWorldSha = "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7";
// The same digits as kHelloSha in upper case, used to show where the receiver compares hashes
// exactly and where it accepts either case.
const std::string kHelloShaUpper =
    "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824";

// Binds the desk's service to a channel that keeps every message it sends.
void recordSent(Desk& desk, std::vector<Json>& sent) {
    // Each outgoing text is parsed back to JSON so the checks can read its "t" and "reason". The
    // send callback always reports success, and the second callback hands the desk to
    // waitDeskBuffer.
    desk.service.bindSession(
        [&sent](const QByteArray& text) {
            sent.push_back(Json::parse(text.toStdString()));
            return true;
        },
        [&desk] { return waitDeskBuffer(&desk); });
}

// With the defaults this is a complete offer of "hello.txt", 5 bytes, with its hash, under id
// "t1". Passing kAbsent for the name or size, or nullopt for the hash, leaves that member out, and
// "v" is always 2.
Json offer(Json name = "hello.txt", Json size = 5, std::optional<std::string> sha = kHelloSha,
           const char* id = "t1") {
    Json m{{"t", "fm"}, {"id", id}};
    if (!name.is_discarded()) m["name"] = name;
    if (!size.is_discarded()) m["size"] = size;
    if (sha) m["sha"] = *sha;
    m["v"] = 2;
    return m;
}
// Every chunk has seq 0, so these cases show that the checks below do not rely on ascending seq
// values.
Json chunk(Json data, const char* id = "t1") {
    return Json{{"t", "fc"}, {"id", id}, {"seq", 0}, {"data", data}};
}
Json done(std::optional<std::string> sha, const char* id = "t1") {
    Json m{{"t", "fd"}, {"id", id}};
    if (sha) m["sha"] = *sha;
    return m;
}
// A discarded value is never a valid JSON member, so offer() uses it as the marker for "leave this
// member out".
const Json kAbsent = Json(Json::value_t::discarded);
const Json kHello = "aGVsbG8=";

// When status is nullopt, no transfer item may exist for "t1". toldPeer lists the reasons of the
// "fx" messages sent, in order, and saved lists the expected file names in the save folder, each
// of which must hold "hello".
struct Case {
    const char* what;
    std::vector<Json> beforeAccept;  // the first is normally the offer
    bool accept;
    std::vector<Json> afterAccept;
    // The receiving item of "t1" when there is one.
    std::optional<TransferStatus> status;
    std::optional<QString> reason;
    // Reasons of the "fx" the receiver sent.
    std::vector<std::string> toldPeer;
    QStringList saved;
    int pendingOffers = 0;
    bool disabled = false;
};

class FileTransferBadInput : public ::testing::Test {
protected:
    // Each case is delivered both ways: as JSON objects, and as the texts
    // the session engine receives (where chunks of the usual shape skip the
    // JSON parser).
    void run(const Case& c) {
        // Both delivery forms must give identical outcomes. Otherwise a chunk taken by the fast
        // text path could behave differently from one the JSON parser decodes.
        for (const bool asText : {false, true}) {
            SCOPED_TRACE(asText ? "as texts" : "as JSON");
            run(c, asText);
        }
    }

    void run(const Case& c, bool asText) {
        // Each pass gets a fresh folder, clock and desk, so files and transfers from the first
        // pass cannot affect the second.
        QTemporaryDir dir;
        ManualClock clock;
        Desk desk(clock, dir.path());
        std::vector<Json> sent;
        recordSent(desk, sent);
        desk.service.setEnabled(!c.disabled);

        const auto deliver = [&](const Json& m) {
            if (asText) {
                // dump() writes compact JSON, which is the usual shape, so well-formed chunks here
                // go through the fast chunk reader and not the parser.
                deliverControlText(desk.service, m.dump());
            } else {
                desk.service.handleControlMessage(m);
            }
        };
        for (const auto& m : c.beforeAccept) deliver(m);
        if (c.accept) desk.service.acceptOffer("t1");
        for (const auto& m : c.afterAccept) deliver(m);
        pump();

        const auto item = desk.service.transfer("t1");
        ASSERT_EQ(item.has_value(), c.status.has_value());
        if (item) {
            EXPECT_EQ(item->status, *c.status);
            EXPECT_EQ(item->reason, c.reason);
            EXPECT_EQ(item->direction, TransferDirection::Receiving);
            // A saved path exists exactly when the transfer completed, so a failed or cancelled
            // transfer never names a file.
            EXPECT_EQ(item->savedPath.has_value(), item->status == TransferStatus::Completed);
        }
        std::vector<std::string> told;
        for (const auto& m : sent) {
            // Only "fx" messages count. Other replies the receiver may send are not part of the
            // expectation.
            if (m["t"] == "fx") told.push_back(m["reason"].get<std::string>());
        }
        EXPECT_EQ(told, c.toldPeer);
        EXPECT_EQ(desk.service.pendingOffers().size(), c.pendingOffers);
        EXPECT_EQ(desk.savedFiles(), c.saved);
        for (const auto& name : c.saved) {
            QFile file(desk.savedPath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), "hello");
        }
        // A transfer that is still running keeps its ".part", nothing else does.
        const bool running = c.status == TransferStatus::Active;
        EXPECT_EQ(desk.temporaryFiles().size(), running ? 1 : 0);
    }
};

TEST_F(FileTransferBadInput, EachFaultEndsOnlyThatTransferAndLeavesNothingOnDisk) {
    using S = TransferStatus;
    // The expected saved name is 176 'n' characters plus ".txt", 180 in all, so the extension
    // survives the shortening.
    const std::string longName = std::string(10'000, 'n') + ".txt";
    // The table's outcomes show the rules. Faults in the offer (size, hash, disabled desk) fail it
    // before any accept and tell the peer. Corrupt or excess chunk data fails the transfer and
    // tells the peer, but size and checksum mismatches found at "fd" fail without an "fx". Sizes
    // up to exactly 2147483648 bytes are offered to the user. An offer's hash must be exactly 64
    // hex digits, while a final hash must equal the offer's hash exactly when the offer had one.
    // Names lose path parts and leading dots, device names get a "_" prefix, and an empty, missing
    // or non-text name becomes "file.bin".
    const Case cases[] = {
        {"well formed",
         {offer()},
         true,
         {chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {"hello.txt"}},
        {"chunk for an unknown ID",
         {offer()},
         true,
         {chunk(kHello, "other"), done(kHelloSha, "other"), chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {"hello.txt"}},
        {"chunks before the accept are ignored",
         {offer(), chunk(kHello), done(kHelloSha)},
         false,
         {},
         {},
         {},
         {},
         {},
         1},
        {"chunk before the accept, then the rest",
         {offer(), chunk(kHello)},
         true,
         {done(kHelloSha)},
         S::Failed,
         "Size mismatch (0 of 5 bytes)",
         {},
         {}},
        {"more bytes than announced in one chunk",
         {offer()},
         true,
         {chunk("aGVsbG8hIQ==")},
         S::Failed,
         "Received more data than announced",
         {"Received more data than announced"},
         {}},
        {"more bytes than announced over two chunks",
         {offer()},
         true,
         {chunk(kHello), chunk("IQ=="), done(kHelloSha)},
         S::Failed,
         "Received more data than announced",
         {"Received more data than announced"},
         {}},
        {"Base64 without padding",
         {offer()},
         true,
         {chunk("aGVsbG8")},
         S::Failed,
         "Corrupt chunk",
         {"Corrupt chunk"},
         {}},
        {"Base64 with a foreign character",
         {offer()},
         true,
         {chunk("aGV@bG8=")},
         S::Failed,
         "Corrupt chunk",
         {"Corrupt chunk"},
         {}},
        {"Base64 with padding inside",
         {offer()},
         true,
         {chunk("aG==bG8=")},
         S::Failed,
         "Corrupt chunk",
         {"Corrupt chunk"},
         {}},
        {"data that is not a text",
         {offer()},
         true,
         {chunk(5)},
         S::Failed,
         "Corrupt chunk",
         {"Corrupt chunk"},
         {}},
        {"wrong hash",
         {offer(kAbsent, 5, std::nullopt)},
         true,
         {chunk(kHello), done(kWorldSha)},
         S::Failed,
         "Checksum mismatch",
         {},
         {}},
        {"final hash differs from the offer's",
         {offer()},
         true,
         {chunk(kHello), done(kWorldSha)},
         S::Failed,
         "Checksum mismatch",
         {},
         {}},
        {"upper-case final hash after a lower-case offer",
         {offer()},
         true,
         {chunk(kHello), done(kHelloShaUpper)},
         S::Failed,
         "Checksum mismatch",
         {},
         {}},
        {"upper-case final hash after an offer without one",
         {offer("hello.txt", 5, std::nullopt)},
         true,
         {chunk(kHello), done(kHelloShaUpper)},
         S::Completed,
         {},
         {},
         {"hello.txt"}},
        {"no hash anywhere",
         {offer("hello.txt", 5, std::nullopt)},
         true,
         {chunk(kHello), done(std::nullopt)},
         S::Failed,
         "Missing checksum",
         {},
         {}},
        {"end before all bytes",
         {offer()},
         true,
         {chunk("aGVs"), done(kHelloSha)},
         S::Failed,
         "Size mismatch (3 of 5 bytes)",
         {},
         {}},
        {"messages after the end are ignored",
         {offer()},
         true,
         {chunk(kHello), done(kHelloSha), chunk(kHello), done(kWorldSha),
          Json{{"t", "fx"}, {"id", "t1"}}},
         S::Completed,
         {},
         {},
         {"hello.txt"}},
        {"sender cancels",
         {offer()},
         true,
         {chunk("aGVs"), Json{{"t", "fx"}, {"id", "t1"}, {"reason", "Gone"}}},
         S::Cancelled,
         "Gone",
         {},
         {}},
        {"sender withdraws the offer",
         {offer(), Json{{"t", "fx"}, {"id", "t1"}}},
         false,
         {},
         {},
         {},
         {},
         {}},
        {"path in the name",
         {offer("../../.bashrc")},
         true,
         {chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {"bashrc"}},
        {"Windows path in the name",
         {offer("..\\..\\Windows\\evil.exe")},
         true,
         {chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {"evil.exe"}},
        {"device name",
         {offer("CON")},
         true,
         {chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {"_CON"}},
        {"empty name",
         {offer("")},
         true,
         {chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {"file.bin"}},
        {"no name",
         {offer(kAbsent)},
         true,
         {chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {"file.bin"}},
        {"name that is not a text",
         {offer(Json::array())},
         true,
         {chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {"file.bin"}},
        {"10,000-character name",
         {offer(longName)},
         true,
         {chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {QString(176, 'n') + ".txt"}},
        {"negative size",
         {offer("a", -1)},
         false,
         {},
         S::Failed,
         "Invalid file size",
         {"Invalid file size"},
         {}},
        {"no size",
         {offer("a", kAbsent)},
         false,
         {},
         S::Failed,
         "Invalid file size",
         {"Invalid file size"},
         {}},
        {"size that is a text",
         {offer("a", "5")},
         false,
         {},
         S::Failed,
         "Invalid file size",
         {"Invalid file size"},
         {}},
        {"one byte over 2 GiB",
         {offer("a", 2147483649LL)},
         false,
         {},
         S::Failed,
         "File too large (limit 2048 MB)",
         {"File too large (limit 2048 MB)"},
         {}},
        {"huge size",
         {offer("a", 18446744073709551615ULL)},
         false,
         {},
         S::Failed,
         "File too large (limit 2048 MB)",
         {"File too large (limit 2048 MB)"},
         {}},
        {"exactly 2 GiB is offered to the user",
         {offer("a", 2147483648LL)},
         false,
         {},
         {},
         {},
         {},
         {},
         1},
        {"disabled desk",
         {offer()},
         false,
         {},
         S::Failed,
         "File transfer is disabled on this desk",
         {"File transfer is disabled on this desk"},
         {},
         0,
         true},
        {"duplicate offer keeps the first",
         {offer(), offer("other.txt", 99)},
         true,
         {offer("third.txt"), chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {"hello.txt"}},
        {"not file messages",
         {Json::array(), Json{{"t", 3}, {"id", "t1"}}, Json{{"t", "fc"}},
          Json{{"t", "fc"}, {"id", ""}}, Json{{"t", "fc"}, {"id", 7}},
          Json{{"t", "zz"}, {"id", "t1"}}, offer()},
         true,
         {chunk(kHello), done(kHelloSha)},
         S::Completed,
         {},
         {},
         {"hello.txt"}},
        {"still running", {offer()}, true, {chunk("aGVs")}, S::Active, {}, {}, {}},
        {"upper-case hash in the offer",
         {offer("hello.txt", 5, kHelloShaUpper)},
         true,
         {chunk(kHello), done(std::nullopt)},
         S::Completed,
         {},
         {},
         {"hello.txt"}},
        {"hash one digit short",
         {offer("a", 5, kHelloSha.substr(1))},
         false,
         {},
         S::Failed,
         "Invalid checksum",
         {"Invalid checksum"},
         {}},
        {"hash one digit long",
         {offer("a", 5, kHelloSha + "0")},
         false,
         {},
         S::Failed,
         "Invalid checksum",
         {"Invalid checksum"},
         {}},
        {"hash with a letter beyond f",
         {offer("a", 5, "g" + kHelloSha.substr(1))},
         false,
         {},
         S::Failed,
         "Invalid checksum",
         {"Invalid checksum"},
         {}},
        {"hash with a space",
         {offer("a", 5, " " + kHelloSha.substr(1))},
         false,
         {},
         S::Failed,
         "Invalid checksum",
         {"Invalid checksum"},
         {}},
        {"hash of 100,000 characters",
         {offer("a", 5, std::string(100'000, 'a'))},
         false,
         {},
         S::Failed,
         "Invalid checksum",
         {"Invalid checksum"},
         {}},
        {"hash refused even when the data would match it",
         {offer("hello.txt", 5, kHelloSha + kHelloSha)},
         true,
         {chunk(kHello), done(kHelloSha)},
         S::Failed,
         "Invalid checksum",
         {"Invalid checksum"},
         {}},
    };
    // SCOPED_TRACE names the failing case, since the same assertions run for every row of the
    // table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

TEST(FileTransferMessages, DuplicatePendingOfferIsIgnoredWithoutNotice) {
    QTemporaryDir dir;
    ManualClock clock;
    Desk desk(clock, dir.path());
    int changes = 0;
    // Counts every emission of changed, so the test can show the duplicate offer emits nothing.
    QObject::connect(&desk.service, &FileTransferService::changed, [&] { ++changes; });
    desk.service.handleControlMessage(offer());
    desk.service.handleControlMessage(offer("again.txt"));
    // Only the first offer changed anything. The second, with the same id, is dropped silently and
    // does not replace the first one's name or hash.
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(desk.service.pendingOffers().size(), 1);
    EXPECT_EQ(desk.service.pendingOffers().front().name, "hello.txt");
    EXPECT_EQ(desk.service.pendingOffers().front().sha, QString::fromStdString(kHelloSha));
}

// Ids no transfer can have: the offer is dropped without an answer (an
// "fx" would have to carry the same id back) and the log line names only a
// bounded, printable excerpt of it.
TEST(FileTransferMessages, OfferWithAnUnusableIdIsDroppedAndLoggedBriefly) {
    struct IdCase {
        const char* what;
        std::string id;
        bool usable;
    };
    // The cases put the limit at 64 characters: 64 is usable and 65 is not. Line breaks, tabs,
    // DEL, NUL and non-ASCII bytes each make an id unusable, while spaces, quotes and backslashes
    // do not.
    const IdCase cases[] = {
        {"64 characters", std::string(64, 'i'), true},
        {"the sender's form", "ft-1767225600000000-5d4ba145", true},
        {"spaces and quotes", "a \"b\" \\ c", true},
        {"65 characters", std::string(65, 'i'), false},
        {"60,000 characters", std::string(60'000, 'i'), false},
        {"a line break", "ab\ncd", false},
        {"a tab", "ab\tcd", false},
        {"DEL", "ab\x7f", false},
        {"a NUL", std::string("ab\0cd", 5), false},
        {"non-ASCII", "caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ManualClock clock;
        Desk desk(clock, dir.path());
        std::vector<Json> sent;
        recordSent(desk, sent);
        LogCapture log;
        // Also with a hash that would be refused: the id decides first.
        Json first = offer("a", 5, kHelloSha);
        first["id"] = c.id;
        desk.service.handleControlMessage(first);
        desk.service.handleControlMessage(
            Json{{"t", "fm"}, {"id", c.id}, {"name", "b"}, {"size", 5}, {"sha", "zz"}});
        pump();

        const auto dropped = log.matching("unusable id");
        if (c.usable) {
            EXPECT_EQ(desk.service.pendingOffers().size(), 1);
            EXPECT_EQ(desk.service.pendingOffers().front().id, QString::fromStdString(c.id));
            // The second offer reused the id and was ignored as a duplicate.
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(dropped.isEmpty());
            continue;
        }
        EXPECT_TRUE(desk.service.pendingOffers().isEmpty());
        EXPECT_TRUE(desk.service.transfers().isEmpty());
        EXPECT_TRUE(sent.empty()) << "nothing answered";
        // One log line is written per dropped offer. Each line must stay under 200 characters and
        // be printable, even for the 60,000-character id, while still stating the id's full byte
        // count.
        ASSERT_EQ(dropped.size(), 2);
        for (const QString& line : dropped) {
            EXPECT_LT(line.size(), 200);
            EXPECT_TRUE(line.contains(QStringLiteral("(%1 bytes)").arg(c.id.size())))
                << line.toStdString();
            for (const QChar ch : line) EXPECT_TRUE(ch.isPrint()) << line.toStdString();
        }
    }
}

// An id that passes is kept whole; the excerpt in a log line never is.
TEST(FileTransferMessages, LogExcerptIsShortAndPrintable) {
    // The excerpt quotes at most 16 characters and marks a cut with "…". Bytes outside printable
    // ASCII are written as \xNN in lower-case hex, and so are the quote (\x22) and the backslash
    // (\x5c). The byte count is always that of the whole id, for example 17 in the second line.
    EXPECT_EQ(logExcerpt("t1"), "\"t1\" (2 bytes)");
    EXPECT_EQ(logExcerpt(std::string(17, 'x')), "\"xxxxxxxxxxxxxxxx\"… (17 bytes)");
    EXPECT_EQ(logExcerpt(std::string("a\n\"\\\xff", 5)), "\"a\\x0a\\x22\\x5c\\xff\" (5 bytes)");
}

// A peer that floods offers: pending offers and kept rows stay within their
// caps, the user is notified once per visible change only, and each refused
// offer is answered.
TEST(FileTransferMessages, OfferFloodStaysWithinTheCaps) {
    // 3000 is well above kMaxPendingOffers, so most of these offers must be refused for the cap
    // alone.
    constexpr int kFlood = 3000;
    QTemporaryDir dir;
    ManualClock clock;
    Desk desk(clock, dir.path());
    std::vector<Json> sent;
    recordSent(desk, sent);
    int changes = 0;
    QObject::connect(&desk.service, &FileTransferService::changed, [&] { ++changes; });

    const auto idOf = [](const char* prefix, int i) { return prefix + std::to_string(i); };
    for (int i = 0; i < kFlood; ++i)
        desk.service.handleControlMessage(offer("f.txt", 5, kHelloSha, idOf("p", i).c_str()));
    pump();
    const auto pending = desk.service.pendingOffers();
    // The first offers fill the cap in order and each later one is refused, so the list runs from
    // "p0" to the id at index kMaxPendingOffers − 1.
    ASSERT_EQ(pending.size(), FileTransferService::kMaxPendingOffers);
    EXPECT_EQ(pending.front().id, "p0") << "the first offers are the ones kept";
    EXPECT_EQ(pending.back().id,
              QString::fromStdString(idOf("p", FileTransferService::kMaxPendingOffers - 1)));
    EXPECT_TRUE(desk.service.transfers().isEmpty()) << "a refused flood leaves no rows";
    // One change per kept offer: a refused offer changes nothing the user sees, so it emits no
    // changed signal.
    EXPECT_EQ(changes, FileTransferService::kMaxPendingOffers);
    // Each refused offer gets exactly one "fx", the first for the id at index kMaxPendingOffers
    // and the last for "p2999".
    ASSERT_EQ(sent.size(), std::size_t(kFlood - FileTransferService::kMaxPendingOffers));
    EXPECT_EQ(sent.front(), (Json{{"t", "fx"},
                                  {"id", idOf("p", FileTransferService::kMaxPendingOffers)},
                                  {"reason", "Too many files waiting for an answer"}}));
    EXPECT_EQ(sent.back()["id"], idOf("p", kFlood - 1));

    // Answering one makes room for exactly one more.
    desk.service.rejectOffer("p0");
    desk.service.handleControlMessage(offer("f.txt", 5, kHelloSha, "late1"));
    desk.service.handleControlMessage(offer("f.txt", 5, kHelloSha, "late2"));
    pump();
    EXPECT_EQ(desk.service.pendingOffers().size(), FileTransferService::kMaxPendingOffers);
    EXPECT_EQ(desk.service.pendingOffers().back().id, "late1");
    EXPECT_EQ(sent.back()["id"], "late2");
    EXPECT_EQ(sent.back()["reason"], "Too many files waiting for an answer");

    // Offers refused for what they are leave a row each: the oldest ended
    // rows go, a running transfer stays however old it is.
    desk.service.acceptOffer("p1");
    pump();
    ASSERT_TRUE(desk.service.transfer("p1"));
    ASSERT_EQ(desk.service.transfer("p1")->status, TransferStatus::Active);
    // A size of -1 fails each of these offers with "Invalid file size", and unlike cap refusals,
    // each such failure leaves a Failed row.
    for (int i = 0; i < kFlood; ++i)
        desk.service.handleControlMessage(offer("f.txt", -1, kHelloSha, idOf("r", i).c_str()));
    pump();
    const auto rows = desk.service.transfers();
    ASSERT_EQ(rows.size(), qsizetype(FileTransferService::kMaxKeptTransfers));
    // Rows run newest first, so "r2999" leads. Next to "p1", kMaxKeptTransfers − 1 refused rows
    // fit, and the oldest of them is r(3000 − kMaxKeptTransfers + 1), just above "p1".
    EXPECT_EQ(rows.front().id, QString::fromStdString(idOf("r", kFlood - 1)));
    EXPECT_EQ(rows.back().id, "p1") << "the running transfer is kept";
    EXPECT_EQ(rows[rows.size() - 2].id,
              QString::fromStdString(
                  idOf("r", kFlood - int(FileTransferService::kMaxKeptTransfers) + 1)));
    // The only temporary file is the running "p1" transfer's ".part". The refused offers never
    // created one.
    EXPECT_EQ(desk.temporaryFiles().size(), 1) << "p1 still writes its file";
}

}  // namespace
