#include "console.h"

#include <cstdio>

QStringList systemArguments(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

void printText(const QString& text, bool toError)
{
    std::FILE* stream = toError ? stderr : stdout;
    // A console that cannot be written to has nobody left to tell.
    (void)std::fputs(text.toLocal8Bit().constData(), stream);
    (void)std::fflush(stream);
}
