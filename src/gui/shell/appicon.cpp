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
    // Decoded once: the application and its window both show it.
    static const QIcon icon = [] {
        initIconResources();
        QIcon made;
        for (int size : appIconSizes()) {
            // Window systems take up to 128 px for a window; decoding the
            // 256 px image, kept for the desktop's icon theme, slowed every start.
            if (size > WindowIconLargest)
                continue;
            made.addFile(QStringLiteral(":/wallabrix/wallabrix-%1.png").arg(size), QSize(size, size));
        }
        return made;
    }();
    return icon;
}
