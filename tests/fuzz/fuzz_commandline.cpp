// Any command line, its arguments split at NUL bytes: parsing never crashes,
// and what it decides is one of its six answers with the matching status.

#include "shell/commandline.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QStringList arguments{QStringLiteral("wallabrix")};
    for (const QByteArray& part : QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\0'))
        arguments << QString::fromUtf8(part);
    const CommandLine line = parseCommandLine(arguments);
    const bool error = line.action == CommandLine::Action::Error;
    if (line.exitStatus() != (error ? 2 : 0))
        std::abort();
    // A file is named only to a run or a listing of its versions, and a run prints nothing.
    const bool names = line.action == CommandLine::Action::Versions || line.action == CommandLine::Action::Restore;
    if (!line.file.isEmpty() && line.action != CommandLine::Action::Run && !names)
        std::abort();
    if (names && line.file.isEmpty())
        std::abort();
    if ((line.action == CommandLine::Action::Restore) != (line.version > 0))
        std::abort();
    if (line.action == CommandLine::Action::Run && !line.output.isEmpty())
        std::abort();
    return 0;
}
