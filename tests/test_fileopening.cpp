// The ways a save state gets picked, offscreen: dropping it on the main
// window, and the open dialog's folder, size and what it leaves on disk.

#include "compressor/gzip.h"
#include "guisupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QTimer>
#include <QTreeView>
#include <QSettings>
#include <QUrl>
#include <QtTest>

#include <functional>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace TestSupport;

namespace {

// A compressed save state at path, its counters as given.
bool writeSave(const QString& path, const CounterBytes& counters)
{
    return writeFile(path, compress(stateWith(counters)));
}

// The drag a file manager would start: URLs, and their paths as text.
std::unique_ptr<QMimeData> dragData(const QList<QUrl>& urls)
{
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    QStringList paths;
    for (const QUrl& url : urls)
        paths << (url.isLocalFile() ? url.toLocalFile() : url.toString());
    data->setText(paths.join(QLatin1Char('\n')));
    return data;
}

// Drags data over target and drops it there, as the platform would.
// True when the window showed it would take the drop.
bool dragAndDrop(QWidget* target, const QMimeData* data)
{
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data, Qt::LeftButton,
                          Qt::NoModifier);
    enter.setAccepted(false);
    QApplication::sendEvent(target, &enter);
    const bool taken = enter.isAccepted();
    QDropEvent drop(at, enter.dropAction(), data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QApplication::sendEvent(target, &drop);
    // The file opens once the drop has returned.
    QCoreApplication::processEvents();
    return taken;
}

// What the player drags onto the window.
enum class Dragged { OneState, UpperCaseName, TwoStates, Folder, RemoteUrl, OtherFile };
// How a file came to be opened.
enum class OpenedBy { Dialog, Drop, Argument };

} // namespace

Q_DECLARE_METATYPE(Dragged)
Q_DECLARE_METATYPE(OpenedBy)

class TestFileOpening : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_config;
    // A fresh window for every test, on screen and active.
    std::unique_ptr<Editor> m_editor;

    // What the toolkit keeps for its dialogs where the player's other Qt
    // programs would find it: "none", or every value of it.
    QString toolkitSettings() const;
    bool seedToolkitSettings(const QString& lastVisited) const;
    void forgetToolkitSettings() const;

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void drop_data();
    void drop();
    void dropWhileCycleRuns();
    void dialogShowsLastFolder_data();
    void dialogShowsLastFolder();
    void dialogFitsColumns();
    void dialogWritesNoSettings_data();
    void dialogWritesNoSettings();
};

void TestFileOpening::initTestCase()
{
    // Where Qt would keep the per-user settings of its dialogs, before anything reads it.
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
}

#ifdef Q_OS_WIN
// The registry, which no setPath moves.
const QString kToolkitKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\QtProject");

QString TestFileOpening::toolkitSettings() const
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QtProject", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return QStringLiteral("none");
    RegCloseKey(key);
    // Read only once it is known to be there: opening it makes it.
    QSettings settings(kToolkitKey, QSettings::NativeFormat);
    QStringList all;
    for (const QString& name : settings.allKeys())
        all << name + QLatin1Char('=') + settings.value(name).toString();
    return all.join(QLatin1Char('\n'));
}

bool TestFileOpening::seedToolkitSettings(const QString& lastVisited) const
{
    QSettings settings(kToolkitKey, QSettings::NativeFormat);
    settings.setValue(QStringLiteral("OrganizationDefaults/FileDialog/lastVisited"), lastVisited);
    // A key of its own below the dialog's, which the dialog never writes.
    settings.setValue(QStringLiteral("OrganizationDefaults/FileDialog/Kept/Deeper/kept"), QStringLiteral("yes"));
    settings.sync();
    return settings.status() == QSettings::NoError;
}

