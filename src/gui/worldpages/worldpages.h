#pragma once

#include "savestate/fieldlayout.h"

#include <QWidget>

#include <array>

class QCheckBox;
class QTabBar;

// The tab strip: a row of world tabs over a framed pane. The pages are not its
// children; they lie in front of it in the main window.
class TabStrip : public QWidget
{
    Q_OBJECT
public:
    explicit TabStrip(QWidget* parent = nullptr);

    QTabBar* tabBar() const { return m_tabs; }
    int tabCount() const;
    int SelectedItem() const;            // 1-based index of the selected tab
    void setSelectedItem(int index);     // 1-based

signals:
    void Click();
    // Ctrl+Tab and the like, while the tab row has the keyboard focus.
    void KeyDown(int keyCode, int shift);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTabBar* m_tabs;
};

// The four world pages of five level boxes each, switched by the tab strip.
class WorldPages : public QObject
{
    Q_OBJECT
public:
    // Builds the tab strip and the pages as children of window.
    explicit WorldPages(QWidget* window);

    TabStrip* TabStrip1() const { return m_strip; }
    QWidget* Picture1(int element) const { return m_pages.at(element); }
    // The boxes of the flags on the world pages, in the order of Field::flags:
    // Check1 to Check20, so Check(level) for level 1..20.
    QCheckBox* Check(int n) const { return m_checks.at(n - 1); }

public slots:
    void TabStrip1_Click();
    void TabStrip1_KeyDown(int keyCode, int shift);

private:
    TabStrip* m_strip;
    std::array<QWidget*, 4> m_pages{};
    QList<QCheckBox*> m_checks;
};
