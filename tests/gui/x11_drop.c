/* Drops files onto a window the way a file manager does, through the XDND
 * protocol (version 5): enter, position, status, drop, the selection request
 * for text/uri-list, finished.
 * Usage: x11_drop WINDOW-ID X Y PATH...  (X, Y in window pixels)
 * Each path is sent as a file:// URI with every byte outside the unreserved
 * set percent-encoded, so names that are not UTF-8 arrive unchanged. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

/* Shared by every helper: send_message always addresses target and names source in data.l[0], so
   main sets all three before the first message. */
static Display* d;
static Window source, target;

/* Builds a format-32 XDND client message with the source window in l[0] and l1 to l4 in l[1] to
   l[4], then flushes at once because the caller next waits for the target's answer. */
static void send_message(Atom type, long l1, long l2, long l3, long l4) {
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)source;
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &ev);
    XFlush(d);
}

/* The next event, or 0 when none comes before the deadline. */
static int next_event(XEvent* ev, time_t deadline) {
    /* Polls the connection's socket in 100 ms slices instead of blocking in XNextEvent, so the
       deadline is checked about ten times a second; time() counts whole seconds, so the wait can
       run up to a second past it. */
    while (!XPending(d)) {
        if (time(NULL) > deadline) return 0;
        int fd = ConnectionNumber(d);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv = {0, 100000};
        select(fd + 1, &set, NULL, NULL, &tv);
    }
    XNextEvent(d, ev);
    return 1;
}

static char* uri_list(int n, char** paths) {
    size_t cap = 16;
    for (int i = 0; i < n; ++i) cap += 8 + 3 * strlen(paths[i]) + 2;
    char* out = malloc(cap);
    char* p = out;
    for (int i = 0; i < n; ++i) {
        p += sprintf(p, "file://");
        for (const unsigned char* c = (const unsigned char*)paths[i]; *c; ++c) {
            /* Letters, digits, "-._~" and '/' are copied as they are; any other byte, including
               each byte of 0x80 and above, becomes %XX in upper-case hex, so a space becomes %20. */
            if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                strchr("-._~/", *c))
                *p++ = (char)*c;
            else
                p += sprintf(p, "%%%02X", *c);
        }
        *p++ = '\r';
        *p++ = '\n';
    }
    *p = '\0';
    return out;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: x11_drop WINDOW-ID X Y PATH...\n");
        return 2;
    }
    target = (Window)strtoul(argv[1], NULL, 0);
    int x = atoi(argv[2]), y = atoi(argv[3]);
    d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "x11_drop: no display\n");
        return 1;
    }
    Window root = DefaultRootWindow(d);
    /* The 1x1 window is never mapped: it only names the sender and owns the selection. */
    source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    Atom aware = XInternAtom(d, "XdndAware", False);
    Atom enter = XInternAtom(d, "XdndEnter", False);
    Atom position = XInternAtom(d, "XdndPosition", False);
    Atom status = XInternAtom(d, "XdndStatus", False);
    Atom drop = XInternAtom(d, "XdndDrop", False);
    Atom finished = XInternAtom(d, "XdndFinished", False);
    Atom selection = XInternAtom(d, "XdndSelection", False);
    Atom copy = XInternAtom(d, "XdndActionCopy", False);
    Atom uris = XInternAtom(d, "text/uri-list", False);

    Atom type;
    int format;
    unsigned long count, rest;
    unsigned char* prop = NULL;
    if (XGetWindowProperty(d, target, aware, 0, 1, False, AnyPropertyType, &type, &format, &count,
                           &rest, &prop) != Success ||
        !prop || count < 1) {
        fprintf(stderr, "x11_drop: the window does not accept drops\n");
        return 1;
    }
    /* The target's first XdndAware value is the highest version it speaks; this tool speaks at
       most 5, so a higher value is lowered to 5. */
    long version = *(long*)prop;
    XFree(prop);
    if (version > 5) version = 5;

    char* list = uri_list(argc - 4, argv + 4);
    XSetSelectionOwner(d, selection, source, CurrentTime);
    int rx = 0, ry = 0;
    Window child;
    /* XdndPosition carries root coordinates, so the window pixel X, Y are translated first; x goes
       in the high 16 bits of l[2] and y in the low 16. */
    XTranslateCoordinates(d, target, root, x, y, &rx, &ry, &child);

    /* Version in the top byte of l[1]; bit 0 is clear, so the target reads the offered types from
       l[2] to l[4], here text/uri-list alone. */
    send_message(enter, version << 24, (long)uris, None, None);
    send_message(position, 0, ((long)rx << 16) | (ry & 0xFFFF), CurrentTime, (long)copy);
    time_t deadline = time(NULL) + 15;
    int dropped = 0, done = 0;
    XEvent ev;
    while (!done && next_event(&ev, deadline)) {
        /* Bit 0 of l[1] in XdndStatus says whether the target accepts; only the first status leads
           to the drop, and later ones are ignored. */
        if (ev.type == ClientMessage && ev.xclient.message_type == status && !dropped) {
            if (!(ev.xclient.data.l[1] & 1)) {
                fprintf(stderr, "x11_drop: the window refused the drop\n");
                return 1;
            }
            send_message(drop, 0, CurrentTime, 0, 0);
            dropped = 1;
        } else if (ev.type == SelectionRequest) {
            XSelectionRequestEvent* r = &ev.xselectionrequest;
            XEvent reply;
            memset(&reply, 0, sizeof reply);
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = r->requestor;
            reply.xselection.selection = r->selection;
            reply.xselection.target = r->target;
            reply.xselection.time = r->time;
            reply.xselection.property = None;
            /* Any other requested type gets a reply with property None, which refuses that
               conversion. */
            if (r->target == uris) {
                XChangeProperty(d, r->requestor, r->property, uris, 8, PropModeReplace,
                                (unsigned char*)list, (int)strlen(list));
                reply.xselection.property = r->property;
            }
            XSendEvent(d, r->requestor, False, NoEventMask, &reply);
            XFlush(d);
        } else if (ev.type == ClientMessage && ev.xclient.message_type == finished) {
            done = 1;
        }
    }
    free(list);
    XDestroyWindow(d, source);
    XCloseDisplay(d);
    /* Reached when 15 seconds pass without XdndFinished, whether or not a status or selection
       request came. */
    if (!done) {
        fprintf(stderr, "x11_drop: no answer from the window\n");
        return 1;
    }
    return 0;
}
