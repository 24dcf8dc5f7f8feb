#pragma once

#include <QString>
#include <QStringList>

// The command line as the system holds it, the program's name first. On
// Windows that is the wide command line: every name the system can hold
// reaches the program whole, whatever the code page.
QStringList systemArguments(int argc, char** argv);

// Writes text to standard output, or standard error when toError, before any
// window exists (--help, --version, a refused command line). A window program
// on Windows has no console of its own: it writes to the console of whatever
// started it, or to the file or pipe its stream was sent to.
void printText(const QString& text, bool toError);
