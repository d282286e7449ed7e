// tirnel-demo-x11: what the demo launcher needs of the X display and no stock tool here offers.
//   tirnel-demo-x11 screenshot OUT.png   the whole screen as PNG (written beside, then renamed)
//   tirnel-demo-x11 close PID            asks the top-level windows of process PID to close, as a
//                                        window manager's close button does, so the app's own
//                                        close handling runs
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Returns the exit code for main: 0 once the finished image has its final name, 1 on any failure.
int screenshot(const char* out) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!pixbuf) {
    std::fprintf(stderr, "tirnel-demo-x11: the screen could not be read\n");
    return 1;
  }
  // The temporary name lies in the same directory as the target, so the rename stays within one
  // file system and replaces an older image in one step.
  const std::string partial = std::string(out) + ".part";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::fprintf(stderr, "tirnel-demo-x11: %s\n", error ? error->message : "the image could not be written");
    if (error) g_error_free(error);
    std::remove(partial.c_str());
    return 1;
  }
  // A reader never sees half an image.
  return std::rename(partial.c_str(), out) == 0 ? 0 : 1;
}

// Looks at the direct children of the root window and returns 0 if at least one was asked to
// close. It does not wait for the windows to go.
int close_windows_of(long pid) {
  Display* display = gdk_x11_get_default_xdisplay();
  // With True the atom is looked up but not created. If it does not exist, no window can carry the
  // property and there is nothing to search.
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  if (pid_atom == None) return 1;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 1;
  int asked = 0;
  for (unsigned int i = 0; i < count; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success)
      continue;
    // Xlib delivers format 32 items as C longs, even where a long has 64 bits, so the value is
    // read as unsigned long.
    const bool ours = data && items == 1 && format == 32 && static_cast<long>(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data) XFree(data);
    XWindowAttributes attributes;
    // Windows that are not on screen are passed over.
    if (!ours || !XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
      continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = children[i];
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window.
    XSendEvent(display, children[i], False, NoEventMask, &event);
    ++asked;
  }
  if (children) XFree(children);
  // The requests may still sit in Xlib's buffer, and the program exits right after this. XSync
  // sends them and waits until the server has handled them.
  XSync(display, False);
  return asked > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the initialization: in a Wayland session GDK could otherwise choose that
  // backend, and the X11 display used above would not be there.
  gdk_set_allowed_backends("x11");
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "tirnel-demo-x11: cannot open display\n");
    return 1;
  }
  // Checked after gdk_init_check, which may remove options of its own from argc and argv.
  if (argc == 3 && std::strcmp(argv[1], "screenshot") == 0) return screenshot(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) return close_windows_of(std::atol(argv[2]));
  std::fprintf(stderr, "usage: tirnel-demo-x11 screenshot OUT.png | close PID\n");
  return 2;
}
