#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/env.h"
#include "lib/spawn.h"

namespace quarlo::test {
namespace {

template <class R>
struct Freed {
  R* r;
  ~Freed() { std::free(r); }
  R* operator->() const { return r; }
  explicit operator bool() const { return r != nullptr; }
};

}  // namespace

Xvfb::Xvfb() {
  if (!find_program("Xvfb", env_get("PATH").value_or("/usr/bin:/bin"))) {
    why_ = "Xvfb is not installed (Debian package xvfb)";
    return;
  }
  auto xvfb = spawn_announcing({"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0", "1920x1200x24"});
  pid_ = xvfb.pid;
  if (xvfb.line.empty()) {
    why_ = xvfb.why;
    return;
  }
  display_ = ":" + xvfb.line;
  xcb_auth_info_t none{};
  int screen = 0;
  conn_ = xcb_connect_to_display_with_auth_info(display_.c_str(), &none, &screen);
  if (!conn_ || xcb_connection_has_error(conn_)) {
    why_ = "cannot connect to Xvfb on " + display_;
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
    return;
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
}

Xvfb::~Xvfb() {
  for (pid_t c : clients_) {
    ::kill(c, SIGKILL);
    (void)wait_exit_status(c);
  }
  if (conn_) xcb_disconnect(conn_);
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);  // a test may have stopped it
    ::kill(pid_, SIGTERM);
    (void)wait_exit_status(pid_);
  }
}

void Xvfb::sync() {
  // A round trip: everything sent before has been handled by the server.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

std::uint32_t Xvfb::atom(const std::string& name) {
  Freed<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
      nullptr)};
  return r ? r->atom : 0;
}

void Xvfb::wait_viewable(std::uint32_t window) {
  EXPECT_TRUE(wait_until([&] {
    Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(
        conn_, xcb_get_window_attributes(conn_, window), nullptr)};
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  }));
}

std::uint32_t Xvfb::make_window(int x, int y, int width, int height, std::uint32_t rgb,
                                const std::string& instance, const std::string& cls,
                                const std::string& title) {
  const std::uint32_t w = xcb_generate_id(conn_);
  // Depth 24 true colour: the pixel value is the colour.
  const std::uint32_t values[] = {rgb, 1};  // background, override-redirect
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  std::string klass = instance + std::string(1, '\0') + cls + std::string(1, '\0');
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(klass.size()), klass.data());
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  xcb_map_window(conn_, w);
  xcb_flush(conn_);
  wait_viewable(w);
  return w;
}

void Xvfb::unmap(std::uint32_t window) {
  xcb_unmap_window(conn_, window);
  xcb_flush(conn_);
  EXPECT_TRUE(wait_until([&] {
    Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(
        conn_, xcb_get_window_attributes(conn_, window), nullptr)};
    return a && a->map_state == XCB_MAP_STATE_UNMAPPED;
  }));
}

void Xvfb::send_delete_window(std::uint32_t window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  sync();
}

void Xvfb::destroy_window(std::uint32_t window) {
  xcb_destroy_window(conn_, window);
  sync();
}

void Xvfb::set_windows_property(std::uint32_t window, const std::string& name,
                                const std::vector<std::uint32_t>& windows) {
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, atom(name), XCB_ATOM_WINDOW, 32,
                      static_cast<std::uint32_t>(windows.size()), windows.data());
  sync();
}

void Xvfb::set_window_type(std::uint32_t window, const std::string& type_atom) {
  const std::uint32_t type = atom(type_atom);
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"),
                      XCB_ATOM_ATOM, 32, 1, &type);
  sync();
}

std::vector<Xvfb::Shown> Xvfb::viewable_windows() {
  std::vector<Shown> out;
  Freed<xcb_query_tree_reply_t> t{xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr)};
  if (!t) return out;
  const xcb_window_t* kids = xcb_query_tree_children(t.r);
  for (int i = 0; i < xcb_query_tree_children_length(t.r); ++i) {
    Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(
        conn_, xcb_get_window_attributes(conn_, kids[i]), nullptr)};
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    Freed<xcb_get_property_reply_t> name{xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, kids[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr)};
    Shown s;
    s.window = kids[i];
    if (name) s.name.assign(static_cast<const char*>(xcb_get_property_value(name.r)),
                            static_cast<std::size_t>(xcb_get_property_value_length(name.r)));
    out.push_back(std::move(s));
  }
  return out;
}

std::uint32_t Xvfb::xmessage(const std::string& text) {
  // The windows there before, to find the new one.
  auto children = [&] {
    std::vector<std::uint32_t> out;
    Freed<xcb_query_tree_reply_t> t{xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr)};
    if (!t) return out;
    const xcb_window_t* kids = xcb_query_tree_children(t.r);
    out.assign(kids, kids + xcb_query_tree_children_length(t.r));
    return out;
  };
  const auto before = children();
  SpawnOptions o;
  o.argv = {"xmessage", text};
  auto env = env_snapshot();
  env["DISPLAY"] = display_;
  o.env = env;
  o.stdin_fd = kDevNull;
  o.stdout_fd = kDevNull;
  o.stderr_fd = kDevNull;
  auto pid = spawn_process(o);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error());
  if (!pid) return 0;
  clients_.push_back(*pid);
  std::uint32_t found = 0;
  EXPECT_TRUE(wait_until([&] {
    for (auto w : children())
      if (std::find(before.begin(), before.end(), w) == before.end()) {
        Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(
            conn_, xcb_get_window_attributes(conn_, w), nullptr)};
        if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) found = w;
      }
    return found != 0;
  }));
  return found;
}

}  // namespace quarlo::test
