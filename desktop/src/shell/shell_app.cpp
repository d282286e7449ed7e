#include "shell/shell_app.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/page_scripts.hpp"

namespace tirnel::shell {

namespace {

struct Shell {
  const AppContext* context = nullptr;
  ShellParts parts;
  std::unique_ptr<BridgeRouter> router;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* webContext = nullptr;
  bool viewGone = false;  // destroyed with the window: no answer reaches it any more
};

std::string schemeOf(const std::string& uri) {
  auto colon = uri.find(':');
  return colon == std::string::npos ? std::string() : uri.substr(0, colon + 1);
}

// The same four schemes as the click handler in kMainScript; change both lists together, or a link
// is treated differently depending on which path it takes.
bool openerScheme(const std::string& uri) {
  auto s = schemeOf(uri);
  return s == "http:" || s == "https:" || s == "mailto:" || s == "tel:";
}

void serveScheme(WebKitURISchemeRequest* request, gpointer user) {
  auto* shell = static_cast<Shell*>(user);
  auto file = shell->context->lookup_file(webkit_uri_scheme_request_get_path(request));
  if (!file) {
    // A path with no embedded file fails the load itself; the page gets a network error, not a
    // response with a 404 status.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not embedded");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the data, so WebKit can go on reading the stream after `file` has gone out
  // of scope.
  auto* bytes = g_bytes_new(file->bytes.data(), file->bytes.size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, gint64(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

static_assert(kAppOrigin == "tirnel://localhost", "the answer body checks this origin");

// An answer on its way to the page, from whichever thread settled the call.
struct Delivery {
  Shell* shell;
  std::string answer;
};

// On the main thread. The answer travels as a string argument of a function called in the bridge
// world: nothing JavaScript is kept between the message and its answer. (A reply value built in the
// message's JSCContext crashed the window: WebKit drops that shared context after ten idle seconds
// and serializes replies in whichever one is current, so an answer later than that left the old
// context's last reference, and its VM, to us.)
gboolean deliverAnswer(gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  Shell* shell = delivery->shell;
  if (shell->viewGone) return G_SOURCE_REMOVE;
  const char* uri = webkit_web_view_get_uri(shell->view);
  if (!uri || !is_app_uri(uri)) return G_SOURCE_REMOVE;
  char* text = g_utf8_make_valid(delivery->answer.data(), gssize(delivery->answer.size()));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "answer", g_variant_new_take_string(text));
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(shell->view, kAnswerBody, -1, arguments, kBridgeWorld, nullptr,
                                                 nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
  return G_SOURCE_REMOVE;
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply*, gpointer user) {
  auto* shell = static_cast<Shell*>(user);
  std::string text;
  if (jsc_value_is_string(message)) {
    char* s = jsc_value_to_string(message);
    text = s;
    g_free(s);
  }
  const char* uri = webkit_web_view_get_uri(shell->view);
  // The reply is not kept: WebKit settles the message with undefined as soon as this returns.
  shell->router->route(text, uri ? uri : "", shell->context->window().label, [shell](std::string answer) {
    g_idle_add(deliverAnswer, new Delivery{shell, std::move(answer)});
  });
  return TRUE;
}

void onViewDestroy(GtkWidget*, gpointer user) { static_cast<Shell*>(user)->viewGone = true; }

// Starts the hand-over on the shared runtime and returns at once, so the GTK thread never waits
// for the opener; the result is dropped. An address outside the opener's scope is ignored
// silently.
void openExternally(Shell* shell, const std::string& uri) {
  if (!AppContext::opener_scope_allows(uri)) return;
  // The opener and the address are coroutine parameters, not captures: the coroutine frame keeps
  // its own copies, while the lambda object is destroyed as soon as this statement ends.
  boost::asio::co_spawn(
      shell->parts.executor,
      [](std::shared_ptr<platform::UrlOpener> opener, std::string uri) -> boost::asio::awaitable<void> {
        (void)co_await opener->open(std::move(uri));
      }(shell->parts.opener, uri),
      boost::asio::detached);
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer user) {
  auto* shell = static_cast<Shell*>(user);
  // FALSE leaves responses to WebKit's default handling. This test must stay ahead of the cast
  // below, because a response decision is not a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  auto* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  bool userGesture = webkit_navigation_action_is_user_gesture(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: a user's link to another origin goes to the default application.
    if (!is_app_uri(uri) && openerScheme(uri) && userGesture) openExternally(shell, uri);
    // Reached whether or not the opener was called: a new window on an app address, or one a
    // script opens without a user gesture, simply does not appear.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_app_uri(uri)) return FALSE;
  // Subframe and top-level loads look alike here: nothing foreign is ever loaded.
  if (openerScheme(uri) && userGesture &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    openExternally(shell, uri);
  // A script redirect to an https: address ends here with nothing opened, since it is not a
  // clicked link; a real click has already been passed to the opener, and the view stays where it
  // is.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null refuses the new view, a second barrier behind the new-window branch of
// onDecidePolicy.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Blocks the GTK thread until the teardown has finished, so no events or idle replies are handled
// meanwhile. FALSE then lets GTK destroy the window, and its "destroy" signal ends gtk_main.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer user) {
  auto* shell = static_cast<Shell*>(user);
  if (shell->parts.teardown) on_close_requested(*shell->parts.teardown, std::cout, std::cerr);
  return FALSE;  // the close always proceeds
}

// Set once the window is going, so a signal after that changes nothing.
bool windowGoing = false;

void onWindowDestroyed(GtkWidget*, gpointer) { windowGoing = true; }

// SIGTERM (logging out, shutting down), SIGINT and SIGHUP close the window as its close button
// does, so the close cleanup runs, once, before the program ends.
gboolean onStopSignal(gpointer user) {
  if (!windowGoing) {
    windowGoing = true;
    gtk_window_close(GTK_WINDOW(static_cast<Shell*>(user)->window));
  }
  return G_SOURCE_CONTINUE;
}

void onWebViewClose(WebKitWebView*, gpointer user) {
  // WebDriver's "close window" arrives here: take the same road as the user's close.
  auto* shell = static_cast<Shell*>(user);
  // gtk_window_close raises delete-event, so onDelete runs; destroying the widget directly would
  // skip the teardown.
  gtk_window_close(GTK_WINDOW(shell->window));
}

gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;  // no Ctrl+wheel zoom
}

// Swallows the Ctrl zoom keys before the view's own handling sees them. "=" is listed because on
// many layouts it shares a key with "+"; other Ctrl combinations pass through.
gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_minus: case GDK_KEY_0:
    case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

// Gives the automation session the existing view instead of a new one. WebKit accepts only a view
// built with is-controlled-by-automation, which run() sets from the same flag that connects this
// handler.
WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer user) {
  return static_cast<Shell*>(user)->view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer user) {
  auto* shell = static_cast<Shell*>(user);
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context->identity().product_name.c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), shell);
}

GdkPixbuf* iconPixbuf(const AppContext& context) {
  // g_bytes_new_static does not copy, so the context's icon data must outlive the pixbuf. It must
  // hold kIconSize rows of kIconSize * 4 bytes: red, green, blue and alpha at 8 bits each.
  auto* bytes = g_bytes_new_static(context.icon().data(), context.icon().size());
  auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

Result<> ensurePrivateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", dir, ec.message()));
  // Also applied to a folder that already existed, so wider permissions are narrowed to the owner
  // at each start. Parent folders are left as they are.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(fmt::format("cannot protect {}: {}", dir, std::strerror(errno)));
  return {};
}

}  // namespace

std::string data_directory(const AppContext& context) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  // Only an absolute path counts: XDG_DATA_HOME set to "data" is ignored and HOME is used. With
  // HOME unset or empty too, the base becomes /tmp/.local/share.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share";
  }
  return base + "/" + context.identity().identifier;
}

