#include "shell/appicon.h"

#include <QString>

// Outside any namespace, as Qt requires. The images are in this static
// library, so the linker keeps them only when something refers to them.
static void initIconResources()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    Q_INIT_RESOURCE(icons);
}

QList<int> appIconSizes()
{
    return {16, 22, 24, 32, 48, 64, 128, 256};
}

QIcon appIcon()
{
    initIconResources();
    QIcon icon;
    for (int size : appIconSizes())
        icon.addFile(QStringLiteral(":/wallabrix/wallabrix-%1.png").arg(size), QSize(size, size));
    return icon;
}
