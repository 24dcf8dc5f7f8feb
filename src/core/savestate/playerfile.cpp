// The player file's handling that is the same on every system.

#include "savestate/playerfile.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace PlayerFile {

QString newBesideName()
{
    return QStringLiteral(".wallabrix-%1.tmp").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

bool isBesideName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\.wallabrix-[0-9a-f]{8}\\.tmp$"));
    return pattern.match(name).hasMatch();
}

} // namespace PlayerFile
