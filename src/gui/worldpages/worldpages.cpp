#include "worldpages/worldpages.h"

#include "layouttable.h"
#include "twips.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QStyleOptionTabWidgetFrame>
#include <QStylePainter>
#include <QTabBar>
#include <QVBoxLayout>

namespace {

constexpr int kShownLeft = 2040;
constexpr int kHiddenLeft = -20000;

} // namespace

TabStrip::TabStrip(QWidget* parent)
    : QWidget(parent), m_tabs(new QTabBar(this))
{
    setObjectName(QStringLiteral("TabStrip1"));
    m_tabs->setObjectName(QStringLiteral("TabStrip1Tabs"));
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    for (const ControlLayout& row : layoutTable()) {
        if (row.kind == ControlKind::Tab)
            m_tabs->addTab(row.caption);
    }
    m_tabs->setFocusPolicy(Qt::StrongFocus);
    // No focus proxy: with one, this pane would claim the tab row's focus too,
    // and screen readers would announce an unnamed pane instead of the tab.
    m_tabs->installEventFilter(this);
    connect(m_tabs, &QTabBar::currentChanged, this, &TabStrip::Click);
}

int TabStrip::tabCount() const
{
    return m_tabs->count();
}

int TabStrip::SelectedItem() const
{
    return m_tabs->currentIndex() + 1;
}

void TabStrip::setSelectedItem(int index)
{
    m_tabs->setCurrentIndex(index - 1);
}

void TabStrip::paintEvent(QPaintEvent*)
{
    // The pane under the tab row, drawn as the style draws a tab widget's frame.
    QStylePainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    frame.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    frame.shape = QTabBar::RoundedNorth;
    frame.tabBarSize = m_tabs->sizeHint();
    frame.rect = rect().adjusted(0, m_tabs->sizeHint().height() - frame.lineWidth, 0, 0);
    painter.drawPrimitive(QStyle::PE_FrameTabWidget, frame);
}

bool TabStrip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_tabs && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        int shift = 0;
        const Qt::KeyboardModifiers mods = key->modifiers();
        if (mods & Qt::ShiftModifier)
            shift |= 1;
        if (mods & Qt::ControlModifier)
            shift |= 2;
        if (mods & Qt::AltModifier)
            shift |= 4;
        // Shift+Tab arrives as Backtab; it is still the Tab key.
        const int code = (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) ? 9 : key->key();
        emit KeyDown(code, shift);
    }
    return QWidget::eventFilter(watched, event);
}

WorldPages::WorldPages(QWidget* window)
    : QObject(window), m_strip(new TabStrip(window))
{
    m_strip->setGeometry(twips(layoutOf("Form1", "TabStrip1").twips));
    // The strip itself never takes the focus; its tab row does, at the strip's tab index.
    m_strip->tabBar()->setProperty("TabIndex", layoutOf("Form1", "TabStrip1").tab);
    m_strip->tabBar()->setGeometry(0, 0, m_strip->width(), m_strip->tabBar()->sizeHint().height());

    for (int element = 0; element < 4; ++element) {
        auto* page = new QWidget(window);
        page->setObjectName(QStringLiteral("Picture1"));
        page->setProperty("Index", element);
        page->setAccessibleName(QStringLiteral("World %1").arg(element + 1));
        page->setGeometry(twips(layoutOf("Form1", "Picture1").twips));
        m_pages[element] = page;
    }
    for (const Field::Flag& flag : Field::flags()) {
        if (flag.world == 0)
            continue;
        auto* box = new QCheckBox(flag.caption, m_pages.at(flag.world - 1));
        box->setObjectName(flag.box);
        const ControlLayout& place = layoutOf("Form1", flag.box);
        box->setGeometry(twips(place.twips));
        box->setProperty("TabIndex", place.tab);
        m_checks.append(box);
    }
    // Element 0 frontmost, all in front of the tab strip.
    for (int element = 3; element >= 0; --element)
        m_pages[element]->raise();

    connect(m_strip, &TabStrip::Click, this, &WorldPages::TabStrip1_Click);
    connect(m_strip, &TabStrip::KeyDown, this, &WorldPages::TabStrip1_KeyDown);
    // Start switched, so Tab never reaches a box the player cannot see.
    TabStrip1_Click();
}

void WorldPages::TabStrip1_Click()
{
    const int n = m_strip->tabCount();
    for (int i = 0; i < n; ++i) {
        const int s = m_strip->SelectedItem();
        QWidget* page = m_pages[i];
        // Hidden as well as moved away: screen readers list what is visible,
        // and a page off to the left is still "showing" to them.
        if (i == s - 1) {
            page->move(twips(kShownLeft), page->y());
            page->setEnabled(true);
            page->show();
        } else {
            page->move(twips(kHiddenLeft), page->y());
            page->setEnabled(false);
            page->hide();
        }
    }
}

void WorldPages::TabStrip1_KeyDown(int keyCode, int shift)
{
    if (keyCode != 9 || shift != 2)
        return;
    const int s = m_strip->SelectedItem();
    const int n = m_strip->tabCount();
    // The tab bar reports the change itself, which runs the page switch.
    m_strip->setSelectedItem(s == n ? 1 : s + 1);
}
