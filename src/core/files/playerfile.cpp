// The player file's handling that is the same on every system.

#include "files/playerfile.h"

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

Handle::Outcome Handle::readyToReplace(const std::function<bool(QString*)>& beforeReplace, QString* reason) const
{
    if (!beforeReplace(reason))
        return Outcome::Failed;
    bool couldNotLook = false;
    if (const QString changed = whyChanged(&couldNotLook); !changed.isEmpty()) {
        *reason = changed;
        return couldNotLook ? Outcome::Failed : Outcome::Changed;
    }
    // The file would land where the player no longer finds it.
    if (const QString moved = whyFolderMoved(); !moved.isEmpty()) {
        *reason = moved;
        return Outcome::Failed;
    }
    return Outcome::Replaced;
}

} // namespace PlayerFile
