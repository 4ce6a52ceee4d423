// Times programs from their start to their window on screen, seen from outside through the X
// server, so the programs need no hook for it. Before each start we listen on the root window for
// new top-level windows and put a Damage watch on each one as it is created. "Shown" is when the
// window with the expected title is mapped; "drawn" is when the program first draws into it after
// that, i.e. its first frame. Then the program gets SIGTERM and is waited for.
//
//   startup_bench [--runs N] [--warmup N] [--timeout-ms T] [--settle-s S] [--child-output]
//                 LABEL TITLE PROGRAM [LABEL TITLE PROGRAM ...]
//
// At each first frame the shared libraries the program has mapped are counted. With --settle-s,
// one more start of each program is left running S seconds after its first frame, and then its
// resident memory is read from /proc: the whole and the share of each library, largest first.
//
// Runs alternate between the programs (forward and backward by turns, so none always goes first)
// and the figures of the first are compared with those of the last. Needs DISPLAY to name a
// running X server with the DAMAGE extension (Xvfb has it) and no other client creating windows.
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

struct program {
    std::string label;
    std::string title;
    std::string path;
    std::vector<double> shown_ms;
    std::vector<double> drawn_ms;
    std::vector<double> libraries;
    int failures = 0;
};

struct options {
    int runs = 20;
    int warmup = 1;
    int timeout_ms = 20000;
    int settle_s = 0;
    bool child_output = false;
    std::vector<program> programs;
};

struct connection_closer {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using connection_ptr = std::unique_ptr<xcb_connection_t, connection_closer>;

template <typename Reply>
using reply_ptr = std::unique_ptr<Reply, decltype(&std::free)>;

struct x_session {
    connection_ptr connection;
    xcb_window_t root = 0;
    std::uint8_t damage_event = 0;
    xcb_atom_t net_wm_name = 0;
    xcb_atom_t utf8_string = 0;
};

// What we saw of one top-level window during one start.
struct window_seen {
    std::optional<clock_type::time_point> mapped;
    std::optional<clock_type::time_point> drawn;
    bool is_target = false;
};

// Resident memory of a settled process, in KiB: the whole and each mapped file's share.
struct memory_figures {
    long rss_kib = 0;
    std::vector<std::pair<long, std::string>> by_file;  // largest first
};

struct run_result {
    std::optional<double> shown_ms;
    std::optional<double> drawn_ms;
    std::optional<std::size_t> libraries;
    std::optional<memory_figures> memory;
    std::string failure;
};

bool is_shared_library(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash != std::string::npos && path.find(".so", slash) != std::string::npos;
}

// The distinct shared libraries in the process's address space.
std::optional<std::size_t> count_libraries(pid_t pid) {
    std::FILE* maps = std::fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    if (maps == nullptr) return std::nullopt;
    std::set<std::string> seen;
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        const char* slash = std::strchr(line, '/');
        if (slash == nullptr) continue;
        std::string path(slash);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        if (is_shared_library(path)) seen.insert(path);
    }
    std::fclose(maps);
    return seen.size();
}

std::optional<memory_figures> read_memory(pid_t pid) {
    std::FILE* smaps = std::fopen(("/proc/" + std::to_string(pid) + "/smaps").c_str(), "r");
    if (smaps == nullptr) return std::nullopt;
    memory_figures m;
    std::map<std::string, long> per_file;
    std::string current;
    char line[4096];
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        long kib = 0;
        if (std::sscanf(line, "Rss: %ld kB", &kib) == 1) {
            m.rss_kib += kib;
            per_file[current] += kib;
        } else if (std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(line[0])) {
            // A mapping's header line, "start-end perms offset dev inode [path]"; the lines of
            // figures that follow it begin with a capitalised name.
            const char* slash = std::strchr(line, '/');
            const char* bracket = std::strchr(line, '[');
            current = slash != nullptr ? slash : bracket != nullptr ? bracket : "[anonymous]";
            while (!current.empty() && (current.back() == '\n' || current.back() == ' '))
                current.pop_back();
        }
    }
    std::fclose(smaps);
    for (const auto& [file, kib] : per_file) {
        if (is_shared_library(file)) m.by_file.emplace_back(kib, file);
    }
    std::sort(m.by_file.begin(), m.by_file.end(), std::greater<>());
    return m;
}

