/*
 * Makes the main window's open dialog and readies it before each showing. The dialog is created
 * between keepToolkitSettingsOff and its restore hook, filtered to .sgm files, and, when Qt's own
 * widget dialog is used, widened so that every column fits sample texts. prepareOpenDialog then
 * points it at the last file picked.
 */
#include "shell/opendialog.h"

#include "shell/toolkitsettings.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QListView>
#include <QLocale>
#include <QMimeDatabase>
#include <QScrollBar>
#include <QStyle>
#include <QTreeView>

#include <algorithm>

namespace {

// Room for the widest size, type and date a folder of save states shows, in
// the view's font, so that the name column gets what is left; and for the
// places on the left.
void fitColumns(QFileDialog* cd)
{
    auto* view = cd->findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!view)
        return; // a native dialog sizes itself
    QHeaderView* header = view->header();
    header->setStretchLastSection(false);
    // The name column takes whatever width is left, and the other columns fit their contents.
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);

    const QFontMetrics fm(view->font());
    const QLocale locale = QLocale::system();
    const QString type = QMimeDatabase().mimeTypeForFile(QStringLiteral("x.sgm"), QMimeDatabase::MatchExtension).comment();
    // Sample texts for the four columns in order: a 24-character name, a size just under 1000 MiB
    // in the system locale's units, the MIME database's description of the .sgm type, and a
    // short-format date and time whose fields are all two digits.
    const QStringList widest = {
        QString(24, QLatin1Char('x')),
        locale.formattedDataSize(qint64(999.99 * 1024 * 1024)),
        type,
        locale.toString(QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)), QLocale::ShortFormat),
    };
    const int padding = 2 * fm.averageCharWidth();
    int width = 0;
    // Each column gets the larger of the header's own hint and its sample plus padding; any column
    // beyond the four samples is not counted.
    for (int column = 0; column < header->count() && column < widest.size(); ++column)
        width += std::max(header->sectionSizeHint(column), fm.horizontalAdvance(widest.at(column)) + padding);
    // The vertical scroll bar and the frame on both sides are added to the sum of the columns.
    width += view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view) + 2 * view->frameWidth();
    // The dialog's layout grows the dialog to these.
    view->setMinimumWidth(width);
    if (auto* sidebar = cd->findChild<QListView*>(QStringLiteral("sidebar")))
        sidebar->setMinimumWidth(sidebar->sizeHintForColumn(0) + padding + 2 * sidebar->frameWidth());
}

} // namespace

QFileDialog* makeOpenDialog(QWidget* owner)
{
    // Taken before the dialog exists, because the dialog reads the settings while it is being
    // made.
    const RestoreAfter restoreAfter = keepToolkitSettingsOff();
    auto* cd = new QFileDialog(owner, QStringLiteral("Open Wallabrix"));
    restoreAfter(cd);
    cd->setObjectName(QStringLiteral("cd"));
    cd->setNameFilter(QStringLiteral("VisualBoy Advance Save States (*.sgm)"));
    // AnyFile accepts a typed name whether or not such a file exists.
    cd->setFileMode(QFileDialog::AnyFile);
    cd->setAcceptMode(QFileDialog::AcceptOpen);
    fitColumns(cd);
    return cd;
}

void prepareOpenDialog(QFileDialog* cd, const QString& lastFile)
{
    if (lastFile.isEmpty())
        return;
    const QFileInfo file(lastFile);
    // The absolute forms make a relative lastFile resolve against the current folder.
    cd->setDirectory(file.absolutePath());
    cd->selectFile(file.absoluteFilePath());
}
