// The player file's handling that is the same on every system.

#include "files/playerfile.h"

#include <QFileInfo>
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

bool Handle::checkName(const QString& path, QString* reason)
{
    if (path.contains(QChar(QChar::ReplacementCharacter))) {
        // The bytes of such a name are lost in decoding; it could only ever
        // be taken for another file's name.
        *reason = QStringLiteral("its name is not valid UTF-8 text, which Wallabrix cannot handle; "
                                 "rename the file and open it again");
        return false;
    }
    const QFileInfo info(path);
    // A link the system will not follow is looked at by the open itself.
    const bool keptLink = !kFollowsLinks && info.isSymLink();
    if (path.isEmpty() || (!info.exists() && !keptLink)) {
        *reason = QStringLiteral("the file does not exist");
        return false;
    }
    if (info.isDir() && !keptLink) {
        *reason = QStringLiteral("it is a folder, not a save state");
        return false;
    }
    if (!info.isFile() && !keptLink) {
        *reason = QStringLiteral("it is not an ordinary file");
        return false;
    }
    return true;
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
