#pragma once

#include <QString>

// Takes a mount namespace of this process's own, its mounts private, so that
// whatever the test mounts vanishes with the process and is seen by nothing
// else. Call it from main, before any thread starts: unshare refuses a
// process with threads. Returns why it cannot be had, or an empty string.
QString takeOwnMountNamespace();
