#include "layouttable.h"

#include "savestate/fieldlayout.h"

#include <QFont>
#include <QFontDatabase>

#include <cstring>

namespace {

// Where Form1 shows a field, found by the object name of its box or label
// (Field::counters, Field::flags()): twips of its container, and its tab
// index. Equal tab indices keep the order the controls are built in, so a
// new control can take the index of the one it follows.
struct Place
{
    const char* name;
    QRect twips;
    int tab;
};
const Place kFieldPlaces[] = {
    {"txtLives", {960, 240, 375, 285}, 1},  {"Label1", {360, 240, 375, 255}, 2},
    {"txtApples", {960, 600, 375, 285}, 4}, {"Label2", {360, 600, 495, 255}, 3},
    {"txtBoxes", {960, 960, 375, 285}, 6},  {"Label3", {360, 960, 495, 255}, 5},
    {"chkTiki", {120, 1560, 1575, 255}, 7},
};

Place placeOf(const QString& name)
{
    for (const Place& place : kFieldPlaces) {
        if (name == QLatin1String(place.name))
            return place;
    }
    // Check1 to Check20, five to a world page: the focus runs down worlds 1
    // and 4 and up 2 and 3.
    bool numbered = false;
    const int n = name.startsWith(QLatin1String("Check")) ? name.mid(5).toInt(&numbered) : 0;
    if (!numbered || n < 1 || n > Field::LevelCount)
        qFatal("no place in the window for the field %s", qPrintable(name));
    const int world = (n - 1) / 5;
    const int row = (n - 1) % 5;
    const bool upward = world == 1 || world == 2;
    return {"", {600, 240 * row, n <= 9 ? 1695 : 1815, 255}, 10 + 6 * world + (upward ? 4 - row : row)};
}

QList<ControlLayout> buildTable()
{
    using K = ControlKind;
    QList<ControlLayout> rows = {
        {"Form1", QStringLiteral("Frame1"), "Form1", K::Frame, QStringLiteral("Quibble's Stats"), {0, 0, 1815, 1935}, 0},
    };
    for (const Field::Counter& counter : Field::counters) {
        const Place box = placeOf(QLatin1String(counter.box));
        const Place label = placeOf(QLatin1String(counter.label));
        rows.append({"Form1", QLatin1String(counter.box), "Frame1", K::CounterBox, {}, box.twips, box.tab});
        rows.append({"Form1", QLatin1String(counter.label), "Frame1", K::Label, QLatin1String(counter.name),
                     label.twips, label.tab});
    }
    const auto flagRows = [&rows](bool onPages) {
        for (const Field::Flag& flag : Field::flags()) {
            const Place place = placeOf(flag.box);
            if ((flag.world > 0) == onPages)
                rows.append({"Form1", flag.box, onPages ? "Picture1" : "Frame1", ControlKind::CheckBox, flag.caption,
                             place.twips, place.tab});
        }
    };
    flagRows(false);
    rows.append({"Form1", QStringLiteral("TabStrip1"), "Form1", K::TabStrip, {}, {1920, 0, 3255, 1935}, 8});
    for (int i = 1; i <= 4; ++i)
        rows.append({"Form1", QStringLiteral("TabStrip1Tabs"), "TabStrip1", K::Tab, QStringLiteral("World %1").arg(i), {}});
    for (int element = 0; element < 4; ++element)
        rows.append({"Form1", QStringLiteral("Picture1"), "Form1", K::Page, {}, {2040, 360, 3015, 1455}, 9 + 6 * element});
    flagRows(true);
    rows += QList<ControlLayout>{
        {"Form2", QStringLiteral("Label1"), "Form2", K::TitleLabel, QStringLiteral("Wallabrix"), {0, 0, 3375, 975}, 0},
        {"Form2", QStringLiteral("Frame1"), "Form2", K::Frame, QStringLiteral("Programmed By"), {360, 1080, 2655, 975}, 1},
        {"Form2", QStringLiteral("Label2"), "Frame1", K::Label, QStringLiteral("ByTeWiZaRd"), {120, 360, 2415, 255}, 2},
        {"Form2", QStringLiteral("Label3"), "Frame1", K::Label, QStringLiteral("(bytewizard@wallabrix.example)"),
         {120, 600, 2415, 255}, 3},
        {"Form2", QStringLiteral("Command1"), "Form2", K::Button, QStringLiteral("OK"), {2400, 2280, 855, 375}, 4},
    };
    return rows;
}

} // namespace

const QList<ControlLayout>& layoutTable()
{
    static const QList<ControlLayout> table = buildTable();
    return table;
}

const ControlLayout& layoutOf(const char* window, const QString& name)
{
    for (const ControlLayout& row : layoutTable()) {
        if (std::strcmp(row.window, window) == 0 && row.name == name)
            return row;
    }
    qFatal("no control %s in the layout of %s", qPrintable(name), window);
}

const ControlLayout& layoutOf(const char* window, const char* name)
{
    return layoutOf(window, QLatin1String(name));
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