double ms_between(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    const reply_ptr<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::optional<x_session> open_display() {
    x_session x;
    int screen_number = 0;
    x.connection.reset(xcb_connect(nullptr, &screen_number));
    xcb_connection_t* c = x.connection.get();
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "startup_bench: cannot open the X display named by DISPLAY\n");
        return std::nullopt;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    x.root = it.data->root;

    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage == nullptr || !damage->present) {
        std::fprintf(stderr, "startup_bench: the X server has no DAMAGE extension\n");
        return std::nullopt;
    }
    x.damage_event = damage->first_event;
    // The version must be agreed before any other Damage request is valid.
    std::free(xcb_damage_query_version_reply(
        c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
        nullptr));
    x.net_wm_name = intern(c, "_NET_WM_NAME");
    x.utf8_string = intern(c, "UTF8_STRING");

    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, x.root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    return x;
}

std::string title_of(const x_session& x, xcb_window_t window) {
    xcb_connection_t* c = x.connection.get();
    // The EWMH name carries UTF-8; the ICCCM name is the fallback for programs without it.
    for (const auto& [property, type] :
         {std::pair{x.net_wm_name, x.utf8_string},
          std::pair{xcb_atom_t{XCB_ATOM_WM_NAME}, xcb_atom_t{XCB_ATOM_STRING}}}) {
        const reply_ptr<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1024),
                                   nullptr),
            &std::free);
        if (reply && xcb_get_property_value_length(reply.get()) > 0) {
            return std::string(
                static_cast<const char*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
        }
    }
    return {};
}

// Waits for everything the server still has for us and drops it, so one start's late events
// never count for the next.
void drain(const x_session& x) {
    xcb_connection_t* c = x.connection.get();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
}

pid_t spawn(const program& p, bool child_output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!child_output) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv{const_cast<char*>(p.path.c_str()), nullptr};
    pid_t pid = 0;
    const int error = posix_spawn(&pid, p.path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

run_result time_one_start(const x_session& x, const program& p, const options& o,
                          int settle_s = 0) {
    xcb_connection_t* c = x.connection.get();
    run_result result;
    std::map<xcb_window_t, window_seen> windows;
    drain(x);

    const clock_type::time_point started = clock_type::now();
    const pid_t pid = spawn(p, o.child_output);
    if (pid < 0) {
        result.failure = "cannot start " + p.path;
        return result;
    }
    const clock_type::time_point deadline = started + std::chrono::milliseconds(o.timeout_ms);
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    bool done = false;
    while (!done) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result.failure = "the program ended before its window was drawn";
            return result;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) {
            result.failure = "no window titled \"" + p.title + "\" drawn in time";
            break;
        }
        // Short slices, so a program that dies is noticed without a signal handler.
        poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
        if (xcb_connection_has_error(c)) {
            result.failure = "lost the X connection";
            break;
        }
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            const clock_type::time_point now = clock_type::now();
            const std::uint8_t type = raw->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                const auto* e = reinterpret_cast<xcb_create_notify_event_t*>(raw);
                // Watched from creation on: the first frame may follow the map very closely.
                xcb_damage_create(c, xcb_generate_id(c), e->window,
                                  XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                xcb_flush(c);
                windows[e->window] = window_seen{};
            } else if (type == XCB_MAP_NOTIFY) {
                const auto* e = reinterpret_cast<xcb_map_notify_event_t*>(raw);
                window_seen& w = windows[e->window];
                w.mapped = now;
                w.is_target = title_of(x, e->window) == p.title;
                if (w.is_target) result.shown_ms = ms_between(started, now);
            } else if (type == x.damage_event + XCB_DAMAGE_NOTIFY) {
                const auto* e = reinterpret_cast<xcb_damage_notify_event_t*>(raw);
                const auto found = windows.find(e->drawable);
                if (found != windows.end() && found->second.mapped && !found->second.drawn) {
                    found->second.drawn = now;
                    if (found->second.is_target) {
                        result.drawn_ms = ms_between(started, now);
                        done = true;
                    }
                }
            }
            std::free(raw);
        }
    }
    if (done) {
        result.libraries = count_libraries(pid);
        if (settle_s > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(settle_s));
            result.memory = read_memory(pid);
        }
    }
    stop(pid);
    return result;
}