int run(const std::function<AppContext()>& build, ShellParts parts, int argc, char** argv) {
  auto outcome = build_context_on_startup_thread(build);
  if (!outcome.context) return outcome.exit_code;
  const AppContext& context = *outcome.context;

  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "error while running the application: cannot open display" << std::endl;
    return kFatalExitCode;
  }
  std::string dataDir = data_directory(context);
  if (auto r = ensurePrivateDir(dataDir); !r) {
    std::cerr << "error while running the application: " << r.error().message() << std::endl;
    return kFatalExitCode;
  }

  Shell shell;
  shell.context = &context;
  shell.parts = std::move(parts);
  shell.router =
      std::make_unique<BridgeRouter>(context, shell.parts.forward, shell.parts.opener, shell.parts.executor);

  std::string cacheDir = dataDir + "/cache";
  auto* dataManager = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(), "base-cache-directory",
                                                      cacheDir.c_str(), nullptr);
  shell.webContext = webkit_web_context_new_with_website_data_manager(dataManager);
  g_object_unref(dataManager);
  webkit_web_context_register_uri_scheme(shell.webContext, std::string(kAppScheme).c_str(), serveScheme, &shell,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(shell.webContext),
                                                        std::string(kAppScheme).c_str());
  if (shell.parts.automation) {
    webkit_web_context_set_automation_allowed(shell.webContext, TRUE);
    g_signal_connect(shell.webContext, "automation-started", G_CALLBACK(onAutomationStarted), &shell);
  }

  auto* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"tirnel://localhost/*", nullptr};
  auto* world = webkit_user_script_new_for_world(kWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow,
                                                 nullptr);
  auto* main = webkit_user_script_new(kMainScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, world);
  webkit_user_content_manager_add_script(ucm, main);
  webkit_user_script_unref(world);
  webkit_user_script_unref(main);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tirnel", kBridgeWorld);
  g_signal_connect(ucm, "script-message-with-reply-received::tirnel", G_CALLBACK(onScriptMessage), &shell);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.webContext,
                                            "user-content-manager", ucm, "is-controlled-by-automation",
                                            shell.parts.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  auto* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Compositing without a GPU redraws the whole window on the CPU for each frame of the pulse.
  if (!has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(onDecidePolicy), &shell);
  g_signal_connect(shell.view, "create", G_CALLBACK(onCreate), &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(onWebViewClose), &shell);
  g_signal_connect(shell.view, "scroll-event", G_CALLBACK(onScroll), &shell);
  g_signal_connect(shell.view, "key-press-event", G_CALLBACK(onKey), &shell);
  g_signal_connect(shell.view, "destroy", G_CALLBACK(onViewDestroy), &shell);

  const auto& w = context.window();
  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shell.window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell.window), w.width, w.height);
  // Not resizable: GTK then pins min = max = the inner size, which keeps it inside 360–480 × 600–900.
  gtk_window_set_resizable(GTK_WINDOW(shell.window), w.resizable ? TRUE : FALSE);
  if (auto* icon = iconPixbuf(context)) {
    gtk_window_set_icon(GTK_WINDOW(shell.window), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(onDelete), &shell);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(onWindowDestroyed), nullptr);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(shell.view, fmt::format("{}/{}", kAppOrigin, w.url).c_str());
  gtk_widget_show_all(shell.window);
  std::vector<guint> signalSources;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signalSources.push_back(g_unix_signal_add(sig, onStopSignal, &shell));
  gtk_main();
  for (guint source : signalSources) g_source_remove(source);
  g_object_unref(shell.webContext);
  return 0;
}

}  // namespace tirnel::shell
