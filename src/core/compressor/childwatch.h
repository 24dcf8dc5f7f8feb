#pragma once

// Each system's part of one compressor run, behind one face: what the child
// is set up with before it starts, how it is asked and made to stop, and
// what is left of it ended once it has. gzip_linux.cpp and gzip_win.cpp
// hold the two; the run itself (gzip.cpp) is the same everywhere.

#include "compressor/gzip.h"

#include <memory>

class QProcess;

namespace Disk {
class Folder;
}

namespace GZIP {

class ChildWatch
{
public:
    // Before the start: sets the child up to start in folder (the folder
    // held, not where its path leads by then), to stay under OutputCeiling (or
    // the user's own lower limit, put in result->sizeLimit), to die with the
    // editor, and to take whatever it starts along when it ends. folder
    // outlives the watch.
    ChildWatch(QProcess& process, const Disk::Folder& folder, RunResult* result);
    ~ChildWatch();
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    // Asks the run to end, so gzip can remove its partial output.
    void askToStop();
    // Ends it, and whatever it started, at once.
    void forceStop();
    // After the child has ended: nothing it started lives on; fills in
    // result->hitCeiling and sizeSignalled, and gives the error output the
    // system's line ends.
    void finish(RunResult* result);

private:
    struct System;
    std::unique_ptr<System> m_system;
};

} // namespace GZIP