struct summary {
    double min = 0;
    double median = 0;
    double max = 0;
};

std::optional<summary> summarise(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return summary{values.front(), median, values.back()};
}

std::string describe(const std::optional<summary>& s) {
    if (!s) return "      no figure";
    char text[96];
    std::snprintf(text, sizeof text, "min %7.1f  median %7.1f  max %7.1f ms", s->min, s->median,
                  s->max);
    return text;
}

std::optional<options> parse(int argc, char** argv) {
    options o;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string flag = argv[i];
        if (flag == "--child-output") {
            o.child_output = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const int value = std::atoi(argv[++i]);
        if (flag == "--runs" && value > 0) {
            o.runs = value;
        } else if (flag == "--warmup" && value >= 0) {
            o.warmup = value;
        } else if (flag == "--timeout-ms" && value > 0) {
            o.timeout_ms = value;
        } else if (flag == "--settle-s" && value > 0) {
            o.settle_s = value;
        } else {
            return std::nullopt;
        }
    }
    if (i >= argc || (argc - i) % 3 != 0) return std::nullopt;
    for (; i < argc; i += 3) {
        program p;
        p.label = argv[i];
        p.title = argv[i + 1];
        p.path = argv[i + 2];
        o.programs.push_back(std::move(p));
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<options> parsed = parse(argc, argv);
    if (!parsed) {
        std::fprintf(
            stderr,
            "usage: startup_bench [--runs N] [--warmup N] [--timeout-ms T] "
            "[--settle-s S] [--child-output] LABEL TITLE PROGRAM [LABEL TITLE PROGRAM ...]\n");
        return 2;
    }
    options& o = *parsed;
    const std::optional<x_session> x = open_display();
    if (!x) return 1;

    // Warm-up starts fill the page cache and the font cache and are not counted. One that fails
    // (a wrong title, a program that cannot start) would fail every time: stop at once rather
    // than wait out the timeout on every run.
    for (int round = 0; round < o.warmup; ++round) {
        for (const program& p : o.programs) {
            const run_result r = time_one_start(*x, p, o);
            if (!r.failure.empty()) {
                std::fprintf(stderr, "startup_bench: %s: %s\n", p.label.c_str(), r.failure.c_str());
                return 1;
            }
        }
    }
    for (int round = 0; round < o.runs; ++round) {
        for (std::size_t k = 0; k < o.programs.size(); ++k) {
            program& p = o.programs[round % 2 ? o.programs.size() - 1 - k : k];
            const run_result r = time_one_start(*x, p, o);
            if (!r.failure.empty()) {
                ++p.failures;
                std::fprintf(stderr, "startup_bench: %s: %s\n", p.label.c_str(), r.failure.c_str());
            }
            if (r.shown_ms) p.shown_ms.push_back(*r.shown_ms);
            if (r.drawn_ms) p.drawn_ms.push_back(*r.drawn_ms);
            if (r.libraries) p.libraries.push_back(static_cast<double>(*r.libraries));
        }
    }
    std::vector<std::optional<memory_figures>> memory(o.programs.size());
    if (o.settle_s > 0) {
        for (std::size_t k = 0; k < o.programs.size(); ++k) {
            const run_result r = time_one_start(*x, o.programs[k], o, o.settle_s);
            if (!r.failure.empty()) {
                ++o.programs[k].failures;
                std::fprintf(stderr, "startup_bench: %s: %s\n", o.programs[k].label.c_str(),
                             r.failure.c_str());
            }
            memory[k] = r.memory;
        }
    }

    std::size_t width = 0;
    for (const program& p : o.programs) width = std::max(width, p.label.size());
    for (const program& p : o.programs) {
        std::printf("%-*s  shown: %s | first frame: %s | %zu runs, %d failed\n",
                    static_cast<int>(width), p.label.c_str(),
                    describe(summarise(p.shown_ms)).c_str(),
                    describe(summarise(p.drawn_ms)).c_str(), p.shown_ms.size(), p.failures);
    }
    if (o.programs.size() >= 2) {
        const program& ours = o.programs.front();
        const program& base = o.programs.back();
        const auto ours_shown = summarise(ours.shown_ms);
        const auto base_shown = summarise(base.shown_ms);
        const auto ours_drawn = summarise(ours.drawn_ms);
        const auto base_drawn = summarise(base.drawn_ms);
        if (ours_shown && base_shown && ours_drawn && base_drawn) {
            std::printf(
                "startup: %s median %.1f ms, %s median %.1f ms, ratio %.2f "
                "(first frame: %.1f ms vs %.1f ms, ratio %.2f)\n",
                ours.label.c_str(), ours_shown->median, base.label.c_str(), base_shown->median,
                ours_shown->median / base_shown->median, ours_drawn->median, base_drawn->median,
                ours_drawn->median / base_drawn->median);
        }
    }
    for (std::size_t k = 0; k < o.programs.size(); ++k) {
        const auto libraries = summarise(o.programs[k].libraries);
        std::printf(
            "%-*s  shared libraries at first frame: %s", static_cast<int>(width),
            o.programs[k].label.c_str(),
            libraries ? std::to_string(static_cast<int>(libraries->median)).c_str() : "no figure");
        if (memory[k]) {
            std::printf(" | resident %.1f MiB %d s after it", memory[k]->rss_kib / 1024.0,
                        o.settle_s);
        }
        std::printf("\n");
    }
    if (o.programs.size() >= 2 && memory.front() && memory.back()) {
        const memory_figures& ours = *memory.front();
        const memory_figures& base = *memory.back();
        std::printf("memory: %s %.1f MiB, %s %.1f MiB, ratio %.2f (%+.1f MiB)\n",
                    o.programs.front().label.c_str(), ours.rss_kib / 1024.0,
                    o.programs.back().label.c_str(), base.rss_kib / 1024.0,
                    static_cast<double>(ours.rss_kib) / static_cast<double>(base.rss_kib),
                    (ours.rss_kib - base.rss_kib) / 1024.0);
        std::map<std::string, long> base_by_file;
        for (const auto& [kib, file] : base.by_file) base_by_file[file] = kib;
        std::printf("largest libraries of %s by resident memory (KiB, beside %s's):\n",
                    o.programs.front().label.c_str(), o.programs.back().label.c_str());
        for (std::size_t i = 0; i < ours.by_file.size() && i < 10; ++i) {
            const auto& [kib, file] = ours.by_file[i];
            const auto there = base_by_file.find(file);
            const std::string beside =
                there == base_by_file.end() ? std::string("-") : std::to_string(there->second);
            std::printf("  %7ld %7s  %s\n", kib, beside.c_str(), file.c_str());
        }
        long only_ours = 0;
        for (const auto& [kib, file] : ours.by_file) {
            if (!base_by_file.count(file)) only_ours += kib;
        }
        std::printf("  libraries only %s maps: %ld KiB\n", o.programs.front().label.c_str(),
                    only_ours);
    }
    int failures = 0;
    for (const program& p : o.programs) failures += p.failures;
    return failures == 0 ? 0 : 1;
}
