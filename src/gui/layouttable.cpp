#include "layouttable.h"

#include <QFont>
#include <QFontDatabase>

#include <cstring>

namespace {

QList<ControlLayout> buildTable()
{
    using K = ControlKind;
    QList<ControlLayout> rows = {
        {"Form1", "Frame1", "Form1", K::Frame, QStringLiteral("Quibble's Stats"), {0, 0, 1815, 1935}},
        {"Form1", "txtLives", "Frame1", K::CounterBox, {}, {960, 240, 375, 285}},
        {"Form1", "Label1", "Frame1", K::Label, QStringLiteral("Lives"), {360, 240, 375, 255}},
        {"Form1", "Label2", "Frame1", K::Label, QStringLiteral("Apples"), {360, 600, 495, 255}},
        {"Form1", "txtApples", "Frame1", K::CounterBox, {}, {960, 600, 375, 285}},
        {"Form1", "Label3", "Frame1", K::Label, QStringLiteral("Boxes"), {360, 960, 495, 255}},
        {"Form1", "txtBoxes", "Frame1", K::CounterBox, {}, {960, 960, 375, 285}},
        {"Form1", "chkTiki", "Frame1", K::CheckBox, QStringLiteral("Have Tiki Man"), {120, 1560, 1575, 255}},
        {"Form1", "TabStrip1", "Form1", K::TabStrip, {}, {1920, 0, 3255, 1935}},
    };
    for (int i = 1; i <= 4; ++i)
        rows.append({"Form1", "TabStrip1Tabs", "TabStrip1", K::Tab, QStringLiteral("World %1").arg(i), {}});
    for (int element = 0; element < 4; ++element)
        rows.append({"Form1", "Picture1", "Form1", K::Page, {}, {2040, 360, 3015, 1455}});
    // The names live as long as the table: one static string per box.
    static const char* const checkNames[] = {"Check1",  "Check2",  "Check3",  "Check4",  "Check5",
                                             "Check6",  "Check7",  "Check8",  "Check9",  "Check10",
                                             "Check11", "Check12", "Check13", "Check14", "Check15",
                                             "Check16", "Check17", "Check18", "Check19", "Check20"};
    for (int level = 1; level <= 20; ++level) {
        const int row = (level - 1) % 5;
        rows.append({"Form1", checkNames[level - 1], "Picture1", K::CheckBox,
                     QStringLiteral("Level %1 Completed").arg(level),
                     {600, 240 * row, level <= 9 ? 1695 : 1815, 255}});
    }
    rows += QList<ControlLayout>{
        {"Form2", "Label1", "Form2", K::TitleLabel, QStringLiteral("Wallabrix"), {0, 0, 3375, 975}},
        {"Form2", "Frame1", "Form2", K::Frame, QStringLiteral("Programmed By"), {360, 1080, 2655, 975}},
        {"Form2", "Label2", "Frame1", K::Label, QStringLiteral("ByTeWiZaRd"), {120, 360, 2415, 255}},
        {"Form2", "Label3", "Frame1", K::Label, QStringLiteral("(bytewizard@wallabrix.example)"),
         {120, 600, 2415, 255}},
        {"Form2", "Command1", "Form2", K::Button, QStringLiteral("OK"), {2400, 2280, 855, 375}},
    };
    return rows;
}

} // namespace

const QList<ControlLayout>& layoutTable()
{
    static const QList<ControlLayout> table = buildTable();
    return table;
}

const ControlLayout& layoutOf(const char* window, const char* name)
{
    for (const ControlLayout& row : layoutTable()) {
        if (std::strcmp(row.window, window) == 0 && std::strcmp(row.name, name) == 0)
            return row;
    }
    qFatal("no control %s in the layout of %s", name, window);
}

QFont aboutTitleFont(const QFont& base)
{
    // Comic Sans MS is rare off Windows, and fontconfig's stand-in for a
    // missing face may be a calligraphic italic: take the first installed
    // face of a short list of similar hands, else the default face.
    QFont font = base;
    font.setFamily(QFont().family());
    for (const char* family : {"Comic Sans MS", "Comic Neue", "Comic Relief"}) {
        if (QFontDatabase::hasFamily(QLatin1String(family))) {
            font.setFamily(QLatin1String(family));
            break;
        }
    }
    font.setPointSizeF(15.75);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

QString widestCounterText()
{
    return QStringLiteral("255");
}
