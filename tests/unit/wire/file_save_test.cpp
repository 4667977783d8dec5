/*
 * Tests how received files are saved. Names are sanitized first. A sink then writes chunks into a
 * private part file in the temporary folder, and on commit moves that file into a fixed subfolder
 * of the download folder. The fixture builds each FileSaveEnvironment from a manual clock and
 * three folder providers under one QTemporaryDir, so clock values chosen here show up both in
 * part-file names and in the prefix that keeps a duplicate name apart. A move, whether a rename or
 * a copy across file systems, must never replace an existing name. Abort must never throw, and it
 * removes a part file that is still there.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "manual_clock.h"
#include "run_task.h"
#include "services/files/file_save_io.h"
#include "services/files/file_save_sink.h"
#include "services/files/received_file_name.h"

using pellory::FileSaveEnvironment;
using pellory::FileSaveError;
using pellory::sanitizeReceivedFileName;
using pellory::test::runTask;

// Each row maps a received name to the stored name. Path parts are dropped, and forbidden or
// control characters become underscores. Leading and trailing dots and spaces go, device names
// gain a leading underscore, and a name left empty becomes file.bin. Long names are cut to at most
// 180 characters and 240 bytes, keeping a short extension.
TEST(SanitizeReceivedFileName, Table) {
    // 196 + 4 = 200 characters; the stem shrinks to 176 so that 176 plus ".txt" is exactly 180.
    const std::string longTxt = std::string(196, 'a') + ".txt";  // 200 characters
    // The 20-character extension is too long to keep, so the name is cut straight to its first 180
    // characters, all of them stem.
    const std::string longExt = std::string(180, 'b') + "." + std::string(19, 'c');  // 200
    // 175 + 3 + 22 = 200 characters. The last dot starts a 23-character extension, so a plain cut
    // to 180 keeps only 2 of the e's.
    const std::string cut = std::string(175, 'd') + " . " + std::string(22, 'e');    // 200
    const std::string cjk = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xe6\x96\x87";  // 100 x U+6587, 300 bytes
        return s + ".pdf";
    }();
    // Here the byte limit binds before the character limit: 79 three-byte characters plus ".pdf"
    // would be 241 bytes, while 78 make 238.
    std::string cjkExpected;
    for (int i = 0; i < 78; ++i) cjkExpected += "\xe6\x96\x87";  // 234 + 4 <= 240 bytes
    cjkExpected += ".pdf";
    // PRN plus 180 spaces plus x is cut to 180 characters, leaving PRN and 177 spaces. Trimming
    // then leaves PRN, which gets the prefix. In the 208-character row, ".cd" is kept and the stem
    // gets 177 characters including the underscore: "_PRN" plus 173 spaces. Format characters are
    // removed before dots are trimmed and before the device check, so a stem that becomes CON only
    // after removal is still prefixed.
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"..\\..\\Windows\\evil.exe", "evil.exe"},
        {"a/b/c.txt", "c.txt"},
        {"/etc/passwd", "passwd"},
        {"dir/", "file.bin"},
        {"con.txt", "_con.txt"},
        {"CON", "_CON"},
        {"lpt9.tar.gz", "_lpt9.tar.gz"},
        {"com0.txt", "com0.txt"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {" .hidden. ", "hidden"},
        {"...", "file.bin"},
        {"", "file.bin"},
        {"re:port?.pdf", "re_port_.pdf"},
        {"a<b>c|d*e\"f", "a_b_c_d_e_f"},
        {std::string("tab\there\x7f\x01.txt"), "tab_here__.txt"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"\xc2\xa0name\xe3\x80\x80", "name"},
        {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
        {longTxt, std::string(176, 'a') + ".txt"},
        {longExt, longExt.substr(0, 180)},
        {cut, std::string(175, 'd') + " . " + std::string(2, 'e')},
        // A cut that ends in dots or white space loses them (Windows would).
        {std::string(176, 'f') + "    " + std::string(20, 'g'), std::string(176, 'f')},
        {std::string(178, 'h') + ". " + std::string(20, 'i'), std::string(178, 'h')},
        {"PRN" + std::string(180, ' ') + "x", "_PRN"},
        // A cut that leaves a device name gets its prefix within the limit.
        {"PRN" + std::string(200, ' ') + "ab.cd", "_PRN" + std::string(173, ' ') + ".cd"},
        {cjk, cjkExpected},
        // Bidirectional and zero-width format characters go: they can make
        // "...exe" read as "...pdf". Joiners stay (emoji and scripts use them).
        {"invoice\xe2\x80\xae"
         "fdp.exe",
         "invoicefdp.exe"},
        {"a\xe2\x80\x8b"
         "b\xe2\x81\xa6"
         "c\xe2\x81\xa9"
         "d\xe2\x80\x8f.txt",
         "abcd.txt"},
        {"\xe2\x80\xaa\xe2\x80\xac", "file.bin"},
        {"\xe2\x80\x8e.CON.txt", "_CON.txt"},
        {"x\xe2\x80\x8dy\xe2\x80\x8cz", "x\xe2\x80\x8dy\xe2\x80\x8cz"},
        // Device names Windows also knows, and stems it trims before looking.
        {"CONIN$.txt", "_CONIN$.txt"},
        {"conout$", "_conout$"},
        {"COM\xc2\xb9.txt", "_COM\xc2\xb9.txt"},
        {"lpt\xc2\xb3", "_lpt\xc2\xb3"},
        {"Com\xc2\xb2.log", "_Com\xc2\xb2.log"},
        {"COM\xc2\xb9\xc2\xb9.txt", "COM\xc2\xb9\xc2\xb9.txt"},
        {"COM\xc2\xb4.txt", "COM\xc2\xb4.txt"},
        {"CON .txt", "_CON .txt"},
        {"nul   .tar.gz", "_nul   .tar.gz"},
        {"aux \xe2\x80\x8b.txt", "_aux .txt"},
    };
    // The input is streamed on failure so the failing row can be found.
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitizeReceivedFileName(in), out) << in;
}

namespace {

// Each test gets one temporary root holding tmp, the part-file folder, plus Downloads and
// Documents when they are used. The clock starts at 1734350000123 ms.
class FileSave : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT stops the test if the root could not be created. tmp must exist before any sink
        // opens, because the temp provider points at it, while Downloads is left for the code
        // under test to create.
        ASSERT_TRUE(root_.isValid());
        QDir(root_.path()).mkpath("tmp");
        clock_.setNow(pellory::WallTime(std::chrono::milliseconds(1734350000123)));
    }

    // A null argument selects the default folder under the root. An empty but non-null QString("")
    // is passed through as is, which is how tests make a provider report no folder. The lambdas
    // capture copies of the strings, so the environment does not refer to these locals.
    FileSaveEnvironment env(QString downloads = {}, QString documents = {}) {
        if (downloads.isNull()) downloads = path("Downloads");
        if (documents.isNull()) documents = path("Documents");
        const QString temp = path("tmp");
        return FileSaveEnvironment{clock_, [downloads] { return downloads; },
                                   [documents] { return documents; }, [temp] { return temp; }};
    }

    QString path(const QString& relative) const { return QDir(root_.path()).filePath(relative); }

    // A file that is missing or cannot be opened reads as "<missing>", so a comparison fails with
    // a visible value.
    static QByteArray read(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Lists only the regular files in tmp; tests use it to see whether a part file was left
    // behind.
    QStringList tempFiles() const { return QDir(path("tmp")).entryList(QDir::Files); }

    // Feeds data as two chunks split after the third byte, so the stored content also shows that
    // chunks are appended in order. Returns the path that commit chose.
    QString receive(const FileSaveEnvironment& e, const QString& name, const QByteArray& data) {
        auto sink = runTask(pellory::openReceiveSink(e, name));
        sink->add(data.left(3));
        sink->add(data.mid(3));
        return runTask(sink->commit());
    }

    QTemporaryDir root_;
    pellory::test::ManualClock clock_;
};

}  // namespace

// The sink is built directly so that its part path can be checked before any data arrives. The
// name carries the clock in microseconds (1734350000123 ms gives 1734350000123000), followed by a
// hex suffix of one to eight digits.
TEST_F(FileSave, WritesToAPartFileThenMovesItIntoThePelloryFolder) {
    auto e = env();
    auto sink = std::make_unique<pellory::FileReceiveSink>(e, "..\\x\\report.pdf");
    EXPECT_TRUE(QRegularExpression("^pellory_rx_1734350000123000_[0-9a-f]{1,8}\\.part$")
                    .match(QFileInfo(sink->temporaryPath()).fileName())
                    .hasMatch())
        << sink->temporaryPath().toStdString();
    EXPECT_EQ(QFileInfo(sink->temporaryPath()).path(), path("tmp"));
    // The temporary folder is shared: nobody else may read the file on its way in.
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    const auto permissions = QFileInfo(sink->temporaryPath()).permissions();
    // No group or other bit may be set; the owner needs read and write access to fill the file.
    EXPECT_EQ(permissions & others, QFileDevice::Permissions());
    EXPECT_TRUE(permissions.testFlag(QFileDevice::ReadOwner) &&
                permissions.testFlag(QFileDevice::WriteOwner));
    sink->add("hello ");
    sink->add("world");
    const QString stored = runTask(sink->commit());
    // The path parts of "..\\x\\report.pdf" are gone and only report.pdf is kept.
    EXPECT_EQ(stored, path("Downloads/Pellory/report.pdf"));
    EXPECT_EQ(read(stored), "hello world");
    // Commit moved the part file rather than copying it, so tmp is empty.
    EXPECT_TRUE(tempFiles().isEmpty());

    // Aborting after a successful commit leaves the stored file alone.
    EXPECT_NO_THROW(runTask(sink->abort()));
    // A second abort must not throw either.
    EXPECT_NO_THROW(runTask(sink->abort()));
    EXPECT_EQ(read(stored), "hello world");
}

TEST_F(FileSave, ASecondFileOfTheSameNameIsKeptBesideTheFirst) {
    const auto e = env();
    const QString first = receive(e, "report.pdf", "first copy");
    clock_.advance(5);
    const QString second = receive(e, "report.pdf", "second copy");
    EXPECT_EQ(first, path("Downloads/Pellory/report.pdf"));
    // The second copy is prefixed with the clock in milliseconds, 1734350000123 + 5 =
    // 1734350000128, then an underscore; the first copy keeps the bare name.
    EXPECT_EQ(second, path("Downloads/Pellory/1734350000128_report.pdf"));
    EXPECT_EQ(read(first), "first copy");
    EXPECT_EQ(read(second), "second copy");
}

TEST_F(FileSave, DownloadFolderFallsBackToDocumentsAndIsCreated) {
    // downloadFolder appends the fixed subfolder and creates any missing parents. An empty
    // download folder falls back to Documents; with both empty there is nowhere to save, so
    // FileSaveError is raised.
    EXPECT_EQ(pellory::downloadFolder(env(path("a/b/Downloads"))), path("a/b/Downloads/Pellory"));
    EXPECT_TRUE(QFileInfo(path("a/b/Downloads/Pellory")).isDir());
    EXPECT_EQ(pellory::downloadFolder(env(QString(""))), path("Documents/Pellory"));
    EXPECT_TRUE(QFileInfo(path("Documents/Pellory")).isDir());
    EXPECT_THROW(pellory::downloadFolder(env(QString(""), QString(""))), FileSaveError);
}

TEST_F(FileSave, MoveNeverReplacesAnExistingFile) {
    QDir().mkpath(path("dst"));
    QFile existing(path("dst/taken.txt"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep me");
    existing.close();
    QFile source(path("src.part"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write("new");
    source.close();

    EXPECT_THROW(pellory::moveWithoutReplacing(path("src.part"), path("dst/taken.txt")),
                 FileSaveError);
    // A failed move leaves both files as they were: the existing content stays and the source is
    // not consumed.
    EXPECT_EQ(read(path("dst/taken.txt")), "keep me");
    EXPECT_EQ(read(path("src.part")), "new");

    // A dangling symbolic link also occupies the name: nothing is written
    // through it.
    ASSERT_TRUE(QFile::link(path("nowhere"), path("dst/link.txt")));
    EXPECT_THROW(pellory::moveWithoutReplacing(path("src.part"), path("dst/link.txt")),
                 FileSaveError);
    EXPECT_FALSE(QFileInfo::exists(path("nowhere")));
    // chooseTargetPath, here called with 7, treats the link's name as taken, just like a file.
    EXPECT_NE(pellory::chooseTargetPath(path("dst"), "link.txt", 7), path("dst/link.txt"));
}

TEST_F(FileSave, MoveAcrossFileSystemsCopiesAndDeletes) {
    // Tries to place a second temporary folder under /dev/shm.
    QTemporaryDir shm(QStringLiteral("/dev/shm/pellory-test-XXXXXX"));
    struct stat a {
    }, b{};
    // The test is skipped when that folder cannot be made or stat'ed, or when it is on the same
    // device as the root, since a move there would not cross file systems.
    if (!shm.isValid() || ::stat(QFile::encodeName(shm.path()).constData(), &a) != 0 ||
        ::stat(QFile::encodeName(root_.path()).constData(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system to move across";
    }
    auto e = env(shm.path());
    // 3 << 20 is 3145728 bytes.
    const QString stored = receive(e, "across.bin", QByteArray(3 << 20, 'x'));
    EXPECT_EQ(stored, QDir(shm.path()).filePath("Pellory/across.bin"));
    EXPECT_EQ(read(stored), QByteArray(3 << 20, 'x'));
    // The part file is deleted after the copy.
    EXPECT_TRUE(tempFiles().isEmpty());

    // Copying does not replace an existing file either.
    QFile source(path("tmp/again.part"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write("other");
    source.close();
    // The target from the first transfer now exists, so the cross-device move refuses rather than
    // overwriting it.
    EXPECT_THROW(pellory::moveWithoutReplacing(path("tmp/again.part"), stored), FileSaveError);
    // The stored file keeps its full 3145728 bytes.
    EXPECT_EQ(read(stored).size(), 3 << 20);
}

TEST_F(FileSave, AbortDeletesThePartFileAndNeverThrows) {
    auto e = env();
    auto sink = runTask(pellory::openReceiveSink(e, "x.bin"));
    sink->add("partial");
    // The part file exists once the sink is open.
    ASSERT_EQ(tempFiles().size(), 1);
    EXPECT_NO_THROW(runTask(sink->abort()));
    EXPECT_TRUE(tempFiles().isEmpty());
    EXPECT_NO_THROW(runTask(sink->abort()));
    // Aborted data never reaches the download folder.
    EXPECT_FALSE(QFileInfo::exists(path("Downloads/Pellory/x.bin")));
}

TEST_F(FileSave, FailuresRaiseAndAbortCleansUpAfterAFailedCommit) {
    const QString missing = path("no/such/folder");
    const QString downloads = path("Downloads");
    // The last provider, the temporary folder, points at a folder that does not exist, so opening
    // the sink fails at once.
    FileSaveEnvironment badTemp{clock_, [downloads] { return downloads; }, [] { return QString(); },
                                [missing] { return missing; }};
    EXPECT_THROW(runTask(pellory::openReceiveSink(badTemp, "x")), FileSaveError);

    // The download folder cannot be created: a file stands where it should be.
    QFile blocker(path("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The download path is a plain file, so the subfolder cannot be made under it. The non-empty
    // path is not swapped for Documents, and commit throws.
    auto e = env(path("blocked"));
    auto sink = runTask(pellory::openReceiveSink(e, "x.bin"));
    sink->add("data");
    EXPECT_THROW(runTask(sink->commit()), FileSaveError);
    // A failed commit keeps the part file until abort removes it.
    EXPECT_EQ(tempFiles().size(), 1);
    EXPECT_NO_THROW(runTask(sink->abort()));
    EXPECT_TRUE(tempFiles().isEmpty());
}
