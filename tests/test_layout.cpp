// Every caption of both windows shows whole in its box, and no two sibling
// controls lie over each other beyond what the layout draws that way.

#include "guisupport.h"
#include "layouttable.h"
#include "shell/form2.h"
#include "twips.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QtTest>

#include <cstring>

namespace {

// The rectangle a control's caption is drawn in, as its style lays it out.
QRect captionRoom(QWidget* widget, ControlKind kind)
{
    QStyle* style = widget->style();
    switch (kind) {
    case ControlKind::Label:
    case ControlKind::TitleLabel:
        return widget->contentsRect();
    case ControlKind::Frame: {
        auto* box = static_cast<QGroupBox*>(widget);
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.textAlignment = box->alignment();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        option.lineWidth = 1;
        const QRect label = style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
        return label.intersected(box->rect());
    }
    case ControlKind::CheckBox: {
        QStyleOptionButton option;
        option.initFrom(widget);
        option.text = static_cast<QAbstractButton*>(widget)->text();
        return style->subElementRect(QStyle::SE_CheckBoxContents, &option, widget).intersected(widget->rect());
    }
    case ControlKind::Button: {
        QStyleOptionButton option;
        option.initFrom(widget);
        option.text = static_cast<QAbstractButton*>(widget)->text();
        const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, &option, widget) / 2;
        return style->subElementRect(QStyle::SE_PushButtonContents, &option, widget)
            .adjusted(margin, 0, -margin, 0);
    }
    case ControlKind::CounterBox: {
        auto* edit = static_cast<QLineEdit*>(widget);
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        const QRect contents = style->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        // Less the line edit's own margin of 2 on either side, where no text goes.
        return contents.marginsRemoved(edit->textMargins()).adjusted(2, 0, -2, 0);
    }
    case ControlKind::Tab:
    case ControlKind::TabStrip:
    case ControlKind::Page:
        break;
    }
    return {};
}

QString captionOf(const ControlLayout& row)
{
    if (row.kind == ControlKind::CounterBox)
        return widestCounterText();
    return row.caption;
}

QWidget* controlIn(QWidget* window, const ControlLayout& row)
{
    const QList<QWidget*> found = window->findChildren<QWidget*>(row.name);
    return found.size() == 1 ? found.constFirst() : nullptr;
}

// Whether the layout itself lays two controls over each other, and by how much at most.
QRect layoutOverlap(QWidget* a, QWidget* b)
{
    const QString window = a->window()->objectName();
    for (const ControlLayout& rowA : layoutTable()) {
        if (window != QLatin1String(rowA.window) || a->objectName() != rowA.name)
            continue;
        for (const ControlLayout& rowB : layoutTable()) {
            if (window == QLatin1String(rowB.window) && b->objectName() == rowB.name
                && !std::strcmp(rowA.container, rowB.container))
                return rowA.twips.intersected(rowB.twips);
        }
    }
    return {};
}

} // namespace

class TestLayout : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Editor> m_editor;
    // Runs look on the main window or on an About window opened over it.
    bool withWindow(const QString& window, const std::function<void(QWidget*)>& look);

private slots:
    void init();
    void cleanup();
    void captionsFit_data();
    void captionsFit();
    void siblingsApart_data();
    void siblingsApart();
    void insideTheirContainers_data();
    void insideTheirContainers();
};

void TestLayout::init()
{
    m_editor = std::make_unique<Editor>();
    QVERIFY(m_editor->start());
}

void TestLayout::cleanup()
{
    m_editor.reset();
}

bool TestLayout::withWindow(const QString& window, const std::function<void(QWidget*)>& look)
{
    if (window == QLatin1String("Form1")) {
        look(m_editor->form.get());
        return true;
    }
    return m_editor->whileAboutOpen([&](Form2* about) { look(about); });
}

void TestLayout::captionsFit_data()
{
    QTest::addColumn<int>("row");            // into the layout table
    QTest::addColumn<bool>("smallerBefore"); // the scale set below what any caption needs first

    const QList<ControlLayout>& table = layoutTable();
    for (int i = 0; i < table.size(); ++i) {
        const ControlLayout& row = table[i];
        if (row.kind == ControlKind::Page || row.kind == ControlKind::TabStrip)
            continue;
        const QString name = QStringLiteral("%1 %2 %3").arg(QLatin1String(row.window), row.name,
                                                           row.caption);
        QTest::newRow(qPrintable(name)) << i << false;
        // The About window is fitted as it opens, whatever the main window needed.
        if (std::strcmp(row.window, "Form2") == 0)
            QTest::newRow(qPrintable(name + QStringLiteral(", main window fitted smaller"))) << i << true;
    }
}