void TestFileOpening::forgetToolkitSettings() const
{
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QtProject");
}
#else
QString TestFileOpening::toolkitSettings() const
{
    const QDir config(m_config.path());
    QStringList all = config.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (all.isEmpty())
        return QStringLiteral("none");
    for (const QString& name : config.entryList(QDir::Files | QDir::Hidden))
        all << QString::fromUtf8(readFile(config.filePath(name)));
    return all.join(QLatin1Char('\n'));
}

bool TestFileOpening::seedToolkitSettings(const QString& lastVisited) const
{
    return writeFile(QDir(m_config.path()).filePath(QStringLiteral("QtProject.conf")),
                     "[FileDialog]\nlastVisited=" + lastVisited.toUtf8() + "\n\n[FileDialog/Kept/Deeper]\nkept=yes\n");
}

void TestFileOpening::forgetToolkitSettings() const
{
    QFile::remove(QDir(m_config.path()).filePath(QStringLiteral("QtProject.conf")));
}
#endif

void TestFileOpening::init()
{
    m_editor = std::make_unique<Editor>();
    QVERIFY(m_editor->start());
}

void TestFileOpening::cleanup()
{
    m_editor.reset();
    // Each test starts with no toolkit settings of anyone's.
    forgetToolkitSettings();
}

void TestFileOpening::drop_data()
{
    QTest::addColumn<Dragged>("dragged");
    QTest::addColumn<QString>("target"); // the object name of what it is dropped on
    QTest::addColumn<bool>("opens");

    QTest::newRow("one save state, on the window") << Dragged::OneState << "Form1" << true;
    QTest::newRow("one save state, on a counter box") << Dragged::OneState << "txtApples" << true;
    QTest::newRow("one save state, upper-case name") << Dragged::UpperCaseName << "Form1" << true;
    QTest::newRow("two save states") << Dragged::TwoStates << "Form1" << false;
    QTest::newRow("two save states, on a counter box") << Dragged::TwoStates << "txtLives" << false;
    QTest::newRow("a folder named like a save state") << Dragged::Folder << "Form1" << false;
    QTest::newRow("a remote URL") << Dragged::RemoteUrl << "Form1" << false;
    QTest::newRow("a gzip file not named .sgm") << Dragged::OtherFile << "Form1" << false;
}

void TestFileOpening::drop()
{
    QFETCH(Dragged, dragged);
    QFETCH(QString, target);
    QFETCH(bool, opens);
    Editor& editor = *m_editor;

    const QDir saves(editor.saves.path());
    const QString first = saves.filePath(dragged == Dragged::UpperCaseName ? QStringLiteral("GAME 1.SGM")
                                                                        : QStringLiteral("game 1.sgm"));
    const QString second = saves.filePath(QStringLiteral("game 2.sgm"));
    const QString other = saves.filePath(QStringLiteral("game.gz"));
    QVERIFY(writeSave(first, {11, 12, 13}) && writeSave(second, {21, 22, 23}) && writeSave(other, {31, 32, 33}));
    QVERIFY(saves.mkdir(QStringLiteral("folder.sgm")));

    QList<QUrl> urls;
    switch (dragged) {
    case Dragged::OneState:
    case Dragged::UpperCaseName:
        urls = {QUrl::fromLocalFile(first)};
        break;
    case Dragged::TwoStates:
        urls = {QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)};
        break;
    case Dragged::Folder:
        urls = {QUrl::fromLocalFile(saves.filePath(QStringLiteral("folder.sgm")))};
        break;
    case Dragged::RemoteUrl:
        urls = {QUrl(QStringLiteral("https://example.org/game%201.sgm"))};
        break;
    case Dragged::OtherFile:
        urls = {QUrl::fromLocalFile(other)};
        break;
    }
    const QByteArray before = readFile(first);

    QWidget* on = editor.form->objectName() == target ? editor.form.get()
                                                      : editor.form->findChild<QWidget*>(target);
    QVERIFY(on);
    const auto data = dragData(urls);
    const bool taken = dragAndDrop(on, data.get());

    // A counter box takes dragged text as a paste; its length limit refuses a path.
    if (on == editor.form.get() || opens)
        QCOMPARE(taken, opens);
    QVERIFY2(editor.messenger.messages.isEmpty(), qPrintable(editor.messenger.messages.value(0).text));
    if (opens) {
        QCOMPARE(editor.counters(), counterTexts({11, 12, 13}));
        // As if picked in the dialog: it is the file Save writes and Open offers.
        QCOMPARE(editor.form->fileName(), first);
        QVERIFY(readFile(first) != before); // opening rewrites the file, recompressed
        QCOMPARE(decompress(readFile(first)), stateWith({11, 12, 13}));
    } else {
        QCOMPARE(editor.counters(), emptyCounterTexts());
        QCOMPARE(editor.form->fileName(), QString());
        QCOMPARE(readFile(first), before);
    }
    QCOMPARE(leftoverStaging(editor.appDir.path()), QStringList());
}

