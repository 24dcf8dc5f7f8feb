#include "layouttable.h"

#include "savestate/fieldlayout.h"

#include <QFont>
#include <QFontDatabase>

#include <cstring>

namespace {

QList<ControlLayout> buildTable()
{
    using K = ControlKind;
    QList<ControlLayout> rows = {
        {"Form1", QStringLiteral("Frame1"), "Form1", K::Frame, QStringLiteral("Quibble's Stats"), {0, 0, 1815, 1935}, 0},
    };
    for (const Field::Counter& counter : Field::counters) {
        rows.append({"Form1", QLatin1String(counter.box), "Frame1", K::CounterBox, {}, counter.boxPlace.twips,
                     counter.boxPlace.tab});
        rows.append({"Form1", QLatin1String(counter.label), "Frame1", K::Label, QLatin1String(counter.name),
                     counter.labelPlace.twips, counter.labelPlace.tab});
    }
    const auto flagRows = [&rows](bool onPages) {
        for (const Field::Flag& flag : Field::flags()) {
            if ((flag.world > 0) == onPages)
                rows.append({"Form1", flag.box, onPages ? "Picture1" : "Frame1", ControlKind::CheckBox, flag.caption,
                             flag.place.twips, flag.place.tab});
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

const ControlLayout& layoutOf(const char* window, const char* name)
{
    for (const ControlLayout& row : layoutTable()) {
        if (std::strcmp(row.window, window) == 0 && row.name == QLatin1String(name))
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