void TestLayout::captionsFit()
{
    QFETCH(int, row);
    QFETCH(bool, smallerBefore);
    const ControlLayout& place = layoutTable().at(row);
    if (smallerBefore)
        Layout::setScale(0.5);

    QStringList cut;
    QVERIFY(withWindow(QLatin1String(place.window), [&](QWidget* window) {
        if (place.kind == ControlKind::Tab) {
            auto* tabs = window->findChild<QTabBar*>(place.name);
            for (int i = 0; tabs && i < tabs->count(); ++i) {
                if (tabs->tabText(i) != place.caption)
                    continue;
                const QRect tab = tabs->tabRect(i);
                const int text = tabs->fontMetrics().horizontalAdvance(place.caption);
                if (tab.width() < text || tab.right() >= tabs->parentWidget()->width())
                    cut << QStringLiteral("tab %1 px at %2..%3 in a strip of %4")
                               .arg(text).arg(tab.left()).arg(tab.right()).arg(tabs->parentWidget()->width());
                return;
            }
            cut << QStringLiteral("no tab of this caption");
            return;
        }
        QWidget* widget = controlIn(window, place);
        if (!widget) {
            cut << QStringLiteral("no such control");
            return;
        }
        const QString caption = captionOf(place);
        const QRect room = captionRoom(widget, place.kind);
        const QFontMetrics metrics = widget->fontMetrics();
        const int width = metrics.horizontalAdvance(caption);
        if (width > room.width() || metrics.height() > room.height() + 2)
            cut << QStringLiteral("\"%1\" needs %2x%3 px, has %4x%5")
                       .arg(caption).arg(width).arg(metrics.height()).arg(room.width()).arg(room.height());
        if (!widget->rect().contains(room))
            cut << QStringLiteral("caption room outside the control");
    }));
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
}

void TestLayout::siblingsApart_data()
{
    QTest::addColumn<QString>("window");
    QTest::newRow("main window") << "Form1";
    QTest::newRow("About") << "Form2";
}

void TestLayout::siblingsApart()
{
    QFETCH(QString, window);

    QStringList over;
    int pairs = 0;
    QVERIFY(withWindow(window, [&](QWidget* top) {
        QList<QWidget*> all = top->findChildren<QWidget*>();
        for (QWidget* a : all) {
            if (a->isWindow() || a->isHidden())
                continue;
            for (QWidget* b : all) {
                if (b <= a || b->isWindow() || b->isHidden() || b->parentWidget() != a->parentWidget())
                    continue;
                ++pairs;
                const QRect both = a->geometry().intersected(b->geometry());
                if (both.isEmpty())
                    continue;
                // The pages stand in front of the tab strip, inside its pane.
                const QStringList names = {a->objectName(), b->objectName()};
                if (names.contains(QStringLiteral("Picture1")) && names.contains(QStringLiteral("TabStrip1")))
                    continue;
                // Rows 240 twips apart and 255 high share a 15-twip seam in the layout: no
                // more, give or take the rounding of each edge to whole pixels.
                const QRect seam = layoutOverlap(a, b);
                if (!seam.isEmpty() && seam.height() <= 15 && both.height() <= twips(15) + 1
                    && both.width() <= twips(seam.width()) + 1)
                    continue;
                over << QStringLiteral("%1 and %2 share %3x%4 px")
                            .arg(a->objectName(), b->objectName()).arg(both.width()).arg(both.height());
            }
        }
    }));
    QVERIFY(pairs >= 4);
    QVERIFY2(over.isEmpty(), qPrintable(over.join(QStringLiteral("; "))));
}

void TestLayout::insideTheirContainers_data()
{
    siblingsApart_data();
}

// Every control of the layout lies whole inside what holds it (a field inside
// its frame or page, a frame inside the window), so none is cut off.
void TestLayout::insideTheirContainers()
{
    QFETCH(QString, window);

    QStringList outside;
    int looked = 0;
    QVERIFY(withWindow(window, [&](QWidget* top) {
        QStringList names;
        for (const ControlLayout& row : layoutTable()) {
            if (window == QLatin1String(row.window) && row.kind != ControlKind::Tab && !names.contains(row.name))
                names << row.name;
        }
        for (const QString& name : names) {
            for (QWidget* control : top->findChildren<QWidget*>(name)) {
                QWidget* holder = control->parentWidget();
                // A world page behind the front one is parked left of the window, as the original hid them.
                if (control->isWindow() || !holder || (name == QLatin1String("Picture1") && control->x() < 0))
                    continue;
                ++looked;
                if (!holder->rect().contains(control->geometry()))
                    outside << QStringLiteral("%1 at %2,%3 %4x%5 in %6 of %7x%8")
                                   .arg(control->objectName())
                                   .arg(control->x()).arg(control->y()).arg(control->width()).arg(control->height())
                                   .arg(holder->objectName()).arg(holder->width()).arg(holder->height());
            }
        }
    }));
    QVERIFY(looked >= 5);
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join(QStringLiteral("; "))));
}

QTEST_MAIN(TestLayout)
#include "test_layout.moc"