void TestFileOpening::dropWhileCycleRuns()
{
    Editor& editor = *m_editor;
    // A compressor that takes its time, so that the drop comes while the cycle waits.
    const QString compressor = GZIP::compressorPath(editor.appDir.path());
    QVERIFY(QFile::remove(compressor));
    QVERIFY(putStandIn(compressor, {QStringLiteral("sleep 300"), QStringLiteral("gzip")}));

    const QString opened = editor.saves.filePath(QStringLiteral("opened.sgm"));
    const QString dropped = editor.saves.filePath(QStringLiteral("dropped.sgm"));
    QVERIFY(writeSave(opened, {1, 2, 3}) && writeSave(dropped, {4, 5, 6}));
    const QByteArray droppedBefore = readFile(dropped);

    bool sawBusy = false;
    bool taken = true;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
        if (!editor.form->busy())
            return;
        poll.stop();
        sawBusy = true;
        const auto data = dragData({QUrl::fromLocalFile(dropped)});
        taken = dragAndDrop(editor.form.get(), data.get());
    });
    poll.start();
    editor.form->openFile(opened);
    poll.stop();
    QCoreApplication::processEvents();

    QVERIFY(sawBusy);
    QVERIFY(!taken);
    QCOMPARE(editor.form->fileName(), opened);
    QCOMPARE(editor.counters(), counterTexts({1, 2, 3}));
    QCOMPARE(readFile(dropped), droppedBefore);
    QVERIFY(editor.messenger.messages.isEmpty());
}

void TestFileOpening::dialogShowsLastFolder_data()
{
    QTest::addColumn<OpenedBy>("how");
    QTest::newRow("picked in the dialog") << OpenedBy::Dialog;
    QTest::newRow("dropped") << OpenedBy::Drop;
    QTest::newRow("given on the command line") << OpenedBy::Argument;
}

void TestFileOpening::dialogShowsLastFolder()
{
    QFETCH(OpenedBy, how);
    Editor& editor = *m_editor;
    QVERIFY(QDir(editor.saves.path()).mkdir(QStringLiteral("deeper")));
    const QString file = editor.saves.filePath(QStringLiteral("deeper/quibble.sgm"));
    QVERIFY(writeSave(file, {7, 8, 9}));

    switch (how) {
    case OpenedBy::Dialog:
        // The player types the full path while the dialog shows another folder.
        QVERIFY(editor.whileDialogUp([&](QFileDialog* cd) {
            cd->setDirectory(QDir::tempPath());
            cd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(file);
            static_cast<QDialog*>(cd)->accept();
        }));
        break;
    case OpenedBy::Drop: {
        const auto data = dragData({QUrl::fromLocalFile(file)});
        QVERIFY(dragAndDrop(editor.form.get(), data.get()));
        break;
    }
    case OpenedBy::Argument:
        editor.form->openFile(file);
        break;
    }
    QCOMPARE(editor.form->fileName(), file);
    QCOMPARE(editor.counters(), counterTexts({7, 8, 9}));

    QString folder;
    QString name;
    QVERIFY(editor.whileDialogUp([&](QFileDialog* cd) {
        folder = cd->directory().absolutePath();
        name = cd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
        cd->reject();
    }));
    QCOMPARE(folder, QFileInfo(file).absolutePath());
    QCOMPARE(name, QStringLiteral("quibble.sgm"));
    // Cancelled: the same file is still the one picked.
    QCOMPARE(editor.form->fileName(), file);
    QVERIFY(editor.messenger.messages.isEmpty());
}

