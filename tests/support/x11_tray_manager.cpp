#include "support/x11_tray_manager.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vorn::test {

namespace {
constexpr uint32_t request_dock = 0;  // SYSTEM_TRAY_REQUEST_DOCK
}

x11_tray_manager::x11_tray_manager() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    connection_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    selection_ = atom(("_NET_SYSTEM_TRAY_S" + std::to_string(screen_number)).c_str());
    manager_ = atom("MANAGER");
    opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
}

x11_tray_manager::~x11_tray_manager() {
    if (!connection_) return;
    stop();
    xcb_disconnect(connection_);
}

xcb_atom_t x11_tray_manager::atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
}

bool x11_tray_manager::start() {
    if (!connection_ || window_ != XCB_NONE) return false;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(connection_, window_, selection_, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
    const bool ours = owner && owner->owner == window_;
    std::free(owner);
    if (!ours) {
        stop();
        return false;
    }
    // What every tray manager sends once it holds the selection.
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = root_;
    m.type = manager_;
    m.data.data32[0] = XCB_CURRENT_TIME;
    m.data.data32[1] = selection_;
    m.data.data32[2] = window_;
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    xcb_flush(connection_);
    return true;
}

void x11_tray_manager::stop() {
    if (!connection_ || window_ == XCB_NONE) return;
    xcb_destroy_window(connection_, window_);
    window_ = XCB_NONE;
    xcb_flush(connection_);
}

std::vector<uint32_t> x11_tray_manager::dock_requests() {
    if (!connection_) return docked_;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (m->type == opcode_ && m->format == 32 && m->data.data32[1] == request_dock) {
                docked_.push_back(m->data.data32[2]);
            }
        }
        std::free(event);
    }
    return docked_;
}

}  // namespace vorn::test
