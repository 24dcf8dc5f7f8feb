// Starts a program and prints the milliseconds from its exec to the first
// Expose of its top-level window: the moment the window is on the screen,
// as the player sees it. Listening to the X server costs no polling.
// Usage: startwatch PROGRAM [ARG...]   (needs a window manager that reparents)

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: startwatch PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("startwatch: no display\n", stderr);
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    // The window manager reparents each new client window from the root into its frame.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    double elapsed = -1;
    while (elapsed < 0) {
        XEvent event;
        XNextEvent(display, &event);
        bool shown = event.type == Expose;
        if (event.type == ReparentNotify && event.xreparent.parent != root) {
            XSelectInput(display, event.xreparent.window, ExposureMask);
            // Mapped before the selection took: its first Expose went by unseen.
            XWindowAttributes attributes;
            shown = XGetWindowAttributes(display, event.xreparent.window, &attributes)
                && attributes.map_state == IsViewable;
        }
        if (shown)
            elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("%.2f\n", elapsed);
    std::fflush(stdout);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    return 0;
}
