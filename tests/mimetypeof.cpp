// Prints the type Qt's MIME database gives a file, and whether it is a gzip
// file to Qt, the way the open dialog and file managers built on Qt see it.

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: mimetypeof FILE\n";
        return 2;
    }
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromLocal8Bit(argv[1]));
    QTextStream(stdout) << type.name() << (type.inherits(QStringLiteral("application/gzip")) ? " gzip" : "") << '\n';
    return 0;
}
