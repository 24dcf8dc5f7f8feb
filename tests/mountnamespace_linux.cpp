/*
 * Gives the process its own mount namespace in three steps, stopping at the first that fails: it
 * needs effective root, unshares the namespace, then makes every mount under "/" recursively
 * private, so later mounts do not propagate out. An empty string means success.
 */
#include "mountnamespace.h"

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

QString takeOwnMountNamespace()
{
    if (::geteuid() != 0)
        return QStringLiteral("mounting needs root");
    if (::unshare(CLONE_NEWNS) != 0)
        return QStringLiteral("no mount namespace of our own can be had here (unshare: %1)")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    // In a chroot whose root is no mount point, "/" cannot be made private.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // errno is saved before strerror and the QString calls can change it.
        const int cause = errno;
        return QStringLiteral("the mounts cannot be made private to this test (making \"/\" private: %1%2)")
            .arg(QString::fromLocal8Bit(std::strerror(cause)),
                 cause == EINVAL ? QStringLiteral("; \"/\" is not a mount point, as in a chroot") : QString());
    }
    return {};
}