void TestFileOpening::dialogFitsColumns()
{
    // Also run at 144 DPI, which Qt draws as 96 DPI scaled by 1.5.
    const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
    Editor& editor = *m_editor;
    const QString file = editor.saves.filePath(QStringLiteral("Quibble save 1.sgm"));
    QVERIFY(writeFile(file, compress(makeState(442368))));
    QVERIFY(QDir(editor.saves.path()).mkdir(QStringLiteral("older saves")));
    editor.form->openFile(file);

    QStringList cut;
    qreal ratio = 0;
    QVERIFY(editor.whileDialogUp([&](QFileDialog* cd) {
        ratio = cd->devicePixelRatioF();
        auto* view = cd->findChild<QTreeView*>(QStringLiteral("treeView"));
        auto* places = cd->findChild<QListView*>(QStringLiteral("sidebar"));
        if (!view || !places) {
            cut << QStringLiteral("no detail view or places list");
            return;
        }
        // The folder is read in the background: wait for both entries.
        if (!QTest::qWaitFor([view] { return view->model()->rowCount(view->rootIndex()) == 2; })) {
            cut << QStringLiteral("the folder's two entries never showed");
            return;
        }
        QCoreApplication::processEvents(); // the columns' layout follows the rows
        QHeaderView* header = view->header();
        const QAbstractItemView* items = view; // sizeHintForColumn is public there
        for (int column = 0; column < header->count(); ++column) {
            const int needed = std::max(items->sizeHintForColumn(column), header->sectionSizeHint(column));
            if (header->isSectionHidden(column) || header->sectionSize(column) < needed)
                cut << QStringLiteral("column %1: %2 px of %3").arg(column).arg(header->sectionSize(column)).arg(needed);
        }
        if (header->length() > view->viewport()->width())
            cut << QStringLiteral("columns %1 px wide in a view of %2").arg(header->length()).arg(view->viewport()->width());
        const int placesWidth = static_cast<const QAbstractItemView*>(places)->sizeHintForColumn(0);
        if (placesWidth > places->viewport()->width())
            cut << QStringLiteral("places %1 px wide in a list of %2").arg(placesWidth).arg(places->viewport()->width());
    }));
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    if (!scale.isEmpty())
        QCOMPARE(ratio, scale.toDouble());
}

void TestFileOpening::dialogWritesNoSettings_data()
{
    QTest::addColumn<bool>("othersHistory"); // another Qt program's dialog history is there first

    QTest::newRow("none before") << false;
    QTest::newRow("another program's history") << true;
}

void TestFileOpening::dialogWritesNoSettings()
{
    QFETCH(bool, othersHistory);
    if (othersHistory)
        QVERIFY(seedToolkitSettings(QStringLiteral("file:///elsewhere")));
    const QString before = toolkitSettings();
    Editor& editor = *m_editor;
    const QString file = editor.saves.filePath(QStringLiteral("game.sgm"));
    QVERIFY(writeSave(file, {1, 1, 1}));
    QVERIFY(editor.whileDialogUp([&](QFileDialog* cd) {
        cd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(file);
        static_cast<QDialog*>(cd)->accept();
    }));
    QCOMPARE(editor.form->fileName(), file);
    // A dialog is destroyed at the latest with the window: that is when Qt stores its history.
    m_editor.reset();

    QCOMPARE(toolkitSettings(), before);
    if (!othersHistory)
        QCOMPARE(before, QStringLiteral("none"));
}

QTEST_MAIN(TestFileOpening)
#include "test_fileopening.moc"
